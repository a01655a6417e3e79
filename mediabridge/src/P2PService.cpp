/*
 * Runs the host's side of a conference: invited members are started by signalling, each is given
 * its own link, UDP and relay channels, and packets from one member are passed on to the others.
 * Signalling comes in through HandleMedia and channel events through OnChannelEvent; both take the
 * service's lock before they touch the member table and each member's flags. Channel resets and
 * most outgoing signals are queued and run once that lock is left. A member moves from start to
 * candidate offers, tests and activation, with the relay as the fallback once the direct channels
 * are closed.
 */
#include "P2PService.h"

#include <algorithm>

#include "MediaLog.h"
#include "MediaRecords.h"
#include "P2PConnect.h"
#include "TcpConnect.h"
#include "api/MediaOperations.h"
#include "basewell/basewell.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace mediabridge {

namespace {

// The offline reason a terminate reason stands for.
int OfflineReasonOf(int terminateReason) {
  // The test for 4 must stay ahead of the range test, which would otherwise turn it into 2. So 0
  // gives 1, 4 gives 4, the values 1, 2, 3 and 5 give 2, and anything else, such as 9, gives 0.
  if (terminateReason == 0) return 1;
  if (terminateReason == 4) return 4;
  if (terminateReason >= 1 && terminateReason <= 5) return 2;
  return 0;
}

// The reason reported to the inviters of a member whose start failed.
int StartFailureReason(int32_t code, const NWOS_Media_SessionInfo* session, const void* answer) {
  // The version comparison needs both the answer and our session record; without either, codes 311
  // to 313 fall through to 4. With both, a positive comparison of our version against the answer's
  // gives 5, a negative one 6 and equal versions 4.
  if (code >= 311 && code <= 313 && answer && session) {
    const auto* res = static_cast<const NWOS_Media_StartSessionRes*>(answer);
    const std::u16string ours(View(session->stDescription.szVer));
    const std::u16string theirs(View(res->szVer));
    const int compared = PALA_VersionCompare(ours.c_str(), theirs.c_str());
    return compared > 0 ? 5 : compared < 0 ? 6 : 4;
  }
  if (code >= 302 && code <= 305) return 8;
  return 4;
}

}  // namespace

// ---- sections ----

void CP2PService::ResetLater(std::vector<std::shared_ptr<CP2PChannel>> channels) {
  // The queued action owns the channels through the moved list, so they live until their reset
  // even if their member has already let them go. It holds nothing of the service, which lets the
  // destructor use it by way of Stop.
  if (channels.empty()) return;
  // A reset waits for the channel's threads, which may be waiting for this lock.
  lock_.Later([channels = std::move(channels)] {
    for (const auto& channel : channels) channel->Reset();
  });
}

void CP2PService::RemoveLater() {
  // The registry holds the service until then; the action holds it while it runs.
  auto self = weak_from_this().lock();
  // No shared owner is left, as happens during destruction, so there is nothing to remove.
  if (!self) return;
  lock_.Later([self] {
    if (auto services = Services(false)) services->Remove(self.get());
  });
}

// ---- life ----

CP2PService::CP2PService() : startTick_(qv::NowMs()) {}

CP2PService::~CP2PService() {
  Stop();
  if (session_) NWOS_Media_SessionInfo_Free(session_);
}

// Returns 1 on success and 0 when the service is already running or the session record cannot be
// allocated. After a Stop it can be called again: the link server and the member table are made
// anew, while the session record is kept and refilled.
int CP2PService::Start(const NWOS_Media_SessionInfo& session, const std::string& traversalAddress,
                       uint16_t traversalPort, const std::u16string& hostJid) {
  Section section(*this);
  if (running_) return 0;
  if (!link_) link_ = std::make_unique<CTcpService>();
  if (!members_) members_ = std::make_unique<CCFMemberManage>();
  hostJid_ = hostJid.substr(0, 127);
  startTick_ = qv::NowMs();
  link_->Start();
  traversalAddress_ = traversalAddress.substr(0, 19);
  traversalPort_ = traversalPort;
  if (!session_) session_ = NWOS_Media_SessionInfo_New(1);
  if (!session_) return 0;
  // The record may hold the contents of an earlier start, so these are freed before the new
  // session is copied over them.
  NWOS_Media_SessionInfo_FreeMember(session_);
  NWOS_Media_SessionInfo_Copy(session_, &session);
  running_ = true;
  return 1;
}

// Everything is detached under the lock and taken down after it. The link server and the member
// list are declared outside the block so that they outlive the locked part. A second call finds
// both pointers empty and does nothing more, so the destructor may call this after an explicit
// stop.
void CP2PService::Stop() {
  std::unique_ptr<CTcpService> link;
  std::vector<std::shared_ptr<CCFMember>> members;
  {
    Section section(*this);
    running_ = false;
    link = std::move(link_);
    if (members_) members_->TakeAll(members);
    members_.reset();
    std::vector<std::shared_ptr<CP2PChannel>> channels;
    for (auto& member : members) {
      member->activeType = 0;
      member->packages.Clear();
      member->TakeChannels(channels);
    }
    ResetLater(std::move(channels));
  }
  // The link server's pool threads may be handing a link to a member: stop it unlocked.
  if (link) link->Stop();
}

// Returns a copy made under the lock, or an empty string while there is no session record.
std::u16string CP2PService::GetSessionId() const {
  CObjectLock::Section section(lock_);
  return session_ ? std::u16string(View(session_->szSid)) : std::u16string();
}

bool CP2PService::IsIdle(uint64_t now) const {
  CObjectLock::Section section(lock_);
  // Both the constructor and Start set the start tick, so a new service has kIdleMs to gain its
  // first member before it can count as idle. After that time it is idle whenever no member is
  // live.
  if (now - startTick_ < kIdleMs) return false;
  return !members_ || members_->LiveCount() == 0;
}

