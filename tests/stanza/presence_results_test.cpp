// The answers with presence, signatures, the mobile-push setting and acknowledgement-board
// notices, read through the real parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stanza/RequestClasses.h"
#include "records/NWOS.h"
#include "tests/stanza/AnswerReading.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// One status element and the values it must give. The jid and resource are the two parts of its
// user attribute.
struct StatusCase {
  std::string element;
  std::string jid;
  std::string resource;
  int32_t status;
};

// The user attribute is split at the first slash, so "bob@corp/a/b" gives the resource "a/b", and
// without a slash the resource is empty. The type available gives status 1 even beside id 30.
// Otherwise the id counts, as 30 and 40 show, and with neither attribute the status is 1.
TEST(PresenceAnswer, EachStatusEntryIsRead) {
  const std::vector<StatusCase> cases = {
      {"<status user='bob@corp/pc' type='available' id='30'/>", "bob@corp", "pc", 1},
      {"<status user='bob@corp' id='30'/>", "bob@corp", "", 30},
      {"<status user='bob@corp/a/b'/>", "bob@corp", "a/b", 1},
      {"<STATUS user='b&#xE9;@corp/x' type='unavailable' id='40'/>", "b\xc3\xa9@corp", "x", 40},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.element);
    TestProc owner;
    CIqGetUsersStatus request(&owner, GETUSERSTATUS);
    const auto* users = Read<NWOS_UsersStatus>(
        request, "<iq type='result' id='1'><query xmlns='eicms:presence'>" + c.element + "</query></iq>");
    ASSERT_NE(users, nullptr);
    // The count is asserted because the checks below read the first entry.
    ASSERT_EQ(users->nStatusNum, 1u);
    EXPECT_EQ(Utf8(users->status[0].szJid), c.jid);
    EXPECT_EQ(Utf8(users->status[0].szResource), c.resource);
    EXPECT_EQ(users->status[0].nStatus, c.status);
  }
}

// The action element beside the status is not counted as a user, and the element's own text
// becomes the display status with its entities resolved.
TEST(PresenceAnswer, TextModelStampAndOtherChildren) {
  TestProc owner;
  CIqGetUsersStatusMulti request(&owner);
  const auto* users = Read<NWOS_UsersStatus>(
      request,
      "<iq type='result' id='1'><query xmlns='eicms:presence'><action type='poll'/>"
      "<status user='a@c/pc' id='20' model='mobile' stamp='2024-03-01T12:00:00Z'>In a meeting &amp; busy</status>"
      "</query></iq>");
  ASSERT_NE(users, nullptr);
  ASSERT_EQ(users->nStatusNum, 1u);
  EXPECT_EQ(Utf8(users->status[0].cDisplayStatus), "In a meeting & busy");
  EXPECT_EQ(Utf8(users->status[0].cLoginModel), "mobile");
  EXPECT_EQ(users->status[0].llStamp, 1709294400);

  // A query without entries is a success: there is a record, with a count of 0 and a null array,
  // so a caller must check the count before using the array.
  CIqGetUsersStatus empty(&owner, GETCORPUSERSTATUS);
  const auto* none = Read<NWOS_UsersStatus>(empty, "<iq type='result' id='1'><query xmlns='eicms:presence'/></iq>");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->nStatusNum, 0u);
  EXPECT_EQ(none->status, nullptr);
}

// Each of these answers finishes the request without a record. An error answer takes its code from
// its condition, through the same mapping the test calls for the expected value.
TEST(PresenceAnswer, WrongNamespaceMissingQueryAndErrors) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"<iq type='result' id='1'><query xmlns='eicms:other'/></iq>", REQUEST_NO_ERROR_INFO},
      {"<iq type='result' id='1'><query/></iq>", REQUEST_NO_ERROR_INFO},
      {"<iq type='result' id='1'/>", REQUEST_NO_ERROR_INFO},
      {"<iq type='error' id='1'><error><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       StanzaErrorCode("item-not-found")},
  };
  for (const auto& [answer, code] : cases) {
    SCOPED_TRACE(answer);
    TestProc owner;
    CIqGetUsersStatus request(&owner, GETUSERSTATUS);
    EXPECT_EQ(Read<NWOS_UsersStatus>(request, answer), nullptr);
    EXPECT_TRUE(request.done);
    EXPECT_EQ(request.errorCode, code);
  }
  // An answer of type set is not taken at all and the request stays open, even with the right
  // namespace.
  TestProc owner;
  CIqGetUsersStatus other(&owner, GETUSERSTATUS);
  Read<NWOS_UsersStatus>(other, "<iq type='set' id='1'><query xmlns='eicms:presence'/></iq>");
  EXPECT_FALSE(other.done);
}

