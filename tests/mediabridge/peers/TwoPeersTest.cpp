// Two Mediabridge peers in one process: two copies of the library, each with its own module
// state, signalling through one logged-in Wirelane session. The test plays the main clients
// and the server: each signal one side hands to Wirelane comes back as a callback, which the
// test delivers to the side it is addressed to (named by the peer resource, "A" or "B").
// A traversal server on loopback answers binding requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "../../api/LoggedInSession.h"
#include "core/dispatch/MessageKinds.h"
#include "journo/journo.h"
#include "mediabridge/mediabridge.h"
#include "LibraryCopies.h"
#include "PeerServers.h"

namespace {

using wirelane::testing::Callback;

// One peer: its own copy of the library and what its client saw.
struct Side {
  std::string name;
  void* library = nullptr;
  int32_t (*CreateConnect)(IP2PConnect**, const NWOS_Media_SessionInfo*, const WCHAR*, const WCHAR*) = nullptr;
  int32_t (*ProcMediaOperate)(const NWOS_CallbackInfo*) = nullptr;
  void (*Init)() = nullptr;
  void (*Release)() = nullptr;
  IP2PConnect* connect = nullptr;

  struct Event {
    int32_t result;
    int32_t event;
    intptr_t value;
    std::string packet;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;
  // Run inside the callback after the event is recorded (set before the connection starts).
  std::function<void(const Event&)> during;

  static void OnEvent(int32_t result, int32_t event, void* data, void* user) {
    auto* side = static_cast<Side*>(user);
    Event entry{result, event, 0, {}};
    if (event == 4) entry.value = reinterpret_cast<intptr_t>(data);
    if (event == 6 && data) {
      const auto* packet = static_cast<const MediaDataEvent*>(data);
      entry.packet.assign(reinterpret_cast<const char*>(packet->pData), size_t(packet->nLength));
    }
    {
      std::lock_guard<std::mutex> guard(side->lock);
      side->events.push_back(entry);
      side->changed.notify_all();
    }
    if (side->during) side->during(entry);
  }
  std::optional<Event> Wait(int32_t event, std::function<bool(const Event&)> also = nullptr,
                            std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> guard(lock);
    std::optional<Event> found;
    changed.wait_for(guard, bound, [&] {
      for (const Event& entry : events)
        if (entry.event == event && (!also || also(entry))) {
          found = entry;
          return true;
        }
      return false;
    });
    return found;
  }
};

class TwoPeers : public wirelane::testing::LoggedInSession {
 protected:
  void SetUp() override {
    LoggedInSession::SetUp();
    if (HasFatalFailure()) return;
    for (Side* side : {&a_, &b_}) {
      side->name = side == &a_ ? "A" : "B";
      side->library = copies_.Load(side->name);
      peers::Bind(side->library, "CFCA_CreateConnect", &side->CreateConnect);
      peers::Bind(side->library, "CFCA_ProcMediaOperate", &side->ProcMediaOperate);
      peers::Bind(side->library, "MODA_Init", &side->Init);
      peers::Bind(side->library, "MODA_Release", &side->Release);
      ASSERT_TRUE(side->CreateConnect && side->ProcMediaOperate && side->Init && side->Release);
      side->Init();
    }
    router_ = std::thread([this] { Route(); });
  }

  void TearDown() override {
    stop_ = true;
    if (router_.joinable()) router_.join();
    for (Side* side : {&a_, &b_}) {
      if (side->connect) side->connect->Release();
      side->connect = nullptr;
      if (side->Release) side->Release();
    }
    LoggedInSession::TearDown();
  }


  // A's connection for an audio session with that peer, initialised; nothing sent yet.
  void CreateCaller(const std::u16string& sid, const char16_t* peerJid, const char16_t* peerResource) {
    NWOS_Media_SessionInfo* session = NWOS_Media_SessionInfo_New(1);
    std::memcpy(session->szSid, sid.c_str(), (sid.size() + 1) * sizeof(char16_t));
    session->stDescription.nType = 1;
    session->stDescription.pAudio = NWOS_Media_MDFAudioType_New(1);
    session->stDescription.pAudio->nPayloadType = 96;
    ASSERT_EQ(a_.CreateConnect(&a_.connect, session, peerJid, peerResource), 0);
    NWOS_Media_SessionInfo_Free(session);
    MediaConnectConfig config = traversal_.Config();
    ASSERT_EQ(a_.connect->Init(&config, &Side::OnEvent, &a_), 0);
  }

