// Conferences between several Mediabridge copies in one process: a host (host@corp) and its
// members (bob@corp, carol@corp, ...), each with its own copy of the library, signalling
// through one logged-in Wirelane session. The test plays the main clients and the server:
// every media signal the session sends goes back to it as a signal from its sender, and
// every answer as the answer to the original request; each callback is handed to the copy
// it is addressed to. The traversal and relay services run on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "../../api/LoggedInSession.h"
#include "LibraryCopies.h"
#include "PeerServers.h"
#include "core/dispatch/MessageKinds.h"
#include "journo/journo.h"
#include "mediabridge/mediabridge.h"

namespace {

using wirelane::testing::Callback;
using Bytes = std::string;

// One client: its copy of the library, its conference connection and what it saw.
struct Client {
  std::string name;  // also the resource by which its peers address it
  std::u16string jid;
  bool viaRelay = false;  // its UDP channels are closed: only the relay can carry it
  void* library = nullptr;
  int32_t (*CreateMediabridge)(IMediabridge**, const NWOS_Media_SessionInfo*) = nullptr;
  int32_t (*ProcMediaOperate)(const NWOS_CallbackInfo*) = nullptr;
  void (*Init)() = nullptr;
  void (*Release)() = nullptr;
  IMediabridge* connect = nullptr;

  struct Event {
    int32_t result;
    int32_t event;
    intptr_t value;
    Bytes packet;
    std::vector<std::pair<std::string, int>> list;  // members (JID, id) or offlines (JID, reason)
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;

  static std::string Narrow(const WCHAR* text) { return qv::Utf16ToUtf8(std::u16string_view(text)); }

  static void OnEvent(int32_t result, int32_t event, void* data, void* user) {
    auto* client = static_cast<Client*>(user);
    Event entry{result, event, 0, {}, {}};
    if (event == 4) entry.value = reinterpret_cast<intptr_t>(data);
    if (event == 6 && data) {
      const auto* packet = static_cast<const MediaDataEvent*>(data);
      entry.packet.assign(reinterpret_cast<const char*>(packet->pData), size_t(packet->nLength));
    }
    if ((event == 8 || event == 9) && data) {
      const auto* members = static_cast<const NWOS_Media_ConferenceMembers*>(data);
      for (uint32_t i = 0; i < members->nItemsNum; ++i)
        entry.list.emplace_back(Narrow(members->pItems[i].szJid), members->pItems[i].wId);
    }
    if (event == 10 && data) {
      const auto* offline = static_cast<const NWOS_Media_CFMemberOfflines*>(data);
      for (uint32_t i = 0; i < offline->nItemsNum; ++i)
        entry.list.emplace_back(Narrow(offline->pItems[i].szJid), offline->pItems[i].nReason);
    }
    std::lock_guard<std::mutex> guard(client->lock);
    client->events.push_back(std::move(entry));
    client->changed.notify_all();
  }

  std::optional<Event> Wait(const std::function<bool(const Event&)>& match,
                            std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> guard(lock);
    std::optional<Event> found;
    changed.wait_for(guard, bound, [&] {
      for (const Event& entry : events)
        if (match(entry)) {
          found = entry;
          return true;
        }
      return false;
    });
    return found;
  }
  bool Saw(const std::function<bool(const Event&)>& match) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Event& entry : events)
      if (match(entry)) return true;
    return false;
  }
  // The ids the host announced of the other members (from events 8 and 9).
  std::map<std::string, int> KnownMembers() {
    std::lock_guard<std::mutex> guard(lock);
    return KnownMembersLocked();
  }
  std::map<std::string, int> KnownMembersLocked() {
    std::map<std::string, int> known;
    for (const Event& entry : events)
      if (entry.event == 8 || entry.event == 9)
        for (const auto& [jid, id] : entry.list) known[jid] = id;
    return known;
  }
};

// The media record a callback carried (null for none).
const void* AnyRecord(const wirelane::testing::RecordCopy& copy) {
  if (const void* p = copy.As<NWOS_Media_StartSessionInfo>()) return p;
  if (const void* p = copy.As<NWOS_Media_StartSessionRes>()) return p;
  if (const void* p = copy.As<NWOS_Media_TransportInfo>()) return p;
  if (const void* p = copy.As<NWOS_Media_AcceptSession>()) return p;
  if (const void* p = copy.As<NWOS_Media_TerminateSession>()) return p;
  if (const void* p = copy.As<NWOS_Media_CFMemberAction>()) return p;
  if (const void* p = copy.As<NWOS_Media_OpenRelay>()) return p;
  if (const void* p = copy.As<NWOS_Media_RelayChannelInfo>()) return p;
  return nullptr;
}

std::string BareOf(const std::string& jid) { return jid.substr(0, jid.find('/')); }
// The candidate type a media signal carries ("local", "traversal", ...; empty for none).
std::string CandidateTypeOf(const testkit::xmpp::Stanza& stanza) {
  const testkit::xmpp::Stanza* node = &stanza;
  for (const char* name : {"query", "signal", "transport", "candidate"})
    if (!(node = node->Child(name))) return {};
  return node->Attr("type");
}
// The sender type a media signal names ("host" or "member").
std::string SenderTypeOf(const testkit::xmpp::Stanza& stanza) {
  const testkit::xmpp::Stanza* node = &stanza;
  for (const char* name : {"query", "signal", "sender"})
    if (!(node = node->Child(name))) return {};
  return node->Attr("type");
}
std::string ResourceOf(const std::string& jid) {
  const size_t slash = jid.find('/');
  return slash == std::string::npos ? std::string() : jid.substr(slash + 1);
}