// Entries are chosen by element name without regard to case: U counts, while x is skipped although
// it has an id.
TEST(SignAnswer, UsersWithAndWithoutSignature) {
  TestProc owner;
  CIqGetSign request(&owner);
  const auto* signs = Read<NWOS_UserSign>(
      request, "<iq type='result' id='1'><query xmlns='eicms:u_sign'><u i='u1'>Hello &lt;world&gt;</u><x i='skip'/>"
               "<U i='u2'/></query></iq>");
  ASSERT_NE(signs, nullptr);
  ASSERT_EQ(signs->nSignsNum, 2u);
  EXPECT_EQ(Utf8(signs->pSigns[0].szUserId), "u1");
  EXPECT_EQ(Utf8(signs->pSigns[0].pszSign), "Hello <world>");
  EXPECT_EQ(Utf8(signs->pSigns[1].szUserId), "u2");
  // A user without text has a null signature, not an empty string, so callers must test the
  // pointer before reading it.
  EXPECT_EQ(signs->pSigns[1].pszSign, nullptr);

  CIqGetSign wrong(&owner);
  Read<NWOS_UserSign>(wrong, "<iq type='result' id='1'><query xmlns='eicms:presence'/></iq>");
  EXPECT_EQ(wrong.errorCode, REQUEST_NO_ERROR_INFO);
}

