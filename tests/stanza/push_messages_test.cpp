/*
 * Sends eicms:msg stanzas through the fixture's Receive and checks which kind is raised and what
 * its record holds. The category, action type, source and payload type together choose the path:
 * receipts, client texts, forwards, system texts, and SMS results, forwards or replies. An SMS
 * result also queues an answer to the sender, which the tests take out with proc.Drain. Clear
 * comes before each further stanza in a test, so a check sees the pushes of one stanza.
 */
#include <string>
#include <vector>

#include "core/dispatch/MessageKinds.h"
#include "journo/journo.h"
#include "tests/core/readers/ReaderFixture.h"

namespace wirelane {
namespace {

using MessagePushes = ReaderTest;

// attrs replaces everything after the type attribute, so a caller that passes it must write from,
// to and id itself, or leave one out on purpose. inside is raw XML and must already be escaped.
std::string Msg(const std::string& inside, const std::string& attrs = "from='es' to='ann@corp.cn/pc' id='x1'") {
  return "<iq type='set' " + attrs + "><query xmlns='eicms:msg'>" + inside + "</query></iq>";
}

TEST_F(MessagePushes, ReceiptsNameTheirCategory) {
  struct Case {
    std::string category;
    int32_t code;
  };
  // chat has no code of its own, but its receipt is still raised, with 0. A receipt with no
  // category element is dropped, as the next loop shows.
  for (const Case& c : std::vector<Case>{
           {"general", 1}, {"event", 2}, {"sms", 3}, {"smszf", 4}, {"sms-reply", 5}, {"chat", 0}}) {
    Clear();
    Receive(Msg("<category>" + c.category + "</category><action type='receive'/><mid>m&amp;1</mid>"));
    auto* receipt = Only<NWOS_Msg_RecvInfo>(MSG_GENERAL_RECV);
    ASSERT_NE(receipt, nullptr) << c.category;
    EXPECT_EQ(receipt->nCategory, c.code) << c.category;
    EXPECT_EQ(U8(receipt->szMid), "m&1");
  }
  // Each stanza fails for its own reason: an action without a type, no category, an unknown action
  // type, and a delivery in an unknown category.
  for (const std::string& inside : {std::string("<category>general</category><action/>"),
                                    std::string("<action type='receive'/>"),
                                    std::string("<category>general</category><action type='other'/>"),
                                    std::string("<category>other</category><action type='deliver'/>")}) {
    Clear();
    Receive(Msg(inside));
    EXPECT_TRUE(pushes.empty()) << inside;
  }
}

// Holds two messages at once, the new one in payload and a second one in require-payload. Stamp,
// mid, form, room, subject, body, face and font differ between them, so a reader that takes a
// value from the wrong one fails a check below.
const char kImDelivery[] =
    "<category>general</category><action type='deliver'/><source>client</source><stamp>2024-03-01T12:00:00Z</stamp>"
    "<delivery reliable='1' nc='0'/><from name='Bob &amp; Co'>bob@corp.cn</from><mid>mid-9</mid>"
    "<nc-type>revert</nc-type>"
    "<to><company>0</company><depts>d1,d2</depts><none>n</none><buddy id='b&amp;1'><users>u1</users></buddy>"
    "<titles>t</titles></to>"
    "<require-payload><stamp>2024-03-01T11:00:00Z</stamp><mid>old</mid><form roomid='r0'>muc</form>"
    "<subject>old s</subject><body face='2' font='FN=Sans'>old b</body></require-payload>"
    "<payload type='im'><subject>S &lt;1&gt;</subject><body face='5' font='FN=Arial'>\xe4\xbd\xa0 &amp; b</body>"
    "<form roomid='room-1'>multi</form></payload>";

TEST_F(MessagePushes, ClientDeliveryFillsTheSendRecord) {
  Receive(Msg(kImDelivery));
  auto* send = Only<NWOS_ExtMsg_ClientSendInfo>(MSG_CLIENTSEND_RECV);
  ASSERT_NE(send, nullptr);
  const NWOS_MsgBaseInfo& base = send->stMsgBaseInfo;
  // szId is plain char text and is compared directly, while the other strings go through U8.
  EXPECT_EQ(std::string(base.szId), "x1");
  EXPECT_EQ(base.nReliable, 1);
  EXPECT_EQ(U8(base.szMid), "mid-9");
  EXPECT_EQ(U8(base.szFrom), "bob@corp.cn");
  EXPECT_EQ(U8(base.szFromName), "Bob & Co");
  EXPECT_EQ(base.llStamp, 1709294400);
  // With company 0 the depts and titles lists are kept. The forward test sends company 1, and
  // there depts comes out null.
  EXPECT_EQ(base.stTos.stLocalTos.nCompany, 0);
  EXPECT_EQ(U8(base.stTos.stLocalTos.cDepts), "d1,d2");
  EXPECT_EQ(U8(base.stTos.stLocalTos.cTitles), "t");
  // The to element has no list for this member, so the pointer stays null.
  EXPECT_EQ(base.stTos.stLocalTos.cGroups, nullptr);
  EXPECT_EQ(U8(base.stTos.cTo_none), "n");
  // to has five children, but only the buddy becomes an entry. The count is asserted first because
  // the next lines index the list.
  ASSERT_EQ(base.stTos.nToBudListNum, 1u);
  EXPECT_EQ(U8(base.stTos.pToBudList[0].cBudID), "b&1");
  EXPECT_EQ(U8(base.stTos.pToBudList[0].cUsers), "u1");
  // revert is stored as 2.
  EXPECT_EQ(send->byNcType, 2);
  // The form text becomes a number: multi gives 2 here, and muc gives 3 for the required message.
  // The room id is the roomid attribute of the same element.
  EXPECT_EQ(send->byForm, 2);
  EXPECT_EQ(U8(send->szRoomId), "room-1");
  EXPECT_EQ(U8(send->cSubject), "S <1>");
  EXPECT_EQ(U8(send->cBody), "\xe4\xbd\xa0 & b");
  EXPECT_EQ(send->byFace, 5);
  // A font given as FN=Arial sets this flag to 0, and the name is the part after FN=.
  EXPECT_EQ(send->stFont.nDefaultFont, 0);
  EXPECT_EQ(U8(send->stFont.szFontName), "Arial");
  // 11:00, one hour or 3600 seconds before the stamp of the delivery itself.
  EXPECT_EQ(send->llRequireStamp, 1709290800);
  EXPECT_EQ(U8(send->szRequireMid), "old");
  EXPECT_EQ(send->byRequireForm, 3);
  EXPECT_EQ(U8(send->szRequireRoomId), "r0");
  EXPECT_EQ(U8(send->cRequire_Subject), "old s");
  EXPECT_EQ(U8(send->cRequire_Body), "old b");
  EXPECT_EQ(send->byRequireFace, 2);
  EXPECT_EQ(send->stRequireFont.nDefaultFont, 0);
  EXPECT_EQ(U8(send->stRequireFont.szFontName), "Sans");
  // One line for each child of "to" that is not a buddy.
  EXPECT_TRUE(journo::Contains("not found buddy node"));
}

TEST_F(MessagePushes, GeneralDeliveryFormsAndReceiptRules) {
  struct Case {
    std::string delivery;  // attributes of <delivery>
    std::string ncType;    // "" for none
    std::string payload;
    std::string source;
    int32_t kind;  // -1: nothing
  };
  // The smallest client text that passes, a body with the form chat. Rows about the form write
  // their own payload.
  const std::string im = "<payload><body>b</body><form>chat</form></payload>";
  // The first five rows pair nc with nc-type: require passes with nc='1' and not with '0', while
  // with no type or another type '0' passes, and '2' without a type does not. The next three show
  // that a plain client payload needs a known form, which a forward does not. The last three vary
  // the source: system has its own kind, external and other raise nothing.
  const std::vector<Case> cases = {
      {"nc='1'", "require", im, "client", MSG_CLIENTSEND_RECV},
      {"nc='0'", "require", im, "client", -1},
      {"nc='2'", "", im, "client", -1},
      {"nc='0'", "", im, "client", MSG_CLIENTSEND_RECV},
      {"nc='0'", "other", im, "client", MSG_CLIENTSEND_RECV},
      {"", "", "<payload><body>b</body></payload>", "client", -1},
      {"", "", "<payload type='forward'><body>b</body></payload>", "client", MSG_MGTFORWARD_RECV},
      {"", "", "<payload><body>b</body><form>group</form></payload>", "client", -1},
      {"", "", im, "system", MSG_SYSSEND_RECV},
      {"", "", im, "external", -1},
      {"", "", im, "other", -1},
  };
  for (const Case& c : cases) {
    Clear();
    // The delivery element is written even when its attributes are empty, so no row depends on it
    // being absent. That case is tested after the loop.
    const std::string inside = "<category>general</category><action type='deliver'/><source>" + c.source +
                               "</source><delivery " + c.delivery + "/>" +
                               (c.ncType.empty() ? "" : "<nc-type>" + c.ncType + "</nc-type>") + c.payload;
    SCOPED_TRACE(inside);
    Receive(Msg(inside));
    if (c.kind < 0) {
      EXPECT_TRUE(pushes.empty());
    } else {
      // Compares the whole list, so a second push for the same stanza would fail too. The contents
      // of the records are left to the other tests.
      EXPECT_EQ(Kinds(), std::vector<int32_t>{c.kind});
    }
  }

  // A delivery of another client without its delivery element, or without from and to, is dropped.
  Clear();
  Receive(Msg("<category>general</category><action type='deliver'/><source>client</source>" + im));
  EXPECT_TRUE(pushes.empty());
  Clear();
  // The next test has a system text without a delivery element that is raised, so here it is the
  // lack of from and to that drops the stanza.
  Receive(Msg("<category>general</category><action type='deliver'/><source>system</source>" + im, "id='x'"));
  EXPECT_TRUE(pushes.empty());
}

TEST_F(MessagePushes, ForwardAndSystemTextsCarryTheirMembers) {
  Receive(Msg("<category>general</category><action type='deliver'/><source>client</source>"
              "<delivery reliable='2'/><mid>ignored</mid><from name='N'>f@c</from><to><company>1</company>"
              "<depts>d</depts><buddy id='b'/></to>"
              "<payload type='forward'><author name='A&amp;amp;B'>uid-1</author><mod>m</mod>"
              "<createtime>2024-03-01T12:00:00Z</createtime><url>http://u</url><body>x &lt; y</body></payload>"));
  auto* forward = Only<NWOS_ExtMsg_MgtForwardInfo>(MSG_MGTFORWARD_RECV);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->stMsgBaseInfo.nReliable, 2);
  // The stanza does carry a mid, with the text ignored, but a forward leaves this member empty.
  EXPECT_EQ(U8(forward->stMsgBaseInfo.szMid), "");
  EXPECT_EQ(U8(forward->stMsgBaseInfo.szFrom), "f@c");
  EXPECT_EQ(forward->stMsgBaseInfo.stTos.stLocalTos.nCompany, 1);
  // company is 1, so the depts sent in the stanza are not stored. The buddy list does not depend
  // on it and keeps its entry.
  EXPECT_EQ(forward->stMsgBaseInfo.stTos.stLocalTos.cDepts, nullptr);
  EXPECT_EQ(forward->stMsgBaseInfo.stTos.nToBudListNum, 1u);
  EXPECT_EQ(U8(forward->cAuthorUID), "uid-1");
  // Encoded twice in the stanza: the XML parser gives A&amp;B and a second decoding A&B.
  EXPECT_EQ(U8(forward->cAuthorName), "A&B");
  EXPECT_EQ(U8(forward->cMod), "m");
  EXPECT_EQ(forward->llCreateTime, 1709294400);
  EXPECT_EQ(U8(forward->url), "http://u");
  EXPECT_EQ(U8(forward->body), "x < y");

