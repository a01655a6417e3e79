/*
 * Sends whole message stanzas through Receive and checks what the callback got: Kinds gives the
 * raised kinds in order, and Only gives the single record of one kind. One-to-one, chat room and
 * group messages are covered, along with the completion of pending requests. Pushes pile up across
 * Receive calls, so a test calls Clear before its next stanza; that also frees the copied records,
 * and pointers taken from Only must not be used afterwards. The last test goes round the dispatch,
 * calls the parse functions for stored messages directly, and creates and frees its own records.
 */
#include <climits>
#include <string>
#include <vector>

#include "ReaderFixture.h"
#include "core/dispatch/MessageKinds.h"
#include "core/readers/MessageReaders.h"

namespace wirelane {
namespace {

using MessageReaders = ReaderTest;

// "aGk=" is Base64 of "hi".
const char kChat[] =
    "<message type='chat' from='bob@corp.cn/pc' to='ann@corp.cn/mobile' id='srv-7' last_id='srv-6' "
    "client_id='c&lt;1&gt;'>"
    "<subject>Re: &lt;plan&gt;</subject>"
    "<body face='3' font='FN=Arial;SZ=10'>Tom &amp; Jerry&apos;s \xe4\xbd\xa0\xe5\xa5\xbd &lt;b&gt;</body>"
    "<x xmlns='jabber:x:delay' stamp='2024-03-01T12:00:00Z'/>"
    "<x xmlns='jabber:x:delay' stamp='2025-01-01T00:00:00Z'/>"
    "<X xmlns='eicms:location'><location><type>2</type><info><longitude>116.3</longitude>"
    "<city>\xe5\x8c\x97\xe4\xba\xac</city><location_provider>4</location_provider><pic>aGk=</pic></info>"
    "</location></X>"
    "<x xmlns='eicms:thumb_msg'><imgid>img-1</imgid><type>png</type><include_photo>1</include_photo>"
    "<binval>aGk=</binval></x>"
    "<x xmlns='eicms:thumb_msg'><imgid>img-2</imgid></x>"
    "<x xmlns='eicms:img_format'><imgids format='ORIG'>img-1,img-2</imgids></x>"
    "<x xmlns='eicms:chat_notify'><composing type='begin'/></x>"
    "<x xmlns='eicms:friend_card'><friend_card><jid>carl@corp.cn</jid><account>carl</account>"
    "<name>Carl &amp;amp; Co</name><corp name='Acme' cid='77'/><photo><type>jpg</type><binval>aGk=</binval></photo>"
    "</friend_card><other/></x>"
    "<x xmlns='eicms:app_summary'><module id='5'>Tasks</module><title>T</title><content>C</content>"
    "<owner>O</owner><room_id>r1</room_id><muc_subject>S</muc_subject>"
    "<url_query_parameter><relative_url>/a?b</relative_url><local_config><relative_url_key>k</relative_url_key>"
    "<query_parameter>q=1</query_parameter></local_config></url_query_parameter></x>"
    "<x xmlns='eicms:upload_file'><file sid='s1' name='report &amp;amp; notes.pdf' hash='h1' size='3000000000'/></x>"
    "<x xmlns='eicms:auto_reply'/>"
    "<x xmlns='eicms:revoked'/>"
    "<x xmlns='eicms:unknown'/>"
    "</message>";

// One stanza carries many extensions at once and must still give a single push. The chat_notify
// part raises no event of its own here because the message has a body; it only sets nComposing.
// The unknown extension is passed over without disturbing the others.
TEST_F(MessageReaders, OneToOneMessageFillsEveryMemberOfTheSession) {
  Receive(kChat);
  ASSERT_EQ(Kinds(), std::vector<int32_t>{SC_RECVSESSION});
  auto* s = Only<NWOS_UserRecvSession>(SC_RECVSESSION);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bFace, 3);
  // The body has a font attribute, so the default font flag is 0 and the attribute is split at its
  // semicolon: FN gives the name and SZ the size. A body without the attribute gives 1, as the
  // offline case further down shows.
  EXPECT_EQ(s->stFont.nDefaultFont, 0);
  EXPECT_EQ(U8(s->stFont.szFontName), "Arial");
  EXPECT_EQ(U8(s->stFont.szSize), "10");
  // The sender is kept in two forms: szFromJid is cut before the slash, while szFrom keeps the
  // resource. The receiver's szToJid is cut in the same way.
  EXPECT_EQ(U8(s->szFromJid), "bob@corp.cn");
  EXPECT_EQ(U8(s->szFrom), "bob@corp.cn/pc");
  EXPECT_EQ(s->sendRes, nullptr);
  EXPECT_EQ(U8(s->szToJid), "ann@corp.cn");
  // A subject that is not empty goes in front of the body, after a fixed label and followed by a
  // CR LF. References in both texts are resolved, so the escaped b tag comes out as plain
  // characters and not as markup.
  EXPECT_EQ(U8(s->buf), "Subject: Re: <plan>\r\nTom & Jerry's \xe4\xbd\xa0\xe5\xa5\xbd <b>");
  // The stanza has two delay stamps and the first one counts. 2024-03-01 00:00 UTC is 1709251200
  // seconds since 1970, and twelve hours add 43200, which gives 1709294400.
  EXPECT_EQ(s->llStamp, 1709294400);
  EXPECT_EQ(s->nComposing, 1);
  EXPECT_EQ(U8(s->szMsgId), "srv-7");
  EXPECT_EQ(U8(s->szLastId), "srv-6");
  EXPECT_EQ(U8(s->szText), "");
  EXPECT_EQ(U8(s->szClientId), "c<1>");
  EXPECT_EQ(s->nRevoked, 1);
  EXPECT_EQ(s->nAutoReply, 1);

