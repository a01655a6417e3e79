// The MD5 of a file followed while a writer appends to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "filetrans/FTFileHasher.h"
#include "testkit/Bytes.h"
#include "testkit/FileServer.h"
#include "testkit/TempFolder.h"

namespace wirelane::test {
namespace {

using testkit::RandomBytes;

TEST(FileHasher, FollowsAFileAsItGrowsFromWhatItAlreadyHeld) {
  struct Case {
    size_t held;    // bytes in the file before the hasher starts
    size_t pieces;  // appends after it started
    size_t piece;
  } cases[] = {{0, 0, 0}, {0, 1, 17}, {0, 40, 100000}, {300000, 0, 0}, {300000, 25, 65536}, {1, 3, 1}};
  testkit::TempFolder folder("qv-hasher");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.pieces) + " pieces");
    const std::string bytes = RandomBytes(c.held + c.pieces * c.piece, static_cast<unsigned>(c.held + c.pieces));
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

// A download that stopped and is resumed in this process: the second hasher may go on from
// what the first one hashed, but only for the file as the first left it.
TEST(FileHasher, AResumedFileHasTheDigestOfWhatItHoldsWhateverHappenedBetween) {
  enum class Between { Nothing, Appended, Rewritten, Truncated };
  testkit::TempFolder folder("qv-hasher");
  for (Between between : {Between::Nothing, Between::Appended, Between::Rewritten, Between::Truncated}) {
    SCOPED_TRACE(static_cast<int>(between));
    const std::string path = (folder.path() / "resumed.bin").string();
    std::string held = RandomBytes(200000, 7);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(held.data(), 100000);
      out.flush();
      CFTFileHasher first;
      ASSERT_TRUE(first.Start(path));
      out.write(held.data() + 100000, 100000);
      out.flush();
      first.Grew(100000);
    }  // the first download stops here, its hasher unfinished
    if (between == Between::Appended) {
      const std::string more = RandomBytes(5000, 8);
      std::ofstream(path, std::ios::binary | std::ios::app) << more;
      held += more;
    } else if (between == Between::Rewritten) {
      held = RandomBytes(200000, 9);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << held;
    } else if (between == Between::Truncated) {
      held.resize(150000);
      std::filesystem::resize_file(path, held.size());
    }
    const std::string rest = RandomBytes(70000, 10);
    CFTFileHasher second;
    ASSERT_TRUE(second.Start(path));
    std::ofstream(path, std::ios::binary | std::ios::app) << rest;
    second.Grew(static_cast<int64_t>(rest.size()));
    EXPECT_EQ(second.Finish(static_cast<int64_t>(held.size() + rest.size())), testkit::FileServer::Md5(held + rest));
  }
}

// A download stopped while its hasher was far behind: the hasher leaves at once with what it
// had hashed, and the resumption reads the rest of the held part before the new bytes.
TEST(FileHasher, AResumptionAfterAStopFarBehindTheFileHasTheWholeDigest) {
  testkit::TempFolder folder("qv-hasher");
  const std::string path = (folder.path() / "behind.bin").string();
  const std::string held = RandomBytes(24 << 20, 11);
  const std::string rest = RandomBytes(300000, 12);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << held.substr(0, 1000);
    {
      CFTFileHasher first;
      ASSERT_TRUE(first.Start(path));
      std::ofstream(path, std::ios::binary | std::ios::app) << held.substr(1000);
      first.Grew(static_cast<int64_t>(held.size() - 1000));
    }  // stopped with most of the file still to read
    CFTFileHasher second;
    ASSERT_TRUE(second.Start(path));
    std::ofstream(path, std::ios::binary | std::ios::app) << rest;
    second.Grew(static_cast<int64_t>(rest.size()));
    EXPECT_EQ(second.Finish(static_cast<int64_t>(held.size() + rest.size())), testkit::FileServer::Md5(held + rest));
  }
}

TEST(FileHasher, AFileShorterThanItsFinalSizeGivesNoDigest) {
  testkit::TempFolder folder("qv-hasher");
  const std::string path = folder.Write("short.bin", RandomBytes(1000, 3));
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
  const std::string path = folder.Write("partial.bin", RandomBytes(4096, 4));
  auto hasher = std::make_unique<CFTFileHasher>();
  ASSERT_TRUE(hasher->Start(path));
  hasher->Grew(0);
  hasher.reset();  // joins its thread without waiting for bytes that never come
  SUCCEED();
}

}  // namespace
}  // namespace wirelane::test
