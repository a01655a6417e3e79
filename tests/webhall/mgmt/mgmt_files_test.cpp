// The file functions of the image answers and the readers of the work-log, to-do, attendance and
// merged answers, on their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "MgtArchive.h"
#include "MgtReadAnswer.h"
#include "common/XmlLookup.h"
#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtFiles.h"
#include "testkit/Memory.h"
#include "testkit/TempFolder.h"
#include "testkit/ZipBomb.h"
#include "win32/textconv.h"

namespace {

using namespace webhall;
using mgmttest::ReadAnswer;
namespace fs = std::filesystem;

// Checks the functions that unpack an archive into a temporary folder and list, read and delete
// files, then the readers that fill records from a site's XML, all without a server or a queued
// request. The archive tests point TMPDIR at a folder of their own, so whatever an unpacking
// leaves behind can be found there. The reader tests make a record with its _New function, fill it
// through ReadAnswer and one parse function, and release it with the matching _Free. Copies made
// with _Dup are looked at only after the original is freed, which shows that they hold their own
// data.
std::u16string Wide(const std::string& text) { return qv::Utf8ToUtf16(text); }
std::string Narrow(const std::u16string& text) { return qv::Utf16ToUtf8(text); }

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer getenv gave may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, saved_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as the bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::string saved_;
  // Tells a variable that was unset from one set to an empty text: the destructor removes the
  // first and writes the second back.
  bool had_ = false;
};

// Points TMPDIR at a folder for the life of the object.
class TempDirOverride : public ScopedEnv {
 public:
  // The tests declare it after the folder it names, so it is destroyed first and the old value is
  // back before that folder object goes.
  explicit TempDirOverride(const std::string& path) : ScopedEnv("TMPDIR", path) {}
};

// Seven entries go in and two come out, yet the call returns 0: an entry that points outside is
// skipped by itself and does not fail the archive. "ok/../../up.txt" starts inside a good folder
// and leaves it only at its second "..", so the start of a name decides nothing. The names with a
// backslash or a drive letter would be plain file names on Linux, and they are refused all the
// same.
TEST(MgtFiles, UnzipRefusesEntriesThatWouldLeaveItsFolder) {
  testkit::TempFolder root;
  // The temporary folder lies one level below the root, so an entry that climbs out of the
  // unpacked folder still lands where the checks below can see it.
  fs::create_directories(root.path() / "tmp");
  const TempDirOverride temp((root.path() / "tmp").string());
  const std::string absolute = (root.path() / "absolute.txt").string();
  const std::string bytes = mgmttest::MakeArchive(root.path(), {{"ok/a.txt", "A"},
                                           {"../parent.txt", "P"},
                                           {"ok/../../up.txt", "U"},
                                           {"..\\back.txt", "B"},
                                           {absolute, "X"},
                                           {"C:\\drive.txt", "D"},
                                           {"b.txt", "bee"}});
  std::u16string folder;
  ASSERT_EQ(0, UnzipToTempFolder(&folder, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<int>(bytes.size())));
  const fs::path unpacked = Narrow(folder);
  EXPECT_EQ((root.path() / "tmp").string(), unpacked.parent_path().string());
  std::vector<std::u16string> files;
  GetFolderFiles(folder, &files);
  std::vector<std::string> names;
  // Names are compared relative to the unpacked folder, whose own name is chosen by the call.
  for (const std::u16string& file : files) names.push_back(fs::relative(Narrow(file), unpacked).string());
  // Folder listings come in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"b.txt", "ok/a.txt"}), names);
  EXPECT_FALSE(fs::exists(root.path() / "parent.txt"));
  EXPECT_FALSE(fs::exists(root.path() / "tmp" / "parent.txt"));
  EXPECT_FALSE(fs::exists(root.path() / "tmp" / "up.txt"));
  EXPECT_FALSE(fs::exists(root.path() / "up.txt"));
  EXPECT_FALSE(fs::exists(absolute));
  // The archive file itself is gone; only the folder is left, until it is deleted.
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(root.path() / "tmp")) {
    ++left;
    EXPECT_EQ(unpacked, entry.path());
  }
  EXPECT_EQ(1u, left);
  EXPECT_TRUE(DeleteFolder(folder));
  EXPECT_TRUE(fs::is_empty(root.path() / "tmp"));
}

