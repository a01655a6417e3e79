// Messages the application sends while its session is down and the reconnection is under
// way: kept, sent after the log-in succeeds, or reported as failed when it does not, when
// the application logs out or closes meanwhile, and refused past the cache's limit.
#include "api/GroupSessionOperations.h"
#include "api/MessagingOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::Stanza;
namespace match = testkit::xmpp::match;

constexpr const char* kSessionNs = "urn:ietf:params:xml:ns:xmpp-session";

// One message of each kind the cache keeps, owned here.
struct OfflineMessages {
  OfflineMessages() {
    chat->sessionmsg = NWO_str_dup_w(u"hello <bob>");
    chat->to_jid = NWO_str_dup_w(u"bob@corp");
    chat->stFont.nDefaultFont = 1;
    CopyWideFit(chat->szMsgId, u"s-1");
    room->body = NWO_str_dup_w(u"to the room");
    room->stFont.nDefaultFont = 1;
    CopyWideFit(room->szRoomJid, u"r1@muc.corp");
    CopyWideFit(room->szResp, u"r-1");
    group->body = NWO_str_dup_w(u"to the group");
    group->stFont.nDefaultFont = 1;
    CopyWideFit(group->szGroupId, u"g1");
    CopyWideFit(group->szMsgId, u"g-1");
  }
  ~OfflineMessages() {
    NWOS_SUC_MsgSendInfo_Free(chat);
    NWOS_MUC_MsgSendInfo_Free(room);
    NWOS_GS_MsgSendInfo_Free(group);
  }
  NWOS_SUC_MsgSendInfo* chat = NWOS_SUC_MsgSendInfo_New(1);
  NWOS_MUC_MsgSendInfo* room = NWOS_MUC_MsgSendInfo_New(1);
  NWOS_GS_MsgSendInfo* group = NWOS_GS_MsgSendInfo_New(1);
};

class OfflineCacheTest : public testing::LoggedInSession {
 protected:
  // Ends the session from the server and holds the reconnection's session request, so the
  // library is offline with a log-in under way; the held request, or nothing.
  std::optional<Stanza> DropAndHoldReconnection() {
    Server().Expect({match::Iq("set", kSessionNs), {}, 1});
    Session().EndStream();
    if (!WaitFor(NWM_OFFLINEBRIEF)) return std::nullopt;
    second_ = Server().Session(1);
    if (!second_) return std::nullopt;
    return second_->WaitFor(match::Iq("set", kSessionNs));
  }
  std::shared_ptr<testkit::xmpp::XmppSession> second_;
};

TEST_F(OfflineCacheTest, MessagesSentWhileReconnectingGoOutAfterTheLogIn) {
  const auto held = DropAndHoldReconnection();
  ASSERT_TRUE(held);
  OfflineMessages messages;
  EXPECT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_MUC_SendMsg(messages.room), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_OK);
  EXPECT_EQ(Proc()->briefCache.Count(), 3u);

  ASSERT_TRUE(second_->Send("<iq type='result' id='" + held->Attr("id") + "'><session xmlns='" + kSessionNs +
                            "'/></iq>"));
  const auto chat = second_->WaitFor(match::All({match::Name("message"), match::Contains("hello")}));
  const auto room = second_->WaitFor(match::All({match::Name("message"), match::Contains("to the room")}));
  const auto group = second_->WaitFor(match::All({match::Name("message"), match::Contains("to the group")}));
  ASSERT_TRUE(chat && room && group);
  EXPECT_EQ(chat->Attr("id"), "s-1");
  EXPECT_EQ(chat->Attr("to"), "bob@corp/PC");
  EXPECT_EQ(room->Attr("to"), "r1@muc.corp");
  EXPECT_EQ(group->Attr("gid"), "g1");
  // In the order they were kept by kind: stanzas, room messages, group messages.
  const std::string transcript = second_->Transcript();
  EXPECT_LT(transcript.find("hello"), transcript.find("to the room"));
  EXPECT_LT(transcript.find("to the room"), transcript.find("to the group"));
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  EXPECT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 0u);
  // Nothing went out over the lost connection.
  EXPECT_EQ(SentCount(match::Name("message")), 0u);
}

