// What all channels share: types and names, the candidate that describes an address, the
// status flags of the two halves of a channel record, the abstract channel, serial numbers
// and session ids, and the mapping to Wirelane's transport candidate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "records/NWOS.h"

namespace mediabridge {

enum ChannelFlag : uint32_t {
  kFlagGathering = 0x01,
  kFlagGathered = 0x02,
  kFlagGatherFailed = 0x04,
  kFlagTesting = 0x08,
  kFlagTested = 0x10,
  kFlagTestFailed = 0x20,
  kFlagOpen = 0x80,
  kFlagGivenUp = 0x100,
  kFlagClosed = 0x200,
};

enum ChannelState : int32_t { kStateInitial = 1, kStateOpen = 2, kStateClosed = 3 };

enum ChannelEvent : int32_t {
  kEventGathered = 0,
  kEventTested = 1,
  kEventData = 2,
  kEventTraversalSlow = 3,
  kEventSocketError = 4,
  kEventKeepAliveTimeout = 5,
};

struct Candidate {
  char name[128];
  char address[512];
  uint16_t port;
  char sessionId[130];
  int32_t type;
};

struct HalfRecord {
  uint32_t flags;
  uint32_t answer;  // 0 none, 1 binding response, 2 binding error response
  Candidate candidate;
};

struct ChannelRecord {
  int32_t type;
  int32_t state;
  int32_t serial;
  int32_t tag;
  HalfRecord local;
  HalfRecord peer;
  char seenAddress[20];
  uint16_t seenPort;
};

// The channel's name text of a type ("" outside 1-8).
const char* ChannelTypeName(int type);
// Whether `a` ranks above `b` (lower numbers rank higher; 0 means none and ranks lowest).
inline bool RanksAbove(int a, int b) { return a != 0 && (b == 0 || a < b); }

// The module-wide serial counter (seeded from rand() on first use).
int32_t NextSerial();
// A new 40-character session id (SHA-1 of a counter, a random number and the local address).
std::string NewSessionId();
// Copies a text into a fixed buffer, cut to fit.
void CopyText(char* buffer, size_t size, const std::string& text);

// Candidate <-> signalling record. 0 on success, 20 for a type or kind that has no mapping.
int CandidateToTransport(const Candidate& candidate, NWOS_Media_TransportInfo& transport);
int TransportToCandidate(const NWOS_Media_TransportInfo& transport, Candidate& candidate);

// The owner's handler of channel events: (result, event, data).
using ChannelCallback = std::function<void(int32_t result, int32_t event, void* data)>;

class CP2PChannel : public std::enable_shared_from_this<CP2PChannel> {
 public:
  virtual ~CP2PChannel();
  virtual int Init(ChannelCallback callback) = 0;
  virtual void Reset() = 0;
  virtual void Close(int type) = 0;
  virtual int IsClosed(int type) = 0;
  virtual void SetLocalFailed(int type) = 0;
  virtual int IsLocalFailed(int type) = 0;
  virtual void SetPeerFailed(int type) = 0;
  virtual int IsPeerFailed(int type) = 0;
  virtual int Open(int type) = 0;
  virtual int IsOpen(int type) = 0;
  virtual int IsUsable(int type) = 0;
  virtual int Kind() = 0;
  virtual int IsConnected(int type) = 0;
  // Copies of the candidates (false for a type the channel does not serve).
  virtual bool GetLocalCandidate(Candidate& candidate, int type) = 0;
  virtual void SetLocalCandidate(const Candidate& candidate, int type) = 0;
  virtual bool GetPeerCandidate(Candidate& candidate, int type) = 0;
  virtual void SetPeerCandidate(const Candidate& candidate, int type) = 0;
  virtual void SetTag(int32_t value, int type) = 0;
  virtual int32_t GetTag(int type) = 0;
  virtual int Gather(int type) = 0;
  virtual int Test(int type) = 0;
  virtual int Send(const uint8_t* data, int length, int flags) = 0;
  // Sends without ever waiting for the peer: what the path cannot take now either waits in
  // the channel (TCP) or is lost, as a datagram may be. Forwarding and keep-alives use it,
  // so that no peer that stops reading holds up the thread that serves the others.
  virtual int Post(const uint8_t* data, int length) { return Send(data, length, 0); }

  void SetHostByte(uint8_t host) { host_ = host; }
  void SetRoleByte(uint8_t role) { role_ = role; }
  uint8_t RoleByte() const { return role_; }
  std::string DisplayName(int type) const;

