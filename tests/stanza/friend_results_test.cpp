// The friend answers, pushed friend events and the friend part of sync answers, read
// through the real parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dispatch/IqDispatch.h"
#include "stanza/RequestClasses.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "records/runtime/LocalRecord.h"
#include "stanza/FriendResults.h"
#include "tests/stanza/AnswerReading.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Puts each error both straight under the iq and inside a friend query, since the same condition
// must give the same code in either place.
TEST(FriendErrors, ConditionsMapToTheFriendCodes) {
  // The error is raw markup spliced into the answer, so an empty string means an error answer
  // without an error element.
  struct Case {
    std::string error;
    int32_t code;
  };
  // The element name decides, not its namespace: friend-over-limit has no xmlns and still gives
  // 710. A condition with no friend code, such as item-not-found, ends like a missing error
  // element, with REQUEST_NO_ERROR_INFO. In the fourth row the unknown x in front must not hide
  // the condition behind it.
  const std::vector<Case> cases = {
      {"<error><friend-already xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>", 703},
      {"<error><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>", REQUEST_NO_ERROR_INFO},
      {"<error><friend-over-limit/></error>", 710},
      {"<error><x/><not-allow-add-colleague/><friend-none/></error>", 700},
      {"<error><invitee-friend-over-limit/></error>", 711},
      {"", REQUEST_NO_ERROR_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    for (const bool inQuery : {false, true}) {
      // Owner and request are made anew for each stanza because done and errorCode stay on the
      // request and would carry over into the next row.
      TestProc owner;
      CFriendRequest request(&owner, NW_MSG_FRIEND_ADD);
      const std::string inner = inQuery ? "<query xmlns='eicms:friend:manage'>" + c.error + "</query>" : c.error;
      // The returned record is of no interest here; the outcome is read from the request itself.
      Read<void>(request, "<iq type='error' id='1'>" + inner + "</iq>");
      EXPECT_TRUE(request.done);
      EXPECT_EQ(request.errorCode, c.code);
    }
  }
  // A result answer completes without a record.
  TestProc owner;
  CFriendRequest ok(&owner, NW_MSG_FRIEND_REMOVE);
  Read<void>(ok, "<iq type='result' id='1'/>");
  // Success here is code 0 with a null result, so callers must not take a missing record for a
  // failure.
  EXPECT_EQ(ok.errorCode, 0);
  EXPECT_EQ(ok.result, nullptr);
}

// The record has room for one user, so the later matches are dropped.
TEST(FriendSearchAnswer, TheFirstUserOrNone) {
  TestProc owner;
  CFriendSearceIQ request(&owner);
  // The name is escaped twice. One round of decoding turns it into "Bob &amp; Co", and a second is
  // needed to reach the expected "Bob & Co".
  const auto* found = Read<NWOS_FriendSearchResult>(
      request, "<iq type='result' id='1'><query xmlns='eicms:friend:search'><action type='match_search'/>"
               "<user name='Bob &amp;amp; Co' company_name='Acme' key_type='mobile'>bob@acme</user>"
               "<user name='Two'>two@x</user><user name='Three'>three@x</user></query></iq>");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Utf8(found->name), "Bob & Co");
  EXPECT_EQ(Utf8(found->company_name), "Acme");
  EXPECT_EQ(Utf8(found->key_type), "mobile");
  // The JID is the text of the user element, while the other members come from its attributes.
  EXPECT_EQ(Utf8(found->jid), "bob@acme");

  // Finding nobody is a normal outcome: the request is done with code 0 and no record. The query
  // carries no namespace and the action type is arbitrary, and the answer is still accepted.
  CFriendSearceIQ none(&owner);
  EXPECT_EQ(Read<NWOS_FriendSearchResult>(none, "<iq type='result' id='1'><query><action type='x'/></query></iq>"), nullptr);
  EXPECT_TRUE(none.done);
  EXPECT_EQ(none.errorCode, 0);
  // A missing action is different from a missing user: the whole answer is refused, although it
  // does hold a user, and the reason goes to the journal.
  CFriendSearceIQ noAction(&owner);
  Read<NWOS_FriendSearchResult>(noAction, "<iq type='result' id='1'><query><user>x</user></query></iq>");
  EXPECT_EQ(noAction.errorCode, REQUEST_NO_ERROR_INFO);
  EXPECT_TRUE(journo::Contains("action type is missed"));
}

