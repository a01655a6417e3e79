// The unzip worker on real packages written with minizip: folders, existing files and the
// answers about them, lack of disk space, and entries that would leave the destination.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "shell/shell.h"
#include "testkit/TempFolder.h"
#include "updater/core/Unzip.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

// Entries go in the order given, which tests use to place a good entry before a bad one. The
// function returns void because the ASSERT macros need that; a failed one leaves only this helper,
// and the calling test goes on.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    // The fields run seconds, minutes, hours, day, month from 0, year: 12:00:00 on 1 January 2024,
    // the time the first test expects on the unpacked file.
    info.tmz_date = {0, 0, 12, 1, 0, 2024};
    ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    // An entry without bytes is still opened and closed, so folder names ending in a slash get
    // their headers too.
    if (!bytes.empty()) zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    zipCloseFileInZip(zip);
  }
  // Closing writes the central directory, without which the package cannot be opened for reading.
  zipClose(zip, nullptr);
}

// A file that cannot be opened reads as an empty string, so tests that expect no file ask
// fs::exists instead.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records what the worker reported and answers its questions from a list.
struct Listener {
  // Static, so that it fits a plain function pointer; the Listener itself comes back through the
  // user pointer given to ZipUnCompress.
  static void Callback(void* user, int kind, int code, void* record) {
    auto* self = static_cast<Listener*>(user);
    std::lock_guard<std::mutex> lock(self->lock);
    EXPECT_EQ(kind, 1);
    if (code == kUnzipFileExists) {
      auto* question = static_cast<UnzipFileExists*>(record);
      self->questions.push_back(question->outputPath);
      // The answer travels back in the worker's own record. With no answers listed the file is
      // skipped.
      question->answer = self->answers.empty() ? kUnzipSkip : self->answers.front();
      // The last answer is never removed, so a list of one answers however many questions come,
      // while three skips are used up one by one until one is left.
      if (!self->answers.empty() && self->answers.size() > 1) self->answers.erase(self->answers.begin());
    } else if (code == kUnzipEnded) {
      // Every end is appended rather than overwriting the last, so a job that reported its end
      // twice would show two results.
      self->results.push_back(static_cast<UnzipNotice*>(record)->result);
    } else if (code == kUnzipProgress) {
      const int result = static_cast<UnzipNotice*>(record)->result;
      // Result 2 in a progress notice means too little disk space; such a notice is counted and
      // leaves the last percentage as it was.
      if (result == 2) ++self->noSpace;
      else self->lastPercent = static_cast<UnzipNotice*>(record)->totalPercent;
    }
  }
  std::mutex lock;
  std::vector<int> answers;
  std::vector<std::string> questions;
  std::vector<int> results;
  int noSpace = 0;
  // Stays -1 until a progress notice with a percentage arrives.
  int lastPercent = -1;
};

