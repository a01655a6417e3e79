// The core with the records and nothing above them: what the upper layers register at load
// is missing, and the network object works without it.
#include <gtest/gtest.h>

#include <string>

#include "core/dispatch/Request.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/FileTransferSteps.h"
#include "core/net/ProcRecords.h"
#include "records/NWOS.h"
#include "tests/core/dispatch/StanzaFixture.h"

namespace wirelane {
namespace core_alone_test {
namespace {

TEST(CoreAlone, NoFileTransferStepsAreRegistered) { EXPECT_EQ(FileTransferSteps(), nullptr); }

TEST(CoreAlone, NetworkObjectHasNoTransmitterAndRefusesFileRequests) {
  NWOS_StartLoginInfo start{};
  CEIMNetworkProc proc(&start);
  EXPECT_EQ(proc.transmitter, nullptr);
  EXPECT_FALSE(ProcTransmitterDelivering(proc.transmitter));
  EXPECT_FALSE(ProcOfferToTransmitter(proc.transmitter, 118, 0, nullptr, nullptr, nullptr, &proc, nullptr));
  NWOS_FT_SendOneFile record{};
  int32_t requestId = -7;
  EXPECT_NE(proc.SendFile(&record, nullptr), 0);
  EXPECT_NE(proc.RestartSendFile(&record, nullptr), 0);
  EXPECT_NE(proc.GSSendFile(nullptr, nullptr), 0);
  EXPECT_EQ(proc.ResetSendFile(nullptr, 4), -1);
  EXPECT_NE(proc.ResetRecvFile(false, u"t", u"s", u"bob", 0, u"bob", 4, &requestId), 0);
  EXPECT_EQ(requestId, -7);
  EXPECT_EQ(proc.FileSendComplated(nullptr), 0);
  EXPECT_EQ(proc.SendFileActive(nullptr, u"relay"), 0);
  EXPECT_EQ(proc.RecvFileActive(false, u"t", u"s", nullptr, u"relay", 0), 0);
  // Stopping transfers that do not exist is harmless.
  ProcStopAllTransfers(proc.transmitter, 105, 154);
}

// The group requests' error reader belongs to the core, where their class is.
TEST(CoreAlone, GroupRequestReadsTheGroupServiceConditions) {
  struct Case {
    const char* what;
    const char* answer;
    int32_t code;
  };
  const Case cases[] = {
      {"condition in the query", "<iq type='error'><query><error><not-allowed/></error></query></iq>", 122},
      {"condition under the iq", "<iq type='error'><error><group-not-exists/></error></iq>", 137},
      {"stanza condition",
       "<iq type='error'><error><user-deleted xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>", 127},
      {"unknown stanza condition",
       "<iq type='error'><error><odd xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       REQUEST_NO_ERROR_INFO},
      {"no error element", "<iq type='error'/>", REQUEST_NO_ERROR_INFO},
  };
  TestProc owner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CIqGroup request(&owner, 200);
    request.IqResult(ParsedStanza(c.answer).node(), &owner);
    EXPECT_TRUE(request.done);
    EXPECT_EQ(request.errorCode, c.code);
  }
}

}  // namespace
}  // namespace core_alone_test
}  // namespace wirelane