  Clear();
  Receive(Msg("<category>general</category><action type='deliver'/><source>system</source>"
              "<stamp>2024-03-01T12:00:00Z</stamp><payload><subject>Sub</subject><body>Body &amp; more</body>"
              "</payload>"));
  auto* system = Only<NWOS_CMNMsg_SysSendInfo>(MSG_SYSSEND_RECV);
  ASSERT_NE(system, nullptr);
  // This record has its own stamp member instead of the stMsgBaseInfo that client texts and
  // forwards carry.
  EXPECT_EQ(system->llStamp, 1709294400);
  EXPECT_EQ(U8(system->cSubject), "Sub");
  EXPECT_EQ(U8(system->cBody), "Body & more");
}

TEST_F(MessagePushes, SmsResultIsAcknowledgedAndRaised) {
  Receive(Msg("<category>sms</category><action type='deliver'/><delivery reliable='0'/><mid>m-5</mid>"
              "<stamp>2024-03-01T12:00:00Z</stamp><payload type='sms-res'><res-num>2</res-num>"
              "<request-time>2024-03-01T11:00:00Z</request-time><segments>"
              "<Segment><fail><item no='139' code='E1'/><other/><ITEM no='138' code='E2'/></fail>"
              "<success><no>137,136</no></success><msg>sent &amp; done</msg></Segment>"
              "<other/><segment/></segments></payload>",
              "from='es' to='ann@corp.cn/pc' id='sms-1'"));
  auto* result = Only<NWOS_Sms_ResultInfo>(SMS_GETRESULT);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::string(result->szId), "sms-1");
  // reliable='0' comes out as 1 here, while the SMS forward below, whose delivery has no such
  // attribute, gives 0. A forward from a client keeps its number, 2.
  EXPECT_EQ(result->nReliable, 1);
  EXPECT_EQ(U8(result->szMid), "m-5");
  EXPECT_EQ(result->llStamp, 1709294400);
  EXPECT_EQ(result->nResNum, 2);
  EXPECT_EQ(result->llRequestTime, 1709290800);
  // Segment and segment both count, so the name is matched without regard to case, and the element
  // named other is skipped. The same holds for item and ITEM in the fail list.
  ASSERT_EQ(result->nSegmentInfoNum, 2u);
  const NWOS_Sms_SegmentInfo& segment = *result->SegmentInfo[0];
  ASSERT_EQ(segment.nFailItemInfoNum, 2u);
  EXPECT_EQ(U8(segment.FailItemInfo[0]->szNo), "139");
  EXPECT_EQ(U8(segment.FailItemInfo[0]->szCode), "E1");
  EXPECT_EQ(U8(segment.FailItemInfo[1]->szNo), "138");
  // Numbers that succeeded stay one comma-joined string, unlike the failed ones, which become
  // separate entries with a code.
  EXPECT_EQ(U8(segment.cSuccessMobileNo), "137,136");
  EXPECT_EQ(U8(segment.cMsg), "sent & done");
  // An empty segment still gets its entry, with no failed items.
  EXPECT_EQ(result->SegmentInfo[1]->nFailItemInfoNum, 0u);

