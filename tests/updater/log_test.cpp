/*
 * Checks the log file's levels, line format and renaming, then the helpers for digests, addresses,
 * sizes and threads. Tests of levels and renaming use a CEMFileLog of their own, while WriteLog
 * goes through the log shared by the process, whose level must be put back to 0 afterwards. Files
 * are made in a temporary folder that goes away with the test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testkit/TempFolder.h"
#include "updater/common/Helpers.h"
#include "updater/common/Log.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UpdaterLog, LevelsDecideWhetherTheFileExistsAndWhatItHolds) {
  testkit::TempFolder temp;
  rnv::CEMFileLog log;
  const fs::path path = temp.path() / "update.log";
  log.SetFileName(path.string());
  EXPECT_FALSE(fs::exists(path));  // level 0: no file
  // The level creates the file, even while nothing is written. A message of level 4 is left out at
  // log level 2 and kept at 9, the value to which 42 is cut.
  log.SetLevel(2);
  log.Write(4, "not written\r\n");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(Read(path), "");
  log.SetLevel(42);
  EXPECT_EQ(log.Level(), 9);
  log.Write(4, "line\r\n");
  EXPECT_EQ(Read(path), "line\r\n");
}

TEST(UpdaterLog, WriteLogFormatsOneLineAndCutsLongTexts) {
  testkit::TempFolder temp;
  const fs::path path = temp.path() / "rnv.log";
  rnv::CurrentLog().SetFileName(path.string());
  rnv::CurrentLog().SetLevel(5);
  rnv::WriteLog("hello %s %d", "world", 7);
  rnv::WriteLog("%s", std::string(5000, 'x').c_str());
  rnv::CurrentLog().SetLevel(0);
  const std::string text = Read(path);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[ *\d+\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d hello world 7\r\n)")))
      << text;
  // Of the 5000 characters 1023 remain, followed directly by the line end; the next check rules
  // out a longer run.
  EXPECT_NE(text.find(std::string(1023, 'x') + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(1024, 'x')), std::string::npos);
}

TEST(UpdaterLog, OlderLogsAreMovedAsideOnceKeepingFive) {
  EXPECT_EQ(rnv::NumberedLogName("/a/update.log", 0), "/a/update.0.log");
  EXPECT_EQ(rnv::NumberedLogName("/a/update.0.log", 1), "/a/update.0.1.log");
  EXPECT_EQ(rnv::NumberedLogName("/a/update", 0), "/a/update.0");

  testkit::TempFolder temp;
  const fs::path path = temp.path() / "update.log";
  // A new log object in each round moves the file found under its name one step along the chain.
  // After round 6 the chain holds rounds 6, 5, 4, 3 and 2, and rounds 0 and 1 are gone. Had the
  // repeated SetFileName moved files again, round 6 would not be in update.0.log.
  for (int round = 0; round < 7; ++round) {
    std::ofstream(path) << "round " << round;
    rnv::CEMFileLog log;
    log.SetFileName(path.string());
    log.SetLevel(4);
    log.SetFileName(path.string());  // the same name again: nothing moves
    log.SetLevel(4);
  }
  EXPECT_EQ(Read(temp.path() / "update.0.log"), "round 6");
  EXPECT_EQ(Read(temp.path() / "update.0.1.log"), "round 5");
  EXPECT_EQ(Read(temp.path() / "update.0.1.2.3.4.log"), "round 2");
  EXPECT_FALSE(fs::exists(temp.path() / "update.0.1.2.3.4.5.log"));
}

TEST(UpdaterHelpers, DigestsGuidsAndAddresses) {
  testkit::TempFolder temp;
  std::ofstream(temp.path() / "empty");
  EXPECT_EQ(rnv::FileMd5((temp.path() / "empty").string()), "d41d8cd98f00b204e9800998ecf8427e");
  std::ofstream(temp.path() / "nl") << "\n";
  EXPECT_EQ(rnv::FileMd5((temp.path() / "nl").string()), "68b329da9893e34099c7d8ad5cb9c940");
  // A missing file gives no digest, which sets it apart from an empty file.
  EXPECT_EQ(rnv::FileMd5((temp.path() / "missing").string()), "");
  EXPECT_TRUE(std::regex_match(rnv::GuidText(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_NE(rnv::GuidText(), rnv::GuidText());
  EXPECT_EQ(rnv::AddressText(0xC0A80105), "192.168.1.5");
  EXPECT_EQ(rnv::AddressFromText("192.168.1.5"), 0xC0A80105u);
  fs::create_directories(temp.path() / "d" / "e");
  std::ofstream(temp.path() / "d" / "a") << "12345";
  std::ofstream(temp.path() / "d" / "e" / "b") << "123";
  // 5 bytes in the folder and 3 in its subfolder; the folders themselves add nothing.
  EXPECT_EQ(rnv::PathSize((temp.path() / "d").string()), 8);
  EXPECT_EQ(rnv::PathSize((temp.path() / "none").string()), 0);
}

// A routine may hand its thread's owner to another thread at once (the serving threads of the
// LAN exchange put themselves on a list that the stop walks): that thread's stop finds the
// thread recorded and waits for it.
TEST(UpdaterHelpers, AThreadHandedOverByItsRoutineIsStoppedAndWaitedFor) {
  // The outcome depends on how the threads interleave, so one round would prove little.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    rnv::CEMThread thread;
    std::mutex lock;
    std::condition_variable handed;
    rnv::CEMThread* listed = nullptr;
    // The stopping thread runs already, as the exchange's own threads do.
    std::thread stopper([&] {
      rnv::CEMThread* owner = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock);
        handed.wait(hold, [&] { return listed != nullptr; });
        owner = listed;
      }
      // Called after the lock is released, so the wait inside Stop does not hold it.
      owner->Stop();
    });
    // The routine hands over the pointer as its first act, so Stop may run before Start has
    // returned here. The routine ends only on a stop request, and Running must be false once
    // stopper is joined.
    ASSERT_EQ(thread.Start([&] {
      {
        std::lock_guard<std::mutex> hold(lock);
        listed = &thread;
      }
      handed.notify_one();
      while (!thread.StopRequested()) std::this_thread::yield();
    }), 0);
    stopper.join();
    EXPECT_FALSE(thread.Running());
  }
}

}  // namespace