// Each output pointer may be null when the caller does not want that value. For an unknown JID the
// result is false and the outputs are left untouched.
bool CP2PService::MemberState(const std::u16string& jid, uint16_t* id, uint32_t* flags, int* activeType) {
  CObjectLock::Section section(lock_);
  auto member = members_ ? members_->Find(jid) : nullptr;
  if (!member) return false;
  if (id) *id = member->id;
  if (flags) *flags = member->flags;
  if (activeType) *activeType = member->activeType;
  return true;
}

// ---- members ----

void CP2PService::PrepareMember(CCFMember& member) {
  // Gives a new or returning member a fresh set of channels and clears what its last stay left
  // behind. It does not touch the flags: the callers set those afterwards, according to how the
  // member joins.
  member.activeType = 0;
  member.ended = false;
  std::vector<std::shared_ptr<CP2PChannel>> channels;
  member.TakeChannels(channels);
  ResetLater(std::move(channels));
  member.packages.Clear();
  member.lastPackageId = 0;
  // The handler holds the service weakly and the member by id alone. The member owns the channels
  // and the channels own the handler, so a strong pointer here would close a cycle and keep them
  // all alive. An event for a service that has gone is simply dropped.
  std::weak_ptr<CP2PService> weak = weak_from_this();
  const uint16_t id = member.id;
  auto handler = [weak, id](int32_t result, int32_t event, void* data) {
    if (auto service = weak.lock()) service->OnChannelEvent(id, result, event, data);
  };
  member.link = std::make_shared<CP2PChannelTcpLink>();
  member.udp = std::make_shared<CP2PChannelUdp>();
  member.relay = std::make_shared<CP2PChannelRelayTcp>();
  for (const std::shared_ptr<CP2PChannel>& channel :
       {std::shared_ptr<CP2PChannel>(member.link), std::shared_ptr<CP2PChannel>(member.udp),
        std::shared_ptr<CP2PChannel>(member.relay)}) {
    channel->SetHostByte(1);
    channel->SetRoleByte(1);
    channel->Init(handler);
  }
}

void CP2PService::AddHostMember() {
  // Enters the session's initiator as a member without sending it a start. No start result or
  // accept is awaited, so the listed and accepted flags are set by hand; without the accepted
  // flag, RequestRelay would refuse to ask for a relay for this member.
  Section section(*this);
  if (!running_ || !members_ || !session_ || !session_->szInitiator[0]) return;
  const std::u16string host(View(session_->szInitiator));
  auto member = members_->Find(host);
  if (!member) member = members_->Add(host);
  PrepareMember(*member);
  member->flags = kMemberListed | kMemberAccepted;
  for (const auto& live : members_->All())
    if (live->IsLive()) SendAction(live->jid, 4, {member});
  OfferChannels(*member);
}

// Returns shared pointers, so the result stays valid if the member table changes while the caller
// walks it. A null exception leaves nobody out.
std::vector<std::shared_ptr<CCFMember>> CP2PService::ConnectedMembers(const CCFMember* except) const {
  std::vector<std::shared_ptr<CCFMember>> connected;
  if (!members_) return connected;
  for (const auto& member : members_->All())
    if (member.get() != except && member->IsConnected()) connected.push_back(member);
  return connected;
}

void CP2PService::SendAction(const std::u16string& to, int action, const std::vector<std::shared_ptr<CCFMember>>& list,
                             int offlineReason) {
  auto record = Make<NWOS_Media_CFMemberAction>();
  if (!record || !session_) return;
  PutWide(record->szPeerJid, to);
  PutWide(record->szSid, View(session_->szSid));
  record->wSenderType = kSenderHost;
  record->nAction = action;
  // Action 2 carries JIDs with an offline reason; the other actions carry JIDs with member ids.
  // Here 1 reports connected members and 4 a newly listed one. In both branches the count is set
  // only after the array is allocated, so a record dropped halfway never claims items it does not
  // have.
  if (action == 2) {
    record->pOfflines = NWOS_Media_CFMemberOfflines_New(1);
    if (!record->pOfflines) return;
    record->pOfflines->pItems = NWOS_Media_CFMemberOffline_New(static_cast<uint32_t>(list.size()));
    if (!record->pOfflines->pItems) return;
    record->pOfflines->nItemsNum = static_cast<uint32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      PutWide(record->pOfflines->pItems[i].szJid, list[i]->jid);
      record->pOfflines->pItems[i].nReason = offlineReason;
    }
  } else {
    record->pMembers = NWOS_Media_ConferenceMembers_New(1);
    if (!record->pMembers) return;
    record->pMembers->pItems = NWOS_Media_ConferenceMember_New(static_cast<uint32_t>(list.size()));
    if (!record->pMembers->pItems) return;
    record->pMembers->nItemsNum = static_cast<uint32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      PutWide(record->pMembers->pItems[i].szJid, list[i]->jid);
      record->pMembers->pItems[i].wId = list[i]->id;
    }
  }
  SendLater(std::move(record), &NWOA_Media_SendConferenceMemberInfo);
}

void CP2PService::SendOffline(const std::u16string& to, const std::u16string& jid, int reason) {
  // This member lives on the stack, so the shared pointer below gets a deleter that does nothing.
  // That works because SendAction copies the JID into the record before it returns and keeps no
  // pointer from the list.
  CCFMember gone(0, jid);
  // A stand-in entry only carries the JID into the list.
  std::vector<std::shared_ptr<CCFMember>> list{std::shared_ptr<CCFMember>(&gone, [](CCFMember*) {})};
  SendAction(to, 2, list, reason);
}

