/*
 * Builds one connection between two peers, or between a member and a conference host, by gathering
 * addresses on several channels, signalling and testing them and making one channel active, with a
 * relay as the fallback. After Init, Start or Answer sets the role; from then on signalling enters
 * through HandleMedia and channel results through OnChannelEvent, and both lead to Activate or to
 * a failure report. State is guarded by one object lock taken through Section, and signals, client
 * callbacks and waits are queued to run once it is left. The module's sweep calls CheckTimeout to
 * end connections that are not established in time.
 */
#include "P2PConnect.h"

#include <cstring>
#include <memory>

#include "MediaLog.h"
#include "MediaRecords.h"
#include "P2PService.h"
#include "TcpConnect.h"
#include "api/MediaOperations.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace mediabridge {

const char kBindingUserName[] = "7c1d0b6e2f9a4c83b5e1d2f0a9c8b7e6d5c4b3a2";

namespace {

// The downcast relies on the registry listing CP2PConnect objects, which is what CreateConnection
// adds.
void SweepConnection(CCountedHandler* connect, uint64_t now) { static_cast<CP2PConnect*>(connect)->CheckTimeout(now); }

}  // namespace

CP2PConnect::CP2PConnect() {
  session_ = NWOS_Media_SessionInfo_New(1);
  startTick_ = qv::NowMs();
  // The handler captures a bare this and holds no reference, so the channels must have stopped
  // calling before the object goes. Close sees to that by resetting each of them.
  auto handler = [this](int32_t result, int32_t event, void* data) { OnChannelEvent(result, event, data); };
  direct_ = std::make_shared<CP2PChannelDirectTcp>();
  udp_ = std::make_shared<CP2PChannelUdp>();
  relay_ = std::make_shared<CP2PChannelRelayTcp>();
  direct_->Init(handler);
  udp_->Init(handler);
  relay_->Init(handler);
  // A connection never uses the direct TCP channel or the relay UDP record.
  direct_->Close(3);
  udp_->Close(7);
  // Each constructor stores the same function, so repeating it changes nothing. Until the first
  // connection exists the sweep has no hook and skips connections.
  SetConnectionSweep(&SweepConnection);
}

CP2PConnect::~CP2PConnect() {
  Close();
  if (session_) NWOS_Media_SessionInfo_Free(session_);
}

void CP2PConnect::Prepare(const NWOS_Media_SessionInfo& session, bool conference, const WCHAR* peerJid,
                          const WCHAR* peerResource) {
  Section section(*this);
  if (session_) {
    // The old members are freed before the copy overwrites the pointers to them.
    NWOS_Media_SessionInfo_FreeMember(session_);
    NWOS_Media_SessionInfo_Copy(session_, &session);
  }
  KeepSessionId();
  conference_ = conference;
  if (!conference) {
    // The cuts at 63 and 99 characters match those made when a received start replaces the peer in
    // HandleMedia. A conference has no peer yet: Start or Answer sets it.
    peerJid_ = std::u16string(View(peerJid).substr(0, 63));
    peerResource_ = std::u16string(View(peerResource).substr(0, 99));
  }
}

// Two counts are kept. handles_ counts what clients hold, refs_ counts those and the internal
// users as well, so a handle raises both and the connection can close before its memory goes.
LONG CP2PConnect::AddRef() {
  ++refs_;
  return ++handles_;
}

// Turns a reference the caller already has into a client handle, which is why only handles_ goes
// up. With both counts at 1, a lookup makes refs_ 2 and this makes handles_ 2, so two calls of
// Release bring both to 0. A count of 0 is never raised again.
bool CP2PConnect::AdoptAsHandle() {
  LONG count = handles_.load();
  while (count > 0)
    if (handles_.compare_exchange_weak(count, count + 1)) return true;
  return false;
}

bool CP2PConnect::TryAddRef() {
  // Once the client has let its last handle go the connection is closing: nothing takes
  // it up again.
  if (handles_.load() == 0) return false;
  LONG count = refs_.load();
  while (count > 0)
    if (refs_.compare_exchange_weak(count, count + 1)) return true;
  return false;
}

LONG CP2PConnect::Release() {
  const LONG left = --handles_;
  // The client's last handle closes the connection here, on the client's thread, even while
  // one of the channels' threads holds a reference inside a section: the close waits for
  // those threads, which would otherwise end the connection on themselves, unwaited for.
  if (left == 0) Close();
  // The handle's reference goes last, so the object outlives the close above. This call may delete
  // it, and only the local count is used afterwards.
  ReleaseRef();
  return left;
}

LONG CP2PConnect::ReleaseRef() {
  const LONG left = --refs_;
  if (left == 0) {
    Close();
    // The entry leaves the registry before the memory is freed; a lookup reading the list under
    // the registry lock would otherwise meet a dangling pointer.
    if (auto connects = Connects(false)) connects->Remove(this);
    delete this;
  }
  return left;
}

std::u16string CP2PConnect::GetSessionId() const {
  // The registry asks for the id while holding its own lock. A small separate lock keeps that
  // short: waiting for the object lock here would hold up every lookup while one connection is
  // busy.
  std::lock_guard<std::mutex> guard(sidLock_);
  return sid_;
}

// sid_ mirrors the id in session_, so this has to follow each change of session_, as in Prepare
// and on a received start.
void CP2PConnect::KeepSessionId() {
  std::lock_guard<std::mutex> guard(sidLock_);
  sid_ = session_ ? std::u16string(View(session_->szSid)) : std::u16string();
}

