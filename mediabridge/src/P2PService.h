// The conference service in the host's client: one member entry per participant, channels
// offered to each member (the link to the service's link server, the UDP channel, the
// relay), signalling with the members as host, and forwarding between them: media packets
// (CMultimediaService) or whiteboard packets with a floor token (CWBDService).
//
// Signals, channel events, link hand-overs, the sender worker and the sweep all reach the
// member list from their own threads; one lock per service keeps the list and every
// member's flags consistent. Signals go, channels are reset and the service leaves the
// registry only after that lock is left (CObjectLock): a signal to the host's own client
// comes straight back into the dispatcher, and channel workers may be waiting for the lock
// inside an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CFMember.h"
#include "MediaRecords.h"
#include "Module.h"
#include "ObjectLock.h"
#include "TcpServer.h"
#include "UtilThread.h"
#include "mediabridge/mediabridge.h"

namespace mediabridge {

class CP2PService : public CServiceHandler, public std::enable_shared_from_this<CP2PService> {
 public:
  static constexpr size_t kMaxLiveMembers = 6;
  static constexpr uint64_t kIdleMs = 180000;

  CP2PService();
  ~CP2PService() override;

  // 1 when started; 0 when already running.
  virtual int Start(const NWOS_Media_SessionInfo& session, const std::string& traversalAddress,
                    uint16_t traversalPort, const std::u16string& hostJid);
  virtual void Stop();
  // The host's own entry (flags 10), announced to the live members and offered channels.
  void AddHostMember();

  // CServiceHandler
  std::u16string GetSessionId() const override;
  int32_t HandleMedia(int32_t kind, const NWOS_CallbackInfo& info) override;
  bool IsRunning() const override { return running_; }
  void StopService() override { Stop(); }
  void MemberOffline(const std::u16string& jid) override;
  bool IsIdle(uint64_t now) const override;

  // What tests read of the member list: id and flags of a JID's entry (false when none).
  bool MemberState(const std::u16string& jid, uint16_t* id, uint32_t* flags, int* activeType);

 protected:
  // One entry into the service: holds the lock; leaving the outermost one runs what was
  // queued meanwhile.
  class Section : public CObjectLock::Section {
   public:
    explicit Section(CP2PService& service) : CObjectLock::Section(service.lock_) {}
  };

  virtual void OnMemberPacket(CCFMember& member, const MediaDataEvent& data);
  virtual void MemberLost(CCFMember& member);
  virtual void MemberFailed(CCFMember& member);
  virtual void MemberReady(CCFMember& member);
  virtual void MemberEnded(CCFMember& member);
  void OnTestSucceeded(CCFMember& member, const Candidate& candidate);
  // A signal, sent once the lock is left.
  template <class T, class Operation> void SendLater(Owned<T> record, Operation send) {
    lock_.Later([record = Shared(std::move(record)), send] { send(record.get()); });
  }
  void ResetLater(std::vector<std::shared_ptr<CP2PChannel>> channels);
  // Leaves the registry once the lock is left.
  void RemoveLater();

  // Ends a live member and tells the live members (offline, with the reason).
  void EndAndAnnounce(CCFMember& member, int reason);
  void SendAction(const std::u16string& to, int action, const std::vector<std::shared_ptr<CCFMember>>& members,
                  int offlineReason = 0);
  void SendOffline(const std::u16string& to, const std::u16string& jid, int reason);
  // Sends a packet to a connected member on its active channel without waiting for it.
  void SendToMember(CCFMember& member, const uint8_t* data, size_t length);
  std::vector<std::shared_ptr<CCFMember>> ConnectedMembers(const CCFMember* except = nullptr) const;

  mutable CObjectLock lock_;
  std::unique_ptr<CCFMemberManage> members_;
  std::atomic<bool> running_{false};
  uint64_t startTick_ = 0;
  NWOS_Media_SessionInfo* session_ = nullptr;

 private:
  void PrepareMember(CCFMember& member);
  void OnChannelEvent(uint16_t memberId, int32_t result, int32_t event, void* data);
  void OfferChannels(CCFMember& member);
  void StartUdp(CCFMember& member);
  void FailureCheck(CCFMember& member);
  void RequestRelay(CCFMember& member);
  bool StartRelayChannels(CCFMember& member);
  void Activate(CCFMember& member, int type);
  void DropChannel(CCFMember& member, int type);
  void StartMembers();
  void AnswerSignal(const NWOS_Media_Session& record, int signalType, Owned<NWOS_Media_Error> error);
  void Acknowledge(const NWOS_Media_Session& record, int signalType = 0);
  void Refuse(const NWOS_Media_Session& record, int signalType);
  void OnLink(const std::string& sessionId, SOCKET socket, const std::string& address, uint16_t port);

  int32_t OnStartResult(int32_t code, const NWOS_Media_StartSessionInfo& start, const void* answer);
  int32_t OnSendResult(int32_t code, const NWOS_Media_TransportInfo& transport, bool active);
  int32_t OnRelayAnswer(int32_t code, const NWOS_Media_OpenRelay& request, const NWOS_Media_RelayChannelInfo* answer);
  int32_t OnReceivedTransport(const NWOS_Media_TransportInfo& transport);
  int32_t OnReceivedActive(const NWOS_Media_TransportInfo& transport);
  int32_t OnMemberAccepted(const NWOS_Media_AcceptSession& accept);
  int32_t OnMemberTerminated(const NWOS_Media_TerminateSession& terminate);
  int32_t OnMemberAction(const NWOS_Media_CFMemberAction& action);

  std::u16string hostJid_;
  std::string traversalAddress_;
  uint16_t traversalPort_ = 0;
  std::unique_ptr<CTcpService> link_;
};

// Audio and video conferences: media packets converted between the members' layouts.
class CMultimediaService : public CP2PService {
 protected:
  void OnMemberPacket(CCFMember& member, const MediaDataEvent& data) override;
};

// Whiteboard conferences: reliable delivery to UDP members and the floor token.
class CWBDService : public CP2PService {
 public:
  ~CWBDService() override;
  void Stop() override;
  uint16_t FloorHolder() const;

 protected:
  void OnMemberPacket(CCFMember& member, const MediaDataEvent& data) override;
  void MemberReady(CCFMember& member) override;
  void MemberEnded(CCFMember& member) override;

 private:
  void OnFloor(CCFMember& member, ServicePacket& packet, bool udpSender, bool repeat);
  void HandOver(uint16_t released);
  void Deliver(CCFMember& member, const ServicePacket& packet);
  void Broadcast(const ServicePacket& packet, const CCFMember* except = nullptr);
  void Acknowledge(CCFMember& member, const ServicePacket& packet, bool busy = false);
  void StartSender();
  void SenderLoop();

  uint16_t holder_ = 0;
  uint16_t waiting_ = 0;
  uint32_t nextPackageId_ = 1;
  CUtilThread sender_;
};

// Makes, registers and starts the service of a session by its media kind: 0 with the
// service, or 10 for a kind that has none.
int CreateService(const NWOS_Media_SessionInfo& session, const std::string& traversalAddress, uint16_t traversalPort,
                  const std::u16string& hostJid, std::shared_ptr<CP2PService>* out);

}  // namespace mediabridge