void CP2PService::EndAndAnnounce(CCFMember& member, int reason) {
  // Being live is the condition for an announcement, so a member that ends by two routes, say a
  // keep-alive timeout and then MemberOffline, is reported once, with the reason that came first.
  if (!member.IsLive()) return;
  member.End();
  member.packages.Clear();
  if (!members_) return;
  for (const auto& live : members_->All())
    if (live->IsLive()) SendOffline(live->jid, member.jid, reason);
}

void CP2PService::MemberOffline(const std::u16string& jid) {
  Section section(*this);
  auto member = members_ ? members_->Find(jid) : nullptr;
  if (!member || !member->IsLive()) return;
  EndAndAnnounce(*member, 7);
  MemberEnded(*member);
}

void CP2PService::MemberLost(CCFMember& member) {
  // Expects the lock to be held, unlike MemberOffline, which takes it itself. The check is
  // repeated here, before EndAndAnnounce, so that MemberEnded does not run for a member that had
  // already ended.
  if (!member.IsLive()) return;
  EndAndAnnounce(member, 3);
  MemberEnded(member);
}

void CP2PService::MemberFailed(CCFMember& member) { EndAndAnnounce(member, 3); }

void CP2PService::MemberEnded(CCFMember&) {}

void CP2PService::MemberReady(CCFMember& member) {
  // Called both after an activation and after an accept, because either may be the step that
  // completes the connection. If B and C are connected when A becomes ready, B and C are each sent
  // A, and A is sent one list with B and C.
  if (!member.IsConnected()) return;
  const auto others = ConnectedMembers(&member);
  auto self = members_->FindById(member.id);
  for (const auto& other : others) SendAction(other->jid, 1, {self});
  if (!others.empty()) SendAction(member.jid, 1, others);
}

// The base service passes no packets on; a service type that does so supplies its own version, as
// CMultimediaService does below.
void CP2PService::OnMemberPacket(CCFMember&, const MediaDataEvent&) {}

void CP2PService::SendToMember(CCFMember& member, const uint8_t* data, size_t length) {
  // Posted, never waited for: a member that stops reading must not hold up the others (nor
  // the service's lock, which every member's thread needs).
  auto channel = member.ChannelOf(member.activeType);
  // Without an open active channel the packet is dropped; it is neither kept for later nor sent
  // over another channel.
  if (channel && channel->IsOpen(member.activeType)) channel->Post(data, static_cast<int>(length));
}

// ---- channels ----

void CP2PService::OfferChannels(CCFMember& member) {
  // The link channel is offered first, and UDP starts when the result of that offer reaches
  // OnSendResult. With no listening server to offer, no such result would come, so UDP has to be
  // started here.
  CTcpServer* server = link_ ? link_->Server() : nullptr;
  if (!member.link || !server || server->Address().empty() || !server->Port()) {
    StartUdp(member);
    return;
  }
  // The members' links arrive at one listening address, so the server's address and port replace
  // those in the channel's own candidate. The session id stays the channel's own and is what
  // OnLink later uses to tell whose connection arrived.
  Candidate candidate{};
  member.link->GetLocalCandidate(candidate, 3);
  CopyText(candidate.address, sizeof candidate.address, server->Address());
  candidate.port = server->Port();
  member.link->SetLocalCandidate(candidate, 3);
  std::weak_ptr<CP2PService> weak = weak_from_this();
  // Registered before the offer is queued, because the member may connect as soon as it has read
  // the offer. The callback owns the socket it is given, so it must close it when the service no
  // longer exists.
  server->Register(candidate.sessionId,
                   [weak](const std::string& sessionId, SOCKET socket, const std::string& address, uint16_t port) {
                     if (auto service = weak.lock()) service->OnLink(sessionId, socket, address, port);
                     else CloseSocket(socket);
                   });
  auto transport = Make<NWOS_Media_TransportInfo>();
  if (!transport || CandidateToTransport(candidate, *transport) != 0) return;
  PutWide(transport->szPeerJid, member.jid);
  PutWide(transport->szSid, View(session_->szSid));
  transport->wSenderType = kSenderHost;
  SendLater(std::move(transport), &NWOA_Media_SendTMInfo);
}

// Takes over the socket: it is either attached to the matching link channel or closed. The search
// runs under the lock but the attaching does not, and the shared pointer keeps the channel alive
// if its member drops it in between.
void CP2PService::OnLink(const std::string& sessionId, SOCKET socket, const std::string& address, uint16_t port) {
  std::shared_ptr<CP2PChannelTcpLink> link;
  {
    Section section(*this);
    if (members_)
      for (const auto& member : members_->All()) {
        Candidate candidate{};
        if (member->link && member->link->GetLocalCandidate(candidate, 3) && sessionId == candidate.sessionId) {
          link = member->link;
          break;
        }
      }
  }
  if (!link || link->IsClosed(3)) {
    CloseSocket(socket);
    return;
  }
  link->AttachSocket(socket, address, port);
}

void CP2PService::StartUdp(CCFMember& member) {
  if (!member.udp) return;
  // The socket, the user name and the server address must be in place before gathering begins.
  // Type 5 is gathered only when there is a traversal address, while type 4 does without one.
  member.udp->SetupSocket(ConnectedAddress());
  member.udp->SetBindingUser(kBindingUserName);
  member.udp->SetTraversalServer(traversalAddress_, traversalPort_);
  if (!member.udp->IsClosed(4)) member.udp->Gather(4);
  if (!member.udp->IsClosed(5) && !traversalAddress_.empty()) member.udp->Gather(5);
}

void CP2PService::DropChannel(CCFMember& member, int type) {
  auto channel = member.ChannelOf(type);
  if (!channel) return;
  // Types 4, 5 and 7 live in the same UDP channel object, and a reset takes no type, so it would
  // affect the others as well. For these only the one type is closed.
  channel->Close(type);
  // Types 1-3 are reset too.
  if (type >= 1 && type <= 3) ResetLater({channel});
}

