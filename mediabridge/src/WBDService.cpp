// Whiteboard conferences: data and control packets forwarded to every member, reliably to
// members on UDP channels (acknowledged, retransmitted by the sender worker), and the floor
// token that one member holds at a time.
#include "MediaLog.h"
#include "MediaRecords.h"
#include "P2PService.h"
#include "win32/clock.h"

namespace mediabridge {

CWBDService::~CWBDService() { sender_.Stop(3000); }

void CWBDService::Stop() {
  {
    Section section(*this);
    // Cleared in a section of its own: SenderLoop takes the same lock each round, so waiting for
    // the worker while holding it could deadlock.
    running_ = false;
  }
  // The worker leaves its loop once the service no longer runs.
  sender_.Stop(3000);
  CP2PService::Stop();
}

uint16_t CWBDService::FloorHolder() const {
  CObjectLock::Section section(lock_);
  return holder_;
}

// Answers with the ends swapped and the same package id: a packet 12 from 5 to 0 gets an ack 12
// from 0 to 5. The ack is sent once and not queued; if it is lost, the member's repeat brings
// another.
void CWBDService::Acknowledge(CCFMember& member, const ServicePacket& packet, bool busy) {
  ServicePacket ack;
  ack.type = kPacketAck;
  ack.from = packet.to;
  ack.to = packet.from;
  ack.packageId = packet.packageId;
  ack.busy = busy;
  const Bytes bytes = EncodeUdp(ack);
  SendToMember(member, bytes.data(), bytes.size());
}

// TCP kinds get the packet at once. For the others it is only queued here: the worker does the
// sending, and the package stays a candidate until the member's ack removes it by package id.
void CWBDService::Deliver(CCFMember& member, const ServicePacket& packet) {
  if (IsTcpKindChannel(member.activeType)) {
    const Bytes bytes = EncodeTcp(packet);
    SendToMember(member, bytes.data(), bytes.size());
    return;
  }
  auto package = std::make_shared<CPackage>();
  package->packageId = packet.packageId;
  package->packet = EncodeUdp(packet);
  member.packages.Add(std::move(package));
  StartSender();
}

void CWBDService::Broadcast(const ServicePacket& packet, const CCFMember* except) {
  for (const auto& member : ConnectedMembers(except)) Deliver(*member, packet);
}

// Called for each queued packet; a worker that has ended is replaced, one still running is kept.
// IsRunning may block for its 5 ms look.
void CWBDService::StartSender() {
  if (sender_.IsRunning()) return;
  sender_.Start([this] {
    SenderLoop();
    return 0;
  });
}

void CWBDService::SenderLoop() {
  for (;;) {
    {
      // Held for one round over the members and released before the sleep, so that other holders
      // of the lock get their turn.
      Section section(*this);
      if (!running_ || !members_) return;
      const uint64_t now = qv::NowMs();
      for (const auto& member : members_->All()) {
        if (!member->IsConnected() || IsTcpKindChannel(member->activeType)) continue;
        CCFMember& target = *member;
        member->packages.Visit(now, [&](const Bytes& bytes) { SendToMember(target, bytes.data(), bytes.size()); });
      }
    }
    Sleep(5);
  }
}

void CWBDService::OnMemberPacket(CCFMember& member, const MediaDataEvent& data) {
  if (!running_ || !data.pData || data.nLength <= 0) return;
  const bool udpSender = !IsTcpKindChannel(member.activeType);
  ServicePacket packet;
  if (!ParsePacket(data.pData, size_t(data.nLength), !udpSender, packet)) return;
  if (packet.from == 0) packet.from = member.id;
  switch (packet.type) {
    case kPacketWbdData:
    case kPacketWbdControl: {
      if (udpSender) {
        // Acknowledged before the repeat check, because a repeat may mean that the first ack was
        // lost. With lastPackageId 7, a second 7 is answered and dropped, while 8 is forwarded.
        Acknowledge(member, packet);
        if (packet.packageId <= member.lastPackageId) return;  // a repeat: acknowledged again only
        member.lastPackageId = packet.packageId;
      }
      // Members count their packages independently, so two may both send a 3. The service's own
      // number keeps them apart in a receiver's queue, where acks remove by id.
      packet.packageId = nextPackageId_++;
      if (packet.to != 0) {
        auto target = members_->FindById(packet.to);
        if (target && target->IsConnected()) {
          Deliver(*target, packet);
          return;
        }
      }
      // Also reached when the named target is unknown or not connected: the packet then goes to
      // everyone but its sender.
      Broadcast(packet, &member);
      return;
    }
    case kPacketAck:
    case kPacketAck43:
    case kPacketAck51:
      if (udpSender) member.packages.Remove(packet.packageId);
      return;
    case kPacketFloor: {
      // A repeat is still passed on, since OnFloor must answer it again, possibly with busy, but
      // must not act on it twice.
      bool repeat = false;
      if (udpSender) {
        repeat = packet.packageId <= member.lastPackageId;
        if (!repeat) member.lastPackageId = packet.packageId;
      }
      OnFloor(member, packet, udpSender, repeat);
      return;
    }
    default:
      return;
  }
}

void CWBDService::OnFloor(CCFMember& member, ServicePacket& packet, bool udpSender, bool repeat) {
  if (packet.action == kFloorRequest) {
    auto holder = holder_ ? members_->FindById(holder_) : nullptr;
    // A holder that is gone or not connected counts as no holder, so the floor is granted at once.
    // The grant goes to all connected members, the requester included.
    if (!holder || !holder->IsConnected()) {
      if (udpSender) Acknowledge(member, packet);
      if (repeat) return;
      waiting_ = 0;
      holder_ = member.id;
      ServicePacket grant;
      grant.type = kPacketFloor;
      grant.from = holder_;
      grant.packageId = nextPackageId_++;
      grant.action = kFloorGranted;
      Broadcast(grant);
      return;
    }
    auto waiter = waiting_ ? members_->FindById(waiting_) : nullptr;
    // There is one waiting place. A member already in it may ask again, and a waiter that lost its
    // connection gives way.
    if (waiter && waiting_ != member.id && waiter->IsConnected()) {
      Acknowledge(member, packet, true);  // busy: someone else waits already
      return;
    }
    if (udpSender) {
      waiting_ = member.id;
      Acknowledge(member, packet);
    }
    if (repeat) return;
    ServicePacket request;
    request.type = kPacketFloor;
    request.from = member.id;
    request.to = holder_;
    request.packageId = nextPackageId_++;
    request.action = kFloorRequest;
    // The holder is asked to let go; its kFloorFree then leads to HandOver, which serves waiting_.
    Deliver(*holder, request);
    return;
  }
  if (packet.action == kFloorFree) {
    if (udpSender) Acknowledge(member, packet);
    // Only the holder can free the floor. Without the repeat check, a late duplicate could release
    // a floor the member has since regained.
    if (member.id == holder_ && !repeat) {
      holder_ = 0;
      HandOver(member.id);
    }
  }
}

// Callers clear holder_ first, as the branch without a waiter leaves it alone. If 3 lets go while
// 5 waits, 5 becomes holder and is announced as granted; with nobody waiting, the announcement is
// a free from 3.
void CWBDService::HandOver(uint16_t released) {
  auto waiter = waiting_ ? members_->FindById(waiting_) : nullptr;
  ServicePacket announce;
  announce.type = kPacketFloor;
  if (waiter && waiter->IsConnected()) {
    holder_ = waiting_;
    waiting_ = 0;
    announce.from = holder_;
    announce.action = kFloorGranted;
  } else {
    announce.from = released;
    announce.action = kFloorFree;
  }
  announce.packageId = nextPackageId_++;
  Broadcast(announce);
}

void CWBDService::MemberReady(CCFMember& member) {
  CP2PService::MemberReady(member);
  // The host holds the floor first, without an announcement.
  if (holder_ == 0 && member.IsConnected() && session_ && member.jid == std::u16string(View(session_->szInitiator)))
    holder_ = member.id;
}

// A leaving holder passes the floor on as if it had freed it; a leaving waiter just gives up its
// place, without an announcement.
void CWBDService::MemberEnded(CCFMember& member) {
  if (member.id == holder_) {
    holder_ = 0;
    HandOver(member.id);
  } else if (member.id == waiting_) {
    waiting_ = 0;
  }
}

}  // namespace mediabridge