// Entries are taken by position in the list, so the x element counts as much as the u element. The
// attributes i, n, m, c and status fill uid, name, mobile, cid and nStatus.
TEST(FriendListAnswer, EntriesWhateverTheirNameAndEmptyLists) {
  TestProc owner;
  CFriendListPollIQ request(&owner);
  const auto* users = Read<NWOS_FriendUsers>(
      request, "<iq type='result' id='1'><query xmlns='eicms:friend:list'><action type='poll'/><version>v3</version>"
               "<list><u i='u1' n='Ann' status='2'/><x i='u2' n='Ben' m='123' c='c2' status='1'/></list></query></iq>");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(Utf8(users->version), "v3");
  // Stops the test before the entries are indexed if the list is shorter than expected.
  ASSERT_EQ(users->nFriendsNum, 2u);
  EXPECT_EQ(Utf8(users->friends[0].uid), "u1");
  EXPECT_EQ(Utf8(users->friends[0].name), "Ann");
  EXPECT_EQ(users->friends[0].nStatus, 2);
  // An attribute that is absent leaves a null pointer, not an empty string, so users of the record
  // must check before reading it.
  EXPECT_EQ(users->friends[0].jid, nullptr);
  EXPECT_EQ(users->friends[0].mobile, nullptr);
  EXPECT_EQ(users->friends[0].cid, nullptr);
  EXPECT_EQ(Utf8(users->friends[1].mobile), "123");
  EXPECT_EQ(Utf8(users->friends[1].cid), "c2");

  // A missing list and an empty one mean the same: a valid record with no friends. The version
  // must still arrive, because a null record is how an error shows.
  for (const std::string& list : {std::string(), std::string("<list/>")}) {
    // The blacklist fills the same record type as the friend list; the namespace of the query
    // tells the two answers apart.
    CFriendBlacklistPollIQ black(&owner);
    const auto* empty = Read<NWOS_FriendUsers>(
        black, "<iq type='result' id='1'><query xmlns='eicms:friend:blacklist'><action type='poll'/><version>b1</version>" +
                   list + "</query></iq>");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nFriendsNum, 0u);
    EXPECT_EQ(Utf8(empty->version), "b1");
  }
}

// All three stanzas have type result, yet none may be taken for a friend list: the first has the
// blacklist namespace, the second an action other than poll, the third no query. Each must end in
// an error code and not in an empty list, which would look like a user without friends.
TEST(FriendListAnswer, WrongNamespaceOrActionIsAnError) {
  const std::vector<std::string> answers = {
      "<iq type='result' id='1'><query xmlns='eicms:friend:blacklist'><action type='poll'/></query></iq>",
      "<iq type='result' id='1'><query xmlns='eicms:friend:list'><action type='get'/></query></iq>",
      "<iq type='result' id='1'/>",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    TestProc owner;
    CFriendListPollIQ request(&owner);
    EXPECT_EQ(Read<NWOS_FriendUsers>(request, answer), nullptr);
    EXPECT_EQ(request.errorCode, REQUEST_NO_ERROR_INFO);
  }
}

