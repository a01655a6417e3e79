// Media signalling end to end: the signals the protocol test server receives, the peers'
// answers and pushed signals read into the callback's records, the answers the library
// writes back, and signals the user addresses to itself.
#include <gtest/gtest.h>

#include "api/MediaOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Contains;
using testkit::xmpp::match::Iq;

using testing::U8;

// The code expected when an answer fails, or has an unexpected form, without naming a condition
// the tables know: an empty error element, an error stanza with no body, a signal with another
// action, or a query in another namespace.
constexpr int32_t kUnknown = REQUEST_NO_ERROR_INFO;

class MediaOperationsTest : public testing::LoggedInSession {
 protected:
  // Works for each media record that names its three address fields alike, which is why it is a
  // template. The resource is fixed to PC2, so expected stanzas go to 'bob@corp/PC2'. The relay
  // records have other fields and are filled by hand in their own test.
  template <class T> static void Address(T& record, const char16_t* jid, const char16_t* sid = u"s1") {
    CopyWideFit(record.szPeerJid, jid);
    CopyWideFit(record.szPeerResource, u"PC2");
    CopyWideFit(record.szSid, sid);
  }
  // A complete record that tests then spoil or extend one field at a time. The apostrophe in the
  // candidate's name makes escaping visible, nTransport 3 is written as the rtp-ice transport, and
  // nPurpose 1 as 'provide'.
  static NWOS_Media_TransportInfo Transport(const char16_t* jid = u"bob@corp") {
    NWOS_Media_TransportInfo info{};
    Address(info, jid);
    info.nTransport = 3;
    CopyWideFit(info.stCandidate.szName, u"c'1");
    CopyWideFit(info.stCandidate.szIp, u"10.0.0.2");
    info.stCandidate.nPort = 4000;
    info.stCandidate.nPurpose = 1;
    return info;
  }
  // A signal pushed by bob to the user.
  bool PushSignal(const std::string& id, const std::string& signal) {
    // The id chosen here is what ties a push to its outcome: it comes back as szId in the record
    // of a session start, and as the id of the error stanza when the signal is refused. The sender
    // is a full JID, which the records split into bare JID and resource.
    return Push("<iq type='set' from='bob@corp/PC2' to='alice@corp/PC' id='" + id +
                "'><query xmlns='eicms:media'>" + signal + "</query></iq>");
  }
};

TEST_F(MediaOperationsTest, TransportCandidatesAreSentEscaped) {
  IgnoreIq("set", "eicms:media");
  NWOS_Media_TransportInfo info = Transport();
  info.wSenderType = 1;
  // Has to be read directly before the call it belongs to: any request made in between would take
  // this id, and the stanza expected below would carry the wrong one. Reading it takes no id
  // itself.
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_SendTMInfo(&info), NWOA_RESULT_OK);
  // The whole stanza is compared, so attribute order counts too. Candidate fields left unset are
  // still written, as empty attributes, and the apostrophe goes out as an entity.
  EXPECT_EQ(SentText("action='tm-info'"),
            "<iq type='set' from='alice@corp/PC' to='bob@corp/PC2' id='" + StanzaId(id) +
                "'><query xmlns='eicms:media'><signal action='tm-info' sid='s1'><sender type='host'/>"
                "<transport xmlns='eicms:media:tm:rtp-ice'><candidate name='c&apos;1' ip='10.0.0.2' port='4000' "
                "protocol='' preference='' type='' auth='' purpose='provide' username='' password=''/>"
                "</transport></signal></query></iq>");
  // The channel choice writes no "provide".
  const auto next = IdTakenByNextCall();
  // The same record is passed again with nPurpose still 1, so the empty purpose below comes from
  // the call and not from its input. The stanza is looked up by its id, which sets it apart from
  // the first signal.
  ASSERT_EQ(NWOA_Media_ActiveChannel(&info), NWOA_RESULT_OK);
  const std::string accept = SentText("id='" + StanzaId(next) + "'");
  EXPECT_NE(accept.find("action='tm-accept'"), std::string::npos);
  EXPECT_NE(accept.find("purpose=''"), std::string::npos);
}

