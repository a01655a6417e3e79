/*
 * Feeds presence stanzas and server notices, written as XML text, to Receive and checks the
 * callbacks that the fixture collects in pushes. Presences cover a contact's status, chat-room
 * joins and quits, answers to pending requests and signature changes, while notices cover unread
 * lists, read marks, pinned dialogs and configuration changes. A test reads the collected record
 * through Only, or looks at Kinds when the order of callbacks matters. The pushes pile up, so a
 * test calls Clear before it feeds the next stanza. Stanzas that lack a needed part must leave
 * pushes empty.
 */
#include <climits>
#include <string>
#include <vector>

#include "ReaderFixture.h"
#include "core/dispatch/MessageKinds.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

using PresenceReaders = ReaderTest;
using NoticeReaders = ReaderTest;

TEST_F(PresenceReaders, StatusCodesFollowTypeShowStatusAndMobilePush) {
  struct Case {
    std::string inside;  // attributes after from, then children
    int32_t status;      // -1: no report
  };
  // The rows also fix which part wins. A show of away alone gives 20, but with a status id of 7
  // the report is 7. Type unavailable alone gives 1, and the mobile_push element raises it to 100.
  // Subscription and probe presences are no status change and report nothing.
  const std::vector<Case> cases = {
      {"/>", 10},
      {" type='available'><show>away</show></presence>", 20},
      {"><show>dnd</show></presence>", 40},
      {"><show>away</show><status id='7'>lunch</status></presence>", 7},
      {"><show>chat</show></presence>", 10},
      {" type='unavailable'/>", 1},
      {" type='unavailable'><x xmlns='eicms:mobile_push'/></presence>", 100},
      {" type='subscribe'/>", -1},
      {" type='subscribed'/>", -1},
      {" type='probe'/>", -1},
  };
  for (const Case& c : cases) {
    const std::string stanza = "<presence from='bob@corp.cn/pc'" + c.inside;
    SCOPED_TRACE(stanza);
    // The silent rows come after rows that do report, so without this their check for empty pushes
    // would see an earlier row's record.
    Clear();
    Receive(stanza);
    if (c.status < 0) {
      EXPECT_TRUE(pushes.empty());
      continue;
    }
    auto* status = Only<NWOS_UserStatus>(SC_STATUS);
    // A failed ASSERT returns from the whole test, so the rows after it do not run. It has to come
    // before the first use of the pointer.
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->nStatus, c.status);
    // The sender is split at the slash: the bare address goes to szJid, the part after it to
    // szResource, and szFullJid keeps both.
    EXPECT_EQ(U8(status->szJid), "bob@corp.cn");
    EXPECT_EQ(U8(status->szFullJid), "bob@corp.cn/pc");
    EXPECT_EQ(U8(status->szResource), "pc");
  }
}

// One presence can do two things: its id answers a pending request and its content is a status
// report. The request is registered first because its number has to be written into the stanza's
// id after the WIN_ prefix.
TEST_F(PresenceReaders, PresenceCarriesDisplayStatusModelAndStamp) {
  const int32_t pending = AddPending();
  Receive("<presence from='bob@corp.cn/pc' id='WIN_" + std::to_string(pending) +
          "'><status>In a meeting &amp; busy \xe2\x98\x95</status><model>iPhone &lt;X&gt;</model>"
          "<stamp>2024-03-01T12:00:00Z</stamp></presence>");
  // The order matters here: the request completes before the status record is delivered.
  ASSERT_EQ(Kinds(), (std::vector<int32_t>{kPendingKind, SC_STATUS}));
  EXPECT_EQ(pushes[0].code, 0);
  auto* status = Only<NWOS_UserStatus>(SC_STATUS);
  ASSERT_NE(status, nullptr);
  // Entities are decoded and the UTF-8 bytes survive the trip through the record's wide text. U8
  // turns that text back into UTF-8 for the comparison.
  EXPECT_EQ(U8(status->cDisplayStatus), "In a meeting & busy \xe2\x98\x95");
  EXPECT_EQ(U8(status->cLoginModel), "iPhone <X>");
  // The ISO time becomes seconds since 1970 in UTC: midnight of 1 March 2024 is 1709251200, and
  // twelve hours add 43200.
  EXPECT_EQ(status->llStamp, 1709294400);

  Clear();
  // Without a from attribute there is nobody to report, so even an available presence gives no
  // callback.
  Receive("<presence type='available'/>");
  EXPECT_TRUE(pushes.empty());
}

