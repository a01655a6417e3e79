// The exports look the application's session up only inside their operation's scope, which
// holds it until the operation ends: a close on another thread then waits for the operation
// instead of deleting the session under it.
//
// SessionLookupTest calls every operation the library exports, as the linked copy in this
// program has it, and reads the look-ups each made outside a scope on this thread
// (CNetworkProcMgr::UnscopedLookupsOnThisThread): a new export that looks up first and opens
// its scope after fails it by name. It calls each twice: with every argument zero, and with
// every pointer at zeroed memory, so that a look-up after an argument's null check is reached. ExportMeetsACloseTest closes on another thread between an
// export's look-up and its use; without the scope's hold AddressSanitizer reports the session
// used after it was freed.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/GroupSessionOperations.h"
#include "api/PresenceOperations.h"
#include "core/net/NetworkProcMgr.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

// The defined functions of one symbol table of a 64-bit ELF file, by name: SHT_DYNSYM, what a
// shared library exports (global ones); SHT_SYMTAB, every function of a program (there the
// linker has made the library's exports local, as their visibility is hidden in a program).
std::map<std::string, uint64_t> FunctionsOf(const std::string& path, uint32_t tableType) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(file ? static_cast<size_t>(file.tellg()) : 0);
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::map<std::string, uint64_t> functions;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return functions;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return functions;
  auto section = [&](size_t index) {
    Elf64_Shdr entry{};
    const size_t at = header.e_shoff + index * header.e_shentsize;
    if (at + sizeof(entry) <= bytes.size()) std::memcpy(&entry, bytes.data() + at, sizeof(entry));
    return entry;
  };
  for (size_t index = 0; index < header.e_shnum; ++index) {
    const Elf64_Shdr table = section(index);
    if (table.sh_type != tableType || table.sh_entsize != sizeof(Elf64_Sym)) continue;
    const Elf64_Shdr names = section(table.sh_link);
    const size_t end = std::min<size_t>(table.sh_offset + table.sh_size, bytes.size());
    for (size_t at = table.sh_offset; at + sizeof(Elf64_Sym) <= end; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, bytes.data() + at, sizeof(symbol));
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
          (tableType == SHT_DYNSYM && ELF64_ST_BIND(symbol.st_info) != STB_GLOBAL) || symbol.st_name >= names.sh_size)
        continue;
      functions[std::string(bytes.data() + names.sh_offset + symbol.st_name)] = symbol.st_value;
    }
  }
  return functions;
}

