// The object the main client holds for one media session: it owns the channels, drives the
// signalling through Wirelane's media operations, picks the active channel, carries data
// and reports to the client through one callback.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ChannelTcp.h"
#include "ChannelUdp.h"
#include "MediaRecords.h"
#include "Module.h"
#include "ObjectLock.h"
#include "mediabridge/mediabridge.h"

namespace mediabridge {

class CP2PService;

// The fixed text that names the client to the traversal server.
extern const char kBindingUserName[];

class CP2PConnect final : public IMediabridge, public CCountedHandler {
 public:
  static constexpr uint64_t kSessionTimeoutMs = 300000;
  static constexpr uint64_t kRelayGraceMs = 5000;

  CP2PConnect();
  ~CP2PConnect() override;

  // IP2PConnect / IMediabridge
  LONG AddRef() override;
  LONG Release() override;
  int32_t Init(const MediaConnectConfig* config, MediabridgeCallback callback, void* user) override;
  int32_t Start(const WCHAR* ownJid) override;
  int32_t Answer(const WCHAR* ownJid, const NWOS_Media_StartSessionInfo* start) override;
  int32_t Accept() override;
  int32_t Terminate(int32_t reason, const WCHAR* text) override;
  int32_t OpenRelay() override;
  int32_t CloseChannel(int32_t type) override;
  int32_t Send(const void* data, int32_t length, int32_t flags) override;
  int32_t Close() override;
  int32_t InviteMembers(const NWOS_Media_InviteUsers* members) override;

  // CCountedHandler
  std::u16string GetSessionId() const override;
  int32_t HandleMedia(int32_t kind, const NWOS_CallbackInfo& info) override;
  bool TryAddRef() override;
  LONG ReleaseRef() override;
  // Makes a reference taken by TryAddRef one of the client's handles; false once the client
  // has let its last handle go.
  bool AdoptAsHandle();

  // Set by the factories.
  void Prepare(const NWOS_Media_SessionInfo& session, bool conference, const WCHAR* peerJid,
               const WCHAR* peerResource);
  // The 10-second sweep's time-out check.
  void CheckTimeout(uint64_t now);

 private:
  // The connection's lock, with a reference held until what was queued meanwhile has run
  // (the client may release its last handle from its callback).
  class Section {
   public:
    explicit Section(CP2PConnect& connect);
    ~Section();

   private:
    struct Held {
      CP2PConnect* connect;
      ~Held();
    } held_;
    CObjectLock::Section section_;
  };

  std::shared_ptr<CP2PChannel> ChannelOf(int type);
  void OnChannelEvent(int32_t result, int32_t event, void* data);
  // The client's callback, called at once; never with the lock held.
  void Deliver(int32_t result, int32_t event, void* data);
  // The same once the lock is left (only inside a section).
  void Report(int32_t result, int32_t event, void* data);
  void KeepSessionId();
  bool StartGathering();
  void RequestRelay();
  void CheckNoChannel();
  bool AnyChannelAlive();
  bool AnyChannelConnected();
  void DropChannel(int type);
  void Activate(int type);
  void StartRelayTimer();
  void DeleteRelayTimer();
  static VOID CALLBACK OnRelayTimer(PVOID self, BOOLEAN);
  void FillSession(NWOS_Media_TransportInfo& transport);
  template <class T> void FillHead(T& record);
  // Answers a received signal once the lock is left.
  void AnswerSignal(const std::u16string& peerJid, const std::u16string& peerResource, const WCHAR* iqId,
                    int signalType, Owned<NWOS_Media_Error> error);
  void Acknowledge(const WCHAR* iqId);
  void Refuse(const WCHAR* iqId, int signalType);
  int32_t OnRelayAnswer(int32_t code, const NWOS_Media_RelayChannelInfo* answer);
  int32_t OnTransportSent(int32_t code, const NWOS_Media_TransportInfo& transport);
  int32_t OnActiveSent(int32_t code, const NWOS_Media_TransportInfo& transport);
  int32_t OnReceivedTransport(const NWOS_Media_TransportInfo& transport);
  int32_t OnReceivedActive(const NWOS_Media_TransportInfo& transport);

  // Every reference, the client's handles (AddRef, Release) and the short ones of the
  // library's own threads and lookups (TryAddRef, ReleaseRef); the object goes with the last.
  std::atomic<LONG> refs_{1};
  std::atomic<LONG> handles_{1};
  CObjectLock lock_;
  mutable std::mutex sidLock_;
  std::u16string sid_;  // the registry looks it up without the connection's lock
  int activeType_ = 0;
  std::shared_ptr<CP2PChannelDirectTcp> direct_;
  std::shared_ptr<CP2PChannelUdp> udp_;
  std::shared_ptr<CP2PChannelRelayTcp> relay_;
  HANDLE relayTimer_ = nullptr;
  NWOS_Media_SessionInfo* session_ = nullptr;
  uint64_t startTick_ = 0;
  int relayState_ = 0;
  bool accepted_ = false;
  std::atomic<bool> closed_{true};
  MediabridgeCallback callback_ = nullptr;
  void* user_ = nullptr;
  int role_ = 0;
  std::string localAddress_;
  std::u16string ownJid_;
  std::u16string peerJid_;
  std::u16string peerResource_;
  std::string traversalAddress_;
  uint16_t traversalPort_ = 0;
  bool conference_ = false;
  // The service a conference host's start made; the service registry owns it.
  std::weak_ptr<CP2PService> service_;
};

}  // namespace mediabridge
