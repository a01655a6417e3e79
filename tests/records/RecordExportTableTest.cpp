// The whole table of record types as the library exports it: every operation of every
// type and nothing else under the record operations' names, read from the library's
// dynamic symbol table, and a sample of names from every domain spelled out by hand.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TypeRegistry.h"

namespace recordtest {
namespace {

// Suffixes appended to a type name to form its exported functions: nine for each type.
constexpr const char* kOperations[] = {"_New",  "_GetVT", "_Realloc", "_Zero",      "_Cast",
                                       "_Dup",  "_Copy",  "_Free",    "_FreeMember"};

// Lets the loader find the library and then asks which file NWO_alloc came from, so the symbol
// table read later belongs to the library the process would load. Returns an empty string if the
// library does not load or the lookup fails.
std::string LibraryPath() {
  void* library = dlopen("libWirelane.so", RTLD_NOW | RTLD_LOCAL);
  if (!library) return {};
  Dl_info info{};
  const bool found = dladdr(dlsym(library, "NWO_alloc"), &info) != 0 && info.dli_fname;
  // Copied into a string before dlclose, because the name belongs to the loader and may go away
  // with the library.
  std::string path = found ? info.dli_fname : "";
  dlclose(library);
  return path;
}

// The defined functions of the library's dynamic symbol table.
std::set<std::string> ExportedFunctions(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that could not be opened gives an empty image and ends here with an empty set, which
  // the caller treats as a failure. The size is checked before the header is copied out.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr elf;
  std::memcpy(&elf, image.data(), sizeof elf);
  if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64) return names;
  // Copies a section header out of the image with memcpy, as the byte buffer promises no alignment
  // for ELF structures. The stride is the entry size the file states.
  auto section = [&](size_t index) {
    Elf64_Shdr header;
    std::memcpy(&header, image.data() + elf.e_shoff + index * elf.e_shentsize, sizeof header);
    return header;
  };
  for (size_t i = 0; i < elf.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    // The dynamic table lists what the loader can see, so functions kept internal to the library
    // do not count. Its sh_link is the index of the string table holding the names.
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    // Runs only while a whole entry still fits. With 24-byte entries, a 48-byte section is read at
    // offsets 0 and 24, and a partial entry at the end is ignored.
    for (size_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + at, sizeof symbol);
      // Undefined symbols are functions the library imports, and other symbol types are not
      // functions; neither is an exported operation.
      if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
      names.insert(image.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

// Compares the sets both ways: a missing operation fails, and so does an extra export that looks
// like an operation of an unlisted type.
TEST(RecordExportTable, TheLibraryExportsExactlyTheNineOperationsOfEveryType) {
  const std::string path = LibraryPath();
  ASSERT_FALSE(path.empty()) << dlerror();
  const std::set<std::string> exported = ExportedFunctions(path);
  ASSERT_FALSE(exported.empty()) << path;

  // Accepts both the NWOS_ and NOWS_ prefixes and must match the whole name.
  // NWOS_String_WithString does not end in an operation, so it stays out of this set and is
  // checked by name below.
  const std::regex operation("N(WO|OW)S_.+_(New|GetVT|Realloc|Zero|Cast|Dup|Copy|Free|FreeMember)");
  std::set<std::string> operations;
  for (const std::string& name : exported)
    if (std::regex_match(name, operation)) operations.insert(name);

  std::set<std::string> expected;
  for (const TypeEntry& type : AllTypes())
    for (const char* op : kOperations) expected.insert(type.name + op);
  // 391 types times 9 operations make 3519. As a set merges equal names, this also shows that no
  // two types produce the same one.
  EXPECT_EQ(expected.size(), 3519u);
  EXPECT_EQ(operations.size(), 3519u);
  // Compared as a truth value, so a failure does not print two sets of thousands of names.
  EXPECT_TRUE(operations == expected);
  for (const char* extra : {"NWOS_String_WithString", "NWO_alloc", "NWO_alloc_ex", "NWO_realloc", "NWO_free",
                            "NWO_str_dup_w", "NWO_str_dup_a", "NWO_utf8_to_oschar"})
    EXPECT_EQ(exported.count(extra), 1u) << extra;
}

TEST(RecordExportTable, TypeNumbersEndWithTheEventRecord) {
  const std::vector<TypeEntry>& types = AllTypes();
  // Stops the test on a wrong size, because the lookups below index the list directly. Numbers
  // start at 1, so number 391 is read from index 390.
  ASSERT_EQ(types.size(), 391u);
  struct Numbered {
    int number;
    const char* name;
  };
  for (const Numbered& known : {Numbered{1, "NWOS_String"}, Numbered{203, "NWOS_FT_UpdateFileHash"},
                                Numbered{204, "NWOS_vCard_Info"}, Numbered{232, "NWOS_Media_CloseRelay"},
                                Numbered{254, "NWOS_un_Group"}, Numbered{278, "NWOS_MUC_GroupChatInfo"},
                                Numbered{305, "NWOS_GS_FSVersion"}, Numbered{314, "NWOS_GS_FSPushFile"},
                                Numbered{316, "NOWS_GS_NewMsgInfos"}, Numbered{319, "NOWS_MUC_NewMsgInfo"},
                                Numbered{320, "NOWS_MUC_NewMsgInfos"}, Numbered{327, "NWOS_CallbackInfo"},
                                Numbered{343, "NWOS_FS_Output"}, Numbered{390, "NWOS_GrantOauthTokenResponse"},
                                Numbered{391, "NWOS_Event"}})
    EXPECT_EQ(types[known.number - 1].name, known.name) << known.number;
}

// Names as the main client, Webhall and Mediabridge spell them, one or more per domain.
TEST(RecordExportTable, NamesOfEveryDomainLoadByTheirCallersSpelling) {
  // Names are looked up as strings through the handle, as a caller that loads the library would
  // do, so a changed spelling shows here even if the type list changed with it.
  void* library = dlopen("libWirelane.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name :
       {"NWOS_vCard_Info_Dup", "NWOS_vCard_UploadPhoto_Copy", "NWOS_BO_OptionInfo_Zero",
        "NWOS_Media_SessionInfo_New", "NWOS_Media_SessionInfo_Copy", "NWOS_Media_SessionInfo_FreeMember",
        "NWOS_Media_ConferenceMember_New", "NWOS_Media_ConferenceMembers_GetVT", "NWOS_Media_OpenRelay_GetVT",
        "NWOS_UN_CorpInfo_Realloc", "NWOS_un_OrgBud_Copy", "NWOS_un_OrgLoc_User_Realloc", "NWOS_un_Group_Free",
        "NWOS_UserSign_Dup", "NWOS_un_AcceptSubscriptionParam_Cast", "NWOS_SysMsg_General_Zero",
        "NWOS_SysMsg_PubInfo_GetVT", "NWOS_FShareFolder_Realloc", "NWOS_FShare_QueryRes_Free",
        "NWOS_GS_MessageInfo_New", "NWOS_MUC_GroupChatInfo_Dup", "NWOS_GS_AtBuddy_New", "NWOS_GS_MemberUpdate_Cast",
        "NWOS_GS_Resource_Free", "NOWS_GS_NewMsgInfos_Free", "NWOS_GS_HistroyMsgInfo_Dup",
        "NWOS_GS_DownloadFileBySid_FreeMember", "NOWS_MUC_NewMsgInfo_Copy", "NOWS_MUC_NewMsgInfos_GetVT",
        "NWOS_CallbackInfo_Dup", "NWOS_UserInfo_Copy", "NWOS_FShareFolderEx_New", "NWOS_FT_TransStatus_GetVT",
        "NWOS_Media_AcceptSession_GetVT", "NWOS_Media_TerminateSession_Copy", "NWOS_FS_Output_Free",
        "NWOS_UConfResults_Copy", "NWOS_ChatMessageList_Free", "NWOS_LastDialogList_Free",
        "NWOS_GSUnreadMessages_Copy", "NWOS_DialogStickEvent_FreeMember", "NWOS_GS_JoinParam_New",
        "NWOS_GS_GroupsList_Copy", "NWOS_SwitchData_Free", "NWOS_VerifyAccountResponse_Dup",
        "NWOS_GrantOauthTokenResponse_Free", "NWOS_Event_FreeMember"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  // The three types spelled with NOWS_ are known under that spelling only.
  for (const char* name : {"NWOS_GS_NewMsgInfos_New", "NWOS_MUC_NewMsgInfo_New", "NWOS_MUC_NewMsgInfos_Free"})
    EXPECT_EQ(dlsym(library, name), nullptr) << name;
  dlclose(library);
}

}  // namespace
}  // namespace recordtest