// Drives one call through many answers. A stanza of type 'result' can still be a failure, when its
// signal holds an error element, so the code depends on the content as well as on the stanza's
// type.
TEST_F(MediaOperationsTest, AnswersOfSignalsGiveTheMediaErrorCodes) {
  struct Case {
    const char* answer;  // {id} is the request's stanza id
    int32_t code;
  };
  // Several rows hold more than one condition, to fix how they combine. Unsupported media and
  // transport together give 305, while either of them gives 304 when it stands without the other.
  // Line-busy alone gives 307, but beside conflict and sid-inuse the answer is 308.
  const Case cases[] = {
      {"<iq type='result' id='{id}'><query xmlns='eicms:media'><signal><error><cancel/></error></signal></query></iq>",
       310},
      {"<iq type='result' id='{id}'><query xmlns='eicms:media'><signal><error/></signal></query></iq>", kUnknown},
      {"<iq type='result' id='{id}'/>", 0},
      {"<iq type='error' id='{id}'/>", kUnknown},
      {"<iq type='error' id='{id}'><error><feature-not-implemented/><unsupported-transport/></error></iq>", 304},
      {"<iq type='error' id='{id}'><error><feature-not-implemented/><unsupported-media/>"
       "<unsupported-transport/></error></iq>",
       305},
      {"<iq type='error' id='{id}'><error><unsupported-media/></error></iq>", 304},
      {"<iq type='error' id='{id}'><error><conflict/><line-busy/><sid-inuse/></error></iq>", 308},
      {"<iq type='error' id='{id}'><error><line-busy/></error></iq>", 307},
      {"<iq type='error' id='{id}'><error><share-dir-not-found xmlns='eicms:media:error'/></error></iq>", 321},
      {"<iq type='error' id='{id}'><error><not-allowed/></error></iq>", 323},
  };
  NWOS_Media_TransportInfo info = Transport();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].answer);
    AnswerIq("set", "eicms:media", cases[i].answer);
    ASSERT_EQ(NWOA_Media_SendTMInfo(&info), NWOA_RESULT_OK);
    // The second argument is how many callbacks of this kind came before, so pass 0 waits for the
    // first and pass 3 for the fourth. This holds as long as each row produces exactly one
    // callback; a row that gave none or two would shift all those after it.
    const auto seen = WaitFor(MEDIA_SENDTMINFO, i);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, cases[i].code);
    // The callback brings the request's own record along with the code, even on failure. The name
    // is the caller's text, not the escaped form that went out.
    ASSERT_NE(seen->input.As<NWOS_Media_TransportInfo>(), nullptr);
    EXPECT_EQ(U8(seen->input.As<NWOS_Media_TransportInfo>()->stCandidate.szName), "c'1");
  }
}

TEST_F(MediaOperationsTest, AudioSessionStartIsSentAndItsFileAnswerRead) {
  // The request offers audio but the answer describes a file. The mix is deliberate input: it
  // shows that the answer is read by the namespace of its own description, not by what was asked.
  AnswerIq("set", "eicms:media",
           "<iq type='result' from='bob@corp/PC2' id='{id}'><query xmlns='eicms:media'>"
           "<signal action='session-initiate' sid='s9'><description xmlns='eicms:media:mdf:ft'>"
           "<file done='1'/></description></signal></query></iq>");
  NWOS_Media_StartSessionInfo info{};
  Address(info, u"bob@corp");
  // The record has two session ids by now: s1, set by Address in its own szSid, and s9 here. The
  // stanza expected below carries s9, so the session info's id is the one a start writes.
  CopyWideFit(info.stSessionInfo.szSid, u"s9");
  CopyWideFit(info.stSessionInfo.stDescription.szVer, u"2.1");
  NWOS_Media_MDFAudioType audio{};
  audio.nPayloadType = 8;
  CopyWideFit(audio.szName, u"PCMA");
  audio.llRate = 16000;
  audio.nChannels = 2;
  info.stSessionInfo.stDescription.nType = 1;
  // nType says which description is written, and the matching pointer supplies its content. The
  // pointer refers to a local that stays alive until the test ends.
  info.stSessionInfo.stDescription.pAudio = &audio;
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_StartSession(&info), NWOA_RESULT_OK);
  // Parts the caller left empty still appear: a sender of type 'member' for a zero wSenderType, a
  // transport element without a candidate, and a conference with an empty initiator.
  EXPECT_EQ(SentText("action='session-initiate'"),
            "<iq type='set' from='alice@corp/PC' to='bob@corp/PC2' id='" + StanzaId(id) +
                "'><query xmlns='eicms:media'><signal action='session-initiate' sid='s9' ver='2.1'>"
                "<sender type='member'/><description xmlns='eicms:media:mdf:audio'><payload-type id='8' "
                "name='PCMA' rate='16000' channels='2'/></description><transport xmlns='eicms:media:tm:rtp-ice'/>"
                "<conference><initiator></initiator></conference></signal></query></iq>");
  const auto seen = WaitFor(MEDIA_STARTSESSION);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  const auto* res = seen->result.As<NWOS_Media_StartSessionRes>();
  ASSERT_NE(res, nullptr);
  // The answer came from 'bob@corp/PC2'; the record keeps the bare JID without the resource.
  EXPECT_EQ(U8(res->szFrom), "bob@corp");
  EXPECT_EQ(U8(res->szId), StanzaId(id));
  EXPECT_EQ(U8(res->szSid), "s9");
  // 4 is the file transfer type, chosen by the 'mdf:ft' namespace. The file element has no session
  // id of its own, so the one in pFTResult is filled from the enclosing signal.
  EXPECT_EQ(res->stDescription.nType, 4);
  ASSERT_NE(res->stDescription.pFTResult, nullptr);
  EXPECT_EQ(res->stDescription.pFTResult->nDone, 1);
  EXPECT_EQ(U8(res->stDescription.pFTResult->szSid), "s9");
}

