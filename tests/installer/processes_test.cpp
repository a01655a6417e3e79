#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "installer/Processes.h"
#include "testkit/TempFolder.h"
#include "WaitingProgram.h"
#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/textconv.h"

namespace {

using installer::CompareVersion;
using installer::CountProcesses;

TEST(CompareVersion, DottedVersionsCompareByNumberUntilOneRunsOut) {
  const struct {
    const char16_t* a;
    const char16_t* b;
    int result;
  } cases[] = {
      {u"10.3.0.253", u"10.3.0.253", 0},
      {u"10.3.0.253", u"10.3", 0},  // the shorter ran out: equal
      {u"10.3", u"10.3.0.253", 0},
      {u"10.3.0.253", u"10.3.0.253.1", -1},
      {u"10.3.0.253", u"10.2.9.999", 1},
      {u"10.3.0.253", u"10.10", -1},
      {u"7.3.0.1", u"7.3.0.0", 1},
      {u"7.3.0.0", u"7.3.0.0", 0},
      {u"", u"", 0},
      {u"abc", u"0", 0},
      {u" 5.1", u"5.1", 0},
      {u"-1", u"0", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << qv::Utf16ToUtf8(c.a) << " vs " << qv::Utf16ToUtf8(c.b);
}

class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this test's own children are looked at, so parallel tests are never touched.
    setenv("QV_PROCESS_SCOPE", std::to_string(getpid()).c_str(), 1);
  }
  void TearDown() override {
    for (HANDLE process : started_) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
    unsetenv("QV_PROCESS_SCOPE");
  }
  // Starts a program that waits, under the given file name.
  HANDLE StartAs(const std::string& name) {
    started_.push_back(installer_test::StartWaitingProgramAs(temp_.path(), name));
    return started_.back();
  }
  testkit::TempFolder temp_;
  std::vector<HANDLE> started_;
};

TEST_F(ProcessesTest, CountsWholeNamesIgnoringCaseAndEndsThemWhenAsked) {
  HANDLE client = StartAs("Quorvel.exe");
  HANDLE lookalike = StartAs("l.exe");  // lies inside "quorvel.exe" but is another program
  HANDLE updater = StartAs("RNV.EXE");
  // The program names show once the children have replaced their images.
  for (int i = 0; i < 2000 && CountProcesses(u"quorvel.exe", false) == 0; ++i) usleep(10000);

  EXPECT_EQ(CountProcesses(u"QUORVEL.EXE", false), 1);
  EXPECT_EQ(CountProcesses(u"vel.exe", false), 0);
  EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_TIMEOUT);

  installer::KillRelatedProcesses();
  EXPECT_EQ(WaitForSingleObject(client, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(updater, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(lookalike, 0), WAIT_TIMEOUT);
  EXPECT_EQ(CountProcesses(u"Quorvel.exe", false), 0);
}

}  // namespace