void CP2PService::FailureCheck(CCFMember& member) {
  // Run after a channel is lost, to decide what is left for the member. While type 3, 4 or 5 is
  // still open to use, nothing happens; a channel object that does not exist counts as closed.
  // After that the first call asks for a relay, and later calls try the relay channels until none
  // will start and the member is given up.
  if (member.ended) return;
  if ((member.link && !member.link->IsClosed(3)) ||
      (member.udp && (!member.udp->IsClosed(4) || !member.udp->IsClosed(5))))
    return;
  member.flags |= kMemberNoChannel;
  if (member.flags & kMemberGivenUp) return;
  if (member.flags & kMemberRelayRequested) {
    if (!StartRelayChannels(member)) {
      member.flags |= kMemberGivenUp;
      MemberFailed(member);
    }
    return;
  }
  RequestRelay(member);
}

bool CP2PService::StartRelayChannels(CCFMember& member) {
  // Tries type 6 first and then type 7; true means only that an attempt has begun, and its outcome
  // comes as a channel event. If type 6 fails later, that event closes it and FailureCheck comes
  // back here, which then tests type 7. If that fails too, both are closed and the result is
  // false.
  if (member.relay && !member.relay->IsClosed(6) && member.relay->Gather(6)) return true;
  if (member.relay) member.relay->Close(6);
  if (member.udp && !member.udp->IsClosed(7)) {
    if (member.udp->Test(7)) return true;
    member.udp->Close(7);
  }
  return false;
}

void CP2PService::RequestRelay(CCFMember& member) {
  // A relay is asked for once, and only for a member that has accepted and has run out of direct
  // channels. These two can happen in either order, so FailureCheck and OnMemberAccepted both call
  // this, and the call that comes too early does nothing.
  const uint32_t flags = member.flags;
  if (!(flags & kMemberAccepted) || !(flags & kMemberNoChannel) ||
      (flags & (kMemberStartFailed | kMemberRelayRequested | kMemberGivenUp | kMemberEnded)))
    return;
  auto relay = Make<NWOS_Media_OpenRelay>();
  if (!relay) return;
  PutWide(relay->szSid, View(session_->szSid));
  PutWide(relay->szProto, u"tcp");
  // The member's JID travels in this field because OnRelayAnswer gets the request back and finds
  // the member by it.
  PutWide(relay->szReserved, member.jid);
  SendLater(std::move(relay), &NWOA_Media_OpenRelay);
  member.flags |= kMemberRelayRequested;
}

void CP2PService::Activate(CCFMember& member, int type) {
  // Callers first make sure that the present active channel does not rank above the new one; there
  // is no such check here.
  member.activeType = type;
  if (auto channel = member.ChannelOf(type)) channel->Open(type);
  member.flags |= kMemberActive;
  if (RanksAbove(type, 3) && member.link) member.link->Close(3);
  if (member.udp) {
    // Closes the UDP types the new channel makes needless. Type 3 closes 4, 5 and 7; type 4 closes
    // 5 and 7; types 5 and 6 close only 7; type 7 closes none of them.
    if (type < 4) member.udp->Close(4);
    if (type < 5) member.udp->Close(5);
    if (type <= 6) member.udp->Close(7);
  }
  MemberReady(member);
}

void CP2PService::OnTestSucceeded(CCFMember& member, const Candidate& candidate) {
  if (member.activeType) {
    Log("connection test succeed[channel:%s, ip:%s, port:%d], but channel is actived(auto disabled)", candidate.name,
        candidate.address, candidate.port);
    // Only this channel is given up: the member stays on its active one, which its own
    // connection uses too (ending the member here dropped it from the conference unseen).
    DropChannel(member, candidate.type);
    return;
  }
  // A passed test only proposes the channel. It is activated in OnSendResult when this request
  // comes back with code 0, or in OnReceivedActive if the member's own proposal arrives first.
  auto transport = Make<NWOS_Media_TransportInfo>();
  if (!transport || CandidateToTransport(candidate, *transport) != 0) return;
  PutWide(transport->szPeerJid, member.jid);
  PutWide(transport->szSid, View(session_->szSid));
  transport->wSenderType = kSenderHost;
  SendLater(std::move(transport), &NWOA_Media_ActiveChannel);
}

void CP2PService::OnChannelEvent(uint16_t memberId, int32_t result, int32_t event, void* data) {
  Section section(*this);
  // The member is looked up again by id for each event, since it may have been taken out of the
  // table after the channel raised the event. Events that arrive when the service no longer runs
  // are dropped as well.
  auto member = members_ ? members_->FindById(memberId) : nullptr;
  if (!member || !running_) return;
  switch (event) {
    case kEventGathered:
    case kEventTested: {
      const auto* half = static_cast<const HalfRecord*>(data);
      if (!half) return;
      const int type = half->candidate.type;
      if (result != 0) {
        // A failed gathering or test does not bring down the channel in use; its loss is reported
        // by the keep-alive timeout instead. Failures of other types close that type and may lead
        // on to the relay.
        if (type == member->activeType) return;
        DropChannel(*member, type);
        FailureCheck(*member);
        return;
      }
      // A success raised just before its channel was closed (by an activation that held
      // the lock meanwhile) is stale: that channel no longer takes part.
      auto channel = member->ChannelOf(type);
      if (!channel || channel->IsClosed(type)) return;
      if (event == kEventTested) {
        if (type != member->activeType) OnTestSucceeded(*member, half->candidate);
        return;
      }
      // Once some channel is active, a newly gathered candidate of another type is no longer worth
      // offering, so its channel is given up and nothing is sent.
      if (member->activeType) {
        if (type != member->activeType) DropChannel(*member, type);
        return;
      }
      auto transport = Make<NWOS_Media_TransportInfo>();
      if (!transport || CandidateToTransport(half->candidate, *transport) != 0) return;
      PutWide(transport->szPeerJid, member->jid);
      PutWide(transport->szSid, View(session_->szSid));
      transport->wSenderType = kSenderHost;
      SendLater(std::move(transport), &NWOA_Media_SendTMInfo);
      return;
    }
    case kEventData:
      if (data && member->IsConnected()) OnMemberPacket(*member, *static_cast<const MediaDataEvent*>(data));
      return;
    case kEventKeepAliveTimeout:
      MemberLost(*member);
      return;
    default:
      return;
  }
}

