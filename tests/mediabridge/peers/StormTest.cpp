// Several application threads run media sessions at once through one logged-in session: calls
// between two copies of the library (A calls, B answers) and conferences that the user hosts,
// each with a client's operations in a seeded random order (start, data, channel closes, relay
// requests, invitations, ends, closes of every service, contacts going offline), some closes
// made from inside the client's callback. Every media callback is handed to its copy at once,
// on the thread that raised it, as the main client does. The seed comes from QV_STORM_SEED (or
// the clock) and the rounds from QV_STORM_ROUNDS; both are printed. Each start gets one start
// result at most, and exactly one unless its connection was closed first; no callback comes
// after a close has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../../api/LoggedInSession.h"
#include "LibraryCopies.h"
#include "PeerServers.h"
#include "core/dispatch/MessageKinds.h"
#include "testkit/Storm.h"
#include "mediabridge/mediabridge.h"

namespace storm_test {
namespace {

// One loaded copy of the library.
struct Copy {
  std::string name;  // the resource its peers address it by
  void* library = nullptr;
  int32_t (*CreateConnect)(IP2PConnect**, const NWOS_Media_SessionInfo*, const WCHAR*, const WCHAR*) = nullptr;
  int32_t (*CreateMediabridge)(IMediabridge**, const NWOS_Media_SessionInfo*) = nullptr;
  int32_t (*ProcMediaOperate)(const NWOS_CallbackInfo*) = nullptr;
  int32_t (*CloseAllService)() = nullptr;
  int32_t (*ContactOffline)(const WCHAR*) = nullptr;
  void (*Init)() = nullptr;
  void (*Release)() = nullptr;
};

// The client's side of one connection: the user data of its callback.
struct Client {
  IMediabridge* connect = nullptr;
  bool conference = false;
  bool closeOnEvent = false;  // closes the connection from inside its first event
  std::mutex lock;
  std::condition_variable changed;
  bool closed = false;        // a close was asked for (inside a callback or not)
  bool closeReturned = false;
  int starts = 0;             // starts that were taken (0 returned)
  int startResults = 0;       // events 1
  int events = 0;
  int afterClose = 0;         // events after a close had returned

  static void OnEvent(int32_t, int32_t event, void*, void* user) {
    auto* client = static_cast<Client*>(user);
    bool close = false;
    {
      std::lock_guard<std::mutex> guard(client->lock);
      ++client->events;
      if (client->closeReturned) ++client->afterClose;
      if (event == 1) ++client->startResults;
      if (client->closeOnEvent && !client->closed) close = client->closed = true;
      client->changed.notify_all();
    }
    if (close) client->Close();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> guard(lock);
      closed = true;
      changed.notify_all();
    }
    connect->Close();
    std::lock_guard<std::mutex> guard(lock);
    closeReturned = true;
  }
};

class MediaStorm : public wirelane::testing::LoggedInSession {
 protected:
  void SetUp() override {
    LoggedInSession::SetUp();
    if (HasFatalFailure()) return;
    IgnoreIq("set", "eicms:media");
    AnswerIq("set", "eicms:relay", relay_.Answer(peers::kRelaySid), 0);
    for (Copy* copy : {&a_, &b_}) {
      copy->name = copy == &a_ ? "A" : "B";
      copy->library = copies_.Load(copy->name);
      peers::Bind(copy->library, "CFCA_CreateConnect", &copy->CreateConnect);
      peers::Bind(copy->library, "CFCA_CreateMediabridge", &copy->CreateMediabridge);
      peers::Bind(copy->library, "CFCA_ProcMediaOperate", &copy->ProcMediaOperate);
      peers::Bind(copy->library, "CFCA_CloseAllService", &copy->CloseAllService);
      peers::Bind(copy->library, "CFCA_ContactOffline", &copy->ContactOffline);
      peers::Bind(copy->library, "MODA_Init", &copy->Init);
      peers::Bind(copy->library, "MODA_Release", &copy->Release);
      if (HasFailure()) return;
      copy->Init();
    }
    delivering_ = true;
  }

  void TearDown() override {
    delivering_ = false;
    for (Copy* copy : {&a_, &b_})
      if (copy->Release) copy->Release();
    LoggedInSession::TearDown();
  }


  static std::u16string SidOf(const void* record) {
    return record ? std::u16string(static_cast<const NWOS_Media_Session*>(record)->szSid) : std::u16string();
  }
  static bool IsConference(const std::u16string& sid) { return sid.rfind(u"storm-cf", 0) == 0; }

  // --- the main client's part: every media callback goes to its copy at once ---

