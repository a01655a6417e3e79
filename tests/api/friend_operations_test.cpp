// Friend operations end to end against the protocol test server: the stanzas, the returned
// request ids, the refusals, the answers and pushed events in the callback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/FriendOperations.h"
#include "journo/journo.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Iq;

using testing::Utf8;

// Adds only a suite name to LoggedInSession. The tests share one pattern: the server's behaviour
// is set with AnswerIq or IgnoreIq before the request is made, the operation returns a request id,
// and SentById or WaitFor then fetches the stanza that went out or the record that the callback
// received.
class FriendOperationsTest : public testing::LoggedInSession {
 protected:
};

TEST_F(FriendOperationsTest, EachOperationSendsItsStanzaAndReturnsTheRequestId) {
  // One row is one operation. The query field holds just the inside of the query element; the loop
  // below builds the envelope around it from type, xmlns, sender and id.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* type;
    const char* xmlns;
    std::string query;
    // Set for the company row alone, whose stanza is expected from 'alice@corp'; the other rows
    // expect the full address with '/PC'.
    bool bareFrom = false;
  };
  // Plain texts are escaped on the way out, so b<o>b is sent as b&lt;o&gt;b. The contacts argument
  // is the exception: it is XML already and goes in unchanged, while the device id beside it turns
  // from d'1 into d&apos;1. The setting rows show numbers reduced to flags: 5 and -3 are both
  // written as 1, the first argument as the element's text and the second as by_mobile. A missing
  // version or description still gives an empty element. Blacklist and status polls are sent as
  // 'set' although they read.
  const std::vector<Case> cases = {
      {"search", [] { return NWOA_FriendSearch(u"b<o>b", u"ctx"); }, "set", "eicms:friend:search",
       "<action type='match_search'/><key>b&lt;o&gt;b</key>"},
      {"add", [] { return NWOA_FriendAdd(u"a&b@x", nullptr); }, "set", "eicms:friend:manage",
       "<action type='add'/><user>a&amp;b@x</user>"},
      {"apply", [] { return NWOA_FriendApply(u"b@x", u"Hi 'you'", u"c"); }, "set", "eicms:friend:manage",
       "<action type='request'/><user>b@x</user><desc>Hi &apos;you&apos;</desc>"},
      {"apply without description", [] { return NWOA_FriendApply(u"b@x", u"", nullptr); }, "set",
       "eicms:friend:manage", "<action type='request'/><user>b@x</user><desc></desc>"},
      {"accept", [] { return NWOA_FriendRequestAccept(u"b@x", u"c"); }, "set", "eicms:friend:manage",
       "<action type='accept_request'/><user>b@x</user>"},
      {"remove", [] { return NWOA_FriendRemove(u"b@x"); }, "set", "eicms:friend:manage",
       "<action type='remove'/><user>b@x</user>"},
      {"delete messages", [] { return NWOA_FriendDeleteMessage(u"1,2"); }, "set", "eicms:friend:event",
       "<action type='delete_msg'/><ids>1,2</ids>"},
      {"messages received", [] { return NWOA_FriendSetMessageReceived(u"3"); }, "set", "eicms:friend:event",
       "<action type='msg_received'/><ids>3</ids>"},
      {"poll messages", [] { return NWOA_FriendPollMessage(u"4"); }, "get", "eicms:friend:event",
       "<action type='poll_msg'/><ids>4</ids>"},
      {"list", [] { return NWOA_FriendPollList(u"v1"); }, "get", "eicms:friend:list",
       "<action type='poll'/><version>v1</version>"},
      {"list without version", [] { return NWOA_FriendPollList(nullptr); }, "get", "eicms:friend:list",
       "<action type='poll'/><version></version>"},
      {"card", [] { return NWOA_FriendPollVCard(u"b@x"); }, "get", "eicms:friend:vcard", "<id>b@x</id>"},
      {"company", [] { return NWOA_FriendPollCorpInfo(u"c1"); }, "get", "eicms:friend:corp_info", "<id>c1</id>",
       true},
      {"setting", [] { return NWOA_FriendSetting(5, 0); }, "set", "eicms:friend:setting",
       "<action type='update'/><can_found by_mobile='0'>1</can_found>"},
      {"setting off", [] { return NWOA_FriendSetting(0, -3); }, "set", "eicms:friend:setting",
       "<action type='update'/><can_found by_mobile='1'>0</can_found>"},
      {"poll setting", [] { return NWOA_FriendPollSetting(); }, "get", "eicms:friend:setting", "<action type='poll'/>"},
      {"blacklist add", [] { return NWOA_FriendBlacklistAdd(u"b@x"); }, "set", "eicms:friend:blacklist",
       "<action type='add'/><id>b@x</id>"},
      {"blacklist remove", [] { return NWOA_FriendBlacklistRemove(u"b@x"); }, "set", "eicms:friend:blacklist",
       "<action type='remove'/><id>b@x</id>"},
      {"blacklist", [] { return NWOA_FriendBlacklistPoll(u"b1"); }, "set", "eicms:friend:blacklist",
       "<action type='poll'/><version>b1</version>"},
      {"status", [] { return NWOA_FriendStatusPoll(); }, "set", "eicms:friend:status", "<action type='poll'/>"},
      {"contacts add", [] { return NWOA_FriendContactAdd(u"<c n='1'/>&amp;", u"d'1", u"k"); }, "set",
       "eicms:friend:contact", "<action type='add'/><contacts deviceId='d&apos;1' code='k'><c n='1'/>&amp;</contacts>"},
      {"contacts remove", [] { return NWOA_FriendContactRemove(u"<c/>", u"d", u"k"); }, "set", "eicms:friend:contact",
       "<action type='remove'/><contacts deviceId='d' code='k'><c/></contacts>"},
      {"contacts get", [] { return NWOA_FriendContactGet(u"<c/>", u"d", u"k"); }, "set", "eicms:friend:contact",
       "<action type='get'/><contacts deviceId='d' code='k'><c/></contacts>"},
  };
  // The first id has to be above 10, and from then on the bar is the id of the row before.
  int32_t last = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = c.call();
    // Strict growth catches a reused id as well as the -1 of a refused call.
    EXPECT_GT(id, last);
    last = id;
    const std::string from = c.bareFrom ? "alice@corp" : "alice@corp/PC";
    // The whole stanza is compared as text, so attribute order, quote style and spacing are part
    // of what is fixed here. Friend requests go to 'es', whichever user they concern.
    EXPECT_EQ(SentById(id), std::string("<iq type='") + c.type + "' from='" + from + "' to='es' id='" + StanzaId(id) +
                                "'><query xmlns='" + c.xmlns + "'>" + c.query + "</query></iq>");
  }
}