TEST_F(MediaOperationsTest, SessionStartAnswersOfOtherFormsAndVersionMismatch) {
  struct Case {
    const char* answer;
    int32_t code;
    bool record;
    const char* ver;
  };
  // The code and the record are decided separately. A bare result succeeds and still gives a
  // record, with an empty version. A version mismatch gives 311 either way, but a record comes
  // with it only where the signal states a version, as with ver='3'. Rows without a record have a
  // null ver, which must not be read.
  const Case cases[] = {
      {"<iq type='result' id='{id}'/>", 0, true, ""},
      {"<iq type='result' id='{id}'><query xmlns='eicms:media'><signal action='tm-info'/></query></iq>", kUnknown,
       false, nullptr},
      {"<iq type='result' id='{id}'><query xmlns='eicms:media'><signal action='session-initiate' sid='s'>"
       "<error><version-unmatched/></error></signal></query></iq>",
       311, false, nullptr},
      {"<iq type='result' id='{id}'><query xmlns='eicms:media'><signal action='session-initiate' sid='s' ver='3'>"
       "<error><version-unmatched/></error></signal></query></iq>",
       311, true, "3"},
      {"<iq type='result' id='{id}'><query xmlns='eicms:other'/></iq>", kUnknown, false, nullptr},
  };
  NWOS_Media_StartSessionInfo info{};
  Address(info, u"bob@corp");
  info.stSessionInfo.stDescription.nType = 64;  // no description is written for it
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].answer);
    AnswerIq("set", "eicms:media", cases[i].answer);
    ASSERT_EQ(NWOA_Media_StartSession(&info), NWOA_RESULT_OK);
    const auto seen = WaitFor(MEDIA_STARTSESSION, i);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, cases[i].code);
    const auto* res = seen->result.As<NWOS_Media_StartSessionRes>();
    // An assertion rather than an expectation, since the block below compares cases[i].ver, and
    // that is null in the rows where no record is due.
    ASSERT_EQ(res != nullptr, cases[i].record);
    if (res) {
      EXPECT_EQ(res->stDescription.nType, 0);
      EXPECT_EQ(U8(res->szVer), cases[i].ver);
    }
  }
  // Each pass sent the same unchanged record, so looking at one of the stanzas is enough to show
  // that type 64 writes no description.
  EXPECT_EQ(SentText("action='session-initiate'").find("<description"), std::string::npos);
}