// ---- signalling ----

void CP2PService::AnswerSignal(const NWOS_Media_Session& record, int signalType, Owned<NWOS_Media_Error> error) {
  // The texts are copied because the record belongs to the caller and may be gone by the time the
  // queued answer is sent.
  lock_.Later([jid = std::u16string(View(record.szPeerJid)), resource = std::u16string(View(record.szPeerResource)),
               iq = std::u16string(View(record.szId)), sid = std::u16string(View(record.szSid)), signalType,
               error = Shared(std::move(error))] {
    NWOA_Media_ProIQResult(jid.c_str(), resource.c_str(), iq.c_str(), sid.c_str(), signalType, error.get());
  });
}

void CP2PService::Acknowledge(const NWOS_Media_Session& record, int signalType) {
  AnswerSignal(record, signalType, nullptr);
}

void CP2PService::Refuse(const NWOS_Media_Session& record, int signalType) {
  auto error = Make<NWOS_Media_Error>();
  if (error) {
    PutWide(error->szSid, View(record.szSid));
    error->nError = MEDIA_ERROR_CANCEL;
  }
  AnswerSignal(record, signalType, std::move(error));
  Log("MEDIA_ERROR_CANCEL: IQid=%s, type=%d, error=%d", qv::Utf16ToUtf8(View(record.szId)).c_str(), signalType,
      MEDIA_ERROR_CANCEL);
}

int32_t CP2PService::HandleMedia(int32_t kind, const NWOS_CallbackInfo& info) {
  Section section(*this);
  // The member table is absent before the first start and after Stop. This one check, made under
  // the lock, is what lets the handlers below use members_ without testing it again.
  if (!members_) return kNotHandled;
  const int32_t code = info.nErrorCode;
  switch (kind) {
    case MEDIA_STARTSESSION: {
      // Results of our own requests carry the request in pInput and are ours if the sender type is
      // the host. Received signals carry their record in pResult and must come from a member.
      // Other records are returned as not handled, so the sender type keeps the two sides of one
      // session apart.
      const auto& start = *static_cast<const NWOS_Media_StartSessionInfo*>(info.pInput);
      if (start.wSenderType != kSenderHost) return kNotHandled;
      return OnStartResult(code, start, info.pResult);
    }
    case MEDIA_SENDTMINFO:
    case MEDIA_ACTIVECHANNEL: {
      const auto& transport = *static_cast<const NWOS_Media_TransportInfo*>(info.pInput);
      if (transport.wSenderType != kSenderHost) return kNotHandled;
      return OnSendResult(code, transport, kind == MEDIA_ACTIVECHANNEL);
    }
    case MEDIA_TERMINATESESSION:
    case MEDIA_CF_MEMBER_INFO:
      return SessionPart(info.pInput).wSenderType == kSenderHost ? 0 : kNotHandled;
    // A relay request has no sender type to check, so OnRelayAnswer decides by the member JID
    // whether the answer belongs here.
    case MEDIA_OPENRELAY:
      return OnRelayAnswer(code, *static_cast<const NWOS_Media_OpenRelay*>(info.pInput),
                           static_cast<const NWOS_Media_RelayChannelInfo*>(info.pResult));
    case MEDIA_RECVTMNEGO:
    case MEDIA_RECVACTIVECHANNEL: {
      const auto& transport = *static_cast<const NWOS_Media_TransportInfo*>(info.pResult);
      if (transport.wSenderType != kSenderMember) return kNotHandled;
      return kind == MEDIA_RECVTMNEGO ? OnReceivedTransport(transport) : OnReceivedActive(transport);
    }
    case MEDIA_RECVACCEPTSESSION: {
      const auto& accept = *static_cast<const NWOS_Media_AcceptSession*>(info.pResult);
      if (accept.wSenderType != kSenderMember) return kNotHandled;
      return OnMemberAccepted(accept);
    }
    case MEDIA_RECVTERMINATESESSION: {
      const auto& terminate = *static_cast<const NWOS_Media_TerminateSession*>(info.pResult);
      if (terminate.wSenderType != kSenderMember) return kNotHandled;
      return OnMemberTerminated(terminate);
    }
    case MEDIA_CF_RECVMEMBER_INFO:
      return OnMemberAction(*static_cast<const NWOS_Media_CFMemberAction*>(info.pResult));
    default:
      return kNotHandled;
  }
}