std::string ProgramPath() {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The operations the shared library exports: its exported functions named NWOA_ (the
// records' functions and the allocators do not look a session up).
std::vector<std::string> ExportedOperations() {
  const std::string program = ProgramPath();
  const std::string library = program.substr(0, program.find_last_of('/') + 1) + "libWirelane.so";
  std::vector<std::string> operations;
  for (const auto& [name, value] : FunctionsOf(library, SHT_DYNSYM))
    if (name.rfind("NWOA_", 0) == 0) operations.push_back(name);
  return operations;
}

// Calls an export with every argument zero (null pointers, zero numbers, zeroed records),
// whatever its parameters: six in registers, and a zeroed block on the stack beyond any
// arguments or records passed there.
struct StackZeros {
  intptr_t words[512] = {};
};
using AnyExport = intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, StackZeros);
__attribute__((no_sanitize("function"))) void CallWithZeros(uintptr_t address) {
  reinterpret_cast<AnyExport>(address)(0, 0, 0, 0, 0, 0, StackZeros{});
}

// Zeroed memory at an address whose low 32 bits are zero: as a pointer argument it is no null
// pointer but a zeroed record or text; as a 32-bit number it is still 0 (no size, no count).
// Kept for the process.
constexpr size_t kZeroedSize = size_t{8} << 20;
intptr_t ZeroedBlock() {
  static const intptr_t block = [] {
    constexpr size_t kSize = kZeroedSize;
    for (uintptr_t at = uintptr_t{0x5f} << 40; at < (uintptr_t{0x7f} << 40); at += uintptr_t{1} << 36) {
      void* mapped = mmap(reinterpret_cast<void*>(at), kSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (mapped == reinterpret_cast<void*>(at)) return static_cast<intptr_t>(at);
      if (mapped != MAP_FAILED) munmap(mapped, kSize);
    }
    return intptr_t{0};
  }();
  return block;
}
// Calls an export with every register argument pointing at that memory, zeroed again (an
// export before may have written its answer there): an export that checks its pointers first
// goes on past the check.
__attribute__((no_sanitize("function"))) void CallWithZeroedRecords(uintptr_t address) {
  const intptr_t block = ZeroedBlock();
  std::memset(reinterpret_cast<void*>(block), 0, kZeroedSize);
  reinterpret_cast<AnyExport>(address)(block, block, block, block, block, block, StackZeros{});
}
// The exports that take a callback of the application as an argument: given zeroed memory
// for it, they would call into it.
bool TakesACallback(const std::string& name) {
  return name == "NWOA_OpenAPI" || name == "NWOA_RetrieveMaincontrol" || name == "NWOA_RetrieveKelda";
}

class SessionLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { environment_.Open("wirelane-session-lookup"); }
  void TearDown() override {
    testing::LoginEnvironment::CloseLibrary();
    environment_.Close();
  }

  // The exports (by name) that looked the session up outside their operation's scope.
  // `before` runs ahead of each call.
  static std::vector<std::string> UnscopedLookups(const std::vector<std::string>& operations,
                                                  const std::function<void()>& before = {},
                                                  void (*call)(uintptr_t) = &CallWithZeros) {
    const std::map<std::string, uint64_t> own = FunctionsOf(ProgramPath(), SHT_SYMTAB);
    const auto known = own.find("NWOA_IsAuthReady");
    EXPECT_NE(known, own.end()) << "this program's symbol table is missing";
    if (known == own.end()) return {};
    const uintptr_t bias = reinterpret_cast<uintptr_t>(&NWOA_IsAuthReady) - known->second;
    std::vector<std::string> unscoped;
    for (const std::string& name : operations) {
      const auto found = own.find(name);
      if (found == own.end()) {
        ADD_FAILURE() << name << " is exported but not linked into this program";
        continue;
      }
      if (before) before();
      const uint64_t lookups = CNetworkProcMgr::UnscopedLookupsOnThisThread();
      call(bias + found->second);
      if (CNetworkProcMgr::UnscopedLookupsOnThisThread() != lookups) unscoped.push_back(name);
    }
    return unscoped;
  }

  testing::LoginEnvironment environment_{"session-lookup-salt"};
};

// Every export, first with no session, then with one whose log-in is due (an export may look
// the session up only once it has checked what the library has).
TEST_F(SessionLookupTest, EveryExportLooksTheSessionUpInsideItsOperation) {
  const std::vector<std::string> operations = ExportedOperations();
  for (const char* name : {"NWOA_GS_SendMsg", "NWOA_SetUserSign", "NWOA_MUC_SendMsg"})
    ASSERT_NE(std::find(operations.begin(), operations.end(), name), operations.end()) << name << " not found";
  EXPECT_EQ(UnscopedLookups(operations), std::vector<std::string>{}) << "with no session";
  // The ending calls among them end it: the next export finds a new one.
  const NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
  auto open = [&info] {
    if (!CNetworkProcMgr::Instance()->HoldCurrent()) EXPECT_EQ(NWOA_OpenAPI(&info, nullptr, nullptr), NWOA_RESULT_OK);
  };
  EXPECT_EQ(UnscopedLookups(operations, open), std::vector<std::string>{}) << "with a session";
}

// The same, with every pointer argument at zeroed memory: an export that checks an argument
// and then looks the session up before its operation's scope is reached past its check.
TEST_F(SessionLookupTest, EveryExportPastItsArgumentChecksLooksTheSessionUpInsideItsOperation) {
  ASSERT_NE(ZeroedBlock(), 0) << "no zeroed memory at a 4 GB boundary";
  std::vector<std::string> operations = ExportedOperations();
  ASSERT_NE(std::find(operations.begin(), operations.end(), "NWOA_SetCurrentUserAccountInfo"), operations.end());
  operations.erase(std::remove_if(operations.begin(), operations.end(), TakesACallback), operations.end());
  EXPECT_EQ(UnscopedLookups(operations, {}, &CallWithZeroedRecords), std::vector<std::string>{}) << "with no session";
  const NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
  auto open = [&info] {
    if (!CNetworkProcMgr::Instance()->HoldCurrent()) EXPECT_EQ(NWOA_OpenAPI(&info, nullptr, nullptr), NWOA_RESULT_OK);
  };
  EXPECT_EQ(UnscopedLookups(operations, open, &CallWithZeroedRecords), std::vector<std::string>{})
      << "with a session";
}

// The look-ups the check counts are those of the application's thread outside a scope, and
// only those.
TEST_F(SessionLookupTest, TheCheckCountsALookUpOutsideAScopeOnly) {
  const uint64_t before = CNetworkProcMgr::UnscopedLookupsOnThisThread();
  NWO_RunOperation("test", [] {
    NWO_CurrentProc();
    return NWOA_RESULT_OK;
  });
  EXPECT_EQ(CNetworkProcMgr::UnscopedLookupsOnThisThread(), before);
  CNetworkProcMgr::Instance()->Current();
  EXPECT_EQ(CNetworkProcMgr::UnscopedLookupsOnThisThread(), before + 1);
}

// An export whose send path a close on another thread meets between its look-up of the
// session and its use.
struct ExportCall {
  const char* name;
  NWOA_RESULT (*call)();
};

NWOA_RESULT SendGroupMessage() {
  NWOS_GS_MsgSendInfo* message = NWOS_GS_MsgSendInfo_New(1);
  message->body = NWO_str_dup_w(u"to the group");
  CopyWideFit(message->szGroupId, u"g1");
  CopyWideFit(message->szMsgId, u"g-1");
  const NWOA_RESULT result = NWOA_GS_SendMsg(message);
  NWOS_GS_MsgSendInfo_Free(message);
  return result;
}

NWOA_RESULT SetUserSign() { return NWOA_SetUserSign(u"away"); }

class ExportMeetsACloseTest : public testing::LoggedInSession, public ::testing::WithParamInterface<ExportCall> {
 protected:
  // A short close total: the close waits for the export's operation up to it.
  std::string ExtraTestIni() const override { return "[TEST]\nclose_wait_ms=300\n"; }
  void TearDown() override {
    CNetworkProcMgr::SetAfterLookupForTest({});
    LoggedInSession::TearDown();
  }
};

// The export looks the session up; the application closes on another thread, and the export
// goes on once the close has returned. The session it uses is still there: AddressSanitizer
// reports nothing.
TEST_P(ExportMeetsACloseTest, TheSessionOutlivesTheExport) {
  const std::thread::id caller = std::this_thread::get_id();
  std::promise<void> lookedUp;
  std::promise<void> closed;
  std::shared_future<void> closeReturned = closed.get_future().share();
  bool first = true;
  CNetworkProcMgr::SetAfterLookupForTest([&](CEIMNetworkProc* proc) {
    if (std::this_thread::get_id() != caller || !proc || !first) return;
    first = false;
    lookedUp.set_value();
    closeReturned.wait_for(std::chrono::seconds(60));
  });
  std::thread closer([&lookedUp, &closed] {
    lookedUp.get_future().wait();
    NWOA_CloseAPI();
    closed.set_value();
  });
  GetParam().call();
  CNetworkProcMgr::SetAfterLookupForTest({});
  closer.join();
  EXPECT_FALSE(first) << GetParam().name << " never looked the session up";
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportMeetsACloseTest,
                         ::testing::Values(ExportCall{"GroupMessage", &SendGroupMessage},
                                           ExportCall{"UserSign", &SetUserSign}),
                         [](const ::testing::TestParamInfo<ExportCall>& info) { return info.param.name; });

}  // namespace
}  // namespace wirelane