// The reference has to be taken before the lock and given back after it, because leaving the lock
// runs queued actions that use the bare connection pointer. When the connection is already closing
// no reference is taken, so a section inside Close or the destructor cannot start a second delete.
CP2PConnect::Section::Section(CP2PConnect& connect)
    : held_{connect.TryAddRef() ? &connect : nullptr}, section_(connect.lock_) {}

CP2PConnect::Section::~Section() = default;

CP2PConnect::Section::Held::~Held() {
  if (connect) connect->ReleaseRef();
}

int32_t CP2PConnect::Init(const MediaConnectConfig* config, MediabridgeCallback callback, void* user) {
  Section section(*this);
  // A close let the channels go for good.
  if (!udp_) return 2;
  callback_ = callback;
  user_ = user;
  activeType_ = 0;
  accepted_ = false;
  closed_ = false;
  if (config) {
    // strnlen bounds the read, since a server name that fills the whole field has no terminator.
    traversalAddress_ = std::string(config->szServer, strnlen(config->szServer, sizeof config->szServer));
    traversalPort_ = config->wPort;
  }
  // A repeated Init keeps the address found the first time.
  if (localAddress_.empty()) localAddress_ = ConnectedAddress();
  return 0;
}

// Copies the callback under the lock and calls it without, so the client may close or release the
// connection from inside it. After Close the callback is null and the event is dropped.
void CP2PConnect::Deliver(int32_t result, int32_t event, void* data) {
  MediabridgeCallback callback;
  void* user;
  {
    Section section(*this);
    callback = callback_;
    user = user_;
  }
  if (callback) callback(result, event, data, user);
}

// Only the pointer is kept, not the data, so data must stay valid until the outermost section is
// left. Records handed to HandleMedia do, because its section ends before it returns to the
// dispatcher.
void CP2PConnect::Report(int32_t result, int32_t event, void* data) {
  lock_.Later([this, result, event, data] { Deliver(result, event, data); });
}

// The sender type marks these records as coming from the member's side. In a conference
// HandleMedia uses it to tell this connection's signals from those of the host's service.
template <class T> void CP2PConnect::FillHead(T& record) {
  PutWide(record.szPeerJid, peerJid_);
  PutWide(record.szPeerResource, peerResource_);
  PutWide(record.szSid, GetSessionId());
  record.wSenderType = kSenderMember;
}

int32_t CP2PConnect::Start(const WCHAR* ownJid) {
  Owned<NWOS_Media_StartSessionInfo> start;
  NWOS_Media_SessionInfo* session = nullptr;
  std::string traversalAddress;
  uint16_t traversalPort = 0;
  std::u16string own;
  {
    Section section(*this);
    if (!ownJid || !ownJid[0] || GetSessionId().empty() || !callback_) return 1;
    if (conference_) {
      // Only the initiator named in the session may start a conference; in a one-to-one session
      // the starter is written in as initiator instead.
      if (View(ownJid) != View(session_->szInitiator)) return -1;
    } else {
      PutWide(session_->szInitiator, View(ownJid));
    }
    ownJid_ = std::u16string(View(ownJid).substr(0, 63));
    startTick_ = qv::NowMs();
    role_ = 1;
    // role_ is 1 for the starting side in both cases, but a conference host gives its channels
    // role byte 2, the value Answer uses, because its own service plays the other part.
    const uint8_t roleByte = conference_ ? 2 : 1;
    direct_->SetRoleByte(roleByte);
    udp_->SetRoleByte(roleByte);
    relay_->SetRoleByte(roleByte);
    if (conference_) {
      // Nobody has to accept the host's own start, so from here CheckTimeout waits only for an
      // active channel.
      accepted_ = true;
      // The host is its own peer: its service signals to it as to any member.
      peerJid_ = ownJid_;
      // The service is made after the section is left, so it gets copies that a concurrent Init or
      // Close cannot change.
      session = NWOS_Media_SessionInfo_New(1);
      if (!session) return -1;
      NWOS_Media_SessionInfo_Copy(session, session_);
      traversalAddress = traversalAddress_;
      traversalPort = traversalPort_;
      own = ownJid_;
    } else {
      start = Make<NWOS_Media_StartSessionInfo>();
      if (!start) return -1;
      FillHead(*start);
      NWOS_Media_SessionInfo_Copy(&start->stSessionInfo, session_);
    }
  }
  // Gathering does not begin here. It begins when the answer to this signal comes back to
  // HandleMedia as MEDIA_STARTSESSION.
  if (start) return NWOA_Media_StartSession(start.get());
  // The service signals as it starts, which may come straight back here: it is made with
  // the connection's lock left.
  std::shared_ptr<CP2PService> service;
  const int result = CreateService(*session, traversalAddress, traversalPort, own, &service);
  NWOS_Media_SessionInfo_Free(session);
  if (result != 0) return result;
  // The host is a member of its own conference, reached through its own service.
  service->AddHostMember();
  Section section(*this);
  service_ = service;
  return 0;
}

int32_t CP2PConnect::Answer(const WCHAR* ownJid, const NWOS_Media_StartSessionInfo* start) {
  Section section(*this);
  if (!start || !ownJid || !ownJid[0] || GetSessionId().empty() || !callback_) return 1;
  ownJid_ = std::u16string(View(ownJid).substr(0, 63));
  peerJid_ = std::u16string(View(start->szPeerJid).substr(0, 63));
  if (conference_ && start->pConference && start->pConference->pMembers &&
      start->pConference->pMembers->nItemsNum > 0)
    Report(0, 8, start->pConference->pMembers);
  startTick_ = qv::NowMs();
  role_ = 2;
  direct_->SetRoleByte(2);
  udp_->SetRoleByte(2);
  relay_->SetRoleByte(2);
  // A conference member does not gather yet; OnReceivedTransport starts that when the host's first
  // address of type 4 or 5 arrives.
  if (conference_) return 0;
  // The answering side records the caller as the session's initiator.
  PutWide(session_->szInitiator, peerJid_);
  StartGathering();
  return 0;
}