  // The location extension is written with a capital X in the stanza and is still found, so
  // one-to-one messages match the element name without regard to case.
  ASSERT_NE(s->pLocation, nullptr);
  EXPECT_EQ(s->pLocation->type, 2);
  EXPECT_EQ(U8(s->pLocation->longitude), "116.3");
  EXPECT_EQ(U8(s->pLocation->city), "\xe5\x8c\x97\xe4\xba\xac");
  EXPECT_EQ(s->pLocation->latitude, nullptr);
  EXPECT_EQ(s->pLocation->location_provider, 4);
  // The four Base64 characters decode to two bytes. The picture is raw data with its own length,
  // so the comparison passes the length instead of relying on a terminator.
  ASSERT_EQ(s->pLocation->pic_len, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->pLocation->pic), 2), "hi");

  ASSERT_NE(s->pImageInfo, nullptr);
  // Each thumb_msg extension adds one entry, in stanza order, so two extensions give two
  // thumbnails in one image record. The img_format extension fills members of that same record.
  ASSERT_EQ(s->pImageInfo->nImageThumbNum, 2u);
  EXPECT_EQ(U8(s->pImageInfo->ppImageThumb[0]->pszImageID), "img-1");
  EXPECT_EQ(s->pImageInfo->ppImageThumb[0]->bIncludePhoto, 1);
  ASSERT_NE(s->pImageInfo->ppImageThumb[0]->pImageBuffer, nullptr);
  EXPECT_EQ(U8(s->pImageInfo->ppImageThumb[0]->pImageBuffer->pstrType), "png");
  EXPECT_EQ(s->pImageInfo->ppImageThumb[0]->pImageBuffer->length, 2u);
  EXPECT_EQ(U8(s->pImageInfo->ppImageThumb[1]->pszImageID), "img-2");
  ASSERT_NE(s->pImageInfo->ppImageThumb[1]->pImageBuffer, nullptr);
  // The second thumbnail has no binval. It still gets a buffer struct, with length 0, so code that
  // walks the array has to look at the length before using the bytes.
  EXPECT_EQ(s->pImageInfo->ppImageThumb[1]->pImageBuffer->length, 0u);
  // The id list stays one comma-separated text and is not split. The format ORIG sets the flag
  // checked next.
  EXPECT_EQ(U8(s->pImageInfo->pszImageIds), "img-1,img-2");
  EXPECT_EQ(s->pImageInfo->bOrigFormat, 1);

  ASSERT_NE(s->pFriendcard, nullptr);
  // The extension holds a friend_card and one other element, and only the card is counted. The
  // array must not be sized or walked by the number of child elements.
  ASSERT_EQ(s->pFriendcard->friendcard_count, 1u);
  const NWOS_FriendcardItem& card = s->pFriendcard->friendcards[0];
  EXPECT_EQ(U8(card.jid), "carl@corp.cn");
  EXPECT_EQ(U8(card.account), "carl");
  EXPECT_EQ(U8(card.name), "Carl & Co");  // mode 1 resolves the reference left in the text
  EXPECT_EQ(U8(card.corp_name), "Acme");
  EXPECT_EQ(U8(card.corp_id), "77");
  EXPECT_EQ(U8(card.photo.pstrType), "jpg");
  EXPECT_EQ(card.photo.length, 2u);

  ASSERT_NE(s->pBusinessData, nullptr);
  EXPECT_EQ(U8(s->pBusinessData->module_name), "Tasks");
  EXPECT_EQ(s->pBusinessData->module_id, 5);
  EXPECT_EQ(U8(s->pBusinessData->title), "T");
  EXPECT_EQ(U8(s->pBusinessData->content), "C");
  EXPECT_EQ(U8(s->pBusinessData->owner), "O");
  EXPECT_EQ(U8(s->pBusinessData->room_id), "r1");
  EXPECT_EQ(U8(s->pBusinessData->muc_subject), "S");
  ASSERT_NE(s->pBusinessData->url_query_parameter, nullptr);
  EXPECT_EQ(U8(s->pBusinessData->url_query_parameter->relative_url), "/a?b");
  ASSERT_NE(s->pBusinessData->url_query_parameter->local_config, nullptr);
  EXPECT_EQ(U8(s->pBusinessData->url_query_parameter->local_config->relative_url_key), "k");
  EXPECT_EQ(U8(s->pBusinessData->url_query_parameter->local_config->query_parameter), "q=1");

  ASSERT_NE(s->pUploadFile, nullptr);
  EXPECT_EQ(U8(s->pUploadFile->sid), "s1");
  EXPECT_EQ(U8(s->pUploadFile->filename), "report & notes.pdf");
  EXPECT_EQ(U8(s->pUploadFile->hash), "h1");
  // The size is above 2147483647, the largest signed 32-bit value, so this fails if the reader or
  // the member is narrowed to 32 bits.
  EXPECT_EQ(s->pUploadFile->size, 3000000000LL);
}