// Shared by the card answer and the pushed friend request. It holds deliberate oddities: two CELL
// numbers, a FAX number and a title whose text is the word undefined. The tests below depend on
// these exact values.
const char* kVCard =
    "<vCard><id>bob@acme</id><account>bob</account><FN>Bob</FN><GENDER>m</GENDER>"
    "<org><name>Acme</name><dept>Sales</dept><title>undefined</title></org>"
    "<TEL><CELL/><NUMBER>111</NUMBER></TEL><TEL><VOICE/><NUMBER>222</NUMBER></TEL><TEL><EXT/><NUMBER>33</NUMBER></TEL>"
    "<TEL><CELL/><NUMBER>444</NUMBER></TEL><TEL><FAX/><NUMBER>5</NUMBER></TEL>"
    "<EMAIL><USERID binding='1'>bob@mail</USERID></EMAIL><PHOTO><TYPE>image/png</TYPE><BINVAL>AAEC</BINVAL></PHOTO>"
    "<REMARK>note</REMARK></vCard>";

// Covers a full card, a card with only an id, and a query without a card.
TEST(FriendCardAnswer, EveryPartOfTheCard) {
  TestProc owner;
  CFriendVCardPollIQ request(&owner);
  const auto* card = Read<NWOS_FriendVCard>(
      request, std::string("<iq type='result' id='1'><query xmlns='eicms:friend:vcard'>") + kVCard + "</query></iq>");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Utf8(card->jid), "bob@acme");
  EXPECT_EQ(Utf8(card->account), "bob");
  EXPECT_EQ(Utf8(card->name), "Bob");
  EXPECT_EQ(Utf8(card->c_name), "Acme");
  EXPECT_EQ(Utf8(card->d_name), "Sales");
  // The literal text "undefined" counts as no value, so the member is null and the word never
  // reaches the user.
  EXPECT_EQ(card->title, nullptr);
  // The card has two CELL numbers, 111 and then 444; the later one overwrites the earlier.
  EXPECT_EQ(Utf8(card->mobile), "444");
  // The marker element beside NUMBER picks the member: VOICE fills telephone and EXT fills
  // phone_ext. The FAX number 5 must not replace any of them.
  EXPECT_EQ(Utf8(card->telephone), "222");
  EXPECT_EQ(Utf8(card->phone_ext), "33");
  EXPECT_EQ(Utf8(card->email), "bob@mail");
  EXPECT_EQ(card->nBinding, 1);
  EXPECT_EQ(Utf8(card->stPhoto.pstrType), "image/png");
  // Four base64 characters without padding stand for three bytes. The assertion also keeps the
  // next line from indexing a photo that is too short.
  ASSERT_EQ(card->stPhoto.length, 3u);
  EXPECT_EQ(card->stPhoto.imageData[1], 1);
  EXPECT_EQ(Utf8(card->remark), "note");

  // Parts of a card are optional. With only an id there is still a record; the missing e-mail
  // leaves a null pointer and a journal line, not an error code.
  CFriendVCardPollIQ bare(&owner);
  const auto* sparse = Read<NWOS_FriendVCard>(
      bare, "<iq type='result' id='1'><query xmlns='eicms:friend:vcard'><vCard><id>x</id></vCard></query></iq>");
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->email, nullptr);
  EXPECT_TRUE(journo::Contains("Not found EMAIL node"));

  // The card element itself is required, so a query without one is an error.
  CFriendVCardPollIQ none(&owner);
  Read<NWOS_FriendVCard>(none, "<iq type='result' id='1'><query xmlns='eicms:friend:vcard'/></iq>");
  EXPECT_EQ(none.errorCode, REQUEST_NO_ERROR_INFO);
}