// Tells whether at least one channel began to gather; on false the callers turn to the relay or to
// the failure check. Types 4 and 5 share the UDP channel, so its socket and server are set up once
// for both.
bool CP2PConnect::StartGathering() {
  bool started = false;
  // The direct TCP channel comes first and is always closed.
  if (!direct_->IsClosed(3)) started = direct_->Gather(3) != 0;
  if (udp_->IsClosed(4) && udp_->IsClosed(5)) return started;
  udp_->SetupSocket(localAddress_);
  udp_->SetBindingUser(kBindingUserName);
  udp_->SetTraversalServer(traversalAddress_, traversalPort_);
  if (!udp_->IsClosed(4) && udp_->Gather(4)) started = true;
  // Type 5 needs a traversal server. Without an address only type 4 is tried, and the result is
  // true if that one started.
  if (!udp_->IsClosed(5) && !traversalAddress_.empty() && udp_->Gather(5)) started = true;
  return started;
}

int32_t CP2PConnect::Accept() {
  if (closed_) return 2;
  auto accept = Make<NWOS_Media_AcceptSession>();
  if (!accept) return 2;
  {
    Section section(*this);
    FillHead(*accept);
  }
  // A failed send is reported as event 2, the same event that a later answer would raise, while
  // the return value stays 0.
  if (NWOA_Media_AcceptSession(accept.get()) != 0) Deliver(FT_ERROR_UNKNOWN, 2, nullptr);
  return 0;
}

int32_t CP2PConnect::Terminate(int32_t reason, const WCHAR* text) {
  if (closed_) return 0;
  // Set before anything can fail, so the connection counts as ended even when no signal goes out,
  // and a second call returns 0 at the test above.
  closed_ = true;
  auto terminate = Make<NWOS_Media_TerminateSession>();
  if (!terminate) return 1;
  {
    Section section(*this);
    if (peerJid_.empty() || GetSessionId().empty()) return 1;
    FillHead(*terminate);
  }
  terminate->bReason = static_cast<uint8_t>(reason);
  // The text travels only with reason 4, the reason CheckTimeout uses for its own texts.
  if (reason == 4) PutWide(terminate->szReasonCode, View(text));
  return NWOA_Media_TerminateSession(terminate.get());
}

int32_t CP2PConnect::OpenRelay() {
  if (closed_) return 2;
  Section section(*this);
  // Only the first call does anything. RequestRelay still checks for itself whether a relay is
  // due.
  if (!accepted_) {
    accepted_ = true;
    RequestRelay();
  }
  return 0;
}

// Types 4, 5 and 7 are three uses of one UDP object, which is why channel calls also take the
// type. The result is null for type 0, meaning no active channel, and after Close has moved the
// pointers out.
std::shared_ptr<CP2PChannel> CP2PConnect::ChannelOf(int type) {
  switch (type) {
    case 3: return direct_;
    case 4:
    case 5:
    case 7: return udp_;
    case 6: return relay_;
    default: return nullptr;
  }
}

int32_t CP2PConnect::CloseChannel(int32_t type) {
  Section section(*this);
  // Tested first because activeType_ is also 0 while nothing is active, and 0 would then be
  // answered as the active channel.
  if (type == 0) return 1;
  if (type == activeType_) return 10;
  auto channel = ChannelOf(type);
  if (!channel) return 30;
  if (channel->IsClosed(type)) return 0;
  DropChannel(type);
  // The closed channel may have been the last one, in which case the client has to hear of the
  // failure.
  CheckNoChannel();
  return 0;
}

void CP2PConnect::DropChannel(int type) {
  auto channel = ChannelOf(type);
  if (!channel) return;
  channel->Close(type);
  // A reset waits for the channel's threads, which may be waiting for this lock.
  if (type >= 1 && type <= 3) lock_.Later([channel] { channel->Reset(); });
}

int32_t CP2PConnect::Send(const void* data, int32_t length, int32_t flags) {
  if (closed_) return 2;
  std::shared_ptr<CP2PChannel> channel;
  int type;
  {
    Section section(*this);
    type = activeType_;
    // The shared pointer keeps the channel alive if Close runs on another thread during the send,
    // which happens without the lock.
    channel = ChannelOf(type);
  }
  if (!channel || !channel->IsOpen(type)) return 10;
  // A positive count becomes 0 and anything else becomes -1, so the caller does not learn how many
  // bytes went out.
  return channel->Send(static_cast<const uint8_t*>(data), length, flags) > 0 ? 0 : -1;
}

int32_t CP2PConnect::Close() {
  std::shared_ptr<CP2PChannel> channels[3];
  {
    Section section(*this);
    closed_ = true;
    // Moving the pointers out leaves the members null, and other methods test udp_ for null to
    // recognise a connection that was closed for good. A second Close finds nothing left to reset.
    channels[0] = std::move(direct_);
    channels[1] = std::move(udp_);
    channels[2] = std::move(relay_);
    activeType_ = 0;
    localAddress_.clear();
    ownJid_.clear();
    // Events still waiting in the queue find no callback in Deliver and are dropped.
    callback_ = nullptr;
    user_ = nullptr;
    role_ = 0;
    accepted_ = false;
  }
  DeleteRelayTimer();
  // Outside the lock: a worker may be waiting for it inside its callback.
  for (auto& channel : channels)
    if (channel) channel->Reset();
  return 0;
}

