// The MD5 of a file followed while a writer appends to it.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "filetrans/FTFileHasher.h"
#include "testkit/FileServer.h"
#include "testkit/TempFolder.h"

namespace wirelane::test {
namespace {

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(FileHasher, FollowsAFileAsItGrowsFromWhatItAlreadyHeld) {
  struct Case {
    size_t held;    // bytes in the file before the hasher starts
    size_t pieces;  // appends after it started
    size_t piece;
  } cases[] = {{0, 0, 0}, {0, 1, 17}, {0, 40, 100000}, {300000, 0, 0}, {300000, 25, 65536}, {1, 3, 1}};
  testkit::TempFolder folder("qv-hasher");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.pieces) + " pieces");
    const std::string bytes = Bytes(c.held + c.pieces * c.piece, static_cast<unsigned>(c.held + c.pieces));
    const std::string path = (folder.path() / "grown.bin").string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(c.held));
    out.flush();
    CFTFileHasher hasher;
    ASSERT_TRUE(hasher.Start(path));
    // The writer runs beside the hasher, telling it of each append as a download does.
    std::thread writer([&] {
      for (size_t i = 0; i < c.pieces; ++i) {
        out.write(bytes.data() + c.held + i * c.piece, static_cast<std::streamsize>(c.piece));
        out.flush();
        hasher.Grew(static_cast<int64_t>(c.piece));
      }
    });
    writer.join();
    EXPECT_EQ(hasher.Finish(static_cast<int64_t>(bytes.size())), testkit::FileServer::Md5(bytes));
  }
}

TEST(FileHasher, AFileShorterThanItsFinalSizeGivesNoDigest) {
  testkit::TempFolder folder("qv-hasher");
  const std::string path = folder.Write("short.bin", Bytes(1000, 3));
  CFTFileHasher hasher;
  ASSERT_TRUE(hasher.Start(path));
  EXPECT_EQ(hasher.Finish(5000), "");
}

TEST(FileHasher, AMissingFileCannotBeFollowed) {
  testkit::TempFolder folder("qv-hasher");
  CFTFileHasher hasher;
  EXPECT_FALSE(hasher.Start((folder.path() / "missing.bin").string()));
  EXPECT_EQ(hasher.Finish(0), "");
}

TEST(FileHasher, AnUnfinishedHasherStopsWhenItGoes) {
  testkit::TempFolder folder("qv-hasher");
  const std::string path = folder.Write("partial.bin", Bytes(4096, 4));
  auto hasher = std::make_unique<CFTFileHasher>();
  ASSERT_TRUE(hasher->Start(path));
  hasher->Grew(0);
  hasher.reset();  // joins its thread without waiting for bytes that never come
  SUCCEED();
}

}  // namespace
}  // namespace wirelane::test
