// Runs from a folder of its own, so that the side libraries are found only where the
// application folder (QV_APP_DIR) points: the build's library folder, or an empty one.
#include "core/http/SideLibraries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/http/TempLog.h"
#include "core/http/ThreadTask.h"
#include <zlib.h>

#include <cstring>
#include "win32/textconv.h"

#ifndef QV_LIBRARY_FOLDER
#error "the build names the folder of the libraries"
#endif

namespace {

using namespace wirelane;

class SideLibraryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (Present()) {
      setenv("QV_APP_DIR", QV_LIBRARY_FOLDER, 1);
    } else {
      empty_ = std::filesystem::temp_directory_path() / ("no-libraries-" + std::to_string(::getpid()));
      std::filesystem::create_directories(empty_);
      setenv("QV_APP_DIR", empty_.c_str(), 1);
    }
  }
  void TearDown() override {
    unsetenv("QV_APP_DIR");
    // The path is set only when SetUp made an empty folder, so the build's library folder is never
    // removed.
    if (!empty_.empty()) std::filesystem::remove_all(empty_);
  }
  bool Present() const { return GetParam(); }
  std::filesystem::path empty_;
};

TEST_P(SideLibraryTest, OptionFillsTheProxyRecordsOrLeavesThemAlone) {
  // Members the library fills are overwritten; a missing library touches nothing.
  NWOS_ProxyInfo proxy;
  NWOS_AuthInfo auth;
  // The 0x5A pattern makes even a written zero visible, which a cleared record would hide.
  std::memset(&proxy, 0x5A, sizeof(proxy));
  std::memset(&auth, 0x5A, sizeof(auth));
  NWOS_ProxyInfo untouched = proxy;
  int32_t result = NWO_OptionGetProxyInfo(&proxy, &auth);
  if (Present()) {
    EXPECT_EQ(0, result);
    EXPECT_NE(0, std::memcmp(&untouched, &proxy, sizeof(proxy)));
    // The field held 0x5A bytes before the call, so a zero here was written by the library.
    EXPECT_EQ(0, proxy.nProxyType);  // the client set no proxy
  } else {
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0, std::memcmp(&untouched, &proxy, sizeof(proxy)));
  }
}

TEST_P(SideLibraryTest, CratepackExpandsOrGivesMinusOne) {
  std::string text(5000, 'q');
  std::vector<unsigned char> packed(compressBound(text.size()));
  uLongf packedLength = packed.size();
  ASSERT_EQ(Z_OK, compress(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  // 100 bytes are far too few for the 5000 characters, which forces the first call to report a
  // short buffer.
  std::vector<uint8_t> out(100);
  int32_t outLength = static_cast<int32_t>(out.size());
  int32_t result = NWO_ZipUncompressBuffer(packed.data(), static_cast<int32_t>(packedLength), out.data(), &outLength);
  if (!Present()) {
    EXPECT_EQ(-1, result);
    return;
  }
  EXPECT_EQ(2, result);  // too small: the caller doubles and tries again
  out.resize(8000);
  // The length goes in as the buffer's capacity and comes back as the number of bytes written, so
  // it is set again before the second call.
  outLength = static_cast<int32_t>(out.size());
  ASSERT_EQ(0, NWO_ZipUncompressBuffer(packed.data(), static_cast<int32_t>(packedLength), out.data(), &outLength));
  EXPECT_EQ(text, std::string(out.begin(), out.begin() + outLength));
}

TEST_P(SideLibraryTest, MetrixBindingsAnswerAsTheLibraryDoes) {
  int32_t timeout = NWO_MetrixIQResponseTimeout(2, 14, "HTTP_LOGIN", 2, 120000);
  int32_t connectType = NWO_MetrixConnectTypeInfo(2, 3);
  // Expected as -1 with and without the library, unlike the two calls above, whose results are
  // checked only when it is missing.
  EXPECT_EQ(-1, NWO_MetrixRunLogRqTime(2, 14, "HTTP_LOGIN", 0, 30));
  if (Present()) {
#ifdef QV_HAS_METRIX
    EXPECT_NE(nullptr, NWO_MetrixModule());
    // Asking twice must give the same module handle.
    EXPECT_EQ(NWO_MetrixModule(), NWO_MetrixModule());
#endif
  } else {
    EXPECT_EQ(-1, timeout);
    EXPECT_EQ(-1, connectType);
#ifndef QV_HAS_METRIX
    // A Metrix that the messaging library links is loaded with it and cannot be missing.
    EXPECT_EQ(nullptr, NWO_MetrixModule());
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(SideLibraries, SideLibraryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "present" : "missing"; });

// The callback is a plain function, so its count lives at file scope. The counter's address
// doubles as the user data, which proves that the pointer is passed through unchanged.
int calls = 0;
void CountCall(void* data) {
  ++calls;
  EXPECT_EQ(&calls, data);
}

TEST(ThreadTaskTest, RunCallbackNeedsACallbackAndANonZeroState) {
  struct Case {
    bool withCallback;
    INT state;
    int expectedCalls;
  };
  // A new task starts in state 1. State 5 runs the callback once, just like 1, so the state is a
  // yes-or-no condition and not a repeat count.
  for (const Case& c : {Case{true, 1, 1}, Case{true, 0, 0}, Case{false, 1, 0}, Case{true, 5, 1}}) {
    calls = 0;
    auto* task = new CThreadTask();
    EXPECT_EQ(1, task->GetState());
    if (c.withCallback) task->SetCallback(CountCall, &calls);
    task->SetState(c.state);
    task->Run();
    EXPECT_EQ(c.expectedCalls, calls);
    // The counts 2, 1 and 0 show that the task began with one reference and that Run neither added
    // nor dropped any.
    EXPECT_EQ(2, task->AddRef());
    EXPECT_EQ(1, task->Release());
    EXPECT_EQ(0, task->Release());
  }
}

TEST(WirelaneExports, TheHttpKitsExportsAreThere) {
  std::string path = std::string(QV_LIBRARY_FOLDER) + "/libWirelane.so";
  // RTLD_NOW resolves the library's functions at load time, so a missing one fails here and not at
  // a later call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  for (const char* name : {"NWOA_RunTest"}) EXPECT_NE(nullptr, dlsym(library, name)) << name;
  // Nothing of the kit's classes leaks out of the library.
  EXPECT_EQ(nullptr, dlsym(library, "_ZN8wirelane9CCURLPost12PostBufferExEPKcii"));
  reinterpret_cast<void (*)()>(dlsym(library, "NWOA_RunTest"))();
  dlclose(library);
}

TEST(TempLogTest, EveryEntryIsAStampLineAndATextLine) {
  // Of the five calls below, only two leave an entry: empty and null texts add neither stamp nor
  // line.
  auto* log = new CTempLog();
  log->AppendLoginLog(u"connect ok");
  log->AppendLoginLog(u"");
  log->AppendLoginLog(nullptr);
  // The percent sign must come out as written, which shows that the text is not used as a format
  // string.
  log->AppendLoginLogA("100% done");
  log->AppendLoginLogA("");
  std::string text = qv::Utf16ToUtf8(log->Text());
  const std::string stamp = "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\]: ";
  // regex_match has to cover the whole text, so a stray stamp from one of the three skipped calls
  // would fail it.
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "\r\nconnect ok\r\n" + stamp + "\r\n100% done\r\n"))) << text;
  log->Clear();
  EXPECT_TRUE(log->Text().empty());
  log->Release();
}

}  // namespace