// Each refusal has to come before a request id is taken and a request is registered, so that a
// refused call leaves nothing waiting for an answer. Null records do not share one code: most
// calls return 3, conference members 4 and remote control 1.
TEST_F(MediaOperationsTest, ArgumentChecksRegisterNothing) {
  NWOS_Media_StartSessionInfo videoOnly{};
  Address(videoOnly, u"bob@corp");
  // Type 2 asks for video while the audio pointer is the one set: a description of the wrong type
  // does not stand in for the missing one, and the start is refused with 1.
  videoOnly.stSessionInfo.stDescription.nType = 2;
  NWOS_Media_MDFAudioType audio{};
  videoOnly.stSessionInfo.stDescription.pAudio = &audio;
  NWOS_Media_TransportInfo noTransport = Transport();
  // Everything else in this record is as in the call that succeeds, so the refusal can come only
  // from the zero transport type.
  noTransport.nTransport = 0;
  NWOS_Media_RCHControl control{};
  Address(control, u"bob@corp");
  control.nControl = 5;
  NWOS_Media_CFMemberAction emptyOnline{};
  Address(emptyOnline, u"bob@corp");
  // Action 1, the 'online' list, with pMembers left null: there would be nobody to report, so it
  // is refused instead of sent with an empty list.
  emptyOnline.nAction = 1;
  // Has to be read before the table below, because the calls are made while the array is being
  // initialised, in the order they are written.
  const uint64_t before = IdsTaken();
  const std::pair<NWOA_RESULT, NWOA_RESULT> results[] = {
      {NWOA_Media_StartSession(nullptr), 3},
      {NWOA_Media_SendTMInfo(nullptr), 3},
      {NWOA_Media_AcceptSession(nullptr), 3},
      {NWOA_Media_TerminateSession(nullptr), 3},
      {NWOA_Media_TransCompleted(nullptr), 3},
      {NWOA_Media_OpenRelay(nullptr), 3},
      {NWOA_Media_CloseRelay(nullptr), 3},
      {NWOA_Media_SendConferenceMemberInfo(nullptr), 4},
      {NWOA_Media_RCHControl(nullptr), 1},
      {NWOA_Media_StartSession(&videoOnly), 1},
      {NWOA_Media_SendTMInfo(&noTransport), 1},
      {NWOA_Media_RCHControl(&control), 1},
      {NWOA_Media_SendConferenceMemberInfo(&emptyOnline), 1},
      {NWOA_Media_ProIQResult(u"bob@corp", nullptr, u"", u"s", 2, nullptr), 1},
      {NWOA_Media_ProError(nullptr, u"id", 302, 0), 1},
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i].first, results[i].second) << i;
  EXPECT_EQ(IdsTaken(), before) << "no request was made";
  SetConnected(false);
  // The record is empty but not null, and the error answer names a peer and an id, so what is
  // returned here comes from the missing connection and not from the null checks above.
  NWOS_Media_AcceptSession accept{};
  EXPECT_EQ(NWOA_Media_AcceptSession(&accept), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_Media_ProError(u"bob@corp", u"id", 302, 0), NWOA_RESULT_NOT_CONNECTED);
  SetConnected(true);
}

// An empty peer JID is no argument error for a terminate. The address is still put together from
// JID, slash and resource, which leaves '/PC2'.
TEST_F(MediaOperationsTest, SignalsWithoutAPeerStillGoToItsResource) {
  IgnoreIq("set", "eicms:media");
  NWOS_Media_TerminateSession terminate{};
  CopyWideFit(terminate.szPeerResource, u"PC2");
  CopyWideFit(terminate.szSid, u"s1");
  // Code and reason are independent fields. This text goes into the code attribute, with the
  // ampersand escaped, while bReason 9 picks the word 'timeout' written inside the element.
  CopyWideFit(terminate.szReasonCode, u"9&");
  terminate.bReason = 9;
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_TerminateSession(&terminate), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("session-terminate"),
            "<iq type='set' from='alice@corp/PC' to='/PC2' id='" + StanzaId(id) +
                "'><query xmlns='eicms:media'><signal action='session-terminate' sid='s1'><sender type='member'/>"
                "<reason code='9&amp;'>timeout</reason></signal></query></iq>");
  NWOS_Media_TransCompleted done{};
  Address(done, u"bob@corp");
  const auto next = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_TransCompleted(&done), NWOA_RESULT_OK);
  // Here the sender element follows the signal as its sibling, whereas the terminate above has it
  // inside the signal. The exact comparison keeps the two layouts apart.
  EXPECT_EQ(SentText("session-completed"),
            "<iq type='set' from='alice@corp/PC' to='bob@corp/PC2' id='" + StanzaId(next) +
                "'><query xmlns='eicms:media'><signal action='session-completed' sid='s1'/>"
                "<sender type='member'/></query></iq>");
}

TEST_F(MediaOperationsTest, ConferenceMembersSkipEmptyJids) {
  IgnoreIq("set", "eicms:media");
  // The middle entry stays zeroed. nItemsNum counts slots and not filled entries, so it has to be
  // 3 for the last member to be reached; the writer passes over the entry without a JID and writes
  // two items.
  NWOS_Media_ConferenceMember items[3] = {};
  CopyWideFit(items[0].szJid, u"c@corp");
  items[0].wId = 7;
  CopyWideFit(items[2].szJid, u"d@corp");
  // The largest 16-bit id. Treated as a signed 16-bit number it would be written as -1, so the
  // expected '65535' shows that it stays unsigned.
  items[2].wId = 65535;
  NWOS_Media_ConferenceMembers members{};
  members.nItemsNum = 3;
  members.pItems = items;
  NWOS_Media_CFMemberAction action{};
  Address(action, u"bob@corp");
  action.nAction = 4;
  action.pMembers = &members;
  ASSERT_EQ(NWOA_Media_SendConferenceMemberInfo(&action), NWOA_RESULT_OK);
  const std::string sent = SentText("type='new-member'");
  EXPECT_NE(sent.find("<signal action='session-info' sid='s1'><sender type='member'/><conference type='new-member'>"
                      "<member><item id='7'>c@corp</item><item id='65535'>d@corp</item></member></conference>"
                      "</signal>"),
            std::string::npos)
      << sent;
}