// An archive that would unpack to more than any channel-image answer holds, or to more
// entries, is refused whole: nothing of it is left, and nothing was written of a bomb.
TEST(MgtFiles, UnzipRefusesArchivesBeyondItsBounds) {
  testkit::TempFolder root;
  fs::create_directories(root.path() / "tmp");
  const TempDirOverride temp((root.path() / "tmp").string());
  // The cases sit at the edges of the bounds. 64 MiB is 67,108,864 bytes and the bomb is asked for
  // with one byte more; 4097 entries are refused where 4096 pass.
  struct Case {
    const char* name;
    std::string archive;
    int result;
    size_t files;
  } cases[] = {
      {"a bomb", testkit::ZipBomb(root.path(), (64ull << 20) + 1), -1, 0},
      {"too many entries", testkit::ZipOfManyEntries(root.path(), 4097), -1, 0},
      {"as many entries as allowed", testkit::ZipOfManyEntries(root.path(), 4096), 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without bytes the unpacking gives -1 anyway, so an archive that could not be made would look
    // like a correct refusal.
    ASSERT_FALSE(c.archive.empty());
    std::u16string folder;
    EXPECT_EQ(c.result, UnzipToTempFolder(&folder, reinterpret_cast<const BYTE*>(c.archive.data()),
                                          static_cast<int>(c.archive.size())));
    std::vector<std::u16string> files;
    // A refused archive leaves the folder name empty, so there is nothing to list and the count
    // stays 0.
    if (!folder.empty()) GetFolderFiles(folder, &files);
    EXPECT_EQ(c.files, files.size());
    if (c.result != 0) {
      EXPECT_TRUE(folder.empty());
      EXPECT_TRUE(fs::is_empty(root.path() / "tmp"));
    } else {
      // The cases share one temporary folder, and the refused ones check that it is empty, so an
      // accepted one must clear up after itself.
      EXPECT_TRUE(DeleteFolder(folder));
    }
  }
}

// A bomb whose headers declare 1 KiB passes the directory's figures, and is cut at that size
// as it is unpacked; the cut bytes fail the entry's checksum, so nothing of it is delivered,
// and the memory stays bounded meanwhile.
TEST(MgtFiles, ABombThatLiesAboutItsSizeDeliversNothing) {
  testkit::TempFolder root;
  fs::create_directories(root.path() / "tmp");
  const TempDirOverride temp((root.path() / "tmp").string());
  // The entry really holds 128 MiB and declares 1024 bytes.
  const std::string bomb = testkit::LyingZipBomb(root.path(), 128ull << 20, 1024);
  ASSERT_FALSE(bomb.empty());
  // Measured once the archive is in memory, so its own bytes do not count against the limit.
  const size_t heapBefore = testkit::AllocatedBytes();
  std::u16string folder;
  // The result is not checked: the call may refuse the archive or hand back a folder, as long as
  // no file in it has any bytes. That is why the folder is deleted below only if there is one.
  UnzipToTempFolder(&folder, reinterpret_cast<const BYTE*>(bomb.data()), static_cast<int>(bomb.size()));
  // The 16 MiB allowed are an eighth of what the entry really holds, so content kept whole on the
  // heap would break the limit.
  EXPECT_LT(testkit::AllocatedBytes(), heapBefore + (16u << 20));
  uintmax_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root.path() / "tmp"))
    if (entry.is_regular_file()) written += entry.file_size();
  EXPECT_EQ(0u, written);
  if (!folder.empty()) {
    EXPECT_TRUE(DeleteFolder(folder));
  }
}

