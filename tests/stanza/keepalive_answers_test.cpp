// The answers of the keep-alive and of the clock query.
#include <gtest/gtest.h>

#include <string>

#include "core/net/EIMNetworkProc.h"
#include "core/net/KeepAliveRequests.h"
#include "records/NWOS.h"
#include "tests/core/dispatch/StanzaFixture.h"

namespace wirelane {
namespace keepalive_answers_test {
namespace {

// The code expected when a request ends in failure but the answer names no code of its own.
constexpr int32_t kNoInfo = 0x7FFFFFFF;

// For answers that are ignored, done is false and code stays 0, so code alone does not tell
// success from silence.
struct AnswerCase {
  const char* what;
  const char* answer;
  bool done;
  int32_t code;
  bool record;
};

// A result without a query ends the request with an error, while a query of another namespace, or
// of none, leaves it open. An answer without a type is also left alone, unlike in the keep-alive
// test below.
TEST(ClockAnswers, TheTimesOfAClockAnswerAreItsRecord) {
  const AnswerCase cases[] = {
      {"both times",
       "<iq type='result'><query xmlns='eicms:time'><request_time>1700000000123</request_time>"
       "<response_time>1700000000456</response_time></query></iq>",
       true, 0, true},
      {"no times", "<iq type='result'><query xmlns='eicms:time'/></iq>", true, 0, true},
      {"no query", "<iq type='result'/>", true, kNoInfo, false},
      {"another namespace", "<iq type='result'><query xmlns='eicms:ping'/></iq>", false, 0, false},
      {"no namespace", "<iq type='result'><query/></iq>", false, 0, false},
      {"error", "<iq type='error'><error code='500'/></iq>", true, 500, false},
      {"no type", "<iq><query xmlns='eicms:time'/></iq>", false, 0, false},
      {"another type", "<iq type='set'><query xmlns='eicms:time'/></iq>", false, 0, false},
  };
  NWOS_StartLoginInfo start{};
  CEIMNetworkProc proc(&start);
  for (const AnswerCase& c : cases) {
    CIqTimeSync request(&proc, nullptr);
    // The temporary stanza lives until the end of this statement, which is long enough for the
    // reader to walk its nodes.
    request.IqResult(ParsedStanza(c.answer).node(), &proc);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
    ASSERT_EQ(request.result != nullptr, c.record);
    // Rows without a record have nothing more to compare.
    if (!request.result) continue;
    EXPECT_STREQ(request.result->ClassName(), "CParam_NWOS_EicmsTimeSync");
    const auto* times = static_cast<const NWOS_EicmsTimeSync*>(request.result->GetValue());
    // Only this row carries times. An answer without them is still a success, and its record holds
    // zeros.
    if (std::string(c.what) == "both times") {
      EXPECT_EQ(times->request_time, 1700000000123);
      EXPECT_EQ(times->response_time, 1700000000456);
    } else {
      EXPECT_EQ(times->request_time, 0);
      EXPECT_EQ(times->response_time, 0);
    }
  }
}

// A missing type goes to the error handling and ends the request, whereas an unexpected type such
// as get leaves it waiting.
TEST(KeepAliveAnswers, OnlyAnAnswerOfTheKeepAliveNamespaceCountsAsAnswered) {
  const AnswerCase cases[] = {
      {"answered", "<iq type='result'><query xmlns='eicms:ping'/></iq>", true, 0, false},
      {"result without query", "<iq type='result'/>", true, kNoInfo, false},
      {"error", "<iq type='error'><error code='503'/></iq>", true, 503, false},
      {"no type", "<iq><query xmlns='eicms:ping'/></iq>", true, kNoInfo, false},
      {"another type", "<iq type='get'><query xmlns='eicms:ping'/></iq>", false, 0, false},
  };
  NWOS_StartLoginInfo start{};
  CEIMNetworkProc proc(&start);
  for (const AnswerCase& c : cases) {
    CIqPing request(&proc, nullptr);
    request.IqResult(ParsedStanza(c.answer).node(), &proc);
    EXPECT_EQ(request.done, c.done) << c.what;
    EXPECT_EQ(request.errorCode, c.code) << c.what;
    // A keep-alive yields no record even when answered, so the record column of the table is not
    // consulted here.
    EXPECT_EQ(request.result, nullptr) << c.what;
  }
}

}  // namespace
}  // namespace keepalive_answers_test
}  // namespace wirelane