  static std::u16string NameOf(const Side& side) { return qv::Utf8ToUtf16(side.name); }

  // Moves the clock on by 10 s once the keep-alive the session has sent has its answer. The
  // server answers in real time: a clock that ran on past an answer still on its way would
  // find the keep-alive unanswered on three passes and end the connection, and with it the
  // signals the test waits for. One step past a keep-alive sent after the look is not
  // enough for a second try, which waits for more than 10 s.
  void AdvanceTenSecondsAnswered() {
    const wirelane::CRefPtr<wirelane::CWirelane> transport = Proc()->tcpTransport;
    ASSERT_TRUE(transport);
    ASSERT_TRUE(WaitUntil([&] { return transport->pongSeen.load(); })) << "the keep-alive was never answered";
    AdvanceSeconds(10);
  }

  // The side a record is addressed to, and the other one.
  Side* Addressee(const WCHAR* resource) { return std::u16string_view(resource) == u"A" ? &a_ : &b_; }
  Side* Other(Side* side) { return side == &a_ ? &b_ : &a_; }

  // The callee's client: a received start makes its connection, then answers and accepts.
  void OnReceivedStart(Side* side, NWOS_Media_StartSessionInfo* start) {
    if (!side->connect) {
      ASSERT_EQ(side->CreateConnect(&side->connect, &start->stSessionInfo, start->szPeerJid, start->szPeerResource), 0);
      MediaConnectConfig config = traversal_.Config();
      side->connect->Init(&config, &Side::OnEvent, side);
      if (udpClosedAtCallee_) {
        side->connect->CloseChannel(4);
        side->connect->CloseChannel(5);
      }
    }
    NWOS_CallbackInfo info{};
    info.nMsgType = MEDIA_RECVSTARTSESSION;
    info.pResult = start;
    EXPECT_EQ(side->ProcMediaOperate(&info), 0);
    EXPECT_EQ(side->connect->Answer(u"alice@corp", start), 0);
    EXPECT_EQ(side->connect->Accept(), 0);
  }

  template <class T> void Deliver(const Callback& callback, T* (*dup)(const T*), void (*free)(T*)) {
    const bool received = callback.kind >= MEDIA_RECVSTARTSESSION;
    const T* record = received ? callback.result.As<T>() : callback.input.As<T>();
    if (!record) return;
    Side* addressee = Addressee(record->szPeerResource);
    T* copy = dup(record);
    Side* target = addressee;
    if (received) {
      // The server names the sender as the receiver's peer.
      const std::u16string sender = NameOf(*Other(addressee));
      std::memcpy(copy->szPeerResource, sender.c_str(), (sender.size() + 1) * sizeof(char16_t));
    } else {
      target = Other(addressee);
    }
    if constexpr (std::is_same_v<T, NWOS_Media_StartSessionInfo>) {
      if (callback.kind == MEDIA_RECVSTARTSESSION) {
        OnReceivedStart(target, copy);
        free(copy);
        return;
      }
    }
    NWOS_CallbackInfo info{};
    info.nMsgType = callback.kind;
    info.nErrorCode = callback.code;
    info.pInput = received ? nullptr : copy;
    info.pResult = received ? copy : nullptr;
    if (callback.kind == MEDIA_OPENRELAY) info.pResult = const_cast<NWOS_Media_RelayChannelInfo*>(
        callback.result.As<NWOS_Media_RelayChannelInfo>());
    target->ProcMediaOperate(&info);
    free(copy);
  }