// A length of 0 and a null pointer are each refused before a temporary folder is made, and the
// folder name stays empty. The first call passes a real byte, so that only its length is at fault.
TEST(MgtFiles, UnzipWithoutBytesCreatesNothing) {
  testkit::TempFolder root;
  const TempDirOverride temp(root.path().string());
  std::u16string folder;
  const BYTE byte = 1;
  EXPECT_EQ(-1, UnzipToTempFolder(&folder, &byte, 0));
  EXPECT_EQ(-1, UnzipToTempFolder(&folder, nullptr, 5));
  EXPECT_TRUE(folder.empty());
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// A Panecraft without its GUID function gives 0 and leaves the buffer as it was; the archive's
// own name cannot be had then, so nothing is unpacked.
TEST(MgtFiles, AGuidTextWithoutTheIdLibrarysFunctionIsZeroAndLeavesTheBuffer) {
  WCHAR buffer[256] = {};
  // The result is 0 here and also below, where the function is missing, so only the buffer tells
  // the two apart.
  EXPECT_EQ(0, CreateGuidText(buffer));
  // The usual text of a GUID without braces: 32 hexadecimal digits and four hyphens make 36
  // characters.
  EXPECT_EQ(36u, std::u16string(buffer).size());

  testkit::TempFolder lacking;
  fs::copy_file(PANECRAFT_LACKING_GUID, lacking.path() / "libPanecraft.so");
  // The library is looked up in the folder this variable names, so from here to the end of the
  // test the copy without the function is the one in use.
  const ScopedEnv appFolder("QV_APP_DIR", lacking.path().string());
  // A filler that no GUID contains shows up even a partial write. The zero in the last place ends
  // the text, so the buffer reads as 255 characters.
  std::fill(std::begin(buffer), std::end(buffer), u'x');
  buffer[255] = 0;
  EXPECT_EQ(0, CreateGuidText(buffer));
  EXPECT_EQ(std::u16string(255, u'x'), buffer);

  // The archive is made in a folder apart from the temporary one, which can then be checked for
  // being wholly empty.
  testkit::TempFolder made;
  const std::string zip = mgmttest::MakeArchive(made.path(), {{"a.png", "png"}});
  testkit::TempFolder root;
  const TempDirOverride temp(root.path().string());
  std::u16string folder;
  EXPECT_EQ(-1, UnzipToTempFolder(&folder, reinterpret_cast<const BYTE*>(zip.data()), static_cast<int>(zip.size())));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// A link inside the folder is removed itself; the folder and file it points to stay.
TEST(MgtFiles, DeleteFolderNeverFollowsALinkOutOfTheFolder) {
  testkit::TempFolder root;
  fs::create_directories(root.path() / "outside" / "deep");
  root.Write("outside/keep.txt", "keep");
  root.Write("outside/deep/keep2.txt", "keep");
  fs::create_directories(root.path() / "gone" / "sub");
  root.Write("gone/sub/x.txt", "x");
  // Links are tried at the top of the folder and one level down, to a folder and to a file,
  // because a deletion that walks into subfolders meets each of them at a different point.
  fs::create_directory_symlink(root.path() / "outside", root.path() / "gone" / "dirlink");
  fs::create_directory_symlink(root.path() / "outside", root.path() / "gone" / "sub" / "dirlink2");
  fs::create_symlink(root.path() / "outside" / "keep.txt", root.path() / "gone" / "filelink");
  EXPECT_TRUE(DeleteFolder(Wide((root.path() / "gone").string())));
  // symlink_status looks at the entry itself and does not follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "gone")));
  EXPECT_TRUE(fs::exists(root.path() / "outside" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root.path() / "outside" / "deep" / "keep2.txt"));
  // Deleting a folder that does not exist counts as a failure.
  EXPECT_FALSE(DeleteFolder(Wide((root.path() / "never").string())));
}

// A dot at the very start does not split a name, so ".hidden" is all base and has no extension,
// while "missing.a.b" splits into "missing.a" and "b". The names are filled in even when the file
// cannot be read. An empty file gives -1 just as a missing one does.
TEST(MgtFiles, NamesSplitAtTheirLastDotAndImageFilesAreReadWhole) {
  testkit::TempFolder root;
  const std::string icon = root.Write("icon.png", "PNG!");
  const std::string hidden = root.Write(".hidden", "h");
  const std::string empty = root.Write("empty.ico", "");
  struct Case {
    std::string path;
    std::u16string base, extension;
    int result;
    std::string bytes;
  } cases[] = {{icon, u"icon", u"png", 0, "PNG!"},
               {hidden, u".hidden", u"", 0, "h"},
               {empty, u"empty", u"ico", -1, ""},
               {(root.path() / "missing.a.b").string(), u"missing.a", u"b", -1, ""}};
  for (const Case& c : cases) {
    std::u16string base, extension;
    BYTE* buffer = nullptr;
    size_t size = 0;
    EXPECT_EQ(c.result, LoadImageFile(Wide(c.path), &base, &extension, &buffer, &size)) << c.path;
    EXPECT_EQ(c.base, base);
    EXPECT_EQ(c.extension, extension);
    // The bytes are taken by their size, not up to a zero, and a null buffer counts as no bytes.
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(buffer), buffer ? size : 0));
    // The loaded bytes belong to the caller, who gives them back through PALA_FreeMemory.
    if (buffer) PALA_FreeMemory(buffer);
  }
  EXPECT_EQ(u"c.txt", GetFileNameFromPath(u"C:\\a\\c.txt"));
  // A backslash at index 0 is not taken as a separator, so the text comes back whole.
  EXPECT_EQ(u"\\c.txt", GetFileNameFromPath(u"\\c.txt"));
  EXPECT_EQ(u"plain", GetFileNameFromPath(u"plain"));
  EXPECT_EQ(u"/t/quorvel_1", FormatPathText(u"%squorvel_%s", u"/t/", u"1"));
  // The 800 characters are cut to 519; a text that is too long is shortened, not refused.
  EXPECT_EQ(519u, FormatPathText(u"%s%s", std::u16string(400, u'a'), std::u16string(400, u'b')).size());
}