int32_t CP2PService::OnMemberAction(const NWOS_Media_CFMemberAction& action) {
  if (action.wSenderType != kSenderMember || action.nAction != 3) return kNotHandled;
  const NWOS_Media_InviteUsers* invited = action.pInviteUsers;
  // A missing list or item array counts as zero invitees, so such a request is still acknowledged
  // but adds nobody.
  const uint32_t count = invited && invited->pItems ? invited->nItemsNum : 0;
  const int kind = session_ ? session_->stDescription.nType : 0;
  if (kind == 1 || kind == 2) {
    // Starts from the sum and takes off invitees that are live already. With 3 live members and 2
    // invitees, one of them live, the sum is 5 and the corrected count 4. The correction is made
    // only when the plain sum exceeds the limit. Over the limit the whole invitation is turned
    // down, not just the surplus.
    size_t live = members_->LiveCount() + count;
    if (live > kMaxLiveMembers) {
      // Invitees that are live already are not counted twice.
      for (uint32_t i = 0; i < count; ++i) {
        auto member = members_->Find(std::u16string(View(invited->pItems[i].szJid)));
        if (member && member->IsLive()) --live;
      }
    }
    if (live > kMaxLiveMembers) {
      Acknowledge(SessionPart(&action), MEDIA_IQRESULT_MEMBER_OVER_LIMIT);
      return 0;
    }
  }
  Acknowledge(SessionPart(&action));
  if (!running_) return 0;
  const std::u16string inviter(View(action.szPeerJid));
  for (uint32_t i = 0; i < count; ++i) {
    const std::u16string jid(View(invited->pItems[i].szJid).substr(0, 99));
    if (jid.empty()) continue;
    auto member = members_->Find(jid);
    // Unknown members are added, and ended or failed ones get fresh channels. A member that is
    // already starting or taking part is skipped, which also covers a JID listed twice in one
    // invitation: its second entry finds the member just added.
    if (!member) {
      member = members_->Add(jid);
      PrepareMember(*member);
    } else if (member->ended || (member->flags & kMemberStartFailed)) {
      PrepareMember(*member);
    } else {
      continue;
    }
    member->flags = kMemberNew;
    if (!member->IsInviter(inviter)) member->inviters.push_back(inviter);
  }
  StartMembers();
  return 0;
}

void CP2PService::StartMembers() {
  // Collected before any start is built, so each new member receives the same list of members
  // already listed. Those being started now are missing from it and are announced with action 4
  // when their own start succeeds.
  std::vector<std::shared_ptr<CCFMember>> listed;
  for (const auto& member : members_->All())
    if (member->flags & kMemberListed) listed.push_back(member);
  for (const auto& member : members_->All()) {
    // An exact comparison, not a bit test: a member with any later state has had its start and
    // must not get another.
    if (member->flags != kMemberNew) continue;
    auto start = Make<NWOS_Media_StartSessionInfo>();
    if (!start) return;
    PutWide(start->szPeerJid, member->jid);
    PutWide(start->szSid, View(session_->szSid));
    start->wSenderType = kSenderHost;
    NWOS_Media_SessionInfo_Copy(&start->stSessionInfo, session_);
    start->pConference = NWOS_Media_Conference_New(1);
    if (start->pConference) {
      start->pConference->pszHost = NWO_str_dup_w(hostJid_.c_str());
      if (!listed.empty()) {
        start->pConference->pMembers = NWOS_Media_ConferenceMembers_New(1);
        NWOS_Media_ConferenceMembers* list = start->pConference->pMembers;
        if (list) list->pItems = NWOS_Media_ConferenceMember_New(static_cast<uint32_t>(listed.size()));
        if (list && list->pItems) {
          list->nItemsNum = static_cast<uint32_t>(listed.size());
          for (size_t i = 0; i < listed.size(); ++i) {
            PutWide(list->pItems[i].szJid, listed[i]->jid);
            list->pItems[i].wId = listed[i]->id;
          }
        }
      }
    }
    // Sent from here on, so no second start goes while this one is on its way; a start
    // that cannot be sent leaves the member to the next round.
    member->flags = kMemberStartSent;
    std::weak_ptr<CCFMember> weak = member;
    lock_.Later([this, weak, start = Shared(std::move(start))] {
      if (NWOA_Media_StartSession(start.get()) == 0) return;
      // Queued actions run without the lock, so it is taken again to change the flags. The state
      // is compared first because the member may have moved on in the meantime, and the weak
      // pointer covers one that has been removed.
      Section section(*this);
      if (auto failed = weak.lock(); failed && failed->flags == kMemberStartSent) failed->flags = kMemberNew;
    });
  }
}

int32_t CP2PService::OnStartResult(int32_t code, const NWOS_Media_StartSessionInfo& start, const void* answer) {
  auto member = members_->Find(std::u16string(View(start.szPeerJid)));
  if (!member) return 0;
  // On success the member counts as listed, the live members are told and its channels are
  // offered. On failure only those who invited it are told; their list is then cleared, so a later
  // invitation starts with its own inviters.
  if (code == 0) {
    member->flags = kMemberListed;
    for (const auto& live : members_->All())
      if (live->IsLive()) SendAction(live->jid, 4, {member});
    OfferChannels(*member);
    return 0;
  }
  member->flags = kMemberStartFailed;
  const int reason = StartFailureReason(code, session_, answer);
  for (const auto& inviter : member->inviters) SendOffline(inviter, member->jid, reason);
  member->inviters.clear();
  member->End();
  return 0;
}

