// The listener behind tests/api/EndingCallCheck.h, appended to every test of this program.
#include "tests/api/EndingCallCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/dispatch/AppCall.h"

namespace wirelane::testing {
namespace ending_call_check {

std::atomic<bool> g_callbackLockHeld{false};

}  // namespace ending_call_check

std::string DescribeEndingCall(const CEndingCallThatRanLong& record) {
  std::string text = "an ending call on " + record.caller + " went on for " + std::to_string(record.took.count()) +
                     " ms of its " + std::to_string(record.total.count()) + " ms while behind its turn waited:";
  for (const std::string& thread : record.behind) text += " " + thread + ";";
  if (!record.callerHeld.empty()) text += " its own thread " + record.callerHeld + ";";
  text += " it waited for:";
  if (record.waitedFor.empty()) text += " the library's threads, or one engine thread (no wait of its own ran out)";
  for (const CEndingWaitRanOut& wait : record.waitedFor) {
    text += " " + wait.what;
    for (size_t index = 0; index < wait.threads.size(); ++index)
      text += std::string(index == 0 ? ": " : ", ") + wait.threads[index].chain +
              (wait.threads[index].heldBy.empty() ? "" : ", held by " + wait.threads[index].heldBy);
    text += wait.what.empty() || wait.what.back() != ';' ? ";" : "";
  }
  return text;
}

namespace ending_call_check {

class EndingCallCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    // What an earlier test left running is that test's.
    NetTakeEndingCallsThatRanLong();
    g_callbackLockHeld = false;
  }
  // Called before the result printer's (end events go to the listeners in reverse order), so
  // that the failure is the test's own.
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::vector<CEndingCallThatRanLong> records = NetTakeEndingCallsThatRanLong();
    if (g_callbackLockHeld.exchange(false)) return;
    for (const CEndingCallThatRanLong& record : records)
      ADD_FAILURE() << "an ending call waited out more than half its total for a callback behind its turn, "
                       "with no callback lock of the application held over it: "
                    << DescribeEndingCall(record);
  }
};

[[maybe_unused]] const bool kAppended = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndingCallCheck);
  return true;
}();

}  // namespace ending_call_check

void TheApplicationHoldsItsCallbackLockOverItsEndingCalls() { ending_call_check::g_callbackLockHeld = true; }

}  // namespace wirelane::testing