TEST(MgtSiteReaders, ListsTakeOneSlotPerChildAndCountTheirEntries) {
  WEBPS_WorkLog_GetItemRes* list = WEBPS_WorkLog_GetItemRes_New(1);
  // Three children give three slots, but <other/> fills none: item and ITEM, matched whatever
  // their case, go to slots 0 and 1, and the count is 2. The total of 30 is the site's own figure
  // and has no part in it.
  ReadAnswer("<workLog><return>0</return><total>30</total><condition><scope>2</scope></condition>"
             "<items><item><id>1</id></item><other/><ITEM><id>2</id><shortContent>s</shortContent>"
             "</ITEM></items></workLog>",
             ParseWorkLog_GetItem, list);
  EXPECT_EQ(2, list->count);
  EXPECT_EQ(2, list->scope);
  EXPECT_EQ(u"s", std::u16string(list->items[1].shortContent));
  EXPECT_EQ(0, list->items[2].id);  // the spare
  WEBPS_WorkLog_GetItemRes_Free(list);

  WEBPS_WorkLog_GetSegment* rule = WEBPS_WorkLog_GetSegment_New(1);
  // The hour is 256 + 44, so 44 is what remains; a value out of range is neither refused nor held
  // at a limit.
  ReadAnswer("<workLog><return>0</return><hour>300</hour><minute>30</minute></workLog>", ParseWorkLog_GetSegment,
             rule);
  EXPECT_EQ(44, rule->hour);  // its low 8 bits
  EXPECT_EQ(30, rule->minute);
  WEBPS_WorkLog_GetSegment_Free(rule);

  WEBPS_WorkLog_GetDetailRes* detail = WEBPS_WorkLog_GetDetailRes_New(1);
  ReadAnswer("<workLog><return>0</return><id>9</id><segments><segment><typeId>60000</typeId></segment></segments>"
             "</workLog>",
             ParseWorkLog_GetDetail, detail);
  // An answer without a comments element leaves the pointer null, so the count has to be looked at
  // before the list.
  EXPECT_EQ(nullptr, detail->comments);
  EXPECT_EQ(0, detail->commentCount);
  ASSERT_EQ(1, detail->segmentCount);
  // The typeId is in milliseconds: 60000 / 1000 = 60 seconds, to which the time zone is added.
  EXPECT_EQ(60 + PALA_GetTimeZone(), detail->segments[0].time);
  WEBPS_WorkLog_GetDetailRes* copy = WEBPS_WorkLog_GetDetailRes_Dup(detail);
  WEBPS_WorkLog_GetDetailRes_Free(detail);
  EXPECT_EQ(1, copy->segmentCount);
  WEBPS_WorkLog_GetDetailRes_Free(copy);

  SAttendanceInfo* attendance = SAttendanceInfo_New(1);
  // Here too the unknown <x/> takes no place in the count. A time of 0 means there was no
  // check-in, and 1500 milliseconds become 1 whole second, this time without the time zone.
  ReadAnswer("<attendance><return>0</return><items><section id=\"a\"><checkin time=\"0\"/></section><x/>"
             "<section id=\"b\"><checkout time=\"1500\"/></section></items></attendance>",
             ParseGetAttendanceInfo, attendance);
  ASSERT_EQ(2, attendance->count);
  EXPECT_EQ(0, attendance->sections[0].checkIn);
  EXPECT_EQ(1, attendance->sections[1].checkOut);
  EXPECT_EQ(1, attendance->sections[1].checkOutTime);
  SAttendanceInfo_Free(attendance);
}