TEST_F(OfflineCacheTest, MessagesOfAFailedLogInAreReportedByTheirIds) {
  const auto held = DropAndHoldReconnection();
  ASSERT_TRUE(held);
  OfflineMessages messages;
  ASSERT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_MUC_SendMsg(messages.room), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_OK);

  ASSERT_TRUE(second_->Send(testkit::xmpp::texts::IqError(held->Attr("id"), "not-authorized")));
  const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->code, 0) << "the code of the failed attempt";
  const auto* record = failed->result.As<NWOS_FailedMessages>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(testing::Utf8(record->failedMsgIDs), "s-1;r-1;g-1;");
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  for (const Stanza& stanza : second_->Received()) EXPECT_NE(stanza.name, "message");
}

// Messages sent while the session was up but still on the send queue when the connection
// was lost: the server stops reading, so the writer stays inside a send and what is sent
// next waits behind it.
class UnsentMessagesTest : public OfflineCacheTest {
 protected:
  // The bound of each wait for what follows the block (the log-in again, the messages kept
  // and sent again), generous for a loaded machine; each wait ends with its event.
  static constexpr std::chrono::seconds kBehindTheBlock{120};

  // The ids of the four messages, in the order they were sent.
  static constexpr const char* kIds[] = {"s-0", "s-1", "r-1", "g-1"};

  // Blocks the writer and sends a one-to-one message of its own and the three messages of
  // OfflineMessages behind a filler, which stays between them and the writer; false when a
  // step did not happen.
  bool QueueBehindABlockedWriter(OfflineMessages& messages) {
    if (!BlockTheWriter() || !QueueFiller()) return false;
    first_->sessionmsg = NWO_str_dup_w(u"the first");
    first_->to_jid = NWO_str_dup_w(u"bob@corp");
    first_->stFont.nDefaultFont = 1;
    CopyWideFit(first_->szMsgId, u"s-0");
    return NWOA_SUC_SendMsg(first_) == NWOA_RESULT_OK && NWOA_SUC_SendMsg(messages.chat) == NWOA_RESULT_OK &&
           NWOA_MUC_SendMsg(messages.room) == NWOA_RESULT_OK && NWOA_GS_SendMsg(messages.group) == NWOA_RESULT_OK &&
           Proc()->queue()->Count() >= 5;
  }

  // The application messages a session received with this id (a room message is known by
  // its body's resp).
  static size_t MessagesWithId(const testkit::xmpp::XmppSession& session, const std::string& id) {
    size_t count = 0;
    for (const Stanza& stanza : session.Received()) {
      if (stanza.name != "message") continue;
      const Stanza* body = stanza.Child("body");
      count += stanza.Attr("id") == id || (body && body->Attr("resp") == id);
    }
    return count;
  }

  void TearDown() override {
    NWOS_SUC_MsgSendInfo_Free(first_);
    OfflineCacheTest::TearDown();
  }

  NWOS_SUC_MsgSendInfo* first_ = NWOS_SUC_MsgSendInfo_New(1);
};

TEST_F(UnsentMessagesTest, QueuedMessagesOfALostConnectionArriveOnceAfterTheReconnection) {
  OfflineMessages messages;
  ASSERT_TRUE(QueueBehindABlockedWriter(messages));
  Session().Reset();
  const auto again = WaitFor(NWM_LOGIN_RESULT, 1, kBehindTheBlock);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->code, 0);
  // The kept messages go out as the log-in thread ends.
  ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
  second_ = Server().Session(1, kBehindTheBlock);
  ASSERT_TRUE(second_);
  // Sent after that: once it is in, everything queued before it is too.
  OfflineMessages after;
  CopyWideFit(after.chat->szMsgId, u"s-2");
  ASSERT_EQ(NWOA_SUC_SendMsg(after.chat), NWOA_RESULT_OK);
  ASSERT_TRUE(second_->WaitFor([](const Stanza& stanza) { return stanza.Attr("id") == "s-2"; }, kBehindTheBlock));
  for (const char* id : kIds) {
    EXPECT_EQ(MessagesWithId(Session(), id), 0u) << id;
    EXPECT_EQ(MessagesWithId(*second_, id), 1u) << id;
  }
  EXPECT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 0u);
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
}