int32_t CP2PConnect::InviteMembers(const NWOS_Media_InviteUsers* members) {
  if (!conference_) return 10;
  auto action = Make<NWOS_Media_CFMemberAction>();
  if (!action) return 0;
  {
    Section section(*this);
    // An invitation goes to the session's initiator, who hosts the conference, not to a stored
    // peer. The outcome comes back as event 7.
    PutWide(action->szPeerJid, View(session_->szInitiator));
    PutWide(action->szSid, GetSessionId());
  }
  action->wSenderType = kSenderMember;
  action->nAction = 3;
  // The record gets a duplicate, so the client's list remains the client's.
  if (members) action->pInviteUsers = NWOS_Media_InviteUsers_Dup(members);
  NWOA_Media_SendConferenceMemberInfo(action.get());
  return 0;
}

// ---- relay ----

bool CP2PConnect::AnyChannelAlive() {
  // Alive means only not closed, so a channel that has not connected yet counts too. Without
  // channels, as after Close, the answer is false.
  if (!udp_ || !relay_ || !direct_) return false;
  return !direct_->IsClosed(3) || !(udp_->IsClosed(4) && udp_->IsClosed(5) && udp_->IsClosed(7)) ||
         !relay_->IsClosed(6);
}

bool CP2PConnect::AnyChannelConnected() {
  if (!udp_ || !relay_ || !direct_) return false;
  return direct_->IsConnected(3) || udp_->IsConnected(4) || udp_->IsConnected(5) || udp_->IsConnected(7) ||
         relay_->IsConnected(6);
}

void CP2PConnect::RequestRelay() {
  Section section(*this);
  // relayState_ goes from 0 to 1 when the relay is requested, then to 2 when a relay channel has
  // started or 3 on failure, and it is not put back to 0, so there is one request per connection.
  // Only the starting side of a one-to-one session asks, and only while no channel is active.
  if (relayState_ || conference_ || role_ != 1 || activeType_ || !udp_) return;
  const bool nonRelayAlive = !direct_->IsClosed(3) || !udp_->IsClosed(4) || !udp_->IsClosed(5);
  // While type 3, 4 or 5 is still open the relay waits until kRelayGraceMs have passed since the
  // start, and even then any connected one holds it back. When all three are closed the request
  // goes at once.
  if (nonRelayAlive) {
    const bool anyConnected = direct_->IsConnected(3) || udp_->IsConnected(4) || udp_->IsConnected(5);
    if (qv::NowMs() - startTick_ <= kRelayGraceMs || anyConnected) return;
  }
  auto relay = Make<NWOS_Media_OpenRelay>();
  if (relay) {
    PutWide(relay->szSid, GetSessionId());
    PutWide(relay->szProto, u"tcp");
  }
  if (!relay) {
    relayState_ = 3;
    if (!closed_) Report(MEDIA_ERROR_CONNECT_FAILED, 4, nullptr);
    return;
  }
  // Requested from here on, so no second request goes while this one is on its way.
  relayState_ = 1;
  // std::function needs a copyable action, so the owned record is turned into a shared one.
  lock_.Later([this, relay = Shared(std::move(relay))] {
    if (NWOA_Media_OpenRelay(relay.get()) == 0) return;
    // The lock was left for the send, so it is taken again before the state changes.
    Section section(*this);
    relayState_ = 3;
    if (!closed_) Report(MEDIA_ERROR_CONNECT_FAILED, 4, nullptr);
  });
}

// Called after a channel was lost or could not start. With an active channel or a closed
// connection nothing happens; with another channel still open the relay gets its chance; with none
// left the client hears event 4 with an error.
void CP2PConnect::CheckNoChannel() {
  Section section(*this);
  if (closed_ || activeType_) return;
  if (AnyChannelAlive()) RequestRelay();
  else Report(MEDIA_ERROR_CONNECT_FAILED, 4, nullptr);
}

VOID CALLBACK CP2PConnect::OnRelayTimer(PVOID self, BOOLEAN) {
  auto* connect = static_cast<CP2PConnect*>(self);
  Section section(*connect);
  // A tick that waited for the lock while the timer was deleted does nothing.
  if (connect->relayState_ || !connect->relayTimer_) return;
  // Each tick asks again, and RequestRelay declines until the grace time is over. Once the request
  // is out, later ticks return at the test above until the relay's answer, an activation or Close
  // deletes the timer.
  connect->RequestRelay();
  if (connect->relayState_) Log("relay started, destroy relay timeout timer");
}

void CP2PConnect::StartRelayTimer() {
  Section section(*this);
  if (relayState_ || closed_ || relayTimer_ || AnyChannelConnected()) return;
  HANDLE queue = TimerQueue();
  // The first tick comes after one second and then one each second. The handle is stored while the
  // lock is held, so a tick, which needs the lock, sees it set.
  if (queue && CreateTimerQueueTimer(&relayTimer_, queue, &CP2PConnect::OnRelayTimer, this, 1000, 1000, 0))
    Log("start relay timeout timer");
}

void CP2PConnect::DeleteRelayTimer() {
  Section section(*this);
  HANDLE timer = relayTimer_;
  // Cleared under the lock, so a second call finds nothing to delete and a late tick can tell that
  // it no longer counts.
  relayTimer_ = nullptr;
  // Waits for a running tick, which may be waiting for the lock: once it is left.
  if (timer) lock_.Later([timer] { DeleteTimerQueueTimer(TimerQueue(), timer, INVALID_HANDLE_VALUE); });
}