TEST_F(MediaOperationsTest, RelayOpensWithItsChannelAndClosesUnawaited) {
  // Relay requests use a namespace of their own and are addressed to 'es' instead of to a peer, so
  // an answer set up for the media namespace would not match them.
  AnswerIq("set", "eicms:relay",
           "<iq type='result' id='{id}'><query xmlns='eicms:relay'><sid>r1</sid>"
           "<server host='relay.corp' port='70000' proto='udp'/><auth>tok</auth></query></iq>");
  NWOS_Media_OpenRelay open{};
  CopyWideFit(open.szSid, u"r1");
  CopyWideFit(open.szProto, u"udp");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_OpenRelay(&open), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("type='open'"), "<iq type='set' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                                         "'><query xmlns='eicms:relay'><action type='open' proto='udp'/>"
                                         "<sid>r1</sid></query></iq>");
  const auto seen = WaitFor(MEDIA_OPENRELAY);
  ASSERT_TRUE(seen.has_value());
  const auto* relay = seen->result.As<NWOS_Media_RelayChannelInfo>();
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(U8(relay->szHost), "relay.corp");
  // The port in the answer does not fit 16 bits. It is neither refused nor clamped but reduced
  // modulo 65536: 70000 - 65536 = 4464.
  EXPECT_EQ(relay->wPort, static_cast<uint16_t>(70000));
  EXPECT_EQ(U8(relay->szAuth), "tok");

  IgnoreIq("set", "eicms:relay");
  NWOS_Media_CloseRelay close{};
  // The close takes its session id from szText and its result from nValue, so these two fields
  // become the sid 'r1' and the result '3' in the stanza below.
  CopyWideFit(close.szText, u"r1");
  close.nValue = 3;
  // Counted before the id is looked up. The check at the end expects exactly one more, so a close
  // that took a second id, or none, would fail it.
  const uint64_t taken = IdsTaken();
  const auto closeId = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_CloseRelay(&close), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("type='close'"), "<iq type='set' from='alice@corp/PC' to='es' id='" + StanzaId(closeId) +
                                          "'><query xmlns='eicms:relay'><action type='close'/><sid>r1</sid>"
                                          "<result>3</result></query></iq>");
  EXPECT_EQ(IdsTaken(), taken + 1) << "the close takes one request id";
}

TEST_F(MediaOperationsTest, SelfAddressedStartIsDeliveredAndAnsweredLocally) {
  IgnoreIq("set", "eicms:media");
  NWOS_Media_StartSessionInfo info{};
  // The resource is PC2 while the session's own is PC, and the start is still handled locally: the
  // bare JID decides that a signal is addressed to the user itself.
  Address(info, u"alice@corp", u"self1");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_StartSession(&info), NWOA_RESULT_OK);
  const auto raised = WaitFor(MEDIA_RECVSTARTSESSION);
  ASSERT_TRUE(raised.has_value());
  const auto* copy = raised->result.As<NWOS_Media_StartSessionInfo>();
  ASSERT_NE(copy, nullptr);
  // The delivered record carries the id of the start that is pending on the sending side. The
  // receiver's answer has to name this id, since that is how the waiting request is found.
  EXPECT_EQ(U8(copy->szId), StanzaId(id));
  // The receiver accepts its own session: the pending start completes without a stanza.
  const std::u16string iqId = qv::Utf8ToUtf16(StanzaId(id));
  // Accepting completes the start with code 0 and no result record. The file answer further down
  // differs: it does bring a record.
  ASSERT_EQ(NWOA_Media_ProIQResult(u"alice@corp", u"PC", iqId.c_str(), u"self1", MEDIA_IQRESULT_ACCEPT, &info),
            NWOA_RESULT_OK);
  const auto done = WaitFor(MEDIA_STARTSESSION);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 0);
  EXPECT_TRUE(done->result.IsNull());

  // A file start answered with the receiver's start result carries it back.
  const auto second = IdTakenByNextCall();
  // The first start is already completed, so the same record and session id can be used again
  // under a new stanza id.
  ASSERT_EQ(NWOA_Media_StartSession(&info), NWOA_RESULT_OK);
  NWOS_Media_FTStartIQResult ft{};
  CopyWideFit(ft.szSid, u"ft-sid");
  ft.nDone = 1;
  const std::u16string secondId = qv::Utf8ToUtf16(StanzaId(second));
  // The resource is null here and was 'PC' before; the local completion works with either. The
  // session id in the ft record differs from the argument 'self1' so that the check below can tell
  // which one reaches the result.
  ASSERT_EQ(NWOA_Media_ProIQResult(u"alice@corp", nullptr, secondId.c_str(), u"self1", MEDIA_IQRESULT_FT_START, &ft),
            NWOA_RESULT_OK);
  // The count 1 skips the callback of the accepted start, which would otherwise satisfy this wait
  // at once.
  const auto ftDone = WaitFor(MEDIA_STARTSESSION, 1);
  ASSERT_TRUE(ftDone.has_value());
  const auto* res = ftDone->result.As<NWOS_Media_StartSessionRes>();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->stDescription.nType, 4);
  EXPECT_EQ(U8(res->szSid), "ft-sid");
  ASSERT_NE(res->stDescription.pFTResult, nullptr);
  EXPECT_EQ(res->stDescription.pFTResult->nDone, 1);
  // Searches everything the server received, so it covers both starts: neither was written to the
  // connection.
  EXPECT_EQ(Session().Transcript().find("session-initiate"), std::string::npos);
}