  const std::vector<Queued> sent = proc.Drain();
  ASSERT_EQ(sent.size(), 1u);
  // The answer swaps from and to, reuses the id of the delivery and names its category and mid, so
  // the sender can match it.
  EXPECT_EQ(sent[0].text,
            "<iq type='set' from='ann@corp.cn/pc' to='es' id='sms-1'><query xmlns='eicms:msg'><action type='receive'/>"
            "<category>sms</category><mid>m-5</mid></query></iq>");
  EXPECT_EQ(sent[0].kind, 0);

  // Values from the peer are escaped in the answer, so they cannot end its attributes.
  Clear();
  // The from value is put in double quotes so that it can hold apostrophes. The answer quotes its
  // attributes with apostrophes, so each one in the value has to become &apos;.
  Receive(Msg("<category>sms</category><action type='deliver'/><delivery/><mid>a&lt;b</mid><payload type='sms-res'>"
              "<request-time>2024-03-01T11:00:00Z</request-time><segments><segment/></segments></payload>",
              "from=\"es' x='1\" to='ann@corp.cn/pc' id='i&amp;d'"));
  ASSERT_EQ(Kinds(), std::vector<int32_t>{SMS_GETRESULT});
  const std::vector<Queued> escaped = proc.Drain();
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].text,
            "<iq type='set' from='ann@corp.cn/pc' to='es&apos; x=&apos;1' id='i&amp;d'><query xmlns='eicms:msg'>"
            "<action type='receive'/><category>sms</category><mid>a&lt;b</mid></query></iq>");

  // A result without a request time, or with no segment at all, is neither raised nor answered.
  for (const std::string& payload :
       {std::string("<payload type='sms-res'><segments><segment/></segments></payload>"),
        std::string("<payload type='sms-res'><request-time>2024-03-01T11:00:00Z</request-time><segments/></payload>")}) {
    Clear();
    Receive(Msg("<category>sms</category><action type='deliver'/><delivery/>" + payload));
    EXPECT_TRUE(pushes.empty()) << payload;
    EXPECT_TRUE(proc.Drain().empty());
  }
}