class Conference : public wirelane::testing::LoggedInSession {
 protected:
  void SetUp() override {
    LoggedInSession::SetUp();
    if (HasFatalFailure()) return;
    // The server keeps media signals for the test to pass on; relay requests get the relay.
    IgnoreIq("set", "eicms:media");
    journo::ClearRecent();
    AnswerIq("set", "eicms:relay", relay_.Answer(peers::kRelaySid), 0);
  }

  void TearDown() override {
    stop_ = true;
    if (router_.joinable()) router_.join();
    for (auto& client : clients_) {
      if (client->connect) client->connect->Release();
      client->connect = nullptr;
      if (client->Release) client->Release();
    }
    LoggedInSession::TearDown();
  }

  Client& Load(const std::string& name, const std::u16string& jid, bool viaRelay = false) {
    auto client = std::make_unique<Client>();
    client->name = name;
    client->jid = jid;
    client->viaRelay = viaRelay;
    client->library = copies_.Load(name);
    peers::Bind(client->library, "CFCA_CreateMediabridge", &client->CreateMediabridge);
    peers::Bind(client->library, "CFCA_ProcMediaOperate", &client->ProcMediaOperate);
    peers::Bind(client->library, "MODA_Init", &client->Init);
    peers::Bind(client->library, "MODA_Release", &client->Release);
    if (client->Init) client->Init();
    clients_.push_back(std::move(client));
    return *clients_.back();
  }


  // The host's conference of that media kind, started; the router runs from here.
  void StartHost(const std::u16string& sid, int32_t kind) {
    Client& host = *clients_.front();
    NWOS_Media_SessionInfo* session = NWOS_Media_SessionInfo_New(1);
    std::memcpy(session->szSid, sid.c_str(), (sid.size() + 1) * sizeof(char16_t));
    std::memcpy(session->szInitiator, host.jid.c_str(), (host.jid.size() + 1) * sizeof(char16_t));
    session->stDescription.nType = kind;
    // A video session describes its sound too.
    if (kind == 1 || kind == 2) {
      session->stDescription.pAudio = NWOS_Media_MDFAudioType_New(1);
      session->stDescription.pAudio->nPayloadType = 96;
    }
    if (kind == 2) {
      session->stDescription.pVideo = NWOS_Media_MDFVideoType_New(1);
      session->stDescription.pVideo->nPayloadType = 97;
    } else if (kind == 32) {
      session->stDescription.pWBD = NWOS_Media_MDFWBDType_New(1);
    }
    ASSERT_EQ(host.CreateMediabridge(&host.connect, session), 0);
    NWOS_Media_SessionInfo_Free(session);
    MediaConnectConfig config = traversal_.Config();
    ASSERT_EQ(host.connect->Init(&config, &Client::OnEvent, &host), 0);
    router_ = std::thread([this] { Route(); });
    ASSERT_EQ(host.connect->Start(host.jid.c_str()), 0);
  }

  void Invite(const std::vector<std::u16string>& jids) {
    NWOS_Media_InviteUsers* users = NWOS_Media_InviteUsers_New(1);
    users->pItems = NWOS_Media_InviteUser_New(uint32_t(jids.size()));
    users->nItemsNum = uint32_t(jids.size());
    for (size_t i = 0; i < jids.size(); ++i)
      std::memcpy(users->pItems[i].szJid, jids[i].c_str(), (jids[i].size() + 1) * sizeof(char16_t));
    EXPECT_EQ(clients_.front()->connect->InviteMembers(users), 0);
    NWOS_Media_InviteUsers_Free(users);
  }

  Client* ByJid(const std::string& bare) {
    for (auto& client : clients_)
      if (qv::Utf16ToUtf8(client->jid) == bare) return client.get();
    return nullptr;
  }
  Client* ByName(const std::string& name) {
    for (auto& client : clients_)
      if (client->name == name) return client.get();
    return nullptr;
  }
  Client& Host() { return *clients_.front(); }

  // Every client is told every other one is online: the host has all of them connected.
  // Four members' paths take many exchanges to set up: under ThreadSanitizer on a loaded
  // machine that has taken more than one wait's usual 30 s.
  void WaitAllConnected() {
    for (auto& client : clients_) {
      std::set<std::string> others;
      for (auto& other : clients_)
        if (other.get() != client.get()) others.insert(qv::Utf16ToUtf8(other->jid));
      const bool all = client
                           ->Wait(
                               [&](const Client::Event&) {
                                 std::set<std::string> seen;
                                 for (const auto& entry : client->events)
                                   if (entry.event == 9)
                                     for (const auto& [jid, id] : entry.list) seen.insert(jid);
                                 return std::includes(seen.begin(), seen.end(), others.begin(), others.end());
                               },
                               std::chrono::seconds(120))
                           .has_value();
      ASSERT_TRUE(all) << client->name << " does not see every member online\n" << Story();
    }
  }