 protected:
  CP2PChannel();
  // A worker's pause; ends early when the channel is being reset or destroyed.
  void Nap(uint32_t ms);
  void WakeWorkers();
  void RearmWorkers();

  void Raise(int32_t result, int32_t event, void* data);
  void SetCallback(ChannelCallback callback);

  std::mutex callbackLock_;
  ChannelCallback callback_;
  std::atomic<uint8_t> host_{0};
  std::atomic<uint8_t> role_{1};
  std::atomic<uint64_t> lastSend_{0};
  std::atomic<uint64_t> lastReceive_{0};

 private:
  struct EventHandle {
    void* handle;
    EventHandle();
    ~EventHandle();
  } stop_;
};

// The operations each kind of channel answers in its own way (its socket, its threads and
// what an unserved type reads as), declared alike in the TCP and UDP channels.
#define MB_CHANNEL_OPERATIONS                         \
  void Reset() override;                              \
  int IsOpen(int type) override;                      \
  int IsConnected(int type) override;                 \
  int Gather(int type) override;                      \
  int Test(int type) override;                        \
  int Send(const uint8_t* data, int length, int flags) override

// What the TCP and UDP channels share: the records of the types a channel serves, read and
// written under the channel's lock. A type the channel does not serve reads as closed and
// failed, with no candidates, flags or tag.
class CP2PChannelRecords : public CP2PChannel {
 public:
  // How often an open channel sends a keep-alive when it sends nothing else, and how long
  // it waits for traffic before it raises the keep-alive timeout.
  struct KeepAliveTiming {
    uint64_t sendMs;
    uint64_t limitMs;
  };
  explicit CP2PChannelRecords(KeepAliveTiming keepAlive) : keepAlive_(keepAlive) {}

  // Makes the records new for a session (ClearRecords), rearms the workers and takes the
  // owner's handler; 1.
  int Init(ChannelCallback callback) final;
  // Opens a served record that is not closed, from now on as its last traffic, and starts the
  // keep-alive (StartKeepAlive's answer); 0 for a closed record or a type not served.
  int Open(int type) final;
  void Close(int type) override;
  int IsClosed(int type) override;
  void SetLocalFailed(int type) override;
  int IsLocalFailed(int type) override;
  void SetPeerFailed(int type) override;
  int IsPeerFailed(int type) override;
  int IsUsable(int type) override;
  bool GetLocalCandidate(Candidate& candidate, int type) override;
  void SetLocalCandidate(const Candidate& candidate, int type) override;
  bool GetPeerCandidate(Candidate& candidate, int type) override;
  void SetPeerCandidate(const Candidate& candidate, int type) override;
  void SetTag(int32_t value, int type) override;
  int32_t GetTag(int type) override;
  uint32_t LocalFlags(int type);
  uint32_t PeerFlags(int type);

 protected:
  // Under the lock: each served record made new for a session, with what the channel keeps.
  virtual void ClearRecords() = 0;
  // Under the lock, as a record opens.
  virtual void OnRecordOpened(int) {}
  // Starts the keep-alive worker of the open record; 1 when it runs.
  virtual int StartKeepAlive() = 0;
  // The end of a reset: the owner's handler, the role and the traffic clocks are forgotten.
  void ForgetSession();

  // One turn of a keep-alive loop: a keep-alive packet (posted, never waited for) when
  // nothing was sent for the channel's send interval (then `sent`, if any), the keep-alive
  // timeout of `type` raised when nothing came within its limit.
  void KeepAliveTurn(int type, const std::function<void()>& sent = nullptr);

  // Copies the candidate of one half of a type's record out, or in; false for a type the
  // channel does not serve.
  bool CopyCandidate(int type, HalfRecord ChannelRecord::*half, Candidate* out, const Candidate* in);

  // The record of a type the channel serves, null for any other; called under lock_.
  virtual ChannelRecord* RecordOf(int type) = 0;
  // fn(record) under the lock, or `absent` for a type the channel does not serve.
  template <class Result, class Fn>
  Result WithRecord(int type, Result absent, Fn fn) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ChannelRecord* record = RecordOf(type);
    return record ? static_cast<Result>(fn(*record)) : absent;
  }

  std::recursive_mutex lock_;
  const KeepAliveTiming keepAlive_;
};

// Record helpers shared by the TCP and UDP channels (the caller holds the channel's lock).
void InitRecord(ChannelRecord& record, int type, const std::string& name);
bool IsRecordUsable(const ChannelRecord& record);

}  // namespace mediabridge