TEST_F(UnsentMessagesTest, QueuedMessagesOfALostConnectionAreReportedWhenTheLogInFails) {
  Server().Expect({match::Iq("set", kSessionNs), {}, 1});
  OfflineMessages messages;
  ASSERT_TRUE(QueueBehindABlockedWriter(messages));
  Session().Reset();
  second_ = Server().Session(1, kBehindTheBlock);
  ASSERT_TRUE(second_);
  const auto held = second_->WaitFor(match::Iq("set", kSessionNs), kBehindTheBlock);
  ASSERT_TRUE(held);
  ASSERT_TRUE(second_->Send(testkit::xmpp::texts::IqError(held->Attr("id"), "not-authorized")));
  const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED, 0, kBehindTheBlock);
  ASSERT_TRUE(failed);
  const auto* record = failed->result.As<NWOS_FailedMessages>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(testing::Utf8(record->failedMsgIDs), "s-0;s-1;r-1;g-1;");
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  for (const char* id : kIds) {
    EXPECT_EQ(MessagesWithId(Session(), id), 0u) << id;
    EXPECT_EQ(MessagesWithId(*second_, id), 0u) << id;
  }
}

// With no log-in under way a send is refused as before: nothing waits for a log-in that
// will not come.
TEST_F(OfflineCacheTest, WithoutALogInUnderWaySendsAreRefused) {
  SetConnected(false);
  OfflineMessages messages;
  EXPECT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_MUC_SendMsg(messages.room), 4);
  EXPECT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_FAILED);
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  SetConnected(true);
}

// A server that drops every connection from the log-in on and never comes back: the
// reconnection fails and the library waits for its next attempt (an hour here) with the
// session down.
class UnreachableServerTest : public OfflineCacheTest {
 protected:
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=3600\n" + MoreIni(); }
  virtual std::string MoreIni() const { return {}; }

  // True once the library waits for its next attempt.
  bool MakeUnreachable() {
    Server().Expect({match::Name("starttls"), {testkit::xmpp::act::Reset()}, 0});
    Session().Reset();
    return WaitFor(NWM_OFFLINE).has_value();
  }

  // Waits until nothing of the library runs any more: no log-in thread and no task of the
  // current object, or no retired object after a close (whose sockets may linger first).
  static bool WaitUntilSettled() {
    return WaitUntil(
        [] {
          CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
          CEIMNetworkProc* proc = manager->Current();
          return manager->RetiredCount() == 0 &&
                 (!proc || (!proc->loginThreadRunning && proc->Tasks().AllFinished()));
        },
        std::chrono::seconds(120));
  }
};