  // What every client saw and what the session sent, for a failure's message.
  std::string Story() {
    std::string story;
    for (auto& client : clients_) {
      std::lock_guard<std::mutex> guard(client->lock);
      story += client->name + ":";
      for (const auto& e : client->events) {
        story += " " + std::to_string(e.event) + "/" + std::to_string(e.result);
        if (e.event == 4) story += "(" + std::to_string(e.value) + ")";
        for (const auto& [jid, n] : e.list) story += "[" + jid + "," + std::to_string(n) + "]";
      }
      story += "\n";
    }
    for (const auto& stanza : Session().Received())
      if (stanza.name == "iq") story += stanza.Xml().substr(0, 400) + "\n";
    for (const journo::Line& line : journo::RecentLines())
      if (line.module == "Mediabridge") story += line.text + "\n";
    return story;
  }

  // --- the server's part ---

  // One pass over what the session sent: signals go back as signals from their sender,
  // answers to those as answers to the original requests.
  void Reflect(const testkit::xmpp::Stanza& stanza) {
    if (stanza.name != "iq") return;
    const std::string type = stanza.Attr("type");
    const std::string me = Session().Jid();
    if (type == "set" && stanza.PayloadXmlns() == "eicms:media") {
      const std::string to = stanza.Attr("to");
      Client* addressee = ByJid(BareOf(to));
      if (!addressee) return;  // an invitee without a client: it never answers
      Client* from = &Host();
      if (SenderTypeOf(stanza) != "host")
        if (Client* named = ByName(ResourceOf(to))) from = named;
      // A member learns to address the host by its own name.
      const std::string fromJid = qv::Utf16ToUtf8(from->jid) + "/" + (addressee == &Host() ? from->name : addressee->name);
      const std::string id = "R" + std::to_string(++pushed_);
      {
        std::lock_guard<std::mutex> guard(lock_);
        original_[id] = stanza.Attr("id");
        addresseeOf_[id] = addressee;
      }
      testkit::xmpp::Stanza copy = stanza;
      for (auto& [name, value] : copy.attributes) {
        if (name == "from") value = fromJid;
        if (name == "to") value = me;
        if (name == "id") value = id;
      }
      Push(copy.Xml());
      return;
    }
    if (type == "result" || type == "error") {
      std::string original;
      {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = original_.find(stanza.Attr("id"));
        if (it == original_.end()) return;
        original = it->second;
      }
      testkit::xmpp::Stanza copy = stanza;
      for (auto& [name, value] : copy.attributes) {
        if (name == "from") value = BareOf(stanza.Attr("to")) + "/x";
        if (name == "to") value = me;
        if (name == "id") value = original;
      }
      Push(copy.Xml());
    }
  }

  // The client a callback belongs to.
  Client* OwnerOf(const Callback& callback) {
    if (callback.kind >= MEDIA_RECVSTARTSESSION) {
      const auto* record = static_cast<const NWOS_Media_Session*>(AnyRecord(callback.result));
      if (!record) return nullptr;
      std::lock_guard<std::mutex> guard(lock_);
      auto it = addresseeOf_.find(qv::Utf16ToUtf8(std::u16string_view(record->szId)));
      return it == addresseeOf_.end() ? nullptr : it->second;
    }
    if (callback.kind == MEDIA_OPENRELAY) return &Host();
    const auto* record = static_cast<const NWOS_Media_Session*>(AnyRecord(callback.input));
    if (!record) return nullptr;
    if (record->wSenderType == 1) return &Host();
    Client* named = ByName(qv::Utf16ToUtf8(std::u16string_view(record->szPeerResource)));
    return named ? named : &Host();
  }

  // A member's client: a received start makes its connection, which answers and accepts.
  void OnReceivedStart(Client& client, const NWOS_CallbackInfo& info) {
    const auto* start = static_cast<const NWOS_Media_StartSessionInfo*>(info.pResult);
    if (!client.connect) {
      ASSERT_EQ(client.CreateMediabridge(&client.connect, &start->stSessionInfo), 0);
      MediaConnectConfig config = traversal_.Config();
      client.connect->Init(&config, &Client::OnEvent, &client);
      if (client.viaRelay) {
        client.connect->CloseChannel(4);
        client.connect->CloseChannel(5);
      }
    }
    EXPECT_EQ(client.ProcMediaOperate(&info), 0);
    EXPECT_EQ(client.connect->Answer(client.jid.c_str(), start), 0);
    EXPECT_EQ(client.connect->Accept(), 0);
  }