class UnzipTest : public ::testing::Test {
 protected:
  // The override outlives a single test object, so it is cleared both before and after each test;
  // otherwise the small disk of one test would reach the next.
  void SetUp() override { qv::shell::SetFreeSpaceOverride(std::nullopt); }
  void TearDown() override { qv::shell::SetFreeSpaceOverride(std::nullopt); }
  // Runs one job to its end, for calls that start a thread. Results add up in the listener over
  // several calls, so a test that loops clears them itself.
  void Run(const std::string& zip, const std::string& destination) {
    uint32_t id = 0;
    HANDLE thread = nullptr;
    ZipUnCompress(&Listener::Callback, zip, destination, &id, &thread, &listener);
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(thread, INVALID_HANDLE_VALUE);
    EXPECT_GE(id, 1u);
    // Once the thread has ended nothing writes to the listener any more, which is why the tests
    // read its fields without taking the lock.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  testkit::TempFolder folder{"rnv-unzip"};
  Listener listener;
};

TEST_F(UnzipTest, UnpacksFilesAndFoldersWithTheirTimes) {
  const std::string zip = (folder.path() / "p.zip").string();
  // Neither bin/ nor bin/sub/ has an entry of its own, and the destination does not exist yet: the
  // worker has to create the parents from the file names.
  MakeZip(zip, {{"empty/", ""}, {"bin/app.exe", "exe-bytes"}, {"bin/sub/lib.dll", std::string(70000, 'x')},
                {"readme.txt", "r"}});
  const fs::path out = folder.path() / "out";
  Run(zip, out.string());
  EXPECT_EQ(listener.results, std::vector<int>{1});
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  EXPECT_EQ(Read(out / "bin/app.exe"), "exe-bytes");
  EXPECT_EQ(Read(out / "bin/sub/lib.dll"), std::string(70000, 'x'));
  EXPECT_EQ(listener.lastPercent, 100);
  // Zip times carry no time zone, so the expected time is built as local time. Year 124 counts
  // from 1900, the month stays 0 for January, and -1 lets mktime work out daylight saving.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mday = 1;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  struct stat info {};
  ASSERT_EQ(stat((out / "readme.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, std::mktime(&local));
}

TEST_F(UnzipTest, OnlyFoldersStillSucceeds) {
  const std::string zip = (folder.path() / "f.zip").string();
  MakeZip(zip, {{"a/", ""}, {"a/b/", ""}});
  Run(zip, (folder.path() / "out").string());
  EXPECT_EQ(listener.results, std::vector<int>{1});
  EXPECT_TRUE(fs::is_directory(folder.path() / "out/a/b"));
}

TEST_F(UnzipTest, ExistingFilesFollowTheAnswers) {
  const std::string zip = (folder.path() / "e.zip").string();
  MakeZip(zip, {{"a.txt", "new-a"}, {"b.txt", "new-b"}, {"c.txt", "new-c"}});
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(out / name) << "old";
  // Each case gives the answers, how many questions they should lead to, and the contents of the
  // first and last file. An answer for all is asked for once at a.txt, and c.txt shows that it
  // still holds for later entries.
  struct Case {
    std::vector<int> answers;
    size_t questions;
    const char* a;
    const char* c;
  } cases[] = {
      {{kUnzipSkip, kUnzipSkip, kUnzipSkip}, 3, "old", "old"},
      {{kUnzipSkipAll}, 1, "old", "old"},
      {{kUnzipReplaceAll}, 1, "new-a", "new-c"},
  };
  for (const Case& c : cases) {
    // Puts the old contents back, so that no case sees what the one before it wrote.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(out / name) << "old";
    listener.answers = c.answers;
    listener.questions.clear();
    listener.results.clear();
    Run(zip, out.string());
    EXPECT_EQ(listener.questions.size(), c.questions);
    EXPECT_EQ(Read(out / "a.txt"), c.a);
    EXPECT_EQ(Read(out / "c.txt"), c.c);
    EXPECT_EQ(listener.results, std::vector<int>{1});
  }
}

TEST_F(UnzipTest, NumberedCopiesCountUp) {
  const std::string zip = (folder.path() / "n.zip").string();
  MakeZip(zip, {{"a.zip", "one"}});
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "a.zip") << "orig";
  listener.answers = {kUnzipNumberAll};
  // The same package is unpacked twice: the first run finds a.zip and writes a(1).zip, the second
  // finds both and writes a(2).zip.
  Run(zip, out.string());
  Run(zip, out.string());
  EXPECT_EQ(Read(out / "a.zip"), "orig");
  EXPECT_EQ(Read(out / "a(1).zip"), "one");
  EXPECT_EQ(Read(out / "a(2).zip"), "one");
  std::ofstream(out / "a(7).zip") << "x";
  // The next number follows the highest one present, not the first gap: with 1, 2 and 7 there, the
  // result is 8 although 3 is free.
  EXPECT_EQ(NumberedPath((out / "a.zip").string()), (out / "a(8).zip").string());
  // A path where nothing exists comes back unchanged.
  EXPECT_EQ(NumberedPath((out / "missing.zip").string()), (out / "missing.zip").string());
}

TEST_F(UnzipTest, NotEnoughDiskSpaceEndsBeforeWriting) {
  const std::string zip = (folder.path() / "big.zip").string();
  MakeZip(zip, {{"big.bin", std::string(3 * 1024 * 1024, 'b')}});
  // One MiB lies between the packed size, a few KiB for a run of equal bytes, and the 3 MiB
  // unpacked, so only a check against the unpacked size notices the lack.
  qv::shell::SetFreeSpaceOverride(1024 * 1024);
  Run(zip, (folder.path() / "out").string());
  EXPECT_EQ(listener.noSpace, 1);
  EXPECT_EQ(listener.results, std::vector<int>{0});
  EXPECT_FALSE(fs::exists(folder.path() / "out/big.bin"));
}

TEST_F(UnzipTest, EntriesLeavingTheDestinationAreRefused) {
  // The ways out tried here: a parent step, parent steps hidden behind a folder, an absolute path,
  // a backslash, and a drive letter.
  const char* names[] = {"../escape.txt", "a/../../escape.txt", "/tmp/abs-escape.txt", "..\\escape.txt",
                         "C:\\escape.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string zip = (folder.path() / "evil.zip").string();
    fs::remove(zip);
    MakeZip(zip, {{"ok.txt", "fine"}, {name, "evil"}});
    listener.results.clear();
    // Two levels deep, so that a climb of one or two levels still lands inside the test's folder,
    // where the checks below can find it.
    const fs::path out = folder.path() / "deep/out";
    Run(zip, out.string());
    EXPECT_EQ(listener.results, std::vector<int>{0});
    EXPECT_FALSE(fs::exists(folder.path() / "deep/escape.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/tmp/abs-escape.txt"));
  }
}

TEST_F(UnzipTest, DamagedDirectoryReportsOneFailure) {
  const std::string zip = (folder.path() / "damaged.zip").string();
  MakeZip(zip, {{"a.txt", "first"}, {"b.txt", "second"}});
  // The second directory entry loses its signature.
  std::string bytes = Read(zip);
  // These four bytes open each central directory header. The second search starts 4 bytes past the
  // first match, so it finds the header of b.txt; the local headers and the packed data stay
  // intact.
  const size_t second = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 4);
  ASSERT_NE(second, std::string::npos);
  bytes[second + 2] = 'X';
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  Run(zip, (folder.path() / "out").string());
  // A caller that frees its context with the end hears it once.
  EXPECT_EQ(listener.results, std::vector<int>{0});
}

// An entry written raw: `stored` bytes as they stand in the package, with the given method and
// the size and checksum its headers declare.
void AddRawEntry(zipFile zip, const std::string& name, int method, const std::string& stored, uLong size, uLong crc) {
  zip_fileinfo info{};
  // The 1 before the last argument selects raw mode: minizip writes the bytes as they are, neither
  // compressing them nor working out a size and checksum.
  ASSERT_EQ(zipOpenNewFileInZip2_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                    method ? Z_DEFAULT_COMPRESSION : 0, 1, 0),
            ZIP_OK);
  zipWriteInFileInZip(zip, stored.data(), static_cast<unsigned>(stored.size()));
  // In raw mode the size and checksum must be supplied at closing, which lets a test declare
  // values that do not match the bytes.
  zipCloseFileInZipRaw64(zip, size, crc);
}

// Leaves the archive open, unlike MakeZip, so that good entries and raw ones can be mixed in one
// package.
void AddEntry(zipFile zip, const std::string& name, const std::string& bytes) {
  zip_fileinfo info{};
  ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0),
            ZIP_OK);
  zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
  zipCloseFileInZip(zip);
}