  void OnApplicationCallback(int32_t kind, int32_t code, void* input, void* result) override {
    if (!delivering_ || kind < MEDIA_STARTSESSION || kind > MEDIA_CF_RECVMEMBER_INFO) return;
    NWOS_CallbackInfo info{};
    info.nMsgType = kind;
    info.nErrorCode = code;
    info.pInput = input;
    info.pResult = result;
    const bool received = kind >= MEDIA_RECVSTARTSESSION;
    if (kind == MEDIA_OPENRELAY || IsConference(SidOf(received ? result : input))) {
      // The user hosts the conferences, on A; relay answers go to A, which alone asks in a call.
      a_.ProcMediaOperate(&info);
      return;
    }
    switch (kind) {
      case MEDIA_STARTSESSION:
      case MEDIA_RECVSTARTSESSION:
        Pass<NWOS_Media_StartSessionInfo>(info, &NWOS_Media_StartSessionInfo_Dup, &NWOS_Media_StartSessionInfo_Free);
        break;
      case MEDIA_SENDTMINFO:
      case MEDIA_ACTIVECHANNEL:
      case MEDIA_RECVTMNEGO:
      case MEDIA_RECVACTIVECHANNEL:
        Pass<NWOS_Media_TransportInfo>(info, &NWOS_Media_TransportInfo_Dup, &NWOS_Media_TransportInfo_Free);
        break;
      case MEDIA_ACCEPTSESSION:
      case MEDIA_RECVACCEPTSESSION:
        Pass<NWOS_Media_AcceptSession>(info, &NWOS_Media_AcceptSession_Dup, &NWOS_Media_AcceptSession_Free);
        break;
      case MEDIA_TERMINATESESSION:
      case MEDIA_RECVTERMINATESESSION:
        Pass<NWOS_Media_TerminateSession>(info, &NWOS_Media_TerminateSession_Dup, &NWOS_Media_TerminateSession_Free);
        break;
      default:
        break;
    }
  }

  // A call's signal: a received one goes to the copy its record names, as from the other copy;
  // a sent one's answer goes back to its sender.
  template <class T> void Pass(NWOS_CallbackInfo info, T* (*dup)(const T*), void (*free)(T*)) {
    const bool received = info.nMsgType >= MEDIA_RECVSTARTSESSION;
    const T* record = static_cast<const T*>(received ? info.pResult : info.pInput);
    if (!record) return;
    Copy* addressee = std::u16string_view(record->szPeerResource) == u"A" ? &a_ : &b_;
    Copy* other = addressee == &a_ ? &b_ : &a_;
    T* copy = dup(record);
    Copy* target = received ? addressee : other;
    if (received) {
      const std::u16string sender = qv::Utf8ToUtf16(other->name);
      std::memcpy(copy->szPeerResource, sender.c_str(), (sender.size() + 1) * sizeof(char16_t));
      info.pResult = copy;
    } else {
      info.pInput = copy;
    }
    if constexpr (std::is_same_v<T, NWOS_Media_StartSessionInfo>) {
      if (info.nMsgType == MEDIA_RECVSTARTSESSION && target == &b_) {
        Answer(copy);
        free(copy);
        return;
      }
    }
    target->ProcMediaOperate(&info);
    free(copy);
  }

  // B's client: a received start makes its connection, which answers and accepts.
  void Answer(const NWOS_Media_StartSessionInfo* start) {
    Client* client = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto& slot = answerers_[std::u16string(start->stSessionInfo.szSid)];
      if (!slot) {
        slot = std::make_unique<Client>();
        IP2PConnect* connect = nullptr;
        if (b_.CreateConnect(&connect, &start->stSessionInfo, start->szPeerJid, start->szPeerResource) != 0) return;
        slot->connect = static_cast<IMediabridge*>(connect);
        MediaConnectConfig config = traversal_.Config();
        connect->Init(&config, &Client::OnEvent, slot.get());
      }
      client = slot.get();
    }
    NWOS_CallbackInfo info{};
    info.nMsgType = MEDIA_RECVSTARTSESSION;
    info.pResult = const_cast<NWOS_Media_StartSessionInfo*>(start);
    b_.ProcMediaOperate(&info);
    client->connect->Answer(u"alice@corp", start);
    client->connect->Accept();
  }

  // --- the application threads ---

