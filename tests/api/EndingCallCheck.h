// The close bounds' check of the whole class, beside their rows: every test of this program
// fails when an ending call of the library (a close, an open) took more than half its total
// while a thread waited for its turn from inside the application's callback, whichever
// thread that was and whatever the call waited for, so that a thread or a wait added later is
// caught by the tests that already bring it. The one case where the rule lets such a call
// wait is an application that holds its callback lock over its close; a test that plays one
// says so first.
//
//   TEST_P(ClosingUnderTheApplicationsLock, X) {
//     testing::TheApplicationHoldsItsCallbackLockOverItsEndingCalls();
//     ...
#pragma once

#include <string>

#include "core/dispatch/AppCall.h"

namespace wirelane::testing {

// For the rest of the running test, an ending call may wait for a callback behind its turn.
void TheApplicationHoldsItsCallbackLockOverItsEndingCalls();

// What a record says, for a test that takes the records itself (NetTakeEndingCallsThatRanLong)
// to judge them by what it made happen meanwhile.
std::string DescribeEndingCall(const CEndingCallThatRanLong& record);

}  // namespace wirelane::testing