int32_t CP2PService::OnSendResult(int32_t code, const NWOS_Media_TransportInfo& transport, bool active) {
  auto member = members_->Find(std::u16string(View(transport.szPeerJid)));
  if (!member) return 0;
  Candidate candidate{};
  if (transport.nTransport != 3 || TransportToCandidate(transport, candidate) != 0) return 0;
  const int type = candidate.type;
  // The result of the type 3 offer starts UDP whether the offer succeeded or failed. This comes
  // before the failure handling below, so when the link is dropped for a non-zero code,
  // FailureCheck can still find types 4 and 5 in play and does not turn to the relay too soon.
  if (!active && type == 3 && !member->ended) StartUdp(*member);
  if (member->ended) return 0;
  auto channel = member->ChannelOf(type);
  if (!channel) return 0;
  // The channel is already in use, for instance because the member's own proposal activated it
  // first. A late result must neither activate it again nor, on an error, take it down.
  if (channel->IsOpen(type)) {
    if (code != 0)
      Log(active ? "active channel failed[name:%s, ip:%s, port:%d], but channel is actived\r\n"
                 : "send channel failed[name:%s, ip:%s, port:%d], but channel is actived",
          candidate.name, candidate.address, candidate.port);
    return 0;
  }
  if (RanksAbove(member->activeType, type)) {
    channel->Close(type);
    return 0;
  }
  if (code != 0) {
    Log(active ? "active channel fialed[name:%s, ip:%s, port:%d]\r\n" : "send channel failed[name:%s, ip:%s, port:%d]",
        candidate.name, candidate.address, candidate.port);
    DropChannel(*member, type);
    FailureCheck(*member);
    return 0;
  }
  if (active) {
    Log("channel actived[name:%s, ip:%s, port:%d]", candidate.name, candidate.address, candidate.port);
    Activate(*member, type);
  }
  return 0;
}

int32_t CP2PService::OnRelayAnswer(int32_t code, const NWOS_Media_OpenRelay& request,
                                   const NWOS_Media_RelayChannelInfo* answer) {
  auto member = members_->Find(std::u16string(View(request.szReserved)));
  if (!member) return kNotHandled;
  if (member->ended) return 0;
  if (code != 0 || !answer) {
    // Closing both relay types makes StartRelayChannels fail, so once the direct channels are
    // closed too, FailureCheck gives the member up instead of waiting for a relay.
    if (member->relay) member->relay->Close(6);
    if (member->udp) member->udp->Close(7);
    FailureCheck(*member);
    return 0;
  }
  const std::u16string proto(View(answer->szProto));
  // Bit 2 lets type 6 stay and bit 1 type 7. An answer of "tcp,udp" gives 3 and keeps both; "tcp"
  // alone gives 2, and type 7 is closed.
  int bits = 0;
  if (proto == u"all") {
    bits = 7;
  } else {
    if (proto.find(u"tcp") != std::u16string::npos) bits |= 2;
    if (proto.find(u"udp") != std::u16string::npos) bits |= 1;
    if (proto.find(u"http") != std::u16string::npos) bits |= 4;
  }
  const std::string address = qv::Utf16ToUtf8(View(answer->szHost).substr(0, 127));
  const std::string relaySession = qv::Utf16ToUtf8(View(answer->szSid).substr(0, 129));
  if (address.empty() || relaySession.empty()) return 0;
  for (int type : {6, 7}) {
    auto channel = member->ChannelOf(type);
    if (!channel) continue;
    if (!(type == 6 ? (bits & 2) : (bits & 1))) {
      channel->Close(type);
      continue;
    }
    Candidate candidate{};
    channel->GetLocalCandidate(candidate, type);
    CopyText(candidate.address, sizeof candidate.address, address);
    candidate.port = answer->wPort;
    CopyText(candidate.sessionId, sizeof candidate.sessionId, relaySession);
    // The same candidate serves as local and peer side, because both ends meet at the relay's
    // address under the relay's session id rather than reaching each other directly.
    channel->SetLocalCandidate(candidate, type);
    channel->SetPeerCandidate(candidate, type);
  }
  if (!StartRelayChannels(*member)) FailureCheck(*member);
  return 0;
}

int32_t CP2PService::OnReceivedTransport(const NWOS_Media_TransportInfo& transport) {
  auto member = members_->Find(std::u16string(View(transport.szPeerJid)));
  if (!member) return kNotHandled;
  if (member->ended || !member->IsLive()) return 0;
  Candidate candidate{};
  // Becomes true only when a test has really begun, and it alone decides the answer. An unreadable
  // candidate, a type ranked below the active one, a closed channel and a test that will not start
  // all end in a refusal.
  bool taken = false;
  if (TransportToCandidate(transport, candidate) == 0) {
    const int type = candidate.type;
    auto channel = member->ChannelOf(type);
    if (RanksAbove(member->activeType, type)) {
      Log("recved channel, but level less than current actived channel, name:%s, ip:%s, port:%d", candidate.name,
          candidate.address, candidate.port);
    } else if (channel && !channel->IsClosed(type)) {
      channel->SetPeerCandidate(candidate, type);
      channel->SetTag(0, type);
      taken = channel->Test(type) != 0;
      if (!taken) FailureCheck(*member);
    }
  }
  if (taken) Acknowledge(SessionPart(&transport));
  else Refuse(SessionPart(&transport), MEDIA_IQRESULT_TMINFO);
  return 0;
}

int32_t CP2PService::OnReceivedActive(const NWOS_Media_TransportInfo& transport) {
  auto member = members_->Find(std::u16string(View(transport.szPeerJid)));
  if (!member) return kNotHandled;
  Candidate candidate{};
  if (member->ended || TransportToCandidate(transport, candidate) != 0) {
    Refuse(SessionPart(&transport), MEDIA_IQRESULT_TMACCEPT);
    return 0;
  }
  const int type = candidate.type;
  if (RanksAbove(member->activeType, type)) {
    Log("recved active channel, but level less than current actived channel, name:%s, ip:%s, port:%d", candidate.name,
        candidate.address, candidate.port);
    Refuse(SessionPart(&transport), MEDIA_IQRESULT_TMACCEPT);
    return 0;
  }
  // Both sides may propose the same channel at about the same time. The second proposal is
  // acknowledged without activating the channel again, which would repeat the announcements made
  // by MemberReady.
  if (type == member->activeType) {
    Acknowledge(SessionPart(&transport));
    return 0;
  }
  auto channel = member->ChannelOf(type);
  if (!channel || channel->IsClosed(type)) {
    Refuse(SessionPart(&transport), MEDIA_IQRESULT_TMACCEPT);
    return 0;
  }
  channel->SetPeerCandidate(candidate, type);
  Log("channel actived, name:%s, ip:%s, port:%d", candidate.name, candidate.address, candidate.port);
  Activate(*member, type);
  Acknowledge(SessionPart(&transport));
  return 0;
}