TEST_F(MediaOperationsTest, SelfAddressedSignalErrorCompletesWithTheDetail) {
  NWOS_Media_TransportInfo info = Transport(u"alice@corp");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Media_SendTMInfo(&info), NWOA_RESULT_OK);
  // Waiting for the signal to be raised first keeps the order a real receiver would have: it can
  // answer only a signal that it has been given.
  ASSERT_TRUE(WaitFor(MEDIA_RECVTMNEGO).has_value());
  const std::u16string iqId = qv::Utf8ToUtf16(StanzaId(id));
  // Two codes are passed, a general one and a detail. The pending request completes with the
  // detail, 305, and not with 302.
  ASSERT_EQ(NWOA_Media_ProError(u"alice@corp", iqId.c_str(), 302, 305), NWOA_RESULT_OK);
  const auto done = WaitFor(MEDIA_SENDTMINFO);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 305);
}

TEST_F(MediaOperationsTest, AnswersToAPeerAreWrittenByType) {
  IgnoreIq("result", "eicms:media");
  IgnoreIq("error", "eicms:media");
  NWOS_Media_FShareStartIQResult noName{};
  NWOS_Media_Error busy{};
  CopyWideFit(busy.szSid, u"s5");
  busy.nError = 307;
  // An empty resource is replaced by 'es' in the address, so the answer goes to 'bob@corp/es'. The
  // file share record is left without a name, and the answer is then an empty query.
  ASSERT_EQ(NWOA_Media_ProIQResult(u"bob@corp", u"", u"q1", u"s5", MEDIA_IQRESULT_FSHARE_START, &noName), 0);
  EXPECT_EQ(SentText("id='q1'"),
            "<iq type='result' from='alice@corp/PC' to='bob@corp/es' id='q1'><query xmlns='eicms:media'/></iq>");
  // The failure travels in a stanza of type 'result', with the condition inside the signal. The
  // answer type selects the signal's action, here 'session-initiate', and nError 307 becomes
  // line-busy.
  ASSERT_EQ(NWOA_Media_ProIQResult(u"bob@corp", u"PC2", u"q2", u"s5", MEDIA_IQRESULT_START_ERROR, &busy), 0);
  EXPECT_EQ(SentText("id='q2'"),
            "<iq type='result' from='alice@corp/PC' to='bob@corp/PC2' id='q2'><query xmlns='eicms:media'>"
            "<signal action='session-initiate' sid='s5'><error><line-busy/></error></signal></query></iq>");
  // With no error code the error element is still written, but holds no condition.
  busy.nError = 0;
  ASSERT_EQ(NWOA_Media_ProIQResult(u"bob@corp", u"PC2", u"q3", u"s5", MEDIA_IQRESULT_TMINFO, &busy), 0);
  EXPECT_EQ(SentText("id='q3'"),
            "<iq type='result' from='alice@corp/PC' to='bob@corp/PC2' id='q3'><query xmlns='eicms:media'>"
            "<signal action='tm-info' sid='s5'><error></error></signal></query></iq>");
  // This call takes no resource, and 'es' stands on both sides, the user's own included. 302
  // becomes feature-not-implemented and the detail 305 becomes the two unsupported conditions, the
  // same combination that the table of answers above reads back as 305.
  ASSERT_EQ(NWOA_Media_ProError(u"bob@corp", u"q4", 302, 305), 0);
  EXPECT_EQ(SentText("id='q4'"),
            "<iq type='error' from='alice@corp/es' to='bob@corp/es' id='q4'><query xmlns='eicms:media'/>"
            "<error type='cancel'><feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
            "<unsupported-media xmlns='eicms:media:error'/><unsupported-transport xmlns='eicms:media:error'/>"
            "</error></iq>");
}