TEST_F(MessageReaders, EachOneToOneFormRaisesItsKind) {
  struct Case {
    std::string stanza;
    std::vector<int32_t> kinds;
  };
  // The start tag is left open on purpose: a case either closes it at once or first adds an
  // attribute such as client_id.
  const std::string from = "<message type='chat' from='bob@corp.cn/pc' to='ann@corp.cn/mobile'";
  // The rows fix which part of a message decides its kind. A typing or flash notice alone gives
  // just the event, but with a client_id the session follows it, and a client_id is enough for a
  // session by itself. An empty body counts as no body. A conference or offline extension takes
  // the place of the session even when there is a body, and an offline item without a time raises
  // nothing. A message without a type is handled like a chat message.
  const std::vector<Case> cases = {
      {from + "><body>hi</body><subject></subject></message>", {SC_RECVSESSION}},
      {from + "><x xmlns='eicms:chat_notify'><composing type='begin'/></x></message>", {MSGEVENT_SC}},
      {from + "><x xmlns='eicms:chat_notify'><flash/></x></message>", {MSGEVENT_SC}},
      {from + "><x xmlns='eicms:chat_notify'><ft action='QUERY'><image id='i1' status='sending'/></ft></x></message>",
       {81}},
      {from + "><x xmlns='eicms:chat_notify'><ft action='other'/></x></message>", {}},
      {from + " client_id='c1'><x xmlns='eicms:chat_notify'><flash/></x></message>", {MSGEVENT_SC, SC_RECVSESSION}},
      {from + " client_id='c1'></message>", {SC_RECVSESSION}},
      {from + "></message>", {}},
      {from + "><body></body></message>", {}},
      {from + "><x xmlns='http://jabber.org/protocol/muc#user'><invite from='carl@corp.cn'><reason>r</reason>"
              "</invite></x></message>",
       {GC_ME_ADDED}},
      {from + "><body>join us</body><x xmlns='jabber:x:conference' jid='room@conf.corp.cn'/></message>",
       {GC_ME_INVITED}},
      {from + "><x xmlns='http://jabber.org/protocol/muc#user'><member><item name='A'>a@corp.cn</item></member></x>"
              "</message>",
       {GC_MEMBER}},
      {from + "><body>old</body><offline xmlns='http://jabber.org/protocol/offline'><item node='2024-03-01T12:00:00Z'"
              " id='o1'/></offline></message>",
       {SC_RECVOFFLINEMSG}},
      {from + "><body>old</body><offline xmlns='http://jabber.org/protocol/offline'><item id='o1'/></offline>"
              "</message>",
       {}},
      {from + "><x xmlns='eicms:location'><location><type>1</type></location></x></message>", {SC_RECVSESSION}},
      {"<message from='bob@corp.cn/pc'><body>no type</body></message>", {SC_RECVSESSION}},
      {"<message type='error' from='bob@corp.cn/pc'><body>x</body></message>", {}},
      {"<presence_not from='bob@corp.cn/pc'><body>x</body></presence_not>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza);
    // Without this the pushes of earlier rows would still be in the list and Kinds would compare
    // them all. It comes before Receive so that the pushes of the last row are left for TearDown
    // to free.
    Clear();
    Receive(c.stanza);
    EXPECT_EQ(Kinds(), c.kinds);
  }
}

TEST_F(MessageReaders, NoticesAndInvitationsCarryTheirMembers) {
  Receive(
      "<message type='chat' from='bob@corp.cn/pc' to='ann@corp.cn/mobile'><x xmlns='eicms:chat_notify'>"
      "<composing type='end'/></x></message>");
  auto* typing = Only<NWOS_MsgEvent_SC>(MSGEVENT_SC);
  ASSERT_NE(typing, nullptr);
  // The end of typing is reported as event 0, so 0 is a real value here and not a sign of a
  // missing one. A flash gives 2, as the chat room test shows.
  EXPECT_EQ(typing->byEvent, 0);
  EXPECT_EQ(U8(typing->cSendJID), "bob@corp.cn");

  Clear();
  Receive(
      "<message from='bob@corp.cn/pc' to='ann@corp.cn/mobile'><x xmlns='eicms:chat_notify'><ft action='notify'>"
      "<image id='\xe5\x9b\xbe&amp;1' status='Failed'/></ft></x></message>");
  auto* image = Only<NWOS_ImageMsg_Recv>(81);
  ASSERT_NE(image, nullptr);
  // The message has no type attribute and is reported as chat type 1, the one-to-one value; a chat
  // room gives 2. The action notify leaves bQuery at 0, and the status Failed sets bStatus to 1.
  EXPECT_EQ(image->bChatType, 1);
  EXPECT_EQ(image->bQuery, 0);
  EXPECT_EQ(image->bStatus, 1);
  EXPECT_EQ(U8(image->szFrom), "bob@corp.cn");
  // The receiver's address is stored in two members, split at the slash: the bare address and the
  // resource mobile. The sender, in contrast, loses its resource.
  EXPECT_EQ(U8(image->stTo.szJID), "ann@corp.cn");
  EXPECT_EQ(U8(image->stTo.szResource), "mobile");
  EXPECT_EQ(U8(image->szImageId), "\xe5\x9b\xbe&1");

  Clear();
  Receive(
      "<message from='room@conf.corp.cn' to='ann@corp.cn'><x xmlns='http://jabber.org/protocol/muc#user'>"
      "<lookat from='carl@corp.cn/pc'><reason>see &lt;this&gt;</reason><continue/></lookat><room id='R9'/>"
      "<password>pw</password></x></message>");
  auto* invited = Only<NWOS_MUC_MemberAddedToRoomInfo>(GC_ME_ADDED);
  ASSERT_NE(invited, nullptr);
  EXPECT_EQ(U8(invited->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(invited->szRoomId), "R9");
  // In this form the room is the sender of the message, and the inviter comes from the lookat
  // element with its resource kept. A lookat is read like an invite and differs in the record by
  // nLookAt.
  EXPECT_EQ(U8(invited->szInviter), "carl@corp.cn/pc");
  EXPECT_EQ(U8(invited->szReason), "see <this>");
  EXPECT_EQ(U8(invited->szPassword), "pw");
  EXPECT_EQ(invited->nContinue, 1);
  EXPECT_EQ(invited->nLookAt, 1);

  Clear();
  Receive(
      "<message from='carl@corp.cn/pc' to='ann@corp.cn'><body>Come &amp; see</body>"
      "<x xmlns='jabber:x:conference' jid='room@conf.corp.cn'/></message>");
  auto* conference = Only<NWOS_MUC_MemberAddedToRoomInfo>(GC_ME_INVITED);
  ASSERT_NE(conference, nullptr);
  // Here the roles are reversed: the room comes from the jid attribute of the extension, the
  // inviter is the sender of the message without its resource, and the body serves as the reason.
  EXPECT_EQ(U8(conference->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(conference->szInviter), "carl@corp.cn");
  EXPECT_EQ(U8(conference->szReason), "Come & see");

  Clear();
  Receive(
      "<message from='room@conf.corp.cn' to='ann@corp.cn'><x xmlns='http://jabber.org/protocol/muc#user'><member>"
      "<item name='A&amp;B' status='2'>a@corp.cn</item><other/><ITEM>c@corp.cn</ITEM></member></x></message>");
  auto* members = Only<NWOS_MUC_Members>(GC_MEMBER);
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(U8(members->szRoomJid), "room@conf.corp.cn");
  // All three children of member take a place, including the one that is not an item, which leaves
  // an entry with a null pszJID in the middle. Code that walks the members has to expect that
  // null. The capital ITEM is read like item.
  ASSERT_EQ(members->nMembersNum, 3u);
  EXPECT_EQ(U8(members->pMembers[0].pszJID), "a@corp.cn");
  EXPECT_EQ(U8(members->pMembers[0].pszUserName), "A&B");
  EXPECT_EQ(members->pMembers[0].nStatus, 2);
  EXPECT_EQ(members->pMembers[1].pszJID, nullptr);
  EXPECT_EQ(U8(members->pMembers[2].pszJID), "c@corp.cn");

  Clear();
  Receive(
      "<message type='chat' from='bob@corp.cn/pc'><body face='1'>kept</body><offline "
      "xmlns='http://jabber.org/protocol/offline'><item node='2024-03-01T12:00:00Z' id='o1'/></offline>"
      "<x xmlns='eicms:auto_reply'/></message>");
  auto* offline = Only<NWOS_Offline_MsgInfo>(SC_RECVOFFLINEMSG);
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(offline->byFace, 1);
  EXPECT_EQ(offline->stFont.nDefaultFont, 1);
  EXPECT_EQ(U8(offline->szId), "o1");
  EXPECT_EQ(U8(offline->szFrom), "bob@corp.cn");
  EXPECT_EQ(U8(offline->cMsgbody), "kept");
  // The time comes from the node attribute of the offline item, since the stanza has no delay
  // extension. It is the same instant as in the first test, so the same number of seconds.
  EXPECT_EQ(offline->llStamp, 1709294400);
  EXPECT_EQ(offline->nAutoReply, 1);
}

TEST_F(MessageReaders, PendingRequestsCompleteFromTheMessagesThatNameThem) {
  // The request's own id goes into the stanza after WIN_, which is how the message is matched to
  // it. A message of type error completes the request with code INT_MAX, and its body raises no
  // session, hence exactly one push.
  const int32_t failed = AddPending();
  Receive("<message type='error' id='WIN_" + std::to_string(failed) + "' from='bob@corp.cn'><body>x</body></message>");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].kind, kPendingKind);
  EXPECT_EQ(pushes[0].code, INT_MAX);

  Clear();
  const int32_t echoed = AddPending();
  // The letters after the number do not prevent the match. The request completes first, with code
  // 0, and the message is then delivered as usual, so the order of the two kinds matters. The
  // completed request is gone from the list.
  Receive("<message type='chat' id='WIN_" + std::to_string(echoed) + "xyz' from='bob@corp.cn'><body>x</body></message>");
  ASSERT_EQ(Kinds(), (std::vector<int32_t>{kPendingKind, SC_RECVSESSION}));
  EXPECT_EQ(pushes[0].code, 0);
  EXPECT_EQ(CRequestList::Count(), 0);

  Clear();
  const int32_t other = AddPending();
  // The prefix is matched with regard to case: with win_ in small letters the message is an
  // ordinary one and the request stays in the list. TearDown clears it.
  Receive("<message type='chat' id='win_" + std::to_string(other) + "' from='bob@corp.cn'><body>x</body></message>");
  EXPECT_EQ(Kinds(), std::vector<int32_t>{SC_RECVSESSION});
  EXPECT_EQ(CRequestList::Count(), 1);
}

TEST_F(MessageReaders, OverlongTextsAreCutOnACharacterBoundary) {
  // 198 ASCII characters, then a character outside the basic plane that would straddle the
  // last place of a 200-character member.
  const std::string user(198, 'u');
  // Four UTF-8 bytes, but two UTF-16 units. A 200-unit member holds 199 units and the terminator,
  // so after 198 letters just one unit is left; the cut drops the whole pair instead of keeping
  // half of it.
  const std::string emoji = "\xf0\x9f\x98\x80";
  Receive("<message type='chat' from='" + user + emoji + "@corp.cn/pc' id='" + std::string(300, '9') +
          "'><body>x</body></message>");
  auto* s = Only<NWOS_UserRecvSession>(SC_RECVSESSION);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(U8(s->szFromJid), user);
  // The id has 300 digits and plain characters need no care at the cut, so all 199 usable units
  // are filled.
  EXPECT_EQ(U8(s->szMsgId), std::string(199, '9'));

  // One more ASCII character: the pair fits exactly.
  Clear();
  Receive("<message type='chat' from='" + std::string(197, 'u') + emoji + "@corp.cn/pc'><body>x</body></message>");
  // Clear has freed the record s pointed to, so it has to be fetched again. Now 197 letters and
  // the two units of the pair make 199, and the cut falls right after the pair.
  s = Only<NWOS_UserRecvSession>(SC_RECVSESSION);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(U8(s->szFromJid), std::string(197, 'u') + emoji);
}

TEST_F(MessageReaders, ChatRoomMessageFillsTheRoomRecord) {
  Receive(
      "<message type='groupchat' from='room@conf.corp.cn/J&#xfc;rgen' to='ann@corp.cn' id='1700000000123' "
      "client_id='c9'><body face='2' resp='r&amp;1'>Hi &lt;all&gt;</body>"
      "<x xmlns='eicms:at_to'><to pos='0' length='3'>a@corp.cn</to><bad/><TO>b@corp.cn</TO></x>"
      "<x xmlns='eicms:at_all'><position pos='5' length='4'/></x>"
      "<x xmlns='eicms:muc_history' all='N'/>"
      "<x xmlns='eicms:upload_file'><file name='f'/></x>"
      "</message>");
  auto* chat = Only<NWOS_MUC_GroupChatInfo>(GC_RECVSESSION);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->bFace, 2);
  EXPECT_EQ(chat->stFont.nDefaultFont, 1);
  EXPECT_EQ(U8(chat->szJid), "");
  // The sender's address is split at the slash: the part before it is the room, and the part after
  // it is the nickname, which fills both szFromUser members. The character reference in the
  // nickname is resolved as well.
  EXPECT_EQ(U8(chat->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(chat->pszText), "Hi <all>");
  EXPECT_EQ(U8(chat->szFromUser), "J\xc3\xbcrgen");
  EXPECT_EQ(U8(chat->szFromUser2), "J\xc3\xbcrgen");
  EXPECT_EQ(U8(chat->szMsgId), "1700000000123");
  EXPECT_EQ(chat->nIsSelf, 0);
  // The stanza has no delay extension, and the stamp equals the numeric message id, 1700000000123.
  // A stamp in a one-to-one message came from a date text and was in seconds, so the two cannot be
  // compared directly.
  EXPECT_EQ(chat->llStamp, 1700000000123LL);
  // The mere presence of muc_history sets nHistory; its all attribute is a separate matter, and
  // the value N leaves wAll at 0.
  EXPECT_EQ(chat->nHistory, 1);
  EXPECT_EQ(chat->wAll, 0);
  EXPECT_EQ(U8(chat->szResp), "r&1");
  EXPECT_EQ(U8(chat->szClientId), "c9");
  EXPECT_EQ(chat->nRevoked, 0);
  // The "all" mention first, then the three places of at_to (the middle one empty).
  ASSERT_EQ(chat->nAtBuddiesNum, 4u);
  // The order is fixed by the reader and not by the stanza, where at_all comes after at_to. This
  // entry has no address, so bAtAll has to be tested before pszJID is used.
  EXPECT_EQ(chat->pAtBuddies[0].bAtAll, 1);
  EXPECT_EQ(chat->pAtBuddies[0].nPos, 5);
  EXPECT_EQ(chat->pAtBuddies[0].nLength, 4);
  EXPECT_EQ(chat->pAtBuddies[0].pszJID, nullptr);
  EXPECT_EQ(chat->pAtBuddies[1].bAtAll, 0);
  EXPECT_EQ(U8(chat->pAtBuddies[1].pszJID), "a@corp.cn");
  EXPECT_EQ(chat->pAtBuddies[1].nPos, 0);
  EXPECT_EQ(chat->pAtBuddies[1].nLength, 3);
  EXPECT_EQ(chat->pAtBuddies[2].pszJID, nullptr);
  EXPECT_EQ(chat->pAtBuddies[2].nPos, 0);
  EXPECT_EQ(U8(chat->pAtBuddies[3].pszJID), "b@corp.cn");
  // An entry without pos and length gets -1, which keeps it apart from a real position 0. The
  // empty place before it has position 0, so there only the null address shows that nothing was
  // read.
  EXPECT_EQ(chat->pAtBuddies[3].nPos, -1);
  EXPECT_EQ(chat->pAtBuddies[3].nLength, -1);
  ASSERT_NE(chat->pUploadFile, nullptr);
  EXPECT_EQ(U8(chat->pUploadFile->filename), "f");
  EXPECT_EQ(chat->pUploadFile->size, 0);
}

TEST_F(MessageReaders, ChatRoomFormsRaiseTheirKinds) {
  struct Case {
    std::string stanza;
    std::vector<int32_t> kinds;
  };
  // The nickname after the slash is part of this prefix because the room forms need it: the rows
  // that leave it out, or leave it empty after the slash, expect no push even with a body or
  // subject.
  const std::string room = "<message type='groupchat' from='room@conf.corp.cn/nick' to='ann@corp.cn/pc' id='5'";
  // A body outranks a typing notice: together they give just the session, while the notice alone
  // gives the event. A revoked extension is enough for a session record without a body, but a
  // message with no content raises nothing.
  const std::vector<Case> cases = {
      {room + "><body>hi</body></message>", {GC_RECVSESSION}},
      {"<message type='groupchat' from='room@conf.corp.cn' id='5'><body>hi</body></message>", {}},
      {"<message type='groupchat' from='room@conf.corp.cn/' id='5'><body>hi</body></message>", {}},
      {room + "></message>", {}},
      {room + "><x xmlns='eicms:revoked'/></message>", {GC_RECVSESSION}},
      {room + "><x xmlns='eicms:chat_notify'><composing type='begin'/></x></message>", {MSGEVENT_GC}},
      {room + "><body>hi</body><x xmlns='eicms:chat_notify'><composing type='begin'/></x></message>",
       {GC_RECVSESSION}},
      {room + "><x xmlns='eicms:chat_notify'><ft action='notify'><image id='i'/></ft></x></message>", {81}},
      {room + "><subject action='edit'>New &amp; better</subject></message>", {GC_MODIFYROOMSUBJECT}},
      {"<message type='groupchat' from='room@conf.corp.cn' id='5'><subject>s</subject></message>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza);
    Clear();
    Receive(c.stanza);
    EXPECT_EQ(Kinds(), c.kinds);
  }

  Clear();
  Receive(room + "><x xmlns='eicms:chat_notify'><flash/></x></message>");
  auto* event = Only<NWOS_MsgEvent_GC>(MSGEVENT_GC);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->byEvent, 2);
  EXPECT_EQ(U8(event->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(event->szSender), "nick");

  Clear();
  Receive(room + "><x xmlns='eicms:chat_notify'><ft action='query'><image id='i'/></ft></x></message>");
  auto* image = Only<NWOS_ImageMsg_Recv>(81);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->bChatType, 2);
  EXPECT_EQ(image->bQuery, 1);
  // For an image notice from a room the sender is the room's address, and the nickname is not kept
  // in this member. The action query sets bQuery, in small letters here and in capitals in the
  // one-to-one table.
  EXPECT_EQ(U8(image->szFrom), "room@conf.corp.cn");

  Clear();
  Receive(room + "><subject action='edit'>New &amp; better \xe2\x9c\x93</subject></message>");
  auto* subject = Only<NWOS_MUC_RecvModifySubject>(GC_MODIFYROOMSUBJECT);
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(U8(subject->szRoomJid), "room@conf.corp.cn");
  EXPECT_EQ(U8(subject->subject), "New & better \xe2\x9c\x93");
  EXPECT_EQ(U8(subject->szFromUser), "nick");
  EXPECT_EQ(U8(subject->szMsgId), "5");
  // The message id is stored both as text and as a number, so the id 5 appears in two members.
  EXPECT_EQ(subject->llMsgId, 5);
  EXPECT_EQ(subject->nAction, 1);

  Clear();
  // An action other than edit does not suppress the push; the record arrives with nAction 0, so a
  // receiver has to look at that member.
  Receive(room + "><subject action='rename'>s</subject></message>");
  subject = Only<NWOS_MUC_RecvModifySubject>(GC_MODIFYROOMSUBJECT);
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(subject->nAction, 0);
}

TEST_F(MessageReaders, GroupMessageFillsTheGroupRecord) {
  Receive(
      "<message type='group' from='bob@corp.cn/pc' gid='g&amp;1' id='m1' t='1700000000999' client_id='c2'>"
      "<from name='Bob &lt;B&gt;'/><body resp='r2' font='CO=255'>\xe4\xbd\xa0 &amp; me</body>"
      "<x xmlns='eicms:gs:history'/><x xmlns='eicms:at_all'><position pos='1' length='2'/></x>"
      "<X xmlns='eicms:revoked'/><x xmlns='eicms:app_summary'><module id='3'>m</module></x></message>");
  auto* message = Only<NWOS_GS_MessageInfo>(GS_RECVEDMESSAGE);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->stFont.nDefaultFont, 0);
  EXPECT_EQ(U8(message->stFont.szColor), "255");
  EXPECT_EQ(U8(message->szFromJid), "bob@corp.cn");
  // The display name comes from the child element called from, while the address and resource come
  // from the attribute of the same name.
  EXPECT_EQ(U8(message->szFromName), "Bob <B>");
  EXPECT_EQ(U8(message->szFromResource), "pc");
  EXPECT_EQ(U8(message->szGroupId), "g&1");
  EXPECT_EQ(U8(message->szMsgId), "m1");
  // Group messages take the stamp from the t attribute. The id, m1, is not a number and could not
  // supply it as it does in a chat room.
  EXPECT_EQ(message->llStamp, 1700000000999LL);
  EXPECT_EQ(message->nHistory, 1);
  EXPECT_EQ(U8(message->szResp), "r2");
  EXPECT_EQ(U8(message->szClientId), "c2");
  EXPECT_EQ(message->nRevoked, 0);  // the extension is named "X", which group messages do not read
  EXPECT_EQ(U8(message->body), "\xe4\xbd\xa0 & me");
  ASSERT_EQ(message->nAtBuddiesNum, 1u);
  EXPECT_EQ(message->pAtBuddies[0].bAtAll, 1);

  // Without body text and location the kind is raised with no record.
  Clear();
  Receive("<message type='group' from='bob@corp.cn/pc' gid='g1'><body/></message>");
  ASSERT_EQ(Kinds(), std::vector<int32_t>{GS_RECVEDMESSAGE});
  // A receiver of this kind has to test the record for null before reading it.
  EXPECT_EQ(pushes[0].record, nullptr);
}