  void Route() {
    size_t sent = 0;
    size_t done = 0;
    std::vector<testkit::xmpp::Stanza> held;
    while (!stop_) {
      const std::vector<testkit::xmpp::Stanza> stanzas = Session().Received();
      for (; sent < stanzas.size(); ++sent) {
        if (hold_ && hold_(stanzas[sent])) held.push_back(stanzas[sent]);
        else Reflect(stanzas[sent]);
      }
      for (auto it = held.begin(); it != held.end();) {
        if (!release_(*it)) break;
        Reflect(*it);
        it = held.erase(it);
      }
      const std::vector<Callback> all = Callbacks();
      for (; done < all.size(); ++done) {
        const Callback& callback = all[done];
        if (callback.kind < MEDIA_STARTSESSION || callback.kind > MEDIA_CF_RECVMEMBER_INFO) continue;
        if (deliverSelfAtOnce_ && IsSelfAddressed(callback.kind, AnyRecord(callback.input), AnyRecord(callback.result)))
          continue;
        Client* owner = OwnerOf(callback);
        if (!owner) continue;
        NWOS_CallbackInfo info{};
        info.nMsgType = callback.kind;
        info.nErrorCode = callback.code;
        info.pInput = const_cast<void*>(AnyRecord(callback.input));
        info.pResult = const_cast<void*>(AnyRecord(callback.result));
        if (callback.kind == MEDIA_RECVSTARTSESSION) {
          OnReceivedStart(*owner, info);
          continue;
        }
        if (owner->connect || owner == &Host()) owner->ProcMediaOperate(&info);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // --- the host's own client is the logged-in user ---

  // A signal to the user's own JID (or the answer to one) that Wirelane raised at once.
  bool IsSelfAddressed(int32_t kind, const void* input, const void* result) {
    const void* record = kind >= MEDIA_RECVSTARTSESSION ? result : input;
    if (kind < MEDIA_STARTSESSION || kind > MEDIA_CF_RECVMEMBER_INFO || !record) return false;
    return BareOf(Client::Narrow(static_cast<const NWOS_Media_Session*>(record)->szPeerJid)) == kOwnJid;
  }

  // The main client hands every media callback to Mediabridge as it comes; for the signals
  // between the host's service and its own connection that is the thread that sent them.
  // The service's traversal candidate for the host waits here until the connection's own
  // local candidate comes by on another thread, so that the two signals cross.
  void OnApplicationCallback(int32_t kind, int32_t code, void* input, void* result) override {
    if (!deliverSelfAtOnce_ || !IsSelfAddressed(kind, input, result)) return;
    if (kind == MEDIA_RECVTMNEGO) {
      const auto* transport = static_cast<const NWOS_Media_TransportInfo*>(result);
      const std::string type = Client::Narrow(transport->stCandidate.szType);
      std::unique_lock<std::mutex> guard(crossing_);
      if (transport->wSenderType == 0 && type == "local") {
        connectionCandidateSent_ = true;
        crossed_.notify_all();
      } else if (transport->wSenderType == 1 && type == "traversal") {
        crossed_.wait_for(guard, std::chrono::seconds(30), [this] { return connectionCandidateSent_; });
      }
    }
    NWOS_CallbackInfo info{};
    info.nMsgType = kind;
    info.nErrorCode = code;
    info.pInput = input;
    info.pResult = result;
    Host().ProcMediaOperate(&info);
  }

  static constexpr const char* kOwnJid = "alice@corp";  // the session's user
  std::atomic<bool> deliverSelfAtOnce_{false};
  std::mutex crossing_;
  std::condition_variable crossed_;
  bool connectionCandidateSent_ = false;

  // Sends until the packet reaches `to` (a path may still be settling); the packet seen.
  std::optional<Bytes> SendUntilSeen(Client& from, const Bytes& packet, Client& to, const std::string& payload) {
    auto match = [&](const Client::Event& e) {
      return e.event == 6 && e.packet.size() >= payload.size() &&
             e.packet.compare(e.packet.size() - payload.size(), payload.size(), payload) == 0;
    };
    for (int i = 0; i < 150; ++i) {
      from.connect->Send(packet.data(), int32_t(packet.size()), 0);
      if (auto seen = to.Wait(match, std::chrono::milliseconds(200))) return seen->packet;
    }
    return std::nullopt;
  }
  std::optional<Bytes> Seen(Client& client, const std::string& payload) {
    auto seen = client.Wait(
        [&](const Client::Event& e) {
          return e.event == 6 && e.packet.size() >= payload.size() &&
                 e.packet.compare(e.packet.size() - payload.size(), payload.size(), payload) == 0;
        },
        std::chrono::seconds(30));
    return seen ? std::optional<Bytes>(seen->packet) : std::nullopt;
  }
  bool SawPayload(Client& client, const std::string& payload) {
    return client.Saw([&](const Client::Event& e) { return e.event == 6 && e.packet.find(payload) != Bytes::npos; });
  }

  // Signals the server keeps back (set before the host starts), each until `release_`
  // lets it go, in their order.
  std::function<bool(const testkit::xmpp::Stanza&)> hold_;
  std::function<bool(const testkit::xmpp::Stanza&)> release_;

  peers::TraversalServer traversal_;
  peers::RelayService relay_;
  peers::LibraryCopies copies_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::mutex lock_;
  std::map<std::string, std::string> original_;
  std::map<std::string, Client*> addresseeOf_;
  std::atomic<int> pushed_{0};
  std::atomic<bool> stop_{false};
  std::thread router_;
};

Bytes Word(uint16_t value) { return Bytes{char(value >> 8), char(value & 0xff)}; }
Bytes Long(uint32_t value) { return Word(uint16_t(value >> 16)) + Word(uint16_t(value)); }

// A media packet in the RTP-like layout of UDP members.
Bytes UdpMedia(uint8_t payloadType, uint16_t sequence, uint16_t from, uint16_t to, uint32_t stamp, uint32_t source,
               const std::string& payload) {
  return Bytes{char(0x80), char(payloadType)} + Word(sequence) + Word(from) + Word(to) + Long(stamp) + Long(source) +
         payload;
}
// A packet in the 12-byte layout of TCP members.
Bytes TcpPacket(uint8_t type, uint16_t second, uint16_t from, uint16_t to, const std::string& body) {
  return Word(uint16_t(0x8000 | type)) + Word(second) + Long(uint32_t(body.size() + 4)) + Word(from) + Word(to) + body;
}
// A packet in the 8-byte layout of UDP members.
Bytes UdpPacket(uint8_t type, uint16_t from, uint16_t to, const std::string& body) {
  return Word(uint16_t(0x8000 | type)) + Word(uint16_t(body.size() + 4)) + Word(from) + Word(to) + body;
}

bool ActiveEvent(const Client::Event& e) { return e.event == 4 && e.result == 0; }

TEST_F(Conference, MediaReachesEveryOtherMemberInItsOwnLayout) {
  Client& host = Load("H", u"host@corp");
  Client& bob = Load("M1", u"bob@corp");
  Client& carol = Load("M2", u"carol@corp", true);
  ASSERT_NO_FATAL_FAILURE(StartHost(u"sid-conference-media", 1));
  Invite({u"bob@corp", u"carol@corp"});
  ASSERT_NO_FATAL_FAILURE(WaitAllConnected());
  // Bob and the host reach the service over UDP, carol only through the relay.
  EXPECT_EQ(carol.Wait(ActiveEvent)->value, 6);
  for (Client* udp : {&host, &bob}) {
    const intptr_t type = udp->Wait(ActiveEvent)->value;
    EXPECT_TRUE(type == 4 || type == 5) << udp->name << " " << type;
  }
  const auto ids = bob.KnownMembers();
  ASSERT_TRUE(ids.count("host@corp") && ids.count("carol@corp"));
  const uint16_t bobId = uint16_t(carol.KnownMembers().at("bob@corp"));
  const uint16_t carolId = uint16_t(ids.at("carol@corp"));
  EXPECT_EQ(ids.at("host@corp"), 1) << "the host's entry comes first";

  // From a UDP member: the others get it with its id filled in, each in its own layout.
  const Bytes fromBob = UdpMedia(0x80 | 96, 7, 0, 0, 0x11223344, 0x55667788, "media-from-bob");
  const auto atHost = SendUntilSeen(bob, fromBob, host, "media-from-bob");
  ASSERT_TRUE(atHost) << Story();
  EXPECT_EQ(*atHost, UdpMedia(0x80 | 96, 7, bobId, 0, 0x11223344, 0x55667788, "media-from-bob"));
  const auto atCarol = Seen(carol, "media-from-bob");
  ASSERT_TRUE(atCarol);
  EXPECT_EQ(*atCarol, TcpPacket(96, 7, bobId, 0, "media-from-bob"));

  // From the TCP member: the UDP members get the RTP-like layout, stamped by the host.
  const Bytes fromCarol = TcpPacket(97, 9, 0, 0, "media-from-carol");
  ASSERT_EQ(carol.connect->Send(fromCarol.data(), int32_t(fromCarol.size()), 0), 0);
  for (Client* udp : {&bob, &host}) {
    auto seen = Seen(*udp, "media-from-carol");
    ASSERT_TRUE(seen) << udp->name;
    ASSERT_EQ(seen->size(), 16u + 16u);
    seen->replace(8, 4, Long(0));  // the forwarding host's tick
    EXPECT_EQ(*seen, UdpMedia(97, 9, carolId, 0, 0, 0, "media-from-carol")) << udp->name;
  }
  // A packet to one member reaches only that one.
  const Bytes toHost = UdpMedia(96, 8, 0, 1, 1, 2, "only-for-host");
  ASSERT_TRUE(SendUntilSeen(bob, toHost, host, "only-for-host"));
  const Bytes toBob = TcpPacket(96, 10, 0, bobId, "only-for-bob");
  ASSERT_EQ(carol.connect->Send(toBob.data(), int32_t(toBob.size()), 0), 0);
  ASSERT_TRUE(Seen(bob, "only-for-bob"));
  // What came after each packet arrived; no sender got its own packet back.
  EXPECT_FALSE(SawPayload(bob, "media-from-bob"));
  EXPECT_FALSE(SawPayload(carol, "media-from-carol"));
  EXPECT_FALSE(SawPayload(carol, "only-for-host"));
  EXPECT_FALSE(SawPayload(host, "only-for-bob"));
}

// The host's connection and its service test each other's paths at once, and either may
// find one first. Here the host is active on its traversal path before the service has
// even heard of the host's local path (the connection's signals about it are kept back:
// its candidate until then, its activation until the service's own test of that path
// succeeded): that better path is given up, and the host stays in the conference, sees a
// member join and gets its media.
TEST_F(Conference, AHostActiveOnItsTraversalPathStaysWhenItsLocalPathSucceedsLater) {
  Client& host = Load("H", u"host@corp");
  Client& bob = Load("M1", u"bob@corp");
  const std::string lateTest = "connection test succeed[channel:h-rtp-ice-local";
  hold_ = [](const testkit::xmpp::Stanza& stanza) {
    return stanza.Attr("type") == "set" && stanza.Attr("to") == "host@corp/" && SenderTypeOf(stanza) == "member" &&
           CandidateTypeOf(stanza) == "local";
  };
  release_ = [&](const testkit::xmpp::Stanza& stanza) {
    const std::string action = stanza.Child("query")->Child("signal")->Attr("action");
    return host.Saw(ActiveEvent) && (action != "tm-accept" || journo::Contains(lateTest));
  };
  ASSERT_NO_FATAL_FAILURE(StartHost(u"sid-conference-late-path", 1));
  const auto active = host.Wait(ActiveEvent);
  ASSERT_TRUE(active) << Story();
  EXPECT_EQ(active->value, 5);
  bool late = false;
  for (int i = 0; i < 300 && !(late = journo::Contains(lateTest)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(late) << "the service's test of the host's local path\n" << Story();

  Invite({u"bob@corp"});
  ASSERT_NO_FATAL_FAILURE(WaitAllConnected());
  const Bytes fromBob = UdpMedia(0x80 | 96, 3, 0, 0, 1, 2, "media-after-a-late-path");
  EXPECT_TRUE(SendUntilSeen(bob, fromBob, host, "media-after-a-late-path")) << Story();
  EXPECT_FALSE(host.Saw([](const Client::Event& e) { return e.event == 4 && e.value != 5; }));
}

TEST_F(Conference, WhiteboardPacketsReachEveryOtherMemberAndAreAcknowledged) {
  Client& host = Load("H", u"host@corp");
  Client& bob = Load("M1", u"bob@corp");
  Client& carol = Load("M2", u"carol@corp", true);
  ASSERT_NO_FATAL_FAILURE(StartHost(u"sid-conference-board", 32));
  Invite({u"bob@corp", u"carol@corp"});
  ASSERT_NO_FATAL_FAILURE(WaitAllConnected());
  const uint16_t bobId = uint16_t(carol.KnownMembers().at("bob@corp"));
  const uint16_t carolId = uint16_t(bob.KnownMembers().at("carol@corp"));

  // A UDP member's data: acknowledged to it, numbered anew by the service for the others.
  const Bytes fromBob = UdpPacket(2, 0, 0, Long(5) + "board-from-bob");
  const auto atHost = SendUntilSeen(bob, fromBob, host, "board-from-bob");
  ASSERT_TRUE(atHost) << Story();
  EXPECT_EQ(*atHost, UdpPacket(2, bobId, 0, Long(1) + "board-from-bob"));
  const auto atCarol = Seen(carol, "board-from-bob");
  ASSERT_TRUE(atCarol);
  EXPECT_EQ(*atCarol, TcpPacket(2, 0, bobId, 0, "board-from-bob"));
  const Bytes ack = UdpPacket(21, 0, bobId, Long(5));
  EXPECT_TRUE(bob.Wait([&](const Client::Event& e) { return e.event == 6 && e.packet == ack; }));

  // The host's client acknowledges; until then that package holds back the ones behind it.
  const uint16_t hostId = uint16_t(bob.KnownMembers().at("host@corp"));
  const Bytes hostAck = UdpPacket(21, hostId, 0, Long(1));
  ASSERT_EQ(host.connect->Send(hostAck.data(), int32_t(hostAck.size()), 0), 0);
  // The TCP member's data reaches the UDP members with the next package id.
  const Bytes fromCarol = TcpPacket(2, 0, 0, 0, "board-from-carol");
  ASSERT_EQ(carol.connect->Send(fromCarol.data(), int32_t(fromCarol.size()), 0), 0);
  for (Client* udp : {&bob, &host}) {
    const auto seen = Seen(*udp, "board-from-carol");
    ASSERT_TRUE(seen) << udp->name;
    EXPECT_EQ(*seen, UdpPacket(2, carolId, 0, Long(2) + "board-from-carol")) << udp->name;
  }
  EXPECT_FALSE(SawPayload(carol, "board-from-carol"));
  {
    std::lock_guard<std::mutex> guard(bob.lock);
    for (const auto& e : bob.events) EXPECT_EQ(e.packet.find("board-from-bob"), Bytes::npos);
  }
}

// The floor token of a whiteboard conference: the host holds it first; a request while it is
// held waits (the holder is asked), a second request while one waits is busy; a release hands
// the floor to the waiting member, or announces it free; a request for a free floor takes it;
// a holder that goes offline hands it on. UDP members acknowledge what reaches them.
TEST_F(Conference, TheWhiteboardFloorIsRequestedGrantedBusyReleasedAndHandedOver) {
  Client& host = Load("H", u"host@corp");
  Client& bob = Load("M1", u"bob@corp");
  Client& dave = Load("M3", u"dave@corp");
  Client& carol = Load("M2", u"carol@corp", true);
  ASSERT_NO_FATAL_FAILURE(StartHost(u"sid-conference-floor", 32));
  Invite({u"bob@corp", u"dave@corp", u"carol@corp"});
  ASSERT_NO_FATAL_FAILURE(WaitAllConnected());
  const auto ids = carol.KnownMembers();
  const uint16_t hostId = uint16_t(ids.at("host@corp"));
  const uint16_t bobId = uint16_t(ids.at("bob@corp"));
  const uint16_t daveId = uint16_t(ids.at("dave@corp"));
  const uint16_t carolId = uint16_t(bob.KnownMembers().at("carol@corp"));
  const std::map<Client*, uint16_t> idOf = {{&host, hostId}, {&bob, bobId}, {&dave, daveId}, {&carol, carolId}};

  auto udpFloor = [](uint16_t from, uint16_t to, uint32_t package, uint32_t action) {
    return UdpPacket(30, from, to, Long(package) + Long(action));
  };
  auto tcpFloor = [](uint16_t from, uint16_t to, uint32_t package, uint32_t action) {
    return TcpPacket(30, 0, from, to, Long(package) + Long(action));
  };
  // Waits for the packet at the client; a UDP member acknowledges the service's package.
  auto arrives = [&](Client& client, const Bytes& packet, uint32_t package) {
    const bool seen = client.Wait([&](const Client::Event& e) { return e.event == 6 && e.packet == packet; })
                          .has_value();
    if (seen && &client != &carol) {
      const Bytes ack = UdpPacket(21, idOf.at(&client), 0, Long(package));
      client.connect->Send(ack.data(), int32_t(ack.size()), 0);
    }
    return seen;
  };
  // The announcement reaches every member still connected, each in its own layout.
  auto announced = [&](std::vector<Client*> members, uint16_t from, uint32_t package, uint32_t action) {
    for (Client* member : members) {
      const Bytes packet =
          member == &carol ? tcpFloor(from, 0, package, action) : udpFloor(from, 0, package, action);
      EXPECT_TRUE(arrives(*member, packet, package)) << member->name << " action " << action << "\n" << Story();
    }
  };

  // Bob asks while the host holds the floor: he is acknowledged and waits; the host is asked.
  ASSERT_TRUE(SendUntilSeen(bob, udpFloor(0, 0, 1, 3), bob, UdpPacket(21, 0, bobId, Long(1)))) << Story();
  ASSERT_TRUE(arrives(host, udpFloor(bobId, hostId, 1, 3), 1)) << Story();
  // Dave asks while bob waits: busy, and the host is not asked again.
  const Bytes busy = UdpPacket(21, 0, daveId, Long(1) + Long(1));
  ASSERT_TRUE(SendUntilSeen(dave, udpFloor(0, 0, 1, 3), dave, busy)) << Story();
  EXPECT_FALSE(host.Saw([&](const Client::Event& e) { return e.event == 6 && e.packet == udpFloor(daveId, hostId, 2, 3); }));

  // The host releases: the floor goes to bob, and everyone hears it.
  ASSERT_TRUE(SendUntilSeen(host, udpFloor(0, 0, 1, 2), host, UdpPacket(21, 0, hostId, Long(1)))) << Story();
  announced({&host, &bob, &dave, &carol}, bobId, 2, 1);
  // Bob releases with nobody waiting: the floor is free.
  ASSERT_TRUE(SendUntilSeen(bob, udpFloor(0, 0, 2, 2), bob, UdpPacket(21, 0, bobId, Long(2)))) << Story();
  announced({&host, &bob, &dave, &carol}, bobId, 3, 2);
  // Carol asks for the free floor and has it at once.
  const Bytes carolAsks = TcpPacket(30, 0, 0, 0, Long(1) + Long(3));
  ASSERT_EQ(carol.connect->Send(carolAsks.data(), int32_t(carolAsks.size()), 0), 0);
  announced({&host, &bob, &dave, &carol}, carolId, 4, 1);
  // Dave waits for it; carol is asked in her own layout.
  ASSERT_TRUE(SendUntilSeen(dave, udpFloor(0, 0, 2, 3), dave, UdpPacket(21, 0, daveId, Long(2)))) << Story();
  ASSERT_TRUE(arrives(carol, tcpFloor(daveId, carolId, 5, 3), 5)) << Story();

  // Carol goes offline holding the floor: it passes to dave.
  auto contactOffline = reinterpret_cast<int32_t (*)(const WCHAR*)>(dlsym(host.library, "CFCA_ContactOffline"));
  ASSERT_NE(contactOffline, nullptr);
  EXPECT_EQ(contactOffline(u"carol@corp"), 0);
  announced({&host, &bob, &dave}, daveId, 6, 1);
}

TEST_F(Conference, InvitationPastTheLiveMemberLimitIsRefused) {
  Client& host = Load("H", u"host@corp");
  ASSERT_NO_FATAL_FAILURE(StartHost(u"sid-conference-limit", 2));
  // Five invitees and the host make six live members: all of them are started.
  Invite({u"m1@corp", u"m2@corp", u"m3@corp", u"m4@corp", u"m5@corp"});
  ASSERT_TRUE(host.Wait([](const Client::Event& e) { return e.event == 7 && e.result == 0; }));
  for (const char* jid : {"m1@corp", "m2@corp", "m3@corp", "m4@corp", "m5@corp"})
    ASSERT_TRUE(Session().WaitFor(testkit::xmpp::match::Contains(std::string("to='") + jid + "/'"))) << jid << "\n"
                                                                                                       << Story();
  // A seventh is one too many; inviting a live member again changes nothing of the count.
  Invite({u"m1@corp", u"m6@corp"});
  const auto refused = host.Wait([](const Client::Event& e) { return e.event == 7 && e.result != 0; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, FT_ERROR_UNKNOWN);
  EXPECT_TRUE(Session().WaitFor(testkit::xmpp::match::Contains("<member-over-limit/>")));
  EXPECT_EQ(SentCount(testkit::xmpp::match::Contains("to='m6@corp/'")), 0u);
  // Re-inviting only live members stays within the limit.
  Invite({u"m1@corp"});
  EXPECT_TRUE(host.Wait([&](const Client::Event&) {
    size_t accepted = 0;
    for (const auto& e : host.events) accepted += e.event == 7 && e.result == 0;
    return accepted == 2;
  }));
}

// The host's own signals come straight back on the thread that sends them, while the
// service's and the connection's channel threads signal to each other at the same time:
// neither may hold its lock then, or the two wait for each other for ever.
TEST_F(Conference, HostReachesItsOwnServiceThroughSignalsToItself) {
  Client& host = Load("H", u"alice@corp");
  deliverSelfAtOnce_ = true;
  ASSERT_NO_FATAL_FAILURE(StartHost(u"sid-conference-self", 1));
  const auto active = host.Wait(ActiveEvent);
  ASSERT_TRUE(active) << Story();
  EXPECT_TRUE(active->value == 4 || active->value == 5) << active->value;
  const auto listed = host.Wait([](const Client::Event& e) { return e.event == 8; });
  ASSERT_TRUE(listed) << Story();
  EXPECT_EQ(listed->list, (std::vector<std::pair<std::string, int>>{{"alice@corp", 1}}));
}

TEST_F(Conference, MembersLeaveOrDropAndTheHostEndsIt) {
  Client& host = Load("H", u"host@corp");
  Client& bob = Load("M1", u"bob@corp");
  Client& carol = Load("M2", u"carol@corp");
  Client& dave = Load("M3", u"dave@corp");
  ASSERT_NO_FATAL_FAILURE(StartHost(u"sid-conference-end", 1));
  Invite({u"bob@corp", u"carol@corp", u"dave@corp"});
  ASSERT_NO_FATAL_FAILURE(WaitAllConnected());
  auto offline = [](const std::string& jid, int reason) {
    return [jid, reason](const Client::Event& e) {
      return e.event == 10 && std::find(e.list.begin(), e.list.end(), std::make_pair(jid, reason)) != e.list.end();
    };
  };

  // Dave leaves with a word: the others are told (reason 1).
  EXPECT_EQ(dave.connect->Terminate(0, nullptr), 0);
  for (Client* other : {&host, &bob, &carol}) EXPECT_TRUE(other->Wait(offline("dave@corp", 1))) << other->name;

  // Carol's client goes without a word: her path stays silent until the keep-alive limit,
  // while bob and the host go on talking through the service.
  UseVirtualClock();
  carol.connect->Close();
  bool lost = false;
  for (int step = 0; step < 20 && !lost; ++step) {
    AdvanceSeconds(10);
    const std::string mark = "alive-" + std::to_string(step);
    ASSERT_TRUE(SendUntilSeen(bob, UdpMedia(96, uint16_t(step), 0, 0, 0, 0, mark + "-bob"), host, mark + "-bob"))
        << Story();
    ASSERT_TRUE(SendUntilSeen(host, UdpMedia(96, uint16_t(step), 0, 0, 0, 0, mark + "-host"), bob, mark + "-host"))
        << Story();
    // The notices travel through the session, which moves on the clock too.
    lost = host.Wait(offline("carol@corp", 3), std::chrono::seconds(1)) &&
           bob.Wait(offline("carol@corp", 3), std::chrono::seconds(1));
  }
  EXPECT_TRUE(lost) << "the silent member is given up (reason 3)";
  EXPECT_FALSE(host.Saw(offline("bob@corp", 3)));
  EXPECT_FALSE(bob.Saw(offline("host@corp", 3)));

  // The host ends the conference: every member left gets its end event. The session's
  // threads wait on the virtual clock, so it keeps moving.
  EXPECT_EQ(host.connect->Terminate(5, nullptr), 0);
  auto ended = [](const Client::Event& e) { return e.event == 11; };
  for (int i = 0; i < 60 && !(bob.Saw(ended) && host.Saw(ended)); ++i) {
    AdvanceSeconds(1);
    bob.Wait(ended, std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(bob.Saw(ended)) << "bob sees the end\n" << Story();
  EXPECT_TRUE(host.Saw(ended)) << "the host's own end";
}

}  // namespace
