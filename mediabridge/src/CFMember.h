// A conference member as the host's service sees it (every participant, the host's own
// client included): its id, JID, flags, the channels the service offers it, the buffers
// of media conversion and the whiteboard packages waiting for its acknowledgement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ChannelTcp.h"
#include "ChannelUdp.h"
#include "Package.h"
#include "WireFormat.h"

namespace mediabridge {

enum MemberFlag : uint32_t {
  kMemberNew = 0,
  kMemberStartSent = 0x01,
  kMemberListed = 0x02,
  kMemberStartFailed = 0x04,
  kMemberAccepted = 0x08,
  kMemberNoChannel = 0x20,
  kMemberRelayRequested = 0x40,
  kMemberGivenUp = 0x80,
  kMemberActive = 0x100,
  kMemberEnded = 0x200,
};

class CCFMember {
 public:
  CCFMember(uint16_t id, std::u16string jid) : id(id), jid(std::move(jid)) {}

  bool IsLive() const { return !(flags & (kMemberStartFailed | kMemberGivenUp | kMemberEnded)); }
  bool IsConnected() const { return IsLive() && (flags & kMemberAccepted) && (flags & kMemberActive); }
  // The member's channel serving that type (3 link, 4, 5, 7 UDP, 6 relay TCP).
  std::shared_ptr<CP2PChannel> ChannelOf(int type) const;
  // Ended mark, flags exactly 0x200, no active type, every channel closed, no inviters.
  void End();
  // The channels, handed out so the caller can reset them outside the service's lock.
  void TakeChannels(std::vector<std::shared_ptr<CP2PChannel>>& out);
  bool IsInviter(const std::u16string& inviter) const;

  const uint16_t id;
  const std::u16string jid;
  uint32_t flags = kMemberNew;
  bool ended = false;
  int activeType = 0;
  std::shared_ptr<CP2PChannelTcpLink> link;
  std::shared_ptr<CP2PChannelUdp> udp;
  std::shared_ptr<CP2PChannelRelayTcp> relay;
  Bytes received;   // the packet as it arrived (its from field may be filled in)
  Bytes converted;  // the packet in the other layout
  uint32_t lastPackageId = 0;
  CPackageList packages;
  std::vector<std::u16string> inviters;
};

// The members of one service, in order of arrival, with the next member id.
class CCFMemberManage {
 public:
  std::shared_ptr<CCFMember> Find(const std::u16string& jid) const;
  std::shared_ptr<CCFMember> FindById(uint16_t id) const;
  std::shared_ptr<CCFMember> Add(const std::u16string& jid);
  size_t LiveCount() const;
  const std::vector<std::shared_ptr<CCFMember>>& All() const { return members_; }
  void TakeAll(std::vector<std::shared_ptr<CCFMember>>& out) { out.swap(members_); }

 private:
  std::vector<std::shared_ptr<CCFMember>> members_;
  uint16_t nextId_ = 1;
};

}  // namespace mediabridge