// A log-out or a close while the reconnection is under way (an attempt waiting for the
// server, or the wait between attempts) ends the session: each message kept meanwhile had
// been accepted with 0, so each is reported once as failed, with 3 (connection lost).
struct EndCase {
  const char* name;
  bool attemptHeld;  // else: the wait after a failed attempt
  bool close;        // else: log-out
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SessionEndTest : public UnreachableServerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEndTest, EachKeptMessageIsReportedOnceAsFailed) {
  const EndCase& c = GetParam();
  if (c.attemptHeld)
    ASSERT_TRUE(DropAndHoldReconnection());
  else
    ASSERT_TRUE(MakeUnreachable());
  OfflineMessages messages;
  ASSERT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_MUC_SendMsg(messages.room), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_OK);
  ASSERT_EQ(Proc()->briefCache.Count(), 3u);

  if (c.close) {
    EXPECT_EQ(NWOA_CloseAPI(), 0);
  } else {
    EXPECT_EQ(NWOA_LogOut(0), 0);
  }
  // Told before the call returns.
  ASSERT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 1u);
  const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED);
  EXPECT_EQ(failed->code, 3);
  EXPECT_EQ(FailedIds(*failed), (std::vector<std::string>{"s-1", "r-1", "g-1"}));

  ASSERT_TRUE(WaitUntilSettled());
  EXPECT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 1u) << "each message is reported once";
  if (!c.close) {
    // Nothing more is kept for a log-in that will not come.
    EXPECT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_NOT_CONNECTED);
    EXPECT_EQ(NWOA_MUC_SendMsg(messages.room), 4);
    EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(DuringTheReconnection, SessionEndTest,
                         ::testing::Values(EndCase{"LogOutWhileAnAttemptWaits", true, false},
                                           EndCase{"CloseWhileAnAttemptWaits", true, true},
                                           EndCase{"LogOutBetweenAttempts", false, false},
                                           EndCase{"CloseBetweenAttempts", false, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// While the server stays away the cache takes messages up to its limit in bytes and refuses
// the rest with -1; what it took stays whole and is reported when the session ends.
class FullOfflineCacheTest : public UnreachableServerTest {
 protected:
  static constexpr size_t kLimit = 16 * 1024;
  std::string MoreIni() const override { return "offline_cache_limit=" + std::to_string(kLimit) + "\n"; }
};

TEST_F(FullOfflineCacheTest, MessagesPastTheLimitAreRefusedAndTheKeptOnesReported) {
  ASSERT_TRUE(MakeUnreachable());
  OfflineMessages messages;
  const std::u16string body(500, u'k');
  NWO_free(messages.chat->sessionmsg);
  messages.chat->sessionmsg = NWO_str_dup_w(body.c_str());
  std::vector<std::string> kept;
  int32_t refusal = NWOA_RESULT_OK;
  for (int i = 0; i < 1000 && refusal == NWOA_RESULT_OK; ++i) {
    const std::string id = "m-" + std::to_string(i);
    CopyWideFit(messages.chat->szMsgId, qv::Utf8ToUtf16(id));
    refusal = NWOA_SUC_SendMsg(messages.chat);
    if (refusal == NWOA_RESULT_OK) kept.push_back(id);
  }
  EXPECT_EQ(refusal, NWOA_RESULT_FAILED);
  EXPECT_GT(kept.size(), 10u);
  const size_t bytes = Proc()->briefCache.Bytes();
  EXPECT_LE(bytes, kLimit);
  EXPECT_EQ(Proc()->briefCache.Count(), kept.size());
  // Room and group messages of the same size are refused too.
  NWO_free(messages.room->body);
  messages.room->body = NWO_str_dup_w(body.c_str());
  NWO_free(messages.group->body);
  messages.group->body = NWO_str_dup_w(body.c_str());
  EXPECT_EQ(NWOA_MUC_SendMsg(messages.room), NWOA_RESULT_FAILED);
  EXPECT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_FAILED);
  // The user keeps typing: memory stays where it was.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_FAILED);
  EXPECT_EQ(Proc()->briefCache.Bytes(), bytes);
  EXPECT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 0u) << "nothing kept was given up";

  EXPECT_EQ(NWOA_LogOut(0), 0);
  const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 3);
  EXPECT_EQ(FailedIds(*failed), kept);
}

// A server that stops reading: the writer cannot send, the send queue takes stanzas up to
// its limit in bytes, and a call past it fails with -1 and leaves nothing pending.
class FullSendQueueTest : public UnreachableServerTest {
 protected:
  static constexpr size_t kLimit = 64 * 1024;
  std::string MoreIni() const override { return "send_queue_limit=" + std::to_string(kLimit) + "\n"; }

