/*
 * Maps channel types to the three channel objects a conference member holds, closes them or hands
 * them over, and finds members by a linear search in order of arrival.
 */
#include "CFMember.h"

#include <algorithm>

namespace mediabridge {

std::shared_ptr<CP2PChannel> CCFMember::ChannelOf(int type) const {
  switch (type) {
    case 3: return link;
    case 4:
    // Types 4, 5 and 7 share one UDP object, so the pointer alone doesn't tell which of them is
    // meant.
    case 5:
    case 7: return udp;
    case 6: return relay;
    default: return nullptr;
  }
}

// The flags are assigned, not added to, so an earlier accepted or active mark is lost and IsLive
// turns false. The channel pointers stay set until TakeChannels moves them out.
void CCFMember::End() {
  ended = true;
  flags = kMemberEnded;
  activeType = 0;
  if (link) link->Close(3);
  if (udp) {
    udp->Close(4);
    udp->Close(5);
    udp->Close(7);
  }
  if (relay) relay->Close(6);
  inviters.clear();
}

void CCFMember::TakeChannels(std::vector<std::shared_ptr<CP2PChannel>>& out) {
  if (link) out.push_back(std::move(link));
  if (udp) out.push_back(std::move(udp));
  if (relay) out.push_back(std::move(relay));
  link.reset();
  udp.reset();
  relay.reset();
}

bool CCFMember::IsInviter(const std::u16string& inviter) const {
  return std::find(inviters.begin(), inviters.end(), inviter) != inviters.end();
}

std::shared_ptr<CCFMember> CCFMemberManage::Find(const std::u16string& jid) const {
  for (const auto& member : members_)
    if (member->jid == jid) return member;
  return nullptr;
}

std::shared_ptr<CCFMember> CCFMemberManage::FindById(uint16_t id) const {
  for (const auto& member : members_)
    if (member->id == id) return member;
  return nullptr;
}

// Ids count up from 1. A jid added twice gets two entries, and Find returns the earlier one.
std::shared_ptr<CCFMember> CCFMemberManage::Add(const std::u16string& jid) {
  auto member = std::make_shared<CCFMember>(nextId_++, jid);
  members_.push_back(member);
  return member;
}

size_t CCFMemberManage::LiveCount() const {
  return static_cast<size_t>(
      std::count_if(members_.begin(), members_.end(), [](const auto& member) { return member->IsLive(); }));
}

}  // namespace mediabridge