// Runs every row twice, connected and then disconnected, to separate the two reasons for a -1: a
// missing text and a missing connection.
TEST_F(FriendOperationsTest, MissingTextsAndNoConnectionRegisterNothing) {
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* log;  // the refusal's log text; null when the call succeeds while logged in
  };
  // The log texts have to match as they are spelled here, so a change of wording in the library
  // needs the same change in this table. Rows alternate between null and empty arguments, and both
  // are refused. The last two rows have nothing that could be missing: a null version is accepted
  // by the list poll.
  const std::vector<Case> cases = {
      {"search", [] { return NWOA_FriendSearch(u"", u"c"); }, "The key is emtpy"},
      {"add", [] { return NWOA_FriendAdd(nullptr, u"c"); }, "The key is emtpy"},
      {"apply", [] { return NWOA_FriendApply(u"", u"d", u"c"); }, "The key is emtpy"},
      {"accept", [] { return NWOA_FriendRequestAccept(nullptr, nullptr); }, "The jid is emtpy"},
      {"remove", [] { return NWOA_FriendRemove(u""); }, "The jid is emtpy"},
      {"delete messages", [] { return NWOA_FriendDeleteMessage(nullptr); }, "The ids is emtpy"},
      {"card", [] { return NWOA_FriendPollVCard(u""); }, "The jid is emtpy"},
      {"company", [] { return NWOA_FriendPollCorpInfo(nullptr); }, "The cid is emtpy"},
      {"blacklist add", [] { return NWOA_FriendBlacklistAdd(nullptr); }, "The jid is emtpy"},
      {"contacts", [] { return NWOA_FriendContactAdd(u"", u"d", u"k"); }, "contacts is null or empty"},
      {"device", [] { return NWOA_FriendContactRemove(u"<c/>", nullptr, u"k"); }, "deviceId is null or empty"},
      {"code", [] { return NWOA_FriendContactGet(u"<c/>", u"d", u""); }, "code is null or emtpy"},
      {"list", [] { return NWOA_FriendPollList(nullptr); }, nullptr},
      {"status", [] { return NWOA_FriendStatusPoll(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.log) {
      // Read before the call, because the check is that the counter stands still across it.
      const uint64_t before = IdsTaken();
      EXPECT_EQ(c.call(), -1);
      EXPECT_TRUE(journo::Contains(c.log));
      EXPECT_EQ(IdsTaken(), before) << "a refused call takes no request id";
    } else {
      // The id has to be predicted before the call, since the call itself uses it up.
      const auto id = IdTakenByNextCall();
      EXPECT_EQ(c.call(), id);
    }
    // Without a connection even the rows that just succeeded give -1. The connection is restored
    // at once because the next row starts by expecting a logged-in session.
    SetConnected(false);
    EXPECT_EQ(c.call(), -1);
    SetConnected(true);
  }
  // Checked once after the loop: both texts must have been logged by then, whichever rows caused
  // them.
  EXPECT_TRUE(journo::Contains("Not authored yet"));
  EXPECT_TRUE(journo::Contains("nw not instanced"));
}

TEST_F(FriendOperationsTest, AnswersReachTheCallbackWithTheContext) {
  // The three answers are registered before the first request, so none of the requests can arrive
  // unprepared for. {id} stands for the id of the request being answered, which ties the answer to
  // its call.
  AnswerIq("set", "eicms:friend:search",
           "<iq type='result' id='{id}'><query xmlns='eicms:friend:search'><action type='match_search'/>"
           "<user name='Bob' company_name='Acme' key_type='jid'>bob@acme</user></query></iq>");
  // A refusal in which the error element sits inside the query. Its friend-already condition is
  // what becomes code 703 below.
  AnswerIq("set", "eicms:friend:manage",
           "<iq type='error' id='{id}'><query xmlns='eicms:friend:manage'><error>"
           "<friend-already xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></query></iq>");
  AnswerIq("get", "eicms:friend:list",
           "<iq type='result' id='{id}'><query xmlns='eicms:friend:list'><action type='poll'/><version>7</version>"
           "<list><u i='u1' n='Ann' status='1'/></list></query></iq>");
  const int32_t search = NWOA_FriendSearch(u"bob", u"my context");
  ASSERT_GT(search, 10);
  ASSERT_GT(NWOA_FriendAdd(u"bob@acme", u"adding"), search);
  ASSERT_GT(NWOA_FriendPollList(u"6"), search);

  // Answers are fetched by kind, so this test does not depend on the order in which the three
  // arrive.
  const auto found = WaitFor(NW_MSG_FRIEND_SEARCH);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->code, 0);
  EXPECT_EQ(found->input.Text(), "my context");
  // An ASSERT, as the next line reads through the pointer.
  ASSERT_NE(found->result.As<NWOS_FriendSearchResult>(), nullptr);
  EXPECT_EQ(Utf8(found->result.As<NWOS_FriendSearchResult>()->jid), "bob@acme");

  const auto added = WaitFor(NW_MSG_FRIEND_ADD);
  ASSERT_TRUE(added.has_value());
  // A failed request still hands back its context, but it has no result record.
  EXPECT_EQ(added->code, 703);
  EXPECT_EQ(added->input.Text(), "adding");
  EXPECT_TRUE(added->result.IsNull());

  const auto list = WaitFor(NW_MSG_FRIEND_LISTPOLL);
  ASSERT_TRUE(list.has_value());
  // NWOA_FriendPollList takes no context argument, so the input is null here, unlike in the two
  // answers above.
  EXPECT_TRUE(list->input.IsNull());
  ASSERT_NE(list->result.As<NWOS_FriendUsers>(), nullptr);
  EXPECT_EQ(list->result.As<NWOS_FriendUsers>()->nFriendsNum, 1u);
}