int32_t CP2PConnect::OnRelayAnswer(int32_t code, const NWOS_Media_RelayChannelInfo* answer) {
  if (conference_) return kNotHandled;
  DeleteRelayTimer();
  Section section(*this);
  if (!relay_ || !udp_) return 0;
  if (code != 0 || !answer) {
    relay_->Close(6);
    udp_->Close(7);
    relayState_ = 3;
  } else {
    const std::u16string proto(View(answer->szProto));
    // Bit 2 allows the TCP relay, type 6, and bit 1 the UDP relay, type 7. A proto of "tcp" gives
    // 2, which keeps type 6 and closes type 7; "tcp,udp" gives 3 and keeps both.
    int bits = 0;
    if (proto == u"all") {
      bits = 7;
    } else {
      if (proto.find(u"tcp") != std::u16string::npos) bits |= 2;
      if (proto.find(u"udp") != std::u16string::npos) bits |= 1;
      if (proto.find(u"http") != std::u16string::npos) bits |= 4;
    }
    Candidate candidate{};
    CopyText(candidate.address, sizeof candidate.address, qv::Utf16ToUtf8(View(answer->szHost).substr(0, 127)));
    candidate.port = answer->wPort;
    CopyText(candidate.sessionId, sizeof candidate.sessionId, qv::Utf16ToUtf8(View(answer->szSid).substr(0, 129)));
    // Without a host and a session id there is nothing to connect to, so this counts as a failed
    // relay.
    if (closed_ || !candidate.address[0] || !candidate.sessionId[0]) {
      relayState_ = 3;
    } else {
      for (int type : {6, 7}) {
        auto channel = ChannelOf(type);
        const bool wanted = type == 6 ? (bits & 2) : (bits & 1);
        if (!wanted) {
          channel->Close(type);
          continue;
        }
        Candidate named = candidate;
        named.type = type;
        channel->GetLocalCandidate(named, type);
        // The relay's address, port and session id are written again after the channel has filled
        // in its own local values. The same record then serves as local and as peer candidate,
        // because both ends meet at the relay.
        CopyText(named.address, sizeof named.address, candidate.address);
        named.port = candidate.port;
        CopyText(named.sessionId, sizeof named.sessionId, candidate.sessionId);
        channel->SetLocalCandidate(named, type);
        channel->SetPeerCandidate(named, type);
      }
      // The TCP relay goes first. The UDP relay is tested only when TCP is closed or did not
      // start; if neither starts the state becomes 3 and the client hears event 4 below.
      bool started = !relay_->IsClosed(6) && relay_->Gather(6);
      if (!started) {
        relay_->Close(6);
        if (!udp_->IsClosed(7)) {
          started = udp_->Test(7) != 0;
          if (!started) udp_->Close(7);
        }
      }
      relayState_ = started ? 2 : 3;
    }
  }
  if (relayState_ == 3 && !closed_) Report(MEDIA_ERROR_CONNECT_FAILED, 4, nullptr);
  return 0;
}

// ---- channel events ----

void CP2PConnect::FillSession(NWOS_Media_TransportInfo& transport) { FillHead(transport); }

void CP2PConnect::OnChannelEvent(int32_t result, int32_t event, void* data) {
  // A packet goes to the client at once, on the channel's thread, with no lock held.
  if (event == kEventData) {
    Deliver(0, 6, data);
    return;
  }
  Section section(*this);
  // An event that waited for the lock while Close ran finds no channels and is ignored.
  if (!udp_) return;
  // Only gathering and test events carry a half record; the others carry their own data.
  const bool carriesHalf = event == kEventGathered || event == kEventTested;
  const auto* half = carriesHalf ? static_cast<const HalfRecord*>(data) : nullptr;
  const int type = half ? half->candidate.type : 0;
  switch (event) {
    case kEventGathered:
    case kEventTested: {
      if (result != 0) {
        // A late failure of the channel already in use is ignored here; a real break comes as a
        // socket error.
        if (type == activeType_) return;
        DropChannel(type);
        if (!closed_ && !activeType_) {
          if (AnyChannelAlive()) RequestRelay();
          else Report(MEDIA_ERROR_CONNECT_FAILED, 4, nullptr);
        }
        return;
      }
      const Candidate& candidate = half->candidate;
      if (event == kEventGathered) {
        Log("gather address succeed, name:%s, ip:%s, nPort:%d", candidate.name, candidate.address, candidate.port);
        // Once a channel is active, addresses found for the others are no longer signalled and
        // those channels are dropped.
        if (activeType_) {
          if (type != activeType_) DropChannel(type);
          return;
        }
      } else {
        if (activeType_ == type) return;
        if (activeType_) {
          Log("connection test succeed[channel:%s, ip:%s, port:%d], but channel is actived(auto disabled)",
              candidate.name, candidate.address, candidate.port);
          DropChannel(type);
          return;
        }
        // For type 3 only the starting side asks for activation; the other side waits for the
        // peer's request.
        if (type == 3 && role_ != 1) return;
      }
      auto transport = Make<NWOS_Media_TransportInfo>();
      if (!transport || CandidateToTransport(candidate, *transport) != 0) {
        DropChannel(type);
        CheckNoChannel();
        return;
      }
      FillSession(*transport);
      const bool gathered = event == kEventGathered;
      // A gathered address is sent to the peer so it can test it; a passed test asks the peer to
      // activate the channel. The answers come back through HandleMedia to OnTransportSent and
      // OnActiveSent.
      lock_.Later([this, type, gathered, transport = Shared(std::move(transport))] {
        const auto send = gathered ? &NWOA_Media_SendTMInfo : &NWOA_Media_ActiveChannel;
        if (send(transport.get()) == 0) return;
        Section section(*this);
        // A peer that was not told of the channel cannot use it, so it is dropped as if gathering
        // had failed.
        DropChannel(type);
        CheckNoChannel();
      });
      return;
    }
    case kEventTraversalSlow:
      StartRelayTimer();
      return;
    case kEventSocketError: {
      // Which channel broke: the TCP channels name themselves only through their type.
      const int broken = activeType_ == 6 || activeType_ == 3 ? activeType_ : 6;
      DropChannel(broken);
      if (broken == activeType_) {
        // The loss of the active channel is reported as event 5, and no relay is requested in its
        // place.
        activeType_ = 0;
        Report(MEDIA_ERROR_CONNECT_ERROR, 5, nullptr);
      } else if (!activeType_ && !closed_) {
        if (AnyChannelAlive()) RequestRelay();
        else Report(MEDIA_ERROR_CONNECT_FAILED, 4, nullptr);
      }
      return;
    }
    case kEventKeepAliveTimeout:
      // The channel stays active; what follows is left to the client.
      Report(MEDIA_ERROR_KEEPALIVE_TIMEOUT, 5, nullptr);
      return;
    default:
      return;
  }
}