// The answer must carry the action poll; another action or none is refused even when ids are
// present. A valid answer with no ids, or with an empty ids element, succeeds with code 0 but
// without a result.
TEST(MobilePushAnswer, IdsOrNothingOrAnError) {
  struct Case {
    std::string query;
    int32_t code;
    std::string ids;  // "" for no result
  };
  const std::vector<Case> cases = {
      {"<query xmlns='eicms:mobile_push'><action type='poll'/><ids>a,b</ids></query>", 0, "a,b"},
      {"<query xmlns='eicms:mobile_push'><action type='poll'/></query>", 0, ""},
      {"<query xmlns='eicms:mobile_push'><action type='poll'/><ids/></query>", 0, ""},
      {"<query xmlns='eicms:mobile_push'><action type='set'/><ids>a</ids></query>", REQUEST_NO_ERROR_INFO, ""},
      {"<query xmlns='eicms:mobile_push'><ids>a</ids></query>", REQUEST_NO_ERROR_INFO, ""},
      {"<query xmlns='eicms:u_sign'><action type='poll'/></query>", REQUEST_NO_ERROR_INFO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    TestProc owner;
    CIqGetMobliePush request(&owner);
    ParsedStanza stanza("<iq type='result' id='1'>" + c.query + "</iq>");
    // The result here is a string parameter and not a record, so the stanza is handed to the
    // request directly and the result is examined by hand.
    request.IqResult(stanza.node(), &owner);
    EXPECT_TRUE(request.done);
    EXPECT_EQ(request.errorCode, c.code);
    if (c.ids.empty()) {
      EXPECT_EQ(request.result, nullptr);
    } else {
      ASSERT_NE(request.result, nullptr);
      // GetValue has to be cast, and the class name is what shows that the value is wide text.
      EXPECT_STREQ(request.result->ClassName(), "CParam_WString");
      EXPECT_EQ(Utf8(static_cast<const WCHAR*>(request.result->GetValue())), c.ids);
    }
  }
}

// The notice has three parts: the message itself, its addressees under to, and the replies under
// revert-list. Replies are read like the notice, with their own form, body, face and font.
TEST(AckBoardAnswer, TheNoticeItsAddresseesAndItsReplies) {
  TestProc owner;
  CIqGetAckBoard request(&owner);
  const auto* board = Read<NWOS_ExtMsg_ACKBoardInfo>(
      request,
      "<iq type='result' id='1'><query xmlns='eicms:msg'><require-msg><stamp>2024-03-01T12:00:00Z</stamp><mid>m-1</mid>"
      "<payload><form roomid='r1'>muc</form><subject>Sub &amp; ject</subject>"
      "<body face='3' font='FN=Arial;SZ=12'>Please reply</body></payload>"
      "<to><company>0</company><depts>d1,d2</depts><users>u1</users><none>n</none>"
      "<buddy id='b1'><depts>bd</depts></buddy><other/><Buddy id='b2'><users>bu</users></Buddy></to></require-msg>"
      "<revert-list><revert><stamp>2024-03-02T00:00:00Z</stamp><mid>r-1</mid><from name='Bob'>bob@corp</from>"
      "<payload><form>chat</form><body>ok</body></payload></revert>"
      "<anything><mid>r-2</mid><payload><body face='9' font='FN=X'/></payload></anything></revert-list>"
      "</query></iq>");
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->llStamp, 1709294400);
  EXPECT_EQ(Utf8(board->szMid), "m-1");
  // The form's text is turned into a number: muc gives 3 here, and chat gives 1 in the first reply
  // below.
  EXPECT_EQ(board->byForm, 3);
  EXPECT_EQ(Utf8(board->szRoomId), "r1");
  EXPECT_EQ(Utf8(board->cRequire_Subject), "Sub & ject");
  EXPECT_EQ(Utf8(board->cRequire_Body), "Please reply");
  EXPECT_EQ(board->byFace, 3);
  // The body names a font, so the default mark is 0. The first reply has none and gets 1.
  EXPECT_EQ(board->stFont.nDefaultFont, 0);
  EXPECT_EQ(Utf8(board->stFont.szFontName), "Arial");
  EXPECT_EQ(board->stTos.stLocalTos.nCompany, 0);
  EXPECT_EQ(Utf8(board->stTos.stLocalTos.cDepts), "d1,d2");
  // An addressee list missing from the answer stays null.
  EXPECT_EQ(board->stTos.stLocalTos.cTitles, nullptr);
  EXPECT_EQ(Utf8(board->stTos.stLocalTos.cUsers), "u1");
  EXPECT_EQ(Utf8(board->stTos.cTo_none), "n");
  // The unknown element between the two is skipped and Buddy with a capital still counts, which
  // makes two.
  ASSERT_EQ(board->stTos.nToBudListNum, 2u);
  EXPECT_EQ(Utf8(board->stTos.pToBudList[0].cBudID), "b1");
  EXPECT_EQ(Utf8(board->stTos.pToBudList[0].cDepts), "bd");
  EXPECT_EQ(Utf8(board->stTos.pToBudList[1].cUsers), "bu");

  // Each child of revert-list is read as a reply whatever its name, so the element called anything
  // is the second one.
  ASSERT_EQ(board->nReplayItemsNum, 2u);
  const NWOS_ExtMsg_ReplayInfo& first = board->pReplayItems[0];
  EXPECT_EQ(Utf8(first.szMid), "r-1");
  EXPECT_EQ(Utf8(first.szFrom), "bob@corp");
  EXPECT_EQ(Utf8(first.szFromName), "Bob");
  EXPECT_EQ(first.byForm, 1);
  EXPECT_EQ(Utf8(first.cBody), "ok");
  EXPECT_EQ(first.stFont.nDefaultFont, 1);
  // A body without text leaves face and font alone.
  const NWOS_ExtMsg_ReplayInfo& second = board->pReplayItems[1];
  EXPECT_EQ(Utf8(second.szMid), "r-2");
  EXPECT_EQ(second.cBody, nullptr);
  EXPECT_EQ(second.byFace, 0);
  // The default mark is 0 here too, although no font was read, so 0 alone does not prove that a
  // font name was filled in. The face='9' of the empty body is likewise ignored.
  EXPECT_EQ(second.stFont.nDefaultFont, 0);
}

// A company value of 1 means the notice goes to everyone, so the depts list is not read and stays
// null, where 0 in the test above let the lists through. The namespace 'x' is accepted here, while
// a query with no namespace is refused.
TEST(AckBoardAnswer, TheWholeCompanyLeavesTheOtherAddresseesOut) {
  TestProc owner;
  CIqGetAckBoard request(&owner);
  const auto* board = Read<NWOS_ExtMsg_ACKBoardInfo>(
      request, "<iq type='result' id='1'><query xmlns='x'><require-msg><to><company>1</company><depts>d</depts></to>"
               "</require-msg></query></iq>");
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->stTos.stLocalTos.nCompany, 1);
  EXPECT_EQ(board->stTos.stLocalTos.cDepts, nullptr);
  EXPECT_EQ(board->nReplayItemsNum, 0u);

  CIqGetAckBoard noNamespace(&owner);
  Read<NWOS_ExtMsg_ACKBoardInfo>(noNamespace, "<iq type='result' id='1'><query/></iq>");
  EXPECT_EQ(noNamespace.errorCode, REQUEST_NO_ERROR_INFO);
}

}  // namespace
}  // namespace wirelane