TEST_F(FriendOperationsTest, PushedEventsReachTheCallback) {
  // An IQ that the server starts itself: push-1 answers no request, so it is the namespace and the
  // action that lead it to the event kind. The ids text 9 ends up in mids.
  ASSERT_TRUE(Push("<iq type='set' id='push-1' from='es'><query xmlns='eicms:friend:event'><action type='msg_received'/>"
                   "<ids>9</ids></query></iq>"));
  const auto event = WaitFor(NW_MSG_FRIEND_MESSAGE_EVENT);
  ASSERT_TRUE(event.has_value());
  ASSERT_NE(event->result.As<NWOS_FriendMesasgeActionEvent>(), nullptr);
  EXPECT_EQ(Utf8(event->result.As<NWOS_FriendMesasgeActionEvent>()->mids), "9");
}

TEST_F(FriendOperationsTest, AnUnansweredRequestTimesOut) {
  // The request has to stay open, because an answer would complete it before its time ran out.
  IgnoreIq("set", "eicms:friend:contact");
  // Switched on before the request is made, so that its waiting time is counted on the test's
  // clock.
  UseVirtualClock();
  ASSERT_GT(NWOA_FriendContactGet(u"<c/>", u"d", u"k"), 10);
  // Makes sure the request reached the server before time moves on; the code below then means an
  // unanswered request and not one that was never sent.
  ASSERT_TRUE(WaitSent(Iq("set", "eicms:friend:contact")).has_value());
  const auto seen = AfterTimeOut(NW_MSG_FRIEND_CONTACT_GET);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
}

}  // namespace
}  // namespace wirelane