void CP2PConnect::Activate(int type) {
  activeType_ = type;
  if (auto channel = ChannelOf(type)) channel->Open(type);
  DeleteRelayTimer();
  // Closes the UDP uses that the new channel replaces: type 3 closes 4, 5 and 7, type 4 closes 5
  // and 7, types 5 and 6 close only 7, and type 7 closes none.
  if (type < 4) udp_->Close(4);
  if (type < 5) udp_->Close(5);
  if (type <= 6) udp_->Close(7);
  // On success event 4 carries the type number itself in the data pointer, so the client must not
  // dereference it.
  Report(0, 4, reinterpret_cast<void*>(static_cast<intptr_t>(type)));
}

// ---- signalling ----

void CP2PConnect::AnswerSignal(const std::u16string& peerJid, const std::u16string& peerResource, const WCHAR* iqId,
                         int signalType, Owned<NWOS_Media_Error> error) {
  // Texts are copied into the action, because the answer goes out after the section, when the peer
  // fields may have changed.
  lock_.Later([peerJid, peerResource, iq = std::u16string(View(iqId)), sid = GetSessionId(), signalType,
               error = Shared(std::move(error))] {
    NWOA_Media_ProIQResult(peerJid.c_str(), peerResource.c_str(), iq.c_str(), sid.c_str(), signalType, error.get());
  });
}

// Signal type 0 without an error record is the positive answer; Refuse passes the type of the
// refused signal, 5 for an address and 6 for an activation.
void CP2PConnect::Acknowledge(const WCHAR* iqId) { AnswerSignal(peerJid_, peerResource_, iqId, 0, nullptr); }

void CP2PConnect::Refuse(const WCHAR* iqId, int signalType) {
  auto error = Make<NWOS_Media_Error>();
  if (error) {
    PutWide(error->szSid, GetSessionId());
    error->nError = MEDIA_ERROR_CANCEL;
  }
  AnswerSignal(peerJid_, peerResource_, iqId, signalType, std::move(error));
  Log("MEDIA_ERROR_CANCEL: IQid=%s, type=%d, error=%d", qv::Utf16ToUtf8(View(iqId)).c_str(), signalType,
      MEDIA_ERROR_CANCEL);
}

int32_t CP2PConnect::OnTransportSent(int32_t code, const NWOS_Media_TransportInfo& transport) {
  Candidate candidate{};
  if (transport.nTransport != 3 || TransportToCandidate(transport, candidate) != 0) return -1;
  const int type = candidate.type;
  auto channel = ChannelOf(type);
  if (channel && !channel->IsOpen(type)) {
    // When a better channel is already active this one is closed quietly, whatever the send
    // returned. Otherwise only a failed send drops it and checks what is left.
    if (RanksAbove(activeType_, type)) {
      channel->Close(type);
    } else if (code != 0) {
      DropChannel(type);
      Log("send channel failed, channel:%s, ip:%s, port:%d", candidate.name, candidate.address, candidate.port);
      CheckNoChannel();
    }
  }
  // Type 3 goes ahead of the UDP types, whose gathering starts once its answer is in. If nothing
  // can start, the relay is considered.
  if (type == 3 && !StartGathering()) {
    CheckNoChannel();
    StartRelayTimer();
  }
  // Type 5 is the last address StartGathering tries, so once it has been sent the timer begins to
  // ask for the relay.
  if (type == 5) StartRelayTimer();
  return 0;
}

int32_t CP2PConnect::OnActiveSent(int32_t code, const NWOS_Media_TransportInfo& transport) {
  Candidate candidate{};
  if (TransportToCandidate(transport, candidate) != 0) return -1;
  const int type = candidate.type;
  auto channel = ChannelOf(type);
  if (!channel || channel->IsOpen(type)) return 0;
  // The peer's own activation of a better channel may have crossed this one: that one
  // stays, and this channel (closed by it) is not opened again.
  if (RanksAbove(activeType_, type)) {
    channel->Close(type);
    return 0;
  }
  if (code != 0) {
    // With another channel active, a failed activation of this one no longer matters.
    if (activeType_) return 0;
    // A cancel is how the peer's Refuse answers. The channel stays open and the relay is
    // considered, while any other error drops the channel.
    if (code == MEDIA_ERROR_CANCEL) {
      RequestRelay();
    } else {
      DropChannel(type);
      Log("active channel failed, channel:%s, ip:%s, port:%d", candidate.name, candidate.address, candidate.port);
      CheckNoChannel();
    }
    return 0;
  }
  Activate(type);
  Log("active channel succeed, channel:%s, ip:%s, port:%d, sid:%s", candidate.name, candidate.address, candidate.port,
      candidate.sessionId);
  return 0;
}