int32_t CP2PService::OnMemberAccepted(const NWOS_Media_AcceptSession& accept) {
  auto member = members_->Find(std::u16string(View(accept.szPeerJid)));
  if (!member) return kNotHandled;
  if (member->ended) return 0;
  Acknowledge(SessionPart(&accept));
  // A repeated accept is acknowledged again but does not set off a second relay request. If the
  // direct channels had all closed before the member accepted, FailureCheck could not yet ask for
  // the relay, so that is made up for here.
  if (!(member->flags & kMemberAccepted)) {
    member->flags |= kMemberAccepted;
    if ((member->flags & kMemberNoChannel) && !(member->flags & kMemberGivenUp)) RequestRelay(*member);
  }
  MemberReady(*member);
  return 0;
}

int32_t CP2PService::OnMemberTerminated(const NWOS_Media_TerminateSession& terminate) {
  auto member = members_->Find(std::u16string(View(terminate.szPeerJid)));
  if (!member) return kNotHandled;
  Acknowledge(SessionPart(&terminate));
  const int reason = OfflineReasonOf(terminate.bReason);
  // Read before End changes the state. A member that was no longer live has had its departure
  // announced already, so the acknowledgement is all it still gets, unless it is the host ending
  // the conference.
  const bool wasLive = member->IsLive();
  if (wasLive) {
    member->End();
    member->packages.Clear();
    std::vector<std::shared_ptr<CP2PChannel>> channels;
    member->TakeChannels(channels);
    ResetLater(std::move(channels));
    MemberEnded(*member);
  }
  // Reason 5 ends the conference only when it comes from the session's initiator; from another
  // member it is an ordinary departure, reported with offline reason 2.
  if (terminate.bReason == 5 && member->jid == std::u16string(View(session_->szInitiator))) {
    // The host ends the conference: every other live member is told, and the service goes.
    for (const auto& other : members_->All()) {
      if (!other->IsLive()) continue;
      auto end = Make<NWOS_Media_TerminateSession>();
      if (!end) continue;
      PutWide(end->szPeerJid, other->jid);
      PutWide(end->szSid, View(session_->szSid));
      end->wSenderType = kSenderHost;
      end->bReason = 5;
      SendLater(std::move(end), &NWOA_Media_TerminateSession);
    }
    // Cleared at once, although the removal is queued, so channel events and invitations that
    // arrive before it no longer start anything. The early return skips the offline notices, since
    // the others have just been sent a terminate.
    running_ = false;
    RemoveLater();
    return 0;
  }
  if (wasLive)
    for (const auto& live : members_->All())
      if (live->IsLive()) SendOffline(live->jid, member->jid, reason);
  return 0;
}

// ---- audio and video ----

void CMultimediaService::OnMemberPacket(CCFMember& member, const MediaDataEvent& data) {
  if (!running_ || !data.pData || data.nLength <= 0) return;
  const size_t length = size_t(data.nLength);
  // Leaves 128 bytes beyond the packet and never goes below 2048: a packet of 1000 bytes needs
  // 2048, one of 3000 needs 3128. The member's buffer only grows and is used again for the next
  // packet.
  const size_t size = std::max<size_t>(length + 128, 2048);
  if (member.received.size() < size) member.received.resize(size);
  std::copy(data.pData, data.pData + length, member.received.begin());
  uint8_t* packet = member.received.data();
  const bool fromTcp = IsTcpKindChannel(member.activeType);
  // The packet in the sender's layout (its from filled in) and in the other one.
  bool ok = fromTcp ? MediaTcpToUdp(packet, length, member.id, GetTickCount(), member.converted)
                    : MediaUdpToTcp(packet, length, member.id, member.converted);
  if (!ok) return;
  // The receiver's id sits at offset 10 in the TCP layout and at offset 6 in the UDP one. Zero
  // addresses all the other connected members. The buffer size above keeps either read inside the
  // buffer.
  const uint16_t to = fromTcp ? Get16(packet + 10) : Get16(packet + 6);
  auto deliver = [&](CCFMember& target) {
    const bool tcpTarget = IsTcpKindChannel(target.activeType);
    // Each packet is converted once, however many receivers it has. Targets on the sender's kind
    // of channel get the packet in its own layout, and the rest share the converted copy.
    if (tcpTarget == fromTcp) SendToMember(target, packet, length);
    else SendToMember(target, member.converted.data(), member.converted.size());
  };
  if (to != 0) {
    auto target = members_->FindById(to);
    if (target && target->IsConnected()) deliver(*target);
    return;
  }
  for (const auto& target : ConnectedMembers(&member)) deliver(*target);
}

// ---- creation ----

int CreateService(const NWOS_Media_SessionInfo& session, const std::string& traversalAddress, uint16_t traversalPort,
                  const std::u16string& hostJid, std::shared_ptr<CP2PService>* out) {
  std::shared_ptr<CP2PService> service;
  // The session type picks the kind of service. A type with no service returns 10 before anything
  // is registered, and the output pointer stays as it was.
  switch (session.stDescription.nType) {
    case 1:
    case 2: service = std::make_shared<CMultimediaService>(); break;
    case 32: service = std::make_shared<CWBDService>(); break;
    default: return 10;
  }
  if (auto services = Services(true)) services->Add(service);
  service->Start(session, traversalAddress, traversalPort, hostJid);
  *out = service;
  return 0;
}

}  // namespace mediabridge