// The id and the code stand directly under the query, everything else inside addr. As in the
// personal card, a marker child decides where a number goes: voice fills tel and fax fills fax.
TEST(FriendCompanyAnswer, TheCompanyAndItsAddress) {
  TestProc owner;
  CFriendCorpInfoPollIQ request(&owner);
  const auto* corp = Read<NWOS_FriendCorpInfo>(
      request, "<iq type='result' id='1'><query xmlns='eicms:friend:corp_info'><id>c1</id><code>AC</code><addr>"
               "<name><full>Acme Ltd</full><short>Acme</short></name><adr><street>Main</street><ctry>X</ctry></adr>"
               "<tel><voice/><number>1</number></tel><tel><fax/><number>2</number></tel><url>u</url>"
               "<logo><type>image/gif</type><binval>AAE=</binval></logo><cert>1</cert></addr></query></iq>");
  ASSERT_NE(corp, nullptr);
  EXPECT_EQ(Utf8(corp->cid), "c1");
  EXPECT_EQ(Utf8(corp->code), "AC");
  EXPECT_EQ(Utf8(corp->full_name), "Acme Ltd");
  EXPECT_EQ(Utf8(corp->short_name), "Acme");
  EXPECT_EQ(Utf8(corp->street), "Main");
  EXPECT_EQ(Utf8(corp->ctry), "X");
  EXPECT_EQ(Utf8(corp->tel), "1");
  EXPECT_EQ(Utf8(corp->fax), "2");
  EXPECT_EQ(Utf8(corp->url), "u");
  // One padding character leaves two bytes out of the four base64 characters.
  EXPECT_EQ(corp->stLogo.length, 2u);
  EXPECT_EQ(corp->nCert, 1);
}

// The element's text gives nCanFound and its by_mobile attribute gives nByMobile. A missing
// attribute or a missing element reads as 0, and the record is delivered either way.
TEST(FriendSettingAnswer, FlagsOrZeros) {
  const std::vector<std::tuple<std::string, int32_t, int32_t>> cases = {
      {"<can_found by_mobile='1'>1</can_found>", 1, 1}, {"<can_found>1</can_found>", 1, 0}, {"", 0, 0}};
  for (const auto& [inner, canFound, byMobile] : cases) {
    SCOPED_TRACE(inner);
    TestProc owner;
    CFriendSettingPollIQ request(&owner);
    const auto* setting = Read<NWOS_FriendSettingInfo>(
        request, "<iq type='result' id='1'><query xmlns='eicms:friend:setting'>" + inner + "</query></iq>");
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(setting->nCanFound, canFound);
    EXPECT_EQ(setting->nByMobile, byMobile);
  }
}

// Pushed events through the dispatcher, as the receive thread hands them over.
class FriendEventTest : public ::testing::Test {
 protected:
  // Parses the text and dispatches it to proc within this call. The stanza dies when Push returns,
  // so the record is examined inside the callback. Leaving out the check replaces the one from the
  // previous push with an empty one.
  void Push(const std::string& text, std::function<void(const TestProc::Callback&)> check = {}) {
    proc.onCallback = std::move(check);
    ParsedStanza stanza(text);
    ENR_ProcessIq(stanza.node(), &proc);
  }
  // Kept for the whole test, so its callbacks add up over several pushes.
  TestProc proc;
};

TEST_F(FriendEventTest, ARequestWithCardAndCompany) {
  // The expectations sit inside the callback. Without this flag, an event that never arrived would
  // let the test pass unnoticed.
  bool seen = false;
  Push(std::string("<iq type='set' id='p1'><query xmlns='eicms:friend:event'><action type='request'/><mid>m1</mid>"
                   "<user>") + kVCard + "<corp_info><id>c1</id><addr><url>u</url></addr></corp_info></user>"
           "<stamp>1700000000000</stamp><desc>Hi &amp;amp; hello</desc></query></iq>",
       [&](const TestProc::Callback& c) {
         seen = true;
         EXPECT_EQ(c.kind, NW_MSG_FRIEND_REQUEST_EVENT);
         EXPECT_EQ(c.code, 0);
         // The callback hands over an untyped pointer; the kind checked above is what justifies
         // this cast.
         const auto* event = static_cast<const NWOS_FriendRequestEvent*>(c.result);
         EXPECT_EQ(Utf8(event->mid), "m1");
         EXPECT_EQ(Utf8(event->stVCard.name), "Bob");
         EXPECT_EQ(Utf8(event->stCorpInfo.url), "u");
         // The stamp does not fit in 32 bits, so it also proves that the value is read in full
         // width.
         EXPECT_EQ(event->llStamp, 1700000000000);
         // Escaped twice like the name in the search answer, so it has to be decoded twice as
         // well.
         EXPECT_EQ(Utf8(event->desc), "Hi & hello");
       });
  EXPECT_TRUE(seen);
}