int32_t CP2PConnect::OnReceivedTransport(const NWOS_Media_TransportInfo& transport) {
  Candidate candidate{};
  bool taken = false;
  if (TransportToCandidate(transport, candidate) == 0 && !RanksAbove(activeType_, candidate.type)) {
    const int type = candidate.type;
    // This is where a conference member begins to gather, prompted by the host's address.
    if (conference_ && (type == 4 || type == 5) && !StartGathering()) CheckNoChannel();
    auto channel = ChannelOf(type);
    if (channel && !channel->IsClosed(type)) {
      // The peer's address has to be set before the test, which needs somewhere to send to.
      channel->SetPeerCandidate(candidate, type);
      taken = channel->Test(type) != 0;
    }
  }
  // The peer gets a positive answer only when a test really started. An unreadable record, a
  // lower-ranking type, a closed channel or a test that did not start is refused.
  if (taken) Acknowledge(transport.szId);
  else Refuse(transport.szId, 5);
  return 0;
}

int32_t CP2PConnect::OnReceivedActive(const NWOS_Media_TransportInfo& transport) {
  Candidate candidate{};
  if (TransportToCandidate(transport, candidate) != 0) {
    Refuse(transport.szId, 6);
    return 0;
  }
  const int type = candidate.type;
  if (RanksAbove(activeType_, type)) {
    Log("recv active channel, but level less than current activated channel, name:%s, ip:%s, port:%d", candidate.name,
        candidate.address, candidate.port);
    Refuse(transport.szId, 6);
    return 0;
  }
  // A repeated request for the active channel is acknowledged again without a second event 4.
  if (type == activeType_) {
    Acknowledge(transport.szId);
    return 0;
  }
  auto channel = ChannelOf(type);
  if (!channel || channel->IsClosed(type)) {
    Refuse(transport.szId, 6);
    return 0;
  }
  DeleteRelayTimer();
  channel->SetPeerCandidate(candidate, type);
  // Activation raises event 4.
  Activate(type);
  Log("recv active channel and activated, name:%s, ip:%s, port:%d, sid=%s", candidate.name, candidate.address,
      candidate.port, candidate.sessionId);
  // Queued after the report made by Activate, so the client hears event 4 before the
  // acknowledgement goes to the peer.
  Acknowledge(transport.szId);
  return 0;
}

int32_t CP2PConnect::HandleMedia(int32_t kind, const NWOS_CallbackInfo& info) {
  // The section spans the whole dispatch, so reports and answers queued by a case go out in order
  // as this method returns.
  Section section(*this);
  if (!udp_) return kNotHandled;
  const int32_t code = info.nErrorCode;
  // A conference member's connection leaves the host's own signals to the service, and
  // takes received signals only from the host.
  auto senderOf = [](const void* record) { return static_cast<const NWOS_Media_Session*>(record)->wSenderType; };
  switch (kind) {
    case MEDIA_STARTSESSION: {
      if (conference_) return kNotHandled;
      Report(code, 1, info.pResult);
      // Gathering waits for a good answer to the start. When no channel can gather, the relay is
      // requested without waiting for the timer.
      if (code == 0 && !StartGathering()) RequestRelay();
      return 0;
    }
    case MEDIA_SENDTMINFO:
      if (conference_ && senderOf(info.pInput) == kSenderHost) return kNotHandled;
      return OnTransportSent(code, *static_cast<const NWOS_Media_TransportInfo*>(info.pInput));
    case MEDIA_ACTIVECHANNEL:
      if (conference_ && senderOf(info.pInput) == kSenderHost) return kNotHandled;
      return OnActiveSent(code, *static_cast<const NWOS_Media_TransportInfo*>(info.pInput));
    case MEDIA_ACCEPTSESSION:
      if (conference_ && senderOf(info.pInput) == kSenderHost) return kNotHandled;
      accepted_ = true;
      Report(code, 2, nullptr);
      RequestRelay();
      return 0;
    case MEDIA_TERMINATESESSION:
      if (conference_ && senderOf(info.pInput) == kSenderHost) return kNotHandled;
      Report(0, 11, info.pInput);
      return 0;
    case MEDIA_OPENRELAY:
      return OnRelayAnswer(code, static_cast<const NWOS_Media_RelayChannelInfo*>(info.pResult));
    case MEDIA_CF_MEMBER_INFO: {
      if (conference_ && senderOf(info.pInput) == kSenderHost) return kNotHandled;
      const auto* action = static_cast<const NWOS_Media_CFMemberAction*>(info.pInput);
      Report(code == 0 ? 0 : FT_ERROR_UNKNOWN, 7, action->pInviteUsers);
      return 0;
    }
    case MEDIA_RECVSTARTSESSION: {
      const auto* start = static_cast<const NWOS_Media_StartSessionInfo*>(info.pResult);
      if (conference_ && start->wSenderType != kSenderHost) return kNotHandled;
      // The answer goes to the sender named in the record, because the peer fields are set only
      // further down.
      AnswerSignal(std::u16string(View(start->szPeerJid)), std::u16string(View(start->szPeerResource)), start->szId, 0,
                   nullptr);
      NWOS_Media_SessionInfo_FreeMember(session_);
      NWOS_Media_SessionInfo_Copy(session_, &start->stSessionInfo);
      KeepSessionId();
      peerJid_ = std::u16string(View(start->szPeerJid).substr(0, 63));
      peerResource_ = std::u16string(View(start->szPeerResource).substr(0, 99));
      if (start->pConference && start->pConference->pMembers && start->pConference->pMembers->nItemsNum > 0)
        Report(0, 8, start->pConference->pMembers);
      return 0;
    }
    case MEDIA_RECVTMNEGO: {
      const auto* transport = static_cast<const NWOS_Media_TransportInfo*>(info.pResult);
      if (conference_ && transport->wSenderType != kSenderHost) return kNotHandled;
      return OnReceivedTransport(*transport);
    }
    case MEDIA_RECVACTIVECHANNEL: {
      const auto* transport = static_cast<const NWOS_Media_TransportInfo*>(info.pResult);
      if (conference_ && transport->wSenderType != kSenderHost) return kNotHandled;
      return OnReceivedActive(*transport);
    }
    case MEDIA_RECVACCEPTSESSION: {
      const auto* accept = static_cast<const NWOS_Media_AcceptSession*>(info.pResult);
      if (conference_ && accept->wSenderType == kSenderHost) return kNotHandled;
      Acknowledge(accept->szId);
      accepted_ = true;
      Report(0, 3, info.pResult);
      RequestRelay();
      return 0;
    }
    case MEDIA_RECVTERMINATESESSION: {
      const auto* terminate = static_cast<const NWOS_Media_TerminateSession*>(info.pResult);
      if (conference_ && terminate->wSenderType != kSenderHost) return kNotHandled;
      // From here a Terminate by the client sends nothing back and the sweep passes over the
      // connection, but the object lives on until its holders release it.
      closed_ = true;
      Acknowledge(terminate->szId);
      Report(0, 11, info.pResult);
      return 0;
    }
    case MEDIA_CF_RECVMEMBER_INFO: {
      const auto* action = static_cast<const NWOS_Media_CFMemberAction*>(info.pResult);
      if (!conference_ || action->wSenderType != kSenderHost) return kNotHandled;
      Acknowledge(action->szId);
      // Action 1 becomes event 9, action 2 event 10 with the offline list, and action 4 event 8
      // with a member list, the event Answer also raises. An empty list is acknowledged but not
      // reported.
      if (action->nAction == 1 && action->pMembers && action->pMembers->nItemsNum > 0) Report(0, 9, action->pMembers);
      if (action->nAction == 2 && action->pOfflines && action->pOfflines->nItemsNum > 0)
        Report(0, 10, action->pOfflines);
      if (action->nAction == 4 && action->pMembers && action->pMembers->nItemsNum > 0) Report(0, 8, action->pMembers);
      return 0;
    }
    default:
      return kNotHandled;
  }
}

