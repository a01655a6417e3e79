/*
 * Checks the Win32 file calls for attributes, folders, deletion, moves and the temp path against a
 * real POSIX file system. Each test builds its own TempFolder, arranges files in it with
 * WriteBytes, chmod or std::filesystem, and then makes the call under test. The return value is
 * compared first, then the last error where one is expected, then what is really on disk. Wide
 * calls get their UTF-16 path through Wide, narrow ones the same path as it stands. The last error
 * is state shared by successive calls, so several tests set it to 0 first to keep an old code from
 * passing for a new one.
 */
#include <sys/stat.h>

#include <string>

#include "support.h"

namespace {

using qvtest::ReadBytes;
using qvtest::ScopedEnv;
using qvtest::TempFolder;
using qvtest::Wide;
using qvtest::WriteBytes;

TEST(FileAttributes, TellFoldersFilesAndReadOnlyApart) {
  TempFolder folder;
  WriteBytes(folder / "file", "x");
  WriteBytes(folder / "locked", "x");
  // Mode 0444 has no owner write bit, which is what the attribute call reports as
  // FILE_ATTRIBUTE_READONLY.
  chmod((folder / "locked").c_str(), 0444);
  struct Case {
    std::string path;
    DWORD expected;
    DWORD error;
  };
  // A missing last part and an unusable parent are told apart: "missing" gives
  // ERROR_FILE_NOT_FOUND, while "file/below" runs through a regular file and gives
  // ERROR_PATH_NOT_FOUND.
  const Case cases[] = {
      {folder.path(), FILE_ATTRIBUTE_DIRECTORY, 0},
      {folder / "file", FILE_ATTRIBUTE_ARCHIVE, 0},
      {folder / "locked", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0},
      {folder / "missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {folder / "file/below", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.expected, GetFileAttributesW(Wide(c.path).c_str())) << c.path;
    EXPECT_EQ(c.expected, GetFileAttributesA(c.path.c_str())) << c.path;
    // Rows with error 0 are successes, whose last error is not checked. For the others the code
    // read here is the one left by the narrow call, the later of the two.
    if (c.error) {
      EXPECT_EQ(c.error, GetLastError()) << c.path;
    }
  }
}

// Hidden is kept with the file and read-only is the owner's write bit; setting the
// attributes again replaces both, and the directory bit is the file system's own.
TEST(FileAttributes, SetKeepsHiddenAndReadOnly) {
  TempFolder folder;
  WriteBytes(folder / "file", "x");
  std::filesystem::create_directory(folder / "sub");
  struct stat before{};
  ASSERT_EQ(0, stat((folder / "file").c_str(), &before));
  // The read-only rows below take this bit away and give it back. Without it at the start, the
  // closing mode comparison would not show that it was restored.
  ASSERT_TRUE(before.st_mode & S_IWUSR);
  struct Case {
    std::string path;
    DWORD set;
    DWORD expected;
  };
  // The rows run in order on the same two paths, so each starts from the state the one before
  // left. Hidden set on "sub" by the first two rows is what the third clears. Read-only asked for
  // on a folder is accepted but not reported back, so the second row expects directory and hidden
  // alone.
  const Case cases[] = {
      {folder / "sub", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {folder / "sub", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {folder / "sub", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY},
      {folder / "sub", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY},  // nothing to take away
      {folder / "file", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY,
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
      {folder / "file", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
      {folder / "file", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.set));
    ASSERT_TRUE(SetFileAttributesW(Wide(c.path).c_str(), c.set));
    EXPECT_EQ(c.expected, GetFileAttributesW(Wide(c.path).c_str()));
    EXPECT_EQ(c.expected, GetFileAttributesA(c.path.c_str()));
  }
  struct stat info{};
  ASSERT_EQ(0, stat((folder / "file").c_str(), &info));
  EXPECT_EQ(before.st_mode, info.st_mode);  // the write bit came back; group and others untouched
  EXPECT_EQ("x", ReadBytes(folder / "file"));

  // Cleared because the calls above may have left a code behind; the next check must see the one
  // set for the missing file.
  SetLastError(0);
  EXPECT_FALSE(SetFileAttributesW(Wide(folder / "missing").c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_FALSE(SetFileAttributesW(nullptr, FILE_ATTRIBUTE_HIDDEN));
  // An admin-only folder's attributes are a write like any other.
  ScopedEnv admin("QV_ADMIN_FOLDERS", folder.path().c_str());
  SetLastError(0);
  EXPECT_FALSE(SetFileAttributesW(Wide(folder / "sub").c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // The last row for "sub" left it with the directory bit alone, so seeing just that bit again
  // shows that the refused call changed nothing.
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(Wide(folder / "sub").c_str()));
}

TEST(Directories, CreateOnceUnderAnExistingParent) {
  TempFolder folder;
  // A name outside ASCII also takes the UTF-16 path through its conversion to the file system's
  // bytes.
  const std::u16string fresh = Wide(folder / "\u4E2D");
  EXPECT_TRUE(CreateDirectoryW(fresh.c_str(), nullptr));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(fresh.c_str()));
  SetLastError(0);
  EXPECT_FALSE(CreateDirectoryW(fresh.c_str(), nullptr));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  // Only the last part of a path is created: "a" does not exist, so "a/b" fails on its parent
  // instead of making both.
  EXPECT_FALSE(CreateDirectoryA((folder / "a/b").c_str(), nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

TEST(DeleteFile, RemovesFilesOnly) {
  TempFolder folder;
  WriteBytes(folder / "f", "x");
  EXPECT_TRUE(DeleteFileW(Wide(folder / "f").c_str()));
  EXPECT_FALSE(std::filesystem::exists(folder / "f"));
  EXPECT_FALSE(DeleteFileW(Wide(folder / "f").c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  // A folder is refused with ERROR_ACCESS_DENIED, not reported as missing, and must still be there
  // afterwards.
  EXPECT_FALSE(DeleteFileA(folder.path().c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_TRUE(std::filesystem::is_directory(folder.path()));
}

struct MoveCase {
  const char* name;
  bool targetExists;
  DWORD flags;
  bool moved;
  // 0 for a move that succeeds: the test clears the last error first, so a successful call must
  // also leave it alone.
  DWORD error;
};

// Only MOVEFILE_REPLACE_EXISTING lets a move overwrite its target. MOVEFILE_COPY_ALLOWED concerns
// moves between file systems and gives no such right.
const MoveCase kMoves[] = {
    {"ToNewName", false, 0, true, 0},
    {"OntoExistingRefused", true, 0, false, ERROR_ALREADY_EXISTS},
    {"OntoExistingWithCopyFlagStillRefused", true, MOVEFILE_COPY_ALLOWED, false, ERROR_ALREADY_EXISTS},
    {"OntoExistingReplaced", true, MOVEFILE_REPLACE_EXISTING, true, 0},
    {"WriteThrough", false, MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING, true, 0},
};

class MoveFile : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveFile, MovesOrKeepsBothFiles) {
  const MoveCase& c = GetParam();
  TempFolder folder;
  WriteBytes(folder / "from", "new");
  if (c.targetExists) WriteBytes(folder / "to", "old");
  SetLastError(0);
  EXPECT_EQ(c.moved ? TRUE : FALSE, MoveFileExW(Wide(folder / "from").c_str(), Wide(folder / "to").c_str(), c.flags));
  EXPECT_EQ(c.error, GetLastError());
  // The two files hold different text, so the content of "to" tells a real replacement ("new")
  // from a refusal that kept the old target ("old").
  EXPECT_EQ(c.moved ? "new" : (c.targetExists ? "old" : ""), ReadBytes(folder / "to"));
  EXPECT_EQ(!c.moved, std::filesystem::exists(folder / "from"));
}

INSTANTIATE_TEST_SUITE_P(All, MoveFile, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MoveFile, MissingSourceAndRebootMovesFail) {
  TempFolder folder;
  EXPECT_FALSE(MoveFileExA((folder / "none").c_str(), (folder / "to").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  WriteBytes(folder / "f", "x");
  // In Win32 a null target with this flag asks for deletion at the next start. It is refused
  // outright, and the file must not be deleted right away instead.
  EXPECT_FALSE(MoveFileExA((folder / "f").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  EXPECT_TRUE(std::filesystem::exists(folder / "f"));
  // With a target too: nothing moves now.
  EXPECT_FALSE(MoveFileExA((folder / "f").c_str(), (folder / "to").c_str(),
                           MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  EXPECT_TRUE(std::filesystem::exists(folder / "f"));
  EXPECT_FALSE(std::filesystem::exists(folder / "to"));
}

TEST(MoveFile, AcrossFileSystemsOnlyWhenCopyIsAllowed) {
  TempFolder folder;
  struct stat tmp{}, shm{};
  // The test needs two devices. On a single one a plain rename succeeds, and the refusal without
  // MOVEFILE_COPY_ALLOWED could not be seen.
  if (stat(folder.path().c_str(), &tmp) != 0 || stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system beside the temp folder";
  }
  WriteBytes(folder / "f", "payload");
  // The process id keeps test processes running side by side from sharing a target, as /dev/shm is
  // common to them.
  const std::string target = "/dev/shm/qv-move-" + std::to_string(getpid());
  EXPECT_FALSE(MoveFileExA((folder / "f").c_str(), target.c_str(), 0));
  EXPECT_EQ(ERROR_NOT_SAME_DEVICE, GetLastError());
  EXPECT_TRUE(MoveFileExA((folder / "f").c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ("payload", ReadBytes(target));
  EXPECT_FALSE(std::filesystem::exists(folder / "f"));
  // The target lies outside the temp folder, so it is removed by hand. The checks above are
  // EXPECTs, which carry on after a failure and so still reach this line.
  std::filesystem::remove(target);
}

TEST(TempPath, EndsWithASeparatorAndReportsTheNeededSize) {
  TempFolder folder;
  ScopedEnv tmp("TMPDIR", folder.path());
  const std::u16string expected = Wide(folder.path() + "/");
  WCHAR buffer[512];
  EXPECT_EQ(expected.size(), GetTempPathW(512, buffer));
  EXPECT_EQ(expected, std::u16string(buffer));
  WCHAR small[4] = {u'#', u'#', u'#', u'#'};
  // On success the result leaves out the terminating null; when the buffer is too small it is the
  // size needed, null included. For an expected path of 20 characters that is 20 and 21.
  EXPECT_EQ(expected.size() + 1, GetTempPathW(4, small));
  EXPECT_EQ(u'#', small[0]);
  // The boundary case: the characters alone would fit exactly, but there is no room for the null,
  // so the needed size comes back.
  EXPECT_EQ(expected.size() + 1, GetTempPathW(static_cast<DWORD>(expected.size()), buffer));
  char narrow[512];
  EXPECT_EQ(expected.size(), GetTempPathA(512, narrow));
  EXPECT_EQ(folder.path() + "/", std::string(narrow));
  ScopedEnv none("TMPDIR", "");
  EXPECT_EQ(5u, GetTempPathA(512, narrow));
  EXPECT_EQ("/tmp/", std::string(narrow));
}

}  // namespace