TEST_F(MessagePushes, ForwardedSmsAndReplies) {
  Receive(Msg("<category>sms</category><action type='deliver'/><delivery/><from>gw@corp.cn</from>"
              "<payload type='sms-zf'><sender no='13900000000'>Zhang</sender><sendtime>2024-03-01T12:00:00Z"
              "</sendtime><msg>hello &amp; bye</msg></payload>"));
  auto* forwarded = Only<NWOS_Sms_ZFInfo>(SMS_GETZF);
  ASSERT_NE(forwarded, nullptr);
  EXPECT_EQ(forwarded->nReliable, 0);
  EXPECT_EQ(U8(forwarded->szFrom), "gw@corp.cn");
  EXPECT_EQ(U8(forwarded->szSenderMobileNo), "13900000000");
  EXPECT_EQ(U8(forwarded->szSender), "Zhang");
  EXPECT_EQ(forwarded->llSendTime, 1709294400);
  EXPECT_EQ(U8(forwarded->cSMSMsg), "hello & bye");

  // The payload type decides, whatever the category.
  for (const std::string& from : {std::string("ES"), std::string("gw")}) {
    Clear();
    Receive(Msg("<category>sms</category><action type='deliver'/><delivery/><from>" + from +
                "</from><payload type='sms-reply'><body no='139'>re: ok</body></payload>"));
    auto* reply = Only<NWOS_Sms_ReplyInfo>(SMS_GETREPLY);
    ASSERT_NE(reply, nullptr);
    // The address ES is kept, but gw is replaced by empty text. The SMS forward above keeps its
    // from value, so this applies to replies.
    EXPECT_EQ(U8(reply->szFrom), from == "ES" ? "ES" : "");
    EXPECT_EQ(U8(reply->szSenderMobileNo), "139");
    EXPECT_EQ(U8(reply->cSMSMsg), "re: ok");
  }

  // Dropped are a forward whose sender has no number, a forward without a send time, a reply
  // without a body and an unknown payload type.
  for (const std::string& payload :
       {std::string("<payload type='sms-zf'><sender/><sendtime>2024-03-01T12:00:00Z</sendtime><msg/></payload>"),
        std::string("<payload type='sms-zf'><sender no='1'/><msg/></payload>"),
        std::string("<payload type='sms-reply'/>"), std::string("<payload type='sms-other'><body/></payload>")}) {
    Clear();
    Receive(Msg("<category>smszf</category><action type='deliver'/><delivery/>" + payload));
    EXPECT_TRUE(pushes.empty()) << payload;
  }
}

}  // namespace
}  // namespace wirelane