void CP2PConnect::CheckTimeout(uint64_t now) {
  Owned<NWOS_Media_TerminateSession> terminate;
  {
    Section section(*this);
    // A connection is settled only when it is both accepted and has an active channel. Until then
    // the time runs from the last Start or Answer, and at exactly kSessionTimeoutMs it is not yet
    // over.
    if (closed_ || (accepted_ && activeType_) || now - startTick_ <= kSessionTimeoutMs) return;
    Log("session timeout");
    terminate = Make<NWOS_Media_TerminateSession>();
    if (!terminate) return;
    FillHead(*terminate);
    terminate->bReason = 4;
    // The text tells the two cases apart: accepted but without a channel, or never accepted.
    PutWide(terminate->szReasonCode, accepted_ ? u"connect-timeout" : u"accept-timeout");
  }
  // Sent with the lock left. When it goes out, its answer raises event 11 through HandleMedia;
  // when it fails no answer will come, so the event is delivered here while the record still
  // exists.
  if (NWOA_Media_TerminateSession(terminate.get()) != 0) {
    closed_ = true;
    Deliver(0, 11, terminate.get());
  }
}

}  // namespace mediabridge

using namespace mediabridge;

namespace {

template <class Interface>
int32_t CreateConnection(Interface** out, const NWOS_Media_SessionInfo* session, bool conference,
                         const WCHAR* peerJid, const WCHAR* peerResource) {
  auto connects = Connects(true);
  const std::u16string sid(View(session->szSid));
  if (connects) {
    // A second create for the same session returns the existing connection; the conference flag
    // and peer passed this time are not used.
    if (CCountedHandler* found = connects->Find(sid)) {
      // The lookup's reference goes with the object as a handle: every handle handed out is
      // released once by its holder. One whose client let it go meanwhile is not handed out.
      auto* connect = static_cast<CP2PConnect*>(found);
      if (connect->AdoptAsHandle()) {
        *out = connect;
        EnsureSweepTimer();
        return 0;
      }
      connect->ReleaseRef();
    }
  }
  auto* connect = new CP2PConnect();
  // The session id is in place before the connection is listed, so a lookup does not meet it
  // without one.
  connect->Prepare(*session, conference, peerJid, peerResource);
  if (connects) connects->Add(connect);
  *out = connect;
  // CheckTimeout runs only from the sweep, so the timer is ensured for each connection handed out.
  EnsureSweepTimer();
  return 0;
}

}  // namespace

extern "C" {

MEDIABRIDGE_API int32_t CFCA_CreateConnect(IP2PConnect** out, const NWOS_Media_SessionInfo* session,
                                           const WCHAR* peerJid, const WCHAR* peerResource) {
  // A one-to-one connection needs a peer from the outset, whereas a conference is created without
  // one below.
  if (!out || !session || !peerJid || !peerJid[0]) return 1;
  try {
    return CreateConnection(out, session, false, peerJid, peerResource);
  } catch (...) {
    // Exceptions, such as failed allocations, end here as 1, the same answer as for bad arguments,
    // and do not cross the C interface.
    return 1;
  }
}

MEDIABRIDGE_API int32_t CFCA_CreateMediabridge(IMediabridge** out, const NWOS_Media_SessionInfo* session) {
  if (!out || !session) return 1;
  try {
    return CreateConnection(out, session, true, nullptr, nullptr);
  } catch (...) {
    return 1;
  }
}

}  // extern "C"
