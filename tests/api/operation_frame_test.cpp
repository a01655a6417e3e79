// Registering requests through the frame: the catalogue's input goes with the request to
// the pending list, the answer comes back to the owner with the request's kind and input,
// and the stanza id carries the current prefix.
#include <gtest/gtest.h>

#include <string>

#include "api/OperationFrame.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/RequestList.h"
#include "heapwell/heapwell.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

class OperationFrameTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CRequestList::Clear();
    NWO_SetStanzaIdPrefix(u"WIN_");
  }
};

TEST_F(OperationFrameTest, ARegisteredRequestIsAnsweredWithItsKindAndInput) {
  TestProc proc;
  std::string input;
  proc.onCallback = [&](const TestProc::Callback& cb) {
    input = qv::Utf16ToUtf8(qv::WideView(static_cast<const WCHAR*>(cb.input)));
  };
  const int32_t pending = CRequestList::Count();
  const int32_t id = NWO_AddRequest<CIqKickUser>(&proc, std::make_unique<CParam_WString>(u"bob@corp.example/pc"));
  EXPECT_EQ(CRequestList::Count(), pending + 1);

  ParsedStanza answer("<iq type='result' id='" + NWO_StanzaIdOf(id) + "'/>");
  EXPECT_EQ(CRequestList::FindAndResult(id, answer.node(), &proc), 0);
  ASSERT_EQ(proc.callbacks.size(), 1u);
  EXPECT_EQ(proc.callbacks[0].kind, KICK_USER);
  EXPECT_EQ(proc.callbacks[0].code, 0);
  EXPECT_EQ(proc.callbacks[0].result, nullptr);
  EXPECT_EQ(input, "bob@corp.example/pc");
  EXPECT_EQ(CRequestList::Count(), pending);
}

TEST_F(OperationFrameTest, RequestsOfAGivenKindAndWithoutInput) {
  TestProc proc;
  const int32_t room = NWO_AddRequestOfKind<CNonRequest, ME_QUITROOM>(&proc, std::make_unique<CParam_NWOS_MUC_IJoinRoom>(
                                                                                 NWOS_MUC_IJoinRoom_New(1)));
  const int32_t bind = NWO_AddRequest<CIqResBind>(&proc);
  EXPECT_EQ(bind, room + 1);
  // The placeholder is completed by the room's own stanza, found by its id.
  EXPECT_EQ(CRequestList::Complete(room, 0, nullptr, true), 0);
  ASSERT_EQ(proc.callbacks.size(), 1u);
  EXPECT_EQ(proc.callbacks[0].kind, ME_QUITROOM);
  EXPECT_NE(proc.callbacks[0].input, nullptr);
}

TEST_F(OperationFrameTest, TheStanzaIdCarriesTheCurrentPrefix) {
  NWO_SetStanzaIdPrefix(u"WIN_");
  EXPECT_EQ(NWO_StanzaIdOf(11), "WIN_11");
  NWO_SetStanzaIdPrefixForNode(u"alice");
  EXPECT_EQ(NWO_StanzaIdOf(12), "WIN_alice_12");
}

TEST_F(OperationFrameTest, ClearingThePendingListFreesTheInputs) {
  const size_t before = heapwell::LiveCount();
  TestProc proc;
  NWO_AddRequest<CIqSyncSetPswd>(&proc, std::make_unique<CParam_NWOS_ModifyPswdInfo>(NWOS_ModifyPswdInfo_New(1)));
  CRequestList::Clear();
  EXPECT_TRUE(proc.callbacks.empty());
  EXPECT_EQ(heapwell::LiveCount(), before);
}

}  // namespace
}  // namespace wirelane