  void Route() {
    size_t done = 0;
    while (!stop_) {
      const std::vector<Callback> all = Callbacks();
      for (; done < all.size(); ++done) {
        const Callback& callback = all[done];
        switch (callback.kind) {
          case MEDIA_STARTSESSION:
          case MEDIA_RECVSTARTSESSION:
            Deliver(callback, &NWOS_Media_StartSessionInfo_Dup, &NWOS_Media_StartSessionInfo_Free);
            break;
          case MEDIA_SENDTMINFO:
          case MEDIA_ACTIVECHANNEL:
          case MEDIA_RECVTMNEGO:
          case MEDIA_RECVACTIVECHANNEL:
            Deliver(callback, &NWOS_Media_TransportInfo_Dup, &NWOS_Media_TransportInfo_Free);
            break;
          case MEDIA_ACCEPTSESSION:
          case MEDIA_RECVACCEPTSESSION:
            Deliver(callback, &NWOS_Media_AcceptSession_Dup, &NWOS_Media_AcceptSession_Free);
            break;
          case MEDIA_TERMINATESESSION:
          case MEDIA_RECVTERMINATESESSION:
            Deliver(callback, &NWOS_Media_TerminateSession_Dup, &NWOS_Media_TerminateSession_Free);
            break;
          case MEDIA_OPENRELAY: {
            // The relay service answers the caller, A, which alone asks for a relay.
            NWOS_CallbackInfo info{};
            info.nMsgType = callback.kind;
            info.nErrorCode = callback.code;
            info.pInput = const_cast<NWOS_Media_OpenRelay*>(callback.input.As<NWOS_Media_OpenRelay>());
            info.pResult = const_cast<NWOS_Media_RelayChannelInfo*>(callback.result.As<NWOS_Media_RelayChannelInfo>());
            a_.ProcMediaOperate(&info);
            break;
          }
          default:
            break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool udpClosedAtCallee_ = false;
  peers::TraversalServer traversal_;
  peers::LibraryCopies copies_;
  Side a_, b_;
  std::atomic<bool> stop_{false};
  std::thread router_;
};

TEST_F(TwoPeers, CallAcceptNegotiateCarryDataAndEnd) {
  ASSERT_NO_FATAL_FAILURE(CreateCaller(u"sid-two-peers-1", u"alice@corp", u"B"));
  ASSERT_EQ(a_.connect->Start(u"alice@corp"), 0);

  const auto started = a_.Wait(1);
  ASSERT_TRUE(started) << "start result at the caller";
  EXPECT_EQ(started->result, 0);
  const auto accepted = b_.Wait(2);
  ASSERT_TRUE(accepted) << "accept result at the callee";
  EXPECT_EQ(accepted->result, 0);
  ASSERT_TRUE(a_.Wait(3)) << "the caller sees the peer accept";

  // Both sides activate a UDP path; local (4) ranks above traversal (5), and both end on
  // one type.
  const auto activeA = a_.Wait(4, [](const Side::Event& e) { return e.result == 0; });
  const auto activeB = b_.Wait(4, [](const Side::Event& e) { return e.result == 0; });
  ASSERT_TRUE(activeA && activeB);
  EXPECT_TRUE(activeA->value == 4 || activeA->value == 5);

  // Data both ways (the active path may still be settling: send until it arrives).
  const std::string packet("\x80\x02\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x01hi", 14);
  for (Side* from : {&a_, &b_}) {
    Side* to = Other(from);
    std::optional<Side::Event> arrived;
    for (int i = 0; i < 300 && !arrived; ++i) {
      from->connect->Send(packet.data(), int32_t(packet.size()), 0);
      std::unique_lock<std::mutex> guard(to->lock);
      to->changed.wait_for(guard, std::chrono::milliseconds(100), [&] {
        for (const auto& e : to->events)
          if (e.event == 6) arrived = e;
        return arrived.has_value();
      });
    }
    ASSERT_TRUE(arrived) << "data from " << from->name;
    EXPECT_EQ(arrived->packet, packet);
  }

  // Signals that cannot be taken are refused with 310: a direct TCP candidate (never served),
  // and an active channel ranked below the active one.
  const int active = int(a_.Wait(4, [](const Side::Event& e) { return e.result == 0; })->value);
  auto transportOf = [](const char16_t* type, const char16_t* protocol) {
    NWOS_Media_TransportInfo* transport = NWOS_Media_TransportInfo_New(1);
    std::memcpy(transport->szSid, u"sid-two-peers-1", sizeof(u"sid-two-peers-1"));
    std::memcpy(transport->szId, u"WIN_refused", sizeof(u"WIN_refused"));
    transport->nTransport = 3;
    std::memcpy(transport->stCandidate.szType, type, (std::char_traits<char16_t>::length(type) + 1) * 2);
    std::memcpy(transport->stCandidate.szProtocol, protocol, (std::char_traits<char16_t>::length(protocol) + 1) * 2);
    std::memcpy(transport->stCandidate.szIp, u"127.0.0.1", sizeof(u"127.0.0.1"));
    transport->stCandidate.nPort = 1;
    return transport;
  };
  struct Refusal {
    int32_t kind;
    const char16_t* type;
    const char16_t* protocol;
    const char* line;
  } refusals[] = {
      {MEDIA_RECVTMNEGO, u"local", u"tcp", "type=5, error=310"},
      {MEDIA_RECVACTIVECHANNEL, u"relay", u"udp", "type=6, error=310"},
  };
  for (const Refusal& r : refusals) {
    journo::ClearRecent();
    NWOS_Media_TransportInfo* transport = transportOf(r.type, r.protocol);
    NWOS_CallbackInfo info{};
    info.nMsgType = r.kind;
    info.pResult = transport;
    EXPECT_EQ(a_.ProcMediaOperate(&info), 0);
    EXPECT_TRUE(journo::Contains(std::string("MEDIA_ERROR_CANCEL: IQid=WIN_refused, ") + r.line)) << r.line;
    NWOS_Media_TransportInfo_Free(transport);
  }
  // The peer's answer to an activation of a worse channel (relay UDP) that crossed the
  // activation of the active one comes last: the active channel stays.
  {
    NWOS_Media_TransportInfo* transport = transportOf(u"relay", u"udp");
    NWOS_CallbackInfo info{};
    info.nMsgType = MEDIA_ACTIVECHANNEL;
    info.pInput = transport;
    EXPECT_EQ(a_.ProcMediaOperate(&info), 0);
    NWOS_Media_TransportInfo_Free(transport);
    EXPECT_FALSE(a_.Wait(4, [&](const Side::Event& e) { return e.value != active; }, std::chrono::milliseconds(0)))
        << "a second activation";
  }
  EXPECT_EQ(a_.connect->CloseChannel(active), 10) << "the active channel cannot be closed";

  ASSERT_EQ(a_.connect->Terminate(1, nullptr), 0);
  ASSERT_TRUE(b_.Wait(11)) << "the callee sees the end";
  ASSERT_TRUE(a_.Wait(11)) << "the caller gets the terminate result";
  EXPECT_EQ(a_.connect->Send(packet.data(), int32_t(packet.size()), 0), 2);
}

TEST_F(TwoPeers, UnansweredCallEndsWithAcceptTimeout) {
  // The peer is another user whose client never answers; the server acknowledges every signal.
  AnswerIq("set", "eicms:media", "<iq type='result' id='{id}'/>", 0);
  ASSERT_NO_FATAL_FAILURE(CreateCaller(u"sid-two-peers-timeout", u"bob@corp", u"PC"));
  EXPECT_EQ(a_.connect->CloseChannel(5), 0);
  UseVirtualClock();
  ASSERT_EQ(a_.connect->Start(u"alice@corp"), 0);
  ASSERT_TRUE(WaitSent(testkit::xmpp::match::Contains("session-initiate")));
  EXPECT_EQ(SentCount(testkit::xmpp::match::Contains("session-terminate")), 0u);
  // The sweep looks every 10 s; the session is given up after 300 s, not before.
  for (int i = 0; i < 28; ++i) ASSERT_NO_FATAL_FAILURE(AdvanceTenSecondsAnswered());
  ASSERT_TRUE(WaitSent(testkit::xmpp::match::Contains("eicms:ping"))) << "the session lives on";
  EXPECT_EQ(SentCount(testkit::xmpp::match::Contains("session-terminate")), 0u);
  for (int i = 0; i < 31 && !SentCount(testkit::xmpp::match::Contains("session-terminate")); ++i)
    ASSERT_NO_FATAL_FAILURE(AdvanceTenSecondsAnswered());
  const std::string terminate = SentText("session-terminate");
  ASSERT_FALSE(terminate.empty());
  EXPECT_NE(terminate.find("accept-timeout"), std::string::npos) << terminate;
  EXPECT_NE(terminate.find("to='bob@corp/PC'"), std::string::npos) << terminate;
  const auto ended = a_.Wait(11);
  ASSERT_TRUE(ended) << "the terminate result ends the session";
  qv::clock::UseReal();
}

TEST_F(TwoPeers, RelayCarriesTheSessionWhenNoUdpPathIsOpen) {
  auto relayService = std::make_unique<peers::RelayService>();
  peers::RelayService& relay = *relayService;
  const std::string relaySid = "0123456789abcdef0123456789abcdef01234567";
  AnswerIq("set", "eicms:relay", relay.Answer(relaySid));
  udpClosedAtCallee_ = true;
  ASSERT_NO_FATAL_FAILURE(CreateCaller(u"sid-two-peers-relay", u"alice@corp", u"B"));
  EXPECT_EQ(a_.connect->CloseChannel(4), 0);
  EXPECT_EQ(a_.connect->CloseChannel(5), 0);
  ASSERT_EQ(a_.connect->Start(u"alice@corp"), 0);

  const auto activeA = a_.Wait(4, [](const Side::Event& e) { return e.result == 0; });
  const auto activeB = b_.Wait(4, [](const Side::Event& e) { return e.result == 0; });
  ASSERT_TRUE(activeA && activeB);
  EXPECT_EQ(activeA->value, 6);
  EXPECT_EQ(activeB->value, 6);
  EXPECT_EQ(relay.Joined(), 2u);
  const auto sent = WaitSent(testkit::xmpp::match::Iq("set", "eicms:relay"));
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->Xml().find("<action type='open' proto='tcp'/><sid>sid-two-peers-relay</sid>"), std::string::npos);

  // Frames in the TCP layout, both ways through the relay.
  const std::string frame("\x80\x02\x00\x00\x00\x00\x00\x06\x00\x01\x00\x02ok", 14);
  ASSERT_EQ(a_.connect->Send(frame.data(), int32_t(frame.size()), 0), 0);
  // The frame itself: a stray datagram of another test may reach a UDP port too.
  const auto isFrame = [&frame](const Side::Event& e) { return e.packet == frame; };
  ASSERT_TRUE(b_.Wait(6, isFrame));
  ASSERT_EQ(b_.connect->Send(frame.data(), int32_t(frame.size()), 0), 0);
  ASSERT_TRUE(a_.Wait(6, isFrame));

  // The relay goes away: the active channel broke, on both sides.
  relayService.reset();
  for (Side* side : {&a_, &b_}) {
    const auto broken = side->Wait(5);
    ASSERT_TRUE(broken) << side->name;
    EXPECT_EQ(broken->result, MEDIA_ERROR_CONNECT_ERROR) << side->name;
  }
  EXPECT_EQ(a_.connect->Send(frame.data(), int32_t(frame.size()), 0), 10) << "no active channel is left";
  a_.connect->Close();
  b_.connect->Close();
}

// The keep-alive time-out ends the session; its event comes on the channel's own thread,
// and the client lets its last handle go while that callback still runs: the release
// returns only once the callback has ended (the connection is closed and its threads
// waited for on the client's thread, not left to end it themselves).
TEST_F(TwoPeers, SilentPeerEndsInKeepAliveTimeout) {
  std::mutex releaseLock;
  std::condition_variable releaseChanged;
  bool released = false;
  std::optional<bool> releasedDuringCallback;
  a_.during = [&](const Side::Event& e) {
    if (e.event != 5) return;
    std::unique_lock<std::mutex> guard(releaseLock);
    releasedDuringCallback = releaseChanged.wait_for(guard, std::chrono::seconds(2), [&] { return released; });
    releaseChanged.notify_all();
  };
  ASSERT_NO_FATAL_FAILURE(CreateCaller(u"sid-two-peers-silent", u"alice@corp", u"B"));
  ASSERT_EQ(a_.connect->Start(u"alice@corp"), 0);
  ASSERT_TRUE(a_.Wait(4, [](const Side::Event& e) { return e.result == 0; }));
  ASSERT_TRUE(b_.Wait(4, [](const Side::Event& e) { return e.result == 0; }));
  // A last packet from the peer, then its client goes without a word.
  const std::string packet("\x80\x02\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x01hi", 14);
  bool arrived = false;
  for (int i = 0; i < 300 && !arrived; ++i) {
    b_.connect->Send(packet.data(), int32_t(packet.size()), 0);
    arrived = a_.Wait(6, nullptr, std::chrono::milliseconds(100)).has_value();
  }
  ASSERT_TRUE(arrived);
  UseVirtualClock();
  b_.connect->Close();
  for (int i = 0; i < 55; ++i) AdvanceSeconds(1);
  {
    std::lock_guard<std::mutex> guard(a_.lock);
    for (const auto& e : a_.events) EXPECT_NE(e.event, 5) << "too early, result " << e.result;
  }
  // Any datagram counts as traffic. Channels take their ports from one fixed range, so a
  // port this side holds may have belonged to a peer of another test running beside this
  // one, whose survivor keeps sending keep-alives to it for a while: each starts the silence
  // again. The clock moves on until the limit is met, however late that is.
  for (int i = 0; i < 180 && !a_.Wait(5, nullptr, std::chrono::milliseconds(200)); ++i) AdvanceSeconds(1);
  const auto lost = a_.Wait(5);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->result, MEDIA_ERROR_KEEPALIVE_TIMEOUT);
  EXPECT_EQ(a_.connect->Release(), 0);
  a_.connect = nullptr;
  {
    std::unique_lock<std::mutex> guard(releaseLock);
    released = true;
    releaseChanged.notify_all();
    releaseChanged.wait_for(guard, std::chrono::seconds(30), [&] { return releasedDuringCallback.has_value(); });
    ASSERT_TRUE(releasedDuringCallback.has_value());
    EXPECT_FALSE(*releasedDuringCallback) << "the release returned while the callback ran";
  }
  qv::clock::UseReal();
}

// A traversal server that never answers.
struct SilentTraversal {
  SilentTraversal() {
    socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~SilentTraversal() { close(socket); }
  int socket = -1;
  uint16_t port = 0;
};

TEST_F(TwoPeers, SlowTraversalStartsTheRelayTimer) {
  // The peer is another user whose client never answers; the server acknowledges the signals
  // and leaves the relay request open.
  AnswerIq("set", "eicms:media", "<iq type='result' id='{id}'/>", 0);
  IgnoreIq("set", "eicms:relay");
  SilentTraversal silent;
  NWOS_Media_SessionInfo* session = NWOS_Media_SessionInfo_New(1);
  std::memcpy(session->szSid, u"sid-two-peers-slow", sizeof(u"sid-two-peers-slow"));
  session->stDescription.nType = 1;
  session->stDescription.pAudio = NWOS_Media_MDFAudioType_New(1);
  session->stDescription.pAudio->nPayloadType = 96;
  ASSERT_EQ(a_.CreateConnect(&a_.connect, session, u"bob@corp", u"PC"), 0);
  NWOS_Media_SessionInfo_Free(session);
  MediaConnectConfig config{};
  std::strcpy(config.szServer, "127.0.0.1");
  config.wPort = silent.port;
  ASSERT_EQ(a_.connect->Init(&config, &Side::OnEvent, &a_), 0);
  journo::ClearRecent();
  UseVirtualClock();
  ASSERT_EQ(a_.connect->Start(u"alice@corp"), 0);
  ASSERT_TRUE(WaitSent(testkit::xmpp::match::Contains("session-initiate")));
  // Traversal is slow after 5 s; the relay timer then asks for a relay on its next tick,
  // once nothing connected within the grace time.
  for (int i = 0; i < 20 && !SentCount(testkit::xmpp::match::Iq("set", "eicms:relay")); ++i) {
    AdvanceSeconds(1);
    Session().WaitFor(testkit::xmpp::match::Iq("set", "eicms:relay"), std::chrono::milliseconds(300));
  }
  ASSERT_EQ(SentCount(testkit::xmpp::match::Iq("set", "eicms:relay")), 1u);
  EXPECT_TRUE(journo::Contains("start relay timeout timer"));
  for (int i = 0; i < 1500 && !journo::Contains("relay started, destroy relay timeout timer"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(journo::Contains("relay started, destroy relay timeout timer"));
  // Further ticks ask nothing more.
  AdvanceSeconds(3);
  EXPECT_EQ(SentCount(testkit::xmpp::match::Iq("set", "eicms:relay")), 1u);
  a_.connect->Close();
  qv::clock::UseReal();
}

}  // namespace