// The muc#user element turns a presence into a room event. The address before the slash is then
// the room and the part after it the nickname.
TEST_F(PresenceReaders, ChatRoomPresenceReportsJoinsQuitsAndDestroyedRooms) {
  // Holds just the opening tag of the x element, so each stanza built from it has to close x
  // itself.
  const std::string muc = "<x xmlns='http://jabber.org/protocol/muc#user'>";
  Receive("<presence from='room@conf.corp.cn/nick'>" + muc +
          "<item affiliation='owner' role='moderator' cid='c&amp;1' name='N\xc3\xa4me'/></x></presence>");
  auto* joined = Only<NWOS_MUC_GCRoom_OtherUser>(GC_OTHERUSER_JOIN);
  ASSERT_NE(joined, nullptr);
  // An affiliation of owner sets nOwner to 1.
  EXPECT_EQ(joined->nOwner, 1);
  EXPECT_EQ(U8(joined->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(joined->szUser), "nick");
  EXPECT_EQ(U8(joined->szCid), "c&1");
  EXPECT_EQ(U8(joined->szName), "N\xc3\xa4me");

  Clear();
  // Type unavailable turns the event into a quit, and the empty kickout element is enough to set
  // bKickout.
  Receive("<presence type='unavailable' from='room@conf.corp.cn/nick'>" + muc +
          "<item affiliation='member' role='none'/><kickout/></x></presence>");
  auto* quit = Only<NWOS_MUC_QuitRoom>(GC_OTHERUSER_QUIT);
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(U8(quit->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(quit->szUser), "nick");
  EXPECT_EQ(quit->bKickout, 1);

  Clear();
  // Type and sender are those of the quit above, but the destroy child makes this a destroyed room
  // with its decoded reason.
  Receive("<presence type='unavailable' from='room@conf.corp.cn/nick'>" + muc +
          "<item affiliation='none' role='none'/><destroy><reason>Closed &lt;now&gt;</reason></destroy></x>"
          "</presence>");
  auto* destroyed = Only<NWOS_MUC_RoomDestroyed>(GC_ROOMDESTROYED);
  ASSERT_NE(destroyed, nullptr);
  EXPECT_EQ(U8(destroyed->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(destroyed->cReason), "Closed <now>");

  // Without affiliation and role, or without a nickname, nothing happens.
  for (const std::string& stanza :
       {"<presence from='room@conf.corp.cn/nick'>" + muc + "<item role='none'/></x></presence>",
        "<presence from='room@conf.corp.cn'>" + muc + "<item affiliation='none' role='none'/></x></presence>"}) {
    // Runs for both stanzas: the first has a role but no affiliation, the second has both but no
    // nickname after the room address.
    Clear();
    Receive(stanza);
    EXPECT_TRUE(pushes.empty()) << stanza;
  }
}

// When the id names a pending request, the room presence ends that request with a code and a text.
// The fixture shows this as one push of kPendingKind.
TEST_F(PresenceReaders, ChatRoomPresenceCompletesTheRequestItAnswers) {
  // The inside text follows an already opened x element and must close it, because the error
  // element belongs beside x and not within it.
  struct Case {
    std::string type;
    std::string inside;
    int32_t code;
    std::string result;
  };
  // An error code is passed on as it is, such as 407, but a missing or zero code becomes INT_MAX,
  // so a failed request never looks like a success. Status 201 succeeds for an owner and carries
  // the decoded room id, or an empty text when there is none. The same status for a mere member
  // counts as a failure.
  const std::vector<Case> cases = {
      {" type='error'", "<item affiliation='none' role='none'/></x><error code='407'/>", 407, ""},
      {" type='error'", "<item affiliation='none' role='none'/></x>", INT_MAX, ""},
      {" type='error'", "<item affiliation='none' role='none'/></x><error code='0'/>", INT_MAX, ""},
      {"", "<item affiliation='owner' role='moderator'/><status code='201'/><room id='R&amp;7'/></x>", 0, "R&7"},
      {"", "<item affiliation='owner' role='moderator'/><status code='201'/></x>", 0, ""},
      {"", "<item affiliation='member' role='moderator'/><status code='201'/></x>", INT_MAX, ""},
  };
  for (const Case& c : cases) {
    Clear();
    // A new request for each row, since the stanza built below has to name one that is still
    // waiting.
    const int32_t id = AddPending();
    const std::string stanza = "<presence" + c.type + " id='WIN_" + std::to_string(id) +
                               "' from='room@conf.corp.cn/nick'><x xmlns='http://jabber.org/protocol/muc#user'>" +
                               c.inside + "</presence>";
    SCOPED_TRACE(stanza);
    Receive(stanza);
    // The completion is the sole callback. The item has the affiliation and role of a join, yet no
    // join record may come with it.
    ASSERT_EQ(Kinds(), std::vector<int32_t>{kPendingKind});
    EXPECT_EQ(pushes[0].code, c.code);
    EXPECT_EQ(pushes[0].text, c.result);
  }

  // A created-room announcement without request id completes and reports nothing.
  Clear();
  // This is the successful stanza from the table without its id. Status 201 keeps it from being
  // reported as a join.
  Receive("<presence from='room@conf.corp.cn/nick'><x xmlns='http://jabber.org/protocol/muc#user'>"
          "<item affiliation='owner' role='moderator'/><status code='201'/></x></presence>");
  EXPECT_TRUE(pushes.empty());
}

// The record names the user by bare address, without the resource from the stanza. A u_sign
// element without a sign child still gives a record, whose signature reads as empty.
TEST_F(PresenceReaders, SignatureChangeReportsTheSignature) {
  Receive("<presence from='bob@corp.cn/pc'><x xmlns='eicms:u_sign'><sign>Carpe &amp; diem \xe2\x9c\x8c</sign></x>"
          "</presence>");
  auto* sign = Only<NWOS_UserSignInfo>(SIGN_USERSIGN);
  ASSERT_NE(sign, nullptr);
  EXPECT_EQ(U8(sign->szUserId), "bob@corp.cn");
  EXPECT_EQ(U8(sign->pszSign), "Carpe & diem \xe2\x9c\x8c");

  Clear();
  Receive("<presence from='bob@corp.cn/pc'><x xmlns='eicms:u_sign'/></presence>");
  sign = Only<NWOS_UserSignInfo>(SIGN_USERSIGN);
  ASSERT_NE(sign, nullptr);
  EXPECT_EQ(U8(sign->pszSign), "");
}

// Wraps the content in a query of the given namespace, as the server would send it. The text is
// inserted as it stands, so callers must escape it themselves.
std::string Notice(const std::string& xmlns, const std::string& inside) {
  return "<iq type='set' from='es' to='ann@corp.cn/pc' id='n1'><query xmlns='" + xmlns + "'>" + inside +
         "</query></iq>";
}

// Some values arrive escaped twice. The XML parser turns &amp;amp; into &amp; and a second
// decoding turns that into &. Item names, last_unread_id and message bodies get both steps, so
// B&amp;amp;b ends as B&b.
TEST_F(NoticeReaders, UnreadListsReportEveryItem) {
  const std::string message =
      "<message from='bob@corp.cn' name='Bob &amp;amp; Co' client_id='c1'><body face='4'>hi &amp;amp; bye</body>"
      "<x xmlns='eicms:revoked'/></message>";
  Receive(Notice("eicms:chat:history",
                 "<action type='chat_check_unread'/><list last='1'><item jid='bob@corp.cn' name='B&amp;amp;b' num='3'"
                 " stamp='1700000000123' last_id='l1' last_unread_id='u&amp;amp;1'>" +
                     message + "</item><other/><item/></list>"));
  auto* suc = Only<NWOS_SUCUnreadMessages>(MSG_MESSAGE_SUC_UNREAD_MESSAGES);
  ASSERT_NE(suc, nullptr);
  EXPECT_EQ(suc->last, 1);
  // The list has three children but two records: the element named other is skipped, while the
  // empty item counts. This must hold before messages[1] is read below.
  ASSERT_EQ(suc->messages_count, 2u);
  const NWOS_SUCUnreadMessageItem& item = suc->messages[0];
  EXPECT_EQ(U8(item.jid), "bob@corp.cn");
  EXPECT_EQ(U8(item.name), "B&b");
  EXPECT_EQ(item.num, 3);
  EXPECT_EQ(item.stamp, 1700000000123LL);
  EXPECT_EQ(U8(item.last_id), "l1");
  EXPECT_EQ(U8(item.last_unread_id), "u&1");
  EXPECT_EQ(U8(item.message.msgFrom), "bob@corp.cn");
  // The sender's name is decoded just once, unlike the item's name, so one entity stays visible in
  // the text.
  EXPECT_EQ(U8(item.message.msgFromName), "Bob &amp; Co");
  EXPECT_EQ(U8(item.message.clientId), "c1");
  EXPECT_EQ(item.message.face, 4);
  EXPECT_EQ(U8(item.message.body), "hi & bye");
  EXPECT_EQ(item.message.revoked, 1);
  // An item without attributes keeps its place in the array, with a null address and a zero count.
  EXPECT_EQ(suc->messages[1].jid, nullptr);
  EXPECT_EQ(suc->messages[1].num, 0);

  Clear();
  Receive(Notice("eicms:chat:history", "<action type='muc_check_unread'/><list><item id='room1' at='2' num='9'/></list>"));
  auto* muc = Only<NWOS_MUCUnreadMessages>(MSG_MESSAGE_MUC_UNREAD_MESSAGES);
  ASSERT_NE(muc, nullptr);
  // This list has no last attribute, which reads as 0.
  EXPECT_EQ(muc->last, 0);
  ASSERT_EQ(muc->messages_count, 1u);
  EXPECT_EQ(U8(muc->messages[0].roomID), "room1");
  EXPECT_EQ(muc->messages[0].at, 2);
  EXPECT_EQ(muc->messages[0].num, 9);

  Clear();
  Receive(Notice("eicms:chat:history", "<action type='group_check_unread'/><list><item id='g1' at='5' num='1'/></list>"));
  auto* gs = Only<NWOS_GSUnreadMessages>(MSG_MESSAGE_GS_UNREAD_MESSAGES);
  ASSERT_NE(gs, nullptr);
  ASSERT_EQ(gs->messages_count, 1u);
  EXPECT_EQ(U8(gs->messages[0].groupID), "g1");
  EXPECT_EQ(gs->messages[0].num, 1);
  EXPECT_EQ(gs->messages[0].at, 1);
}

// The action chooses the record for read marks, and with it the attribute that names the other
// side: from_jid, room_id or group_id.
TEST_F(NoticeReaders, ReadStickAndConfigurationNotices) {
  struct Case {
    std::string action;
    int32_t kind;
    std::string peer;
  };
  for (const Case& c : std::vector<Case>{{"chat_read", MSG_MESSAGE_SUC_MESSAGES_READ, "from_jid"},
                                         {"muc_read", MSG_MESSAGE_MUC_MESSAGES_READ, "room_id"},
                                         {"group_read", MSG_MESSAGE_GS_MESSAGES_READ, "group_id"}}) {
    Clear();
    Receive(Notice("eicms:msg_status", "<action type='" + c.action + "'/><msg id='m&amp;1' " + c.peer +
                                           "='p\xc3\xa9'/>"));
    // Checked first because pushes[0] is indexed right after it.
    ASSERT_EQ(Kinds(), std::vector<int32_t>{c.kind}) << c.action;
    // The three records share their layout: the message id, then the peer.
    auto* read = records::RecordOps<NWOS_SUCChatMessageRead>::Cast(pushes[0].record);
    auto* mucRead = records::RecordOps<NWOS_MUCChatMessageRead>::Cast(pushes[0].record);
    auto* gsRead = records::RecordOps<NWOS_GSChatMessageRead>::Cast(pushes[0].record);
    // Takes the id from whichever cast is not null, and ends at null when none fits. The peer is
    // chosen in the same order.
    const WCHAR* id = read ? read->msgID : mucRead ? mucRead->msgID : gsRead ? gsRead->msgID : nullptr;
    const WCHAR* peer = read ? read->from_jid : mucRead ? mucRead->room_id : gsRead ? gsRead->group_id : nullptr;
    EXPECT_EQ(U8(id), "m&1");
    EXPECT_EQ(U8(peer), "p\xc3\xa9");
  }

  Clear();
  Receive(Notice("eicms:dialog_stick", "<action type='stick'/><dialog type='chat' id='bob@corp.cn'/>"));
  auto* stick = Only<NWOS_DialogStickEvent>(MSG_DIALOG_STICK_EVENT);
  ASSERT_NE(stick, nullptr);
  EXPECT_EQ(U8(stick->action), "stick");
  EXPECT_EQ(U8(stick->dialog.type), "chat");
  EXPECT_EQ(U8(stick->dialog.sID), "bob@corp.cn");

  Clear();
  // The key is escaped twice like the list names above. The bad element between the items gives no
  // result, and the second item has no value.
  Receive(Notice("eicms:uconf", "<action type='change'/><uconf><item><key>k&amp;amp;1</key><value>v1</value></item>"
                                "<bad/><item><key>k2</key></item></uconf>"));
  auto* conf = Only<NWOS_UConfResults>(MSG_UCONF_CHANGED);
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(conf->resultCount, 2u);
  EXPECT_EQ(U8(conf->results[0].key), "k&1");
  EXPECT_EQ(U8(conf->results[0].value), "v1");
  EXPECT_EQ(U8(conf->results[1].key), "k2");
  // A missing value stays null instead of becoming an empty text, so a reader of the record has to
  // check it.
  EXPECT_EQ(conf->results[1].value, nullptr);
  // These compare with the wording of the journal, so a reworded log line has to be changed here
  // too.
  EXPECT_TRUE(journo::Contains("The result count is 2 but should be 0"));
  EXPECT_TRUE(journo::Contains("the bad node is not item node"));
}

// Each stanza breaks one condition, such as no action, an action without type, no list or no msg.
// The last one has the right namespace, but on an element that is not query.
TEST_F(NoticeReaders, NoticesMissingTheirPartsAreDropped) {
  const std::vector<std::string> stanzas = {
      Notice("eicms:chat:history", "<list/>"),
      Notice("eicms:chat:history", "<action/><list/>"),
      Notice("eicms:chat:history", "<action type='chat_check_unread'/>"),
      Notice("eicms:chat:history", "<action type='other_unread'/><list/>"),
      Notice("eicms:msg_status", "<action type='chat_read'/>"),
      Notice("eicms:msg_status", "<action type='Chat_read'/><msg id='m'/>"),
      Notice("eicms:dialog_stick", "<dialog type='chat' id='x'/>"),
      Notice("eicms:uconf", "<action type='change'/>"),
      "<iq type='set' from='es' to='ann@corp.cn/pc' id='n1'><other xmlns='eicms:uconf'/></iq>",
  };
  for (const std::string& stanza : stanzas) {
    Clear();
    Receive(stanza);
    EXPECT_TRUE(pushes.empty()) << stanza;
  }
  // Both texts come from rows in the middle of the loop, so this relies on Clear emptying the
  // pushes but not the journal. The second also shows that action names are compared with their
  // case.
  EXPECT_TRUE(journo::Contains("other_unread is not chat_check_unread, muc_check_unread or group_check_unread"));
  EXPECT_TRUE(journo::Contains("Chat_read is not chat_read, muc_read or group_read"));
}

}  // namespace
}  // namespace wirelane