// All five signals are pushed before the first wait. That works because each raises a callback of
// a different kind, so the waits below do not depend on the order of arrival.
TEST_F(MediaOperationsTest, PushedSignalsRaiseTheirKinds) {
  ASSERT_TRUE(PushSignal("p1",
                         "<signal action='session-initiate' sid='s7' ver='2'><sender type='host'/>"
                         "<description xmlns='eicms:media:mdf:ft'><file name='a&amp;b.txt' size='12' hash='h' "
                         "dir='1'/><task_id>t1</task_id><from name='Bob'>bob@corp</from></description>"
                         "<conference><initiator>bob@corp</initiator><member><item id='3'>x@corp</item>"
                         "<x/><item id='4'/></member></conference></signal>"));
  ASSERT_TRUE(PushSignal("p2",
                         "<signal action='session-info' sid='s7'><rch type='CONTROL'><close/></rch></signal>"));
  ASSERT_TRUE(PushSignal("p3",
                         "<signal action='session-info' sid='s7'><conference type='online'><user id='1'>u1</user>"
                         "<x/><user id='2'>u2</user></conference></signal>"));
  ASSERT_TRUE(PushSignal("p4", "<signal action='session-terminate' sid='s7'><reason code='c'>exit</reason></signal>"));
  ASSERT_TRUE(PushSignal("p5",
                         "<signal action='tm-accept' sid='s7'><transport xmlns='eicms:media:tm:tcp'>"
                         "<candidate name='n' ip='1.2.3.4' port='99' purpose='provide'/></transport></signal>"));

  const auto start = WaitFor(MEDIA_RECVSTARTSESSION);
  ASSERT_TRUE(start.has_value());
  const auto* info = start->result.As<NWOS_Media_StartSessionInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(U8(info->szId), "p1");
  EXPECT_EQ(U8(info->szPeerJid), "bob@corp");
  EXPECT_EQ(U8(info->szPeerResource), "PC2");
  // The reverse of what sending does: the sender type 'host' is read as 1, as 1 is written as
  // 'host'.
  EXPECT_EQ(info->wSenderType, 1);
  EXPECT_EQ(U8(info->stSessionInfo.szSid), "s7");
  EXPECT_EQ(U8(info->stSessionInfo.szInitiator), "bob@corp");
  EXPECT_EQ(info->stSessionInfo.stDescription.nType, 4);
  const NWOS_Media_MDFFTType* ft = info->stSessionInfo.stDescription.pFT;
  ASSERT_NE(ft, nullptr);
  // The name was pushed with an escaped ampersand; the record holds the decoded text.
  EXPECT_EQ(U8(ft->cFileName), "a&b.txt");
  EXPECT_EQ(ft->llSize, 12);
  EXPECT_EQ(ft->nDir, 1);
  EXPECT_EQ(U8(ft->cTaskId), "t1");
  // Taken from the name attribute of the from element, not from its text, which is the JID.
  EXPECT_EQ(U8(ft->cFromName), "Bob");
  ASSERT_NE(info->pConference, nullptr);
  ASSERT_NE(info->pConference->pMembers, nullptr);
  // Only filled entries count: neither the foreign child nor the item without a JID.
  ASSERT_EQ(info->pConference->pMembers->nItemsNum, 1u);
  EXPECT_EQ(info->pConference->pMembers->pItems[0].wId, 3);
  EXPECT_EQ(U8(info->pConference->pMembers->pItems[0].szJid), "x@corp");

  const auto control = WaitFor(MEDIA_RECVRCHCONTROL);
  ASSERT_TRUE(control.has_value());
  // 4 stands for the close element inside the signal's rch element.
  EXPECT_EQ(control->result.As<NWOS_Media_RCHControl>()->nControl, 4);

  const auto online = WaitFor(MEDIA_CF_RECVMEMBER_INFO);
  ASSERT_TRUE(online.has_value());
  const auto* action = online->result.As<NWOS_Media_CFMemberAction>();
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->nAction, 1);
  ASSERT_NE(action->pMembers, nullptr);
  // An online list has user elements where a member list has items. The foreign element between
  // the two users leaves no gap, so u2 is at index 1.
  ASSERT_EQ(action->pMembers->nItemsNum, 2u);
  EXPECT_EQ(U8(action->pMembers->pItems[1].szJid), "u2");

  const auto terminate = WaitFor(MEDIA_RECVTERMINATESESSION);
  ASSERT_TRUE(terminate.has_value());
  // The word 'exit' is turned into the number 2, while the code attribute is kept as text beside
  // it.
  EXPECT_EQ(terminate->result.As<NWOS_Media_TerminateSession>()->bReason, 2);
  EXPECT_EQ(U8(terminate->result.As<NWOS_Media_TerminateSession>()->szReasonCode), "c");

  const auto channel = WaitFor(MEDIA_RECVACTIVECHANNEL);
  ASSERT_TRUE(channel.has_value());
  const auto* transport = channel->result.As<NWOS_Media_TransportInfo>();
  ASSERT_NE(transport, nullptr);
  // The transport's namespace gives the type: tcp is 1, where the rtp-ice used for sending is 3.
  EXPECT_EQ(transport->nTransport, 1);
  EXPECT_EQ(transport->stCandidate.nPort, 99);
  // The purpose is read from a tm-accept when the peer states it, although the library leaves it
  // empty in the tm-accept it sends.
  EXPECT_EQ(transport->stCandidate.nPurpose, 1);
}