  // Blocks the writer and sends one-to-one messages of about 8 kB until the queue refuses
  // one; the ids it took, in order (empty when the writer could not be blocked).
  std::vector<std::string> FillTheQueue(OfflineMessages& messages) {
    if (!BlockTheWriter()) return {};
    const std::u16string body(8 * 1024, u'q');
    NWO_free(messages.chat->sessionmsg);
    messages.chat->sessionmsg = NWO_str_dup_w(body.c_str());
    std::vector<std::string> accepted;
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "q-" + std::to_string(i);
      CopyWideFit(messages.chat->szMsgId, qv::Utf8ToUtf16(id));
      const int32_t result = NWOA_SUC_SendMsg(messages.chat);
      if (result != NWOA_RESULT_OK) {
        EXPECT_EQ(result, NWOA_RESULT_FAILED);
        break;
      }
      accepted.push_back(id);
    }
    return accepted;
  }
};

TEST_F(FullSendQueueTest, ACallPastTheLimitFailsAndLeavesNothingPending) {
  EXPECT_EQ(Proc()->queue()->Limit(), kLimit);
  // A room-list query the server leaves unanswered, made while the queue has room.
  IgnoreIq("get", "eicms:muc");
  ASSERT_EQ(NWOA_MUC_QueryRoomList(1), NWOA_RESULT_OK);
  OfflineMessages messages;
  const std::vector<std::string> accepted = FillTheQueue(messages);
  ASSERT_FALSE(accepted.empty());
  // The last few bytes too, so that any stanza is refused.
  for (size_t i = 0; i < kLimit && Proc()->WritePackage("<a/>", ELEMENT_STANZA) == QUEUE_WRITTEN; ++i) {
  }
  EXPECT_LE(Proc()->queue()->Bytes(), kLimit);

  const auto id = IdTakenByNextCall();
  EXPECT_EQ(NWOA_MUC_QueryRoomList(2), NWOA_RESULT_FAILED);
  EXPECT_NE(id.Value(), 0) << "the call made its request before the queue refused its stanza";
  EXPECT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_FAILED);
  EXPECT_EQ(NWOA_MUC_SendMsg(messages.room), NWOA_RESULT_FAILED);
  EXPECT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_FAILED);
  EXPECT_LE(Proc()->queue()->Bytes(), kLimit);

  // The connection goes: the query made before is failed with 3, the refused one is not
  // there to fail (its callback would follow within the same pass, before the
  // reconnection starts).
  Session().Reset();
  // The writer's failed send of the blocking stanza is logged first, which takes a while.
  ASSERT_TRUE(WaitFor(NWM_OFFLINEBRIEF, 0, std::chrono::seconds(120)));
  size_t roomLists = 0;
  for (const testing::Callback& callback : Callbacks()) {
    if (callback.kind != GC_QUERYROOMLIST) continue;
    ++roomLists;
    EXPECT_EQ(callback.code, 3);
    EXPECT_EQ(callback.input.Int(), 1);
  }
  EXPECT_EQ(roomLists, 1u);
}

// Closing while the queue is full: the messages it held had been accepted, so each is
// reported as failed once, none silently cleared with the queue.
TEST_F(FullSendQueueTest, CloseReportsTheMessagesTheQueueHeld) {
  OfflineMessages messages;
  const std::vector<std::string> accepted = FillTheQueue(messages);
  ASSERT_GE(accepted.size(), 2u);
  EXPECT_EQ(NWOA_CloseAPI(), 0);
  const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 3);
  // The last one accepted sat behind a full queue.
  const std::vector<std::string> first = FailedIds(*failed);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), accepted.back());
  // The one a writer held as the connection stopped follows once that writer has ended.
  ASSERT_TRUE(WaitUntilSettled());
  const std::vector<std::string> all = AllFailedIds();
  const std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "each message is reported once";
  for (const std::string& id : all)
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), id), accepted.end()) << id;
  EXPECT_GE(all.size() * 8 * 1024, kLimit - 8 * 1024) << "what the queue held";
}

}  // namespace
}  // namespace wirelane
