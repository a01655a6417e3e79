// The operation tests' view of what the client sent: the stanza for a marker, its request
// id checked and replaced by "{id}".
#pragma once

#include <cstdlib>
#include <string>

#include "api/MessagingOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane::testing {

class OperationSession : public LoggedInSession {
 protected:
  // The stanza the client sent for `marker`, its id replaced by "{id}" once it is checked to
  // be the request number that the call took (read only when the stanza carries one).
  std::string Sent(const std::string& marker, const TakenId& taken, const std::string& element = "iq") {
    std::string text = SentText(marker, element);
    const std::string prefix = StanzaId(0).substr(0, StanzaId(0).size() - 1);
    const size_t at = text.find("id='" + prefix);
    if (at == std::string::npos) return text;
    const size_t begin = at + 4, end = text.find('\'', begin);
    const int32_t number = std::atoi(text.substr(begin + prefix.size(), end - begin - prefix.size()).c_str());
    EXPECT_EQ(number, static_cast<int32_t>(taken)) << text;
    return text.replace(begin, end - begin, "{id}");
  }
  // Sends a marker message and waits for it: whatever an earlier call queued has been
  // written by then, so its absence from the transcript means it was never sent.
  std::string TranscriptAfterMarker() {
    EXPECT_EQ(NWOA_SUC_SendMsgEvent(2, u"marker@corp", u"end"), NWOA_RESULT_OK);
    EXPECT_TRUE(WaitSent(testkit::xmpp::match::Contains("marker@corp/end")).has_value());
    return Session().Transcript();
  }
};

}  // namespace wirelane::testing