// A refusal has two sides: the peer gets an error stanza with the request's id, and the
// application hears nothing.
TEST_F(MediaOperationsTest, MalformedPushedSignalsAreRefusedWithTheirCondition) {
  struct Case {
    const char* signal;
    const char* condition;
  };
  // The condition depends on the kind of problem. An unknown reason word is a bad request, while
  // an upload in a file share, or an online list with no users, is answered as a feature not
  // implemented.
  const Case cases[] = {
      {"<signal action='session-initiate' sid='s'><description xmlns='eicms:media:mdf:video'>"
       "<payload-type id='1' name='v'/></description></signal>",
       "<bad-request/>"},
      {"<signal action='session-initiate' sid='s'><description xmlns='eicms:media:mdf:fshare'>"
       "<action type='upload'/></description></signal>",
       "<feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"},
      {"<signal action='session-terminate' sid='s'><reason>bored</reason></signal>", "<bad-request/>"},
      {"<signal action='tm-info'><transport xmlns='eicms:media:tm:tcp'/></signal>", "<bad-request/>"},
      {"<signal action='session-info' sid='s'><conference type='online'/></signal>",
       "<feature-not-implemented xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].signal);
    // A separate id for each row, because all refusals end up in the same transcript and would
    // otherwise be mistaken for one another.
    const std::string id = "bad" + std::to_string(i);
    ASSERT_TRUE(PushSignal(id, cases[i].signal));
    EXPECT_EQ(SentText("id='" + id + "'"), "<iq type='error' from='alice@corp/PC' to='bob@corp/PC2' id='" + id +
                                               "'><query xmlns='eicms:media'/><error type='cancel'>" +
                                               cases[i].condition + "</error></iq>");
  }
  // Nothing of them reached the application.
  for (const auto& callback : Callbacks()) EXPECT_FALSE(callback.kind >= 165 && callback.kind <= 172);
}

TEST_F(MediaOperationsTest, UnansweredSignalTimesOutAfterAMinute) {
  IgnoreIq("set", "eicms:media");
  // Switched on before the request is made, so that its waiting time is measured on the clock the
  // test moves.
  UseVirtualClock();
  NWOS_Media_AcceptSession accept{};
  Address(accept, u"bob@corp");
  ASSERT_EQ(NWOA_Media_AcceptSession(&accept), NWOA_RESULT_OK);
  // Time is moved only after the stanza was seen going out, so what expires is a signal that was
  // sent and left unanswered, not one still in the queue.
  ASSERT_TRUE(WaitSent(Contains("session-accept")).has_value());
  // One second past the minute, so the check does not rest on what happens at exactly 60.
  AdvanceSeconds(61);
  const auto seen = WaitFor(MEDIA_ACCEPTSESSION);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
}

}  // namespace
}  // namespace wirelane
