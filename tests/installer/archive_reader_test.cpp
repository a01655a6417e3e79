/*
 * Checks the installer's ZIP reader, from the cleaning of entry names to the files and error codes
 * that come out. The archives are built in memory by ZipFixture, some then damaged byte by byte,
 * and opened from those bytes. A test opens an archive, sets the base folder, asks for entries by
 * index and extracts them under a name relative to that folder. Results are numeric codes with 0
 * for success; ArchiveOpen returns a handle instead, so its failure is read through
 * ArchiveLastError.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer/ArchiveReader.h"
#include "testkit/TempFolder.h"
#include "win32/file.h"
#include "win32/textconv.h"
#include "ZipFixture.h"

namespace {

using namespace installer;
using installer_test::BuildZip;
using installer_test::ZipItem;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::u16string NameOf(const ArchiveEntry& entry) { return std::u16string(qv::WideView(entry.name)); }

// A FILETIME counts ticks of 100 ns from 1601, so dividing by 10,000,000 gives seconds, and
// 11,644,473,600 is the number of seconds from 1601 to 1970.
int64_t UnixOf(const FILETIME_& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.high) << 32) | time.low;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// A step up followed by a separator drops everything before it as well, so a/../b.txt becomes
// b.txt. A drive and leading separators go too, while the separators that remain keep the
// direction they were stored with.
TEST(ArchiveNames, StoredNamesNeverLeaveTheBaseFolder) {
  const struct {
    const char16_t* stored;
    const char16_t* safe;
  } cases[] = {
      {u"C:/x/a.txt", u"x/a.txt"},
      {u"/abs/a.txt", u"abs/a.txt"},
      {u"a/../b.txt", u"b.txt"},
      {u"x\\..\\..\\y.txt", u"y.txt"},
      {u"Skins/Default/logo.png", u"Skins/Default/logo.png"},
      {u"\\\\server\\share\\f", u"server\\share\\f"},
      {u"../escape.txt", u"escape.txt"},
      {u"..\\..\\escape.txt", u"escape.txt"},
      {u"..", u""},
      {u"a/..", u"a"},
      {u"C:\\..\\x", u"x"},
      {u"..a/b", u"..a/b"},  // a name, not a step
  };
  for (const auto& c : cases) EXPECT_EQ(SanitiseEntryName(c.stored), c.safe) << qv::Utf16ToUtf8(c.stored);
}

// The high byte of versionMadeBy names the host: 0 is MS-DOS, 0x0B NTFS and 3 Unix. The first two
// keep DOS attributes in the low bits of external, while Unix keeps its mode in the upper 16 bits.
// 0x81A4 is a regular file with mode 644; 0x8124 is mode 444, which has no write bit and so
// becomes read-only; 0x41ED is a folder with mode 755.
TEST(ArchiveNames, AttributesFollowTheHostOfTheEntry) {
  const struct {
    uint32_t versionMadeBy;
    uint32_t external;
    uint32_t attributes;
  } cases[] = {
      {0x0014, 0x20, FILE_ATTRIBUTE_ARCHIVE},
      {0x0014, 0x01 | 0x02 | 0x04, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | 0x4},
      {0x0B14, 0x10, FILE_ATTRIBUTE_DIRECTORY},
      {0x0314, 0x81A40000u, FILE_ATTRIBUTE_ARCHIVE},  // Unix rw-r--r--
      {0x0314, 0x81240000u, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {0x0314, 0x41ED0000u, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryAttributes(c.versionMadeBy, c.external), c.attributes);
}

class ArchiveReaderTest : public ::testing::Test {
 protected:
  testkit::TempFolder temp_;
};

TEST_F(ArchiveReaderTest, ListsAndExtractsEveryEntryByteExact) {
  std::string big(100000, '\0');
  // The pattern repeats only every 251 bytes, a prime, so a block of a power-of-two size written
  // twice or in the wrong place changes the contents.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::string zip = BuildZip(temp_.path(), {{"Quorvel.exe", "client"},
                                                  {"Skins/", ""},
                                                  {"Skins/Default/", ""},
                                                  {"Skins/Default/big.bin", big},
                                                  {"../outside.txt", "caught"}});
  ArchiveHandle* archive = ArchiveOpen(zip.data(), static_cast<uint32_t>(zip.size()), nullptr);
  ASSERT_NE(archive, nullptr);
  const fs::path base = temp_.path() / "install";
  fs::create_directory(base);
  EXPECT_EQ(ArchiveSetBaseFolder(archive, qv::Utf8ToUtf16(base.string()).c_str()), 0u);

  ArchiveEntry all;
  // Index -1 asks about the archive as a whole, and the index field then holds the number of
  // entries, which bounds the loop below.
  ASSERT_EQ(ArchiveGetEntry(archive, -1, &all), 0u);
  ASSERT_EQ(all.index, 5);
  for (int i = 0; i < all.index; ++i) {
    ArchiveEntry entry;
    ASSERT_EQ(ArchiveGetEntry(archive, i, &entry), 0u);
    EXPECT_EQ(ArchiveExtractEntry(archive, i, entry.name), 0u) << i;
  }
  // Out of order, and twice: the same answers.
  ArchiveEntry first, again;
  // The loop ended at entry 4, so this request and the one for entry 0 make the reader go
  // backwards.
  ASSERT_EQ(ArchiveGetEntry(archive, 3, &first), 0u);
  ASSERT_EQ(ArchiveGetEntry(archive, 3, &again), 0u);
  EXPECT_EQ(NameOf(first), u"Skins/Default/big.bin");
  EXPECT_EQ(first.uncompressedSize, static_cast<int32_t>(big.size()));
  EXPECT_EQ(NameOf(again), NameOf(first));
  ASSERT_EQ(ArchiveGetEntry(archive, 0, &first), 0u);
  EXPECT_EQ(NameOf(first), u"Quorvel.exe");
  EXPECT_EQ(ArchiveClose(archive), 0u);

  EXPECT_EQ(ReadAll(base / "Quorvel.exe"), "client");
  EXPECT_EQ(ReadAll(base / "Skins" / "Default" / "big.bin"), big);
  EXPECT_TRUE(fs::is_directory(base / "Skins" / "Default"));
  EXPECT_EQ(ReadAll(base / "outside.txt"), "caught");
  // This is where the stored name would have led if its step up had been followed from the base
  // folder.
  EXPECT_FALSE(fs::exists(temp_.path() / "outside.txt"));
}

TEST_F(ArchiveReaderTest, TimesComeFromTheExtendedStampOrTheDosTime) {
  ZipItem stamped{"stamped.txt", "x"};
  // BuildZip writes this block to the entry's local header only and gives the central directory
  // none, so the reader has to look at the local header to find the time.
  stamped.localExtra = installer_test::TimestampBlock(1700000000u);
  ZipItem plain{"plain.txt", "y"};
  ZipItem readOnly{"ro.txt", "z"};
  // 0x21 is the archive bit 0x20 together with the read-only bit 0x01.
  readOnly.external = 0x21;
  const std::string zip = BuildZip(temp_.path(), {stamped, plain, readOnly});
  ArchiveHandle* archive = ArchiveOpen(zip.data(), static_cast<uint32_t>(zip.size()), nullptr);
  ASSERT_NE(archive, nullptr);
  ArchiveSetBaseFolder(archive, qv::Utf8ToUtf16(temp_.path().string()).c_str());

  ArchiveEntry entry;
  ASSERT_EQ(ArchiveGetEntry(archive, 0, &entry), 0u);
  EXPECT_EQ(UnixOf(entry.modificationTime), 1700000000);
  EXPECT_NE(UnixOf(entry.accessTime), 1700000000);  // not in the block: the DOS time
  ASSERT_EQ(ArchiveExtractEntry(archive, 0, entry.name), 0u);
  struct stat info {};
  ASSERT_EQ(stat((temp_.path() / "stamped.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1700000000);

  ASSERT_EQ(ArchiveGetEntry(archive, 1, &entry), 0u);
  // A DOS time is local time without a zone, so the expected value goes through mktime, with -1
  // leaving it to the C library whether summer time applies. Months count from 0, so 5 is June,
  // matching the default date of ZipItem.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 5;
  local.tm_mday = 15;
  local.tm_hour = 10;
  local.tm_min = 30;
  local.tm_sec = 10;
  local.tm_isdst = -1;
  const int64_t expected = static_cast<int64_t>(std::mktime(&local));
  EXPECT_EQ(UnixOf(entry.modificationTime), expected);
  EXPECT_EQ(UnixOf(entry.creationTime), expected);

  ASSERT_EQ(ArchiveGetEntry(archive, 2, &entry), 0u);
  EXPECT_EQ(entry.attributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(ArchiveExtractEntry(archive, 2, entry.name), 0u);
  ASSERT_EQ(stat((temp_.path() / "ro.txt").c_str(), &info), 0);
  // Mask 0222 covers the write bits of owner, group and others; a read-only entry must leave none
  // of them set.
  EXPECT_EQ(info.st_mode & 0222, 0u);
  ArchiveClose(archive);
}

TEST_F(ArchiveReaderTest, BadInputGetsItsCode) {
  const std::string junk = "this is not an archive at all";
  EXPECT_EQ(ArchiveOpen(junk.data(), static_cast<uint32_t>(junk.size()), nullptr), nullptr);
  EXPECT_EQ(ArchiveLastError(), 0x200u);
  // The null handle is answered with the argument code, although the entry pointer is null as
  // well.
  EXPECT_EQ(ArchiveGetEntry(nullptr, 0, nullptr), 0x10000u);
  EXPECT_EQ(ArchiveClose(nullptr), 0x10000u);

  const std::string zip = BuildZip(temp_.path(), {{"a.txt", "a"}});
  ArchiveHandle* archive = ArchiveOpen(zip.data(), static_cast<uint32_t>(zip.size()), nullptr);
  ASSERT_NE(archive, nullptr);
  ArchiveEntry entry;
  // With one entry, 0 is the only entry index and -1 means the whole archive, so 1 and -2 are the
  // nearest values outside the range on either side.
  EXPECT_EQ(ArchiveGetEntry(archive, 1, &entry), 0x10000u);
  EXPECT_EQ(ArchiveGetEntry(archive, -2, &entry), 0x10000u);
  EXPECT_EQ(ArchiveExtractEntry(archive, 5, u"a.txt"), 0x10000u);
  EXPECT_EQ(ArchiveLastError(), 0x10000u);
  ArchiveSetBaseFolder(archive, qv::Utf8ToUtf16((temp_.path() / "missing" / "deeper").string()).c_str());
  // The base folder's parent does not exist: the file cannot be created.
  EXPECT_EQ(ArchiveExtractEntry(archive, 0, u"a.txt"), 0x200u);
  ArchiveClose(archive);

  // A damaged entry (its compressed bytes overwritten) fails in the inflater.
  std::string damaged = BuildZip(temp_.path(), {{"data.bin", std::string(5000, 'q')}});
  // A local header has 30 fixed bytes, then the name; this entry has no extra block, so its
  // compressed data starts at byte 38.
  const size_t start = 30 + std::string("data.bin").size();
  // The low three bits of a first byte 0xFF announce a block of the reserved type 3, which
  // inflating refuses at once. That gives the inflater's code and not the checksum's, and the
  // untouched headers still let the archive open.
  for (size_t i = start; i < start + 10; ++i) damaged[i] = static_cast<char>(0xFF);
  archive = ArchiveOpen(damaged.data(), static_cast<uint32_t>(damaged.size()), nullptr);
  ASSERT_NE(archive, nullptr);
  ArchiveSetBaseFolder(archive, qv::Utf8ToUtf16(temp_.path().string()).c_str());
  EXPECT_EQ(ArchiveExtractEntry(archive, 0, u"data.bin"), 0x5000000u);
  ArchiveClose(archive);
}

// Reading an entry through (the check before anything is installed) and extracting it give
// the same code for damaged data; bytes that inflate cleanly but miss the entry's checksum
// are corrupt too.
TEST_F(ArchiveReaderTest, DamagedDataGetsItsCodeWhetherTestedOrExtracted) {
  std::string noise(20000, '\0');
  uint32_t seed = 7;
  // The fixed seed gives the same bytes on every run. The top byte of each step is taken because
  // the low bits of such a generator repeat after short cycles, and noise hardly compresses, which
  // leaves plenty of data to damage.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::string whole = BuildZip(temp_.path(), {{"first.txt", "first"}, {"noise.bin", noise}});
  const struct {
    const char* what;
    std::string zip;
    uint32_t code;
  } cases[] = {
      {"undamaged", whole, 0},
      {"checksum changed", installer_test::ChangeEntryChecksum(whole, "noise.bin"), 0x700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveHandle* archive = ArchiveOpen(c.zip.data(), static_cast<uint32_t>(c.zip.size()), nullptr);
    ASSERT_NE(archive, nullptr);
    ArchiveSetBaseFolder(archive, qv::Utf8ToUtf16(temp_.path().string()).c_str());
    // The first entry must still pass: damage to one entry does not spoil its neighbours.
    EXPECT_EQ(ArchiveTestEntry(archive, 0), 0u);
    EXPECT_EQ(ArchiveTestEntry(archive, 1), c.code);
    EXPECT_EQ(ArchiveExtractEntry(archive, 1, u"noise.bin"), c.code);
    // The archive has two entries, so index 2 is one past the last.
    EXPECT_EQ(ArchiveTestEntry(archive, 2), 0x10000u);
    ArchiveClose(archive);
  }
  // Data whose deflated bytes are turned over fails the one way or the other, never passes.
  const std::string damaged = installer_test::DamageEntryData(whole, "noise.bin");
  ArchiveHandle* archive = ArchiveOpen(damaged.data(), static_cast<uint32_t>(damaged.size()), nullptr);
  ASSERT_NE(archive, nullptr);
  const uint32_t code = ArchiveTestEntry(archive, 1);
  // Turned-over bytes that still inflate miss the checksum and give 0x700; those that break the
  // deflate coding give 0x5000000.
  EXPECT_TRUE(code == 0x700u || code == 0x5000000u) << code;
  ArchiveClose(archive);
}

TEST(ArchiveMessages, EveryCodeHasItsText) {
  EXPECT_EQ(FormatZipMessage(0x700), "the zipfile is corrupt or not a zipfile");
  EXPECT_EQ(FormatZipMessage(0x1000), "we didn't get the right password to unzip the file");
  EXPECT_EQ(FormatZipMessage(0x5000000), "an internal error in the de/inflation code");
  EXPECT_EQ(FormatZipMessage(0x10000), "general mistake with the arguments");
  // 0x12345 contains the bit of 0x10000 yet gets the fallback text, so a code has to match as a
  // whole.
  EXPECT_EQ(FormatZipMessage(0x12345), "unknown error");
}

}  // namespace