TEST_F(FriendEventTest, EventsWithoutOptionalPartsAndDroppedOnes) {
  // A mid is enough for a request event. The card and the company are members of the event record
  // itself, so their absence shows as null pointers inside them.
  Push("<iq type='set' id='p1'><query xmlns='eicms:friend:event'><action type='request'/><mid>m1</mid></query></iq>",
       [](const TestProc::Callback& c) {
         const auto* event = static_cast<const NWOS_FriendRequestEvent*>(c.result);
         EXPECT_EQ(event->stVCard.name, nullptr);
         EXPECT_EQ(event->stCorpInfo.cid, nullptr);
       });
  // The version element carries two values: its prev attribute becomes preVersion and its text
  // becomes version.
  Push("<iq type='set' id='p2'><query xmlns='eicms:friend:event'><action type='accept_request'/><mid>m2</mid>"
       "<u i='u9' n='Zed' m='55' c='c9' status='1'/><stamp>42</stamp><version prev='v1'>v2</version></query></iq>",
       [](const TestProc::Callback& c) {
         EXPECT_EQ(c.kind, NW_MSG_FRIEND_REQUEST_ACCEPT_EVENT);
         const auto* event = static_cast<const NWOS_FriendRequestAcceptEvent*>(c.result);
         EXPECT_EQ(Utf8(event->uid), "u9");
         EXPECT_EQ(Utf8(event->user_name), "Zed");
         EXPECT_EQ(event->nStatus, 1);
         EXPECT_EQ(event->llStamp, 42);
         EXPECT_EQ(Utf8(event->preVersion), "v1");
         EXPECT_EQ(Utf8(event->version), "v2");
       });
  // This event needs ids instead of a mid. The name of the action is passed on in the record next
  // to the ids.
  Push("<iq type='set' id='p3'><query xmlns='eicms:friend:event'><action type='delete_msg'/><ids>1,2</ids></query></iq>",
       [](const TestProc::Callback& c) {
         EXPECT_EQ(c.kind, NW_MSG_FRIEND_MESSAGE_EVENT);
         const auto* event = static_cast<const NWOS_FriendMesasgeActionEvent*>(c.result);
         EXPECT_EQ(Utf8(event->action), "delete_msg");
         EXPECT_EQ(Utf8(event->mids), "1,2");
       });
  // Confirms that the three checks above really ran and sets the count that the dropped events
  // must leave unchanged.
  ASSERT_EQ(proc.callbacks.size(), 3u);
  // Dropped: no mid, no action, an unknown action.
  Push("<iq type='set' id='p4'><query xmlns='eicms:friend:event'><action type='request'/></query></iq>");
  Push("<iq type='set' id='p5'><query xmlns='eicms:friend:event'/></iq>");
  Push("<iq type='set' id='p6'><query xmlns='eicms:friend:event'><action type='wave'/></query></iq>");
  EXPECT_EQ(proc.callbacks.size(), 3u);
  EXPECT_TRUE(journo::Contains("Unsupport action wave"));
}