  // One session of one application thread: made, started, driven by random operations, and
  // left open (closed at the round's end unless an operation closed it).
  void RunSession(Client& client, const std::u16string& sid, std::mt19937_64& random) {
    NWOS_Media_SessionInfo* session = NWOS_Media_SessionInfo_New(1);
    std::memcpy(session->szSid, sid.c_str(), (sid.size() + 1) * sizeof(char16_t));
    session->stDescription.nType = 1;
    session->stDescription.pAudio = NWOS_Media_MDFAudioType_New(1);
    session->stDescription.pAudio->nPayloadType = 96;
    if (client.conference) {
      std::memcpy(session->szInitiator, u"alice@corp", sizeof(u"alice@corp"));
      ASSERT_EQ(a_.CreateMediabridge(&client.connect, session), 0);
    } else {
      IP2PConnect* connect = nullptr;
      ASSERT_EQ(a_.CreateConnect(&connect, session, u"alice@corp", u"B"), 0);
      client.connect = static_cast<IMediabridge*>(connect);
    }
    NWOS_Media_SessionInfo_Free(session);
    MediaConnectConfig config = traversal_.Config();
    ASSERT_EQ(client.connect->Init(&config, &Client::OnEvent, &client), 0);
    if (client.connect->Start(u"alice@corp") == 0) {
      std::lock_guard<std::mutex> guard(client.lock);
      ++client.starts;
    }
    const std::string packet("\x80\x02\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x01hi", 14);
    int seen = 0;
    for (int i = 0; i < 6; ++i) {
      // Each operation comes with the session's next event (or after a short bound), so that
      // they meet the session at every stage: gathering, negotiation, active channels.
      {
        std::unique_lock<std::mutex> guard(client.lock);
        client.changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return client.events > seen; });
        seen = client.events;
      }
      switch (random() % 9) {
        case 0:
          client.connect->Send(packet.data(), int32_t(packet.size()), 0);
          break;
        case 1:
          client.connect->CloseChannel(int32_t(3 + random() % 5));
          break;
        case 2:
          client.connect->OpenRelay();
          break;
        case 3:
          if (client.conference) {
            NWOS_Media_InviteUsers* users = NWOS_Media_InviteUsers_New(1);
            users->pItems = NWOS_Media_InviteUser_New(1);
            users->nItemsNum = 1;
            std::memcpy(users->pItems[0].szJid, u"bob@corp", sizeof(u"bob@corp"));
            client.connect->InviteMembers(users);
            NWOS_Media_InviteUsers_Free(users);
          }
          break;
        case 4:
          a_.ContactOffline(u"bob@corp");
          break;
        case 5:
          if (random() % 4 == 0) a_.CloseAllService();
          break;
        case 6:
          client.connect->Terminate(1, nullptr);
          break;
        case 7:
          if (random() % 3 == 0) client.Close();
          break;
        default:
          std::this_thread::yield();
          break;
      }
    }
  }

  peers::TraversalServer traversal_;
  peers::RelayService relay_;
  peers::LibraryCopies copies_;
  Copy a_, b_;
  std::atomic<bool> delivering_{false};
  std::mutex lock_;
  std::map<std::u16string, std::unique_ptr<Client>> answerers_;
};

TEST_F(MediaStorm, SessionsOfSeveralThreadsWithClosesFromCallbacks) {
  const testkit::Storm storm(6);
  const uint64_t seed = storm.seed;
  std::mt19937_64 random(seed);
  constexpr int kThreads = 3;
  // The clients outlive every connection: a late callback finds its user data.
  std::vector<std::unique_ptr<Client>> clients;
  for (int round = 0; round < storm.rounds; ++round) {
    std::vector<Client*> mine;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      clients.push_back(std::make_unique<Client>());
      Client& client = *clients.back();
      client.conference = random() % 3 == 0;
      client.closeOnEvent = random() % 4 == 0;
      mine.push_back(&client);
      const std::u16string sid = qv::Utf8ToUtf16((client.conference ? "storm-cf-" : "storm-p2p-") +
                                                 std::to_string(round) + "-" + std::to_string(t));
      threads.emplace_back([this, &client, sid, threadSeed = random()] {
        std::mt19937_64 own(threadSeed);
        RunSession(client, sid, own);
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (HasFatalFailure()) return;
    // A call whose connection is still open gets its start result.
    for (Client* client : mine) {
      if (client->conference) continue;
      std::unique_lock<std::mutex> guard(client->lock);
      client->changed.wait_for(guard, std::chrono::seconds(30), [client] {
        return client->closed || client->starts == 0 || client->startResults > 0;
      });
      EXPECT_TRUE(client->closed || client->starts == 0 || client->startResults == 1)
          << "round " << round << ", seed " << seed << ": no start result";
    }
    for (Client* client : mine) {
      client->Close();
      client->connect->Release();
    }
  }
  // B's connections, made by its client from received starts.
  std::map<std::u16string, std::unique_ptr<Client>> answerers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    answerers.swap(answerers_);
  }
  for (auto& [sid, client] : answerers) {
    client->Close();
    client->connect->Release();
  }
  int events = 0;
  int startResults = 0;
  for (const auto& client : clients) {
    std::lock_guard<std::mutex> guard(client->lock);
    events += client->events;
    startResults += client->startResults;
    EXPECT_LE(client->startResults, client->starts) << "seed " << seed;
    EXPECT_EQ(client->afterClose, 0) << "seed " << seed << ": a callback after its close had returned";
  }
  for (const auto& [sid, client] : answerers) {
    std::lock_guard<std::mutex> guard(client->lock);
    events += client->events;
    EXPECT_EQ(client->afterClose, 0) << "seed " << seed << ": a callback after its close had returned";
  }
  std::cout << clients.size() << " sessions, " << answerers.size() << " answered, " << startResults
            << " start results, " << events << " events" << std::endl;
}

}  // namespace
}  // namespace storm_test