TEST_F(MessageReaders, StoredMessageFormsFillTheirRecords) {
  ParsedStanza history(
      "<message type='chat' from='bob@corp.cn/pc' to='ann@corp.cn/m' id='h1' client_id='c'><body face='7'>a&amp;amp;b"
      "</body><offline xmlns='http://jabber.org/protocol/offline'><item node='2024-03-01T12:00:00Z'/></offline>"
      "<x xmlns='eicms:revoked'/></message>");
  NWOS_UserRecvSession* session = records::RecordOps<NWOS_UserRecvSession>::New(1);
  EXPECT_EQ(parse_SUCMessage(history.node(), session), 1);
  // The stored text is escaped twice. The parser leaves one reference in it, and parse_SUCMessage
  // resolves that one too, so a single ampersand remains.
  EXPECT_EQ(U8(session->buf), "a&b");
  // Stored messages reduce the face to a flag: 7 becomes 1, whereas the live message in the first
  // test kept its value 3.
  EXPECT_EQ(session->bFace, 1);
  EXPECT_EQ(U8(session->szMsgId), "h1");
  // The stanza has no last_id attribute, so the message's own id is used for this member too.
  EXPECT_EQ(U8(session->szLastId), "h1");
  EXPECT_EQ(U8(session->szToJid), "ann@corp.cn");
  EXPECT_EQ(session->llStamp, 1709294400);
  EXPECT_EQ(session->nRevoked, 1);
  records::RecordOps<NWOS_UserRecvSession>::Free(session);

  ParsedStanza untyped("<message from='a' to='b'/>");
  session = records::RecordOps<NWOS_UserRecvSession>::New(1);
  // This message has neither a type nor a body and is refused with 0. A missing type alone is no
  // obstacle in the list below, where the third text comes from an untyped message.
  EXPECT_EQ(parse_SUCMessage(untyped.node(), session), 0);
  records::RecordOps<NWOS_UserRecvSession>::Free(session);

  ParsedStanza list(
      "<list><message type='chat' from='a@c/p' to='b@c'><body>one</body></message>"
      "<message type='groupchat' from='a@c/p' to='b@c'><body>two</body></message><other/>"
      "<MESSAGE from='d@c/p' to='b@c'><body>three</body></MESSAGE></list>");
  NWOS_Offline_SUCInfoList* offline = records::RecordOps<NWOS_Offline_SUCInfoList>::New(1);
  EXPECT_EQ(ENR_ParseOfflineMsgofSUC(offline, list.node()), 1);
  // Four children give three places, and the middle one stays unfilled: its buf is null, while
  // szFromJid, an array inside the record, reads as empty text. Code that walks the list has to
  // skip such places, because the return value is 1 all the same.
  ASSERT_EQ(offline->nItemsNum, 3u);
  EXPECT_EQ(U8(offline->pItems[0].buf), "one");
  EXPECT_EQ(offline->pItems[1].buf, nullptr);
  EXPECT_EQ(U8(offline->pItems[1].szFromJid), "");
  EXPECT_EQ(U8(offline->pItems[2].buf), "three");
  EXPECT_EQ(U8(offline->pItems[2].szFromJid), "d@c");
  records::RecordOps<NWOS_Offline_SUCInfoList>::Free(offline);
  EXPECT_EQ(ENR_ParseOfflineMsgofSUC(nullptr, list.node()), 0);
}

}  // namespace
}  // namespace wirelane