// One record takes all the elements in turn, so values set by an earlier element stay until a
// later one replaces them. The order of the steps matters for the list checks further down.
TEST(FriendSync, EachTypeSetsItsMembers) {
  records::LocalRecord<NWOS_SyncInfo> sync;
  // The stanza is gone when this returns, but the record is read afterwards, so the record must
  // hold its own copies of the strings.
  const auto apply = [&](const std::string& text) {
    ParsedStanza stanza(text);
    return SYNC_FriendProcess(stanza.node(), sync.get());
  };
  EXPECT_EQ(apply("<friend type='event'><ids>s1,s2</ids></friend>"), 0);
  EXPECT_EQ(sync->nFriendEvent, 1);
  EXPECT_EQ(Utf8(sync->friendSIDs), "s1,s2");
  EXPECT_EQ(apply("<friend type='add'><version prev='1'>2</version><u i='u1' n='Ann' m='9' c='c1' status='3'/></friend>"), 0);
  EXPECT_EQ(sync->nFriendAdd, 1);
  EXPECT_EQ(Utf8(sync->preVersion), "1");
  EXPECT_EQ(Utf8(sync->version), "2");
  EXPECT_EQ(Utf8(sync->friendUID), "u1");
  EXPECT_EQ(sync->nFriendStatus, 3);
  EXPECT_EQ(apply("<friend type='remove_me'><version prev='2'>3</version><user name='Ann'>ann@x</user></friend>"), 0);
  EXPECT_EQ(sync->nFriendRemoveMe, 1);
  EXPECT_EQ(Utf8(sync->friendJID), "ann@x");
  // As in the friend list, any child of users is an entry whatever its name, and an entry with
  // only an i attribute still counts.
  EXPECT_EQ(apply("<friend type='user_update'><users><a i='u1' n='A' status='1'/><b i='u2'/></users></friend>"), 0);
  EXPECT_EQ(sync->nFriendUserUpdate, 1);
  ASSERT_EQ(sync->nFriendUpdatedUsersNum, 2u);
  EXPECT_EQ(Utf8(sync->friendUpdatedUsers[1].uid), "u2");
  // The new list replaces the old one, so the count falls from 2 to 1. The user standing beside
  // users is not added to it. In this form the JID comes from the text of the entry.
  EXPECT_EQ(apply("<friend type='user_stop'><users><u name='Bo'>bo@x</u></users><user name='Bo'>bo@x</user></friend>"), 0);
  ASSERT_EQ(sync->nFriendUpdatedUsersNum, 1u);
  EXPECT_EQ(Utf8(sync->friendUpdatedUsers[0].jid), "bo@x");
  EXPECT_EQ(Utf8(sync->friendUpdatedUsers[0].name), "Bo");
  // Without users the earlier list stays.
  EXPECT_EQ(apply("<friend type='user_stop'/>"), 0);
  EXPECT_EQ(sync->nFriendUserStop, 1);
  EXPECT_EQ(sync->nFriendUpdatedUsersNum, 1u);
  // A missing type and an unknown type are both refused with -1.
  EXPECT_EQ(apply("<friend/>"), -1);
  EXPECT_EQ(apply("<friend type='dance'/>"), -1);
}

}  // namespace
}  // namespace wirelane

namespace wirelane {
namespace {

// Goes through the whole sync request: two friend elements of different types under one query must
// both land in the same record.
TEST(FriendSync, TheSyncAnswerReadsItsFriendElements) {
  TestProc owner;
  CIqSync request(&owner);
  ParsedStanza stanza(
      "<iq type='result' id='1'><query xmlns='eicms:sync'><friend type='event'><ids>e1</ids></friend>"
      "<friend type='remove'><version prev='4'>5</version><user name='Cy'>cy@x</user></friend></query></iq>");
  request.IqResult(stanza.node(), &owner);
  ASSERT_NE(request.result, nullptr);
  const auto* sync = static_cast<const NWOS_SyncInfo*>(request.result->GetValue());
  EXPECT_EQ(sync->nFriendEvent, 1);
  EXPECT_EQ(Utf8(sync->friendSIDs), "e1");
  EXPECT_EQ(sync->nFriendRemove, 1);
  EXPECT_EQ(Utf8(sync->version), "5");
  EXPECT_EQ(Utf8(sync->friendName), "Cy");
}

}  // namespace
}  // namespace wirelane