// The list holds pointers to its items and ends with a null one, so a reader can stop at the null
// as well as at the count. The copy must repeat both: one item gives items[0] and a null items[1].
TEST(MgtSiteReaders, ToDoItemsArePointersAndSurviveACopy) {
  WEBPS_TDList_ListInfo* info = WEBPS_TDList_ListInfo_New(1);
  ReadAnswer("<tdlist><return>0</return><action>poll</action><items/></tdlist>", ParseTDList_GetTDListInfoRes, info);
  EXPECT_EQ(1, info->kind);
  ASSERT_NE(nullptr, info->items);  // one null slot even without items
  EXPECT_EQ(nullptr, info->items[0]);
  WEBPS_TDList_ListInfo_Free(info);

  info = WEBPS_TDList_ListInfo_New(1);
  ReadAnswer("<tdlist><return>0</return><items><item><id>4</id><content>c</content><status>2</status></item>"
             "</items></tdlist>",
             ParseTDList_GetTDListInfoRes, info);
  WEBPS_TDList_ListInfo* copy = WEBPS_TDList_ListInfo_Dup(info);
  WEBPS_TDList_ListInfo_Free(info);
  ASSERT_EQ(1, copy->count);
  EXPECT_EQ(4, copy->items[0]->id);
  EXPECT_EQ(u"c", std::u16string(copy->items[0]->content));
  EXPECT_EQ(nullptr, copy->items[1]);
  WEBPS_TDList_ListInfo_Free(copy);
}

TEST(MgtSiteReaders, TheMergedAnswerReadsEachPartAndStopsAtARefusedOne) {
  // Without any data element only the return code is filled in, and the pointers of the parts stay
  // null.
  WEBPS_CollectionInfo* info = WEBPS_CollectionInfo_New(1);
  ReadAnswer("<general><return>0</return><action>poll</action></general>", ParseGetCollectionInfo, info);
  EXPECT_EQ(u"0", std::u16string(info->ret));
  EXPECT_EQ(nullptr, info->attendance);
  EXPECT_EQ(nullptr, info->workLogRule);
  WEBPS_CollectionInfo_Free(info);

  info = WEBPS_CollectionInfo_New(1);
  // Each data element is read by its type into a pointer of its own. The second
  // share_user_bind_list replaces the first, so its return code is 2. The empty <winOpenApp2/> is
  // refused and comes last: its pointer stays null, and the parts read before it are kept.
  ReadAnswer("<general><data type=\"share_config_status\"><config><return>0</return><status>on</status></config>"
             "</data><data type=\"share_user_bind_list\"><share_dir><return>1</return></share_dir></data>"
             "<data type=\"share_user_bind_list\"><share_dir><return>2</return></share_dir></data>"
             "<data type=\"openApp_version\"><winOpenApp2/></data></general>",
             ParseGetCollectionInfo, info);
  ASSERT_NE(nullptr, info->shareState);
  ASSERT_NE(nullptr, info->userBindList);
  EXPECT_EQ(u"2", std::u16string(info->userBindList->ret));  // the later one
  EXPECT_EQ(nullptr, info->openAppVersion);
  WEBPS_CollectionInfo* copy = WEBPS_CollectionInfo_Dup(info);
  WEBPS_CollectionInfo_Free(info);
  ASSERT_NE(nullptr, copy->userBindList);
  EXPECT_EQ(u"2", std::u16string(copy->userBindList->ret));
  WEBPS_CollectionInfo_Free(copy);
}

}  // namespace
