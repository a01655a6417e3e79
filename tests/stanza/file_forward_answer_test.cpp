// The forward's answer as its reader takes it, by the answer's type: a result with the new
// sid, the error cases, and the types that leave the request waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stanza/RequestClasses.h"
#include "tests/stanza/AnswerReading.h"

namespace wirelane {
namespace {

TEST(FileForwardAnswer, TheAnswersTypeDecidesHowItIsRead) {
  struct Case {
    std::string answer;
    bool done;
    int32_t code;
    std::string newSid;  // "" no record
  };
  const std::vector<Case> cases = {
      {"<iq type='result' id='1'><query xmlns='eicms:ft'><new-sid>n1</new-sid></query></iq>", true, 0, "n1"},
      {"<iq type='result' id='1'><query><new-sid>n1</new-sid></query></iq>", true, REQUEST_NO_ERROR_INFO, ""},
      {"<iq type='result' id='1'/>", true, REQUEST_NO_ERROR_INFO, ""},
      {"<iq id='1'><query xmlns='eicms:ft'><new-sid>n1</new-sid></query></iq>", true, REQUEST_NO_ERROR_INFO, ""},
      {"<iq type='set' id='1'><query xmlns='eicms:ft'><new-sid>n1</new-sid></query></iq>", false, 0, ""},
      {"<iq type='get' id='1'/>", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestProc owner;
    CIqRecvFileForward request(&owner);
    const auto* sid = Read<NWOS_String>(request, c.answer);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
    if (c.newSid.empty()) {
      EXPECT_EQ(sid, nullptr);
      continue;
    }
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(Utf8(sid->string), c.newSid);
  }
}

}  // namespace
}  // namespace wirelane