uLong Crc(const std::string& bytes) {
  // The inner call with a null buffer returns zlib's starting value for the checksum.
  return crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
}

// A package with a broken entry between two good ones fails as a whole: the job ends with
// result 0 at that entry, leaves no file of it and unpacks nothing after it.
TEST_F(UnzipTest, ADamagedEntryOrAWrongChecksumFailsTheJob) {
  const std::string text = "the entry's own bytes";
  // Both cases declare the size of text. In the second the stored bytes have that very size and
  // the checksum differs in one bit, so the checksum alone can give the damage away.
  const struct Case {
    const char* what;
    int method;
    std::string stored;
    uLong crc;
  } cases[] = {
      // A deflate block of the reserved type 3: inflate refuses it.
      {"damaged deflate data", Z_DEFLATED, std::string(16, '\xff'), Crc(text)},
      {"stored bytes against another checksum", 0, text, Crc(text) ^ 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listener.results.clear();
    const std::string zip = (folder.path() / "broken.zip").string();
    zipFile writer = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(writer, nullptr);
    AddEntry(writer, "before.txt", "first");
    AddRawEntry(writer, "broken.dll", c.method, c.stored, static_cast<uLong>(text.size()), c.crc);
    AddEntry(writer, "after.txt", "last");
    zipClose(writer, nullptr);
    const fs::path out = folder.path() / "out";
    // Without this, before.txt from the first case would raise a question in the second, and
    // leftovers could blur the checks for missing files.
    fs::remove_all(out);
    Run(zip, out.string());
    EXPECT_EQ(listener.results, std::vector<int>{0});
    // What was unpacked ahead of the broken entry stays; the failed job does not take it back.
    EXPECT_EQ(Read(out / "before.txt"), "first");
    EXPECT_FALSE(fs::exists(out / "broken.dll"));
    EXPECT_FALSE(fs::exists(out / "after.txt"));
  }
}

TEST_F(UnzipTest, AnEmptyNameWritesNothingAndLeavesTheDestination) {
  const std::string zip = (folder.path() / "empty-name.zip").string();
  MakeZip(zip, {{"", "nameless"}, {"a.txt", "first"}});
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  // Replacing is the answer that would let the worker overwrite something already there, so the
  // empty question list below shows that the first entry was not matched to an existing path.
  listener.answers = {kUnzipReplaceAll};
  Run(zip, out.string());
  EXPECT_EQ(listener.results, std::vector<int>{1});
  EXPECT_TRUE(listener.questions.empty());
  EXPECT_EQ(Read(out / "a.txt"), "first");
}

TEST_F(UnzipTest, MissingPackageReportsFailure) {
  // Run insists on a thread, so a package that is not there is reported by the worker, not by the
  // call that starts it.
  Run((folder.path() / "none.zip").string(), (folder.path() / "out").string());
  EXPECT_EQ(listener.results, std::vector<int>{0});
  uint32_t id = 5;
  HANDLE thread = nullptr;
  // This call leaves no thread to wait for: its failure must reach the callback before it returns,
  // since the results are read at once and hold one 0 from each call.
  ZipUnCompress(&Listener::Callback, "", "x", &id, &thread, &listener);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(listener.results, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace rnv
