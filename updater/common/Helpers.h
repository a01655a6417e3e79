// Small helpers the updater's parts share: the thread wrapper, the TCP/UDP socket wrapper,
// IPv4 address records, GUID text, the local address and the file digest.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rnv {

// A thread whose loop watches a stop flag that its owner sets.
class CEMThread {
 public:
  ~CEMThread();
  // 0 started (or already running), -1 when no thread could be made. The routine runs once
  // the thread is recorded here, so that it may hand its owner to a thread that stops it.
  int Start(std::function<void()> run);
  // Sets the stop flag and waits for the thread to end.
  void Stop();
  bool StopRequested() const { return flags_->stop.load(); }
  bool Running() const { return flags_->running.load(); }
  void RequestStop() { flags_->stop = true; }

 private:
  // Shared with the thread, which sets them as it ends: its owner may be gone by then (an
  // owner released on its own thread lets the thread go).
  struct Flags {
    std::atomic<bool> running{false};
    std::atomic<bool> stop{true};
  };
  std::mutex lock_;  // guards thread_
  std::thread thread_;
  const std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

// An IPv4 address with the first number of the dotted form in the most significant byte.
struct AddressRecord {
  uint16_t port = 0;
  uint32_t ip = 0;
};

std::string AddressText(uint32_t ip);
uint32_t AddressFromText(const std::string& dotted);
// The first IPv4 address of this host's own name ($QV_LAN_HOST when set), as text.
std::string LocalAddress();

class CEMTcpSocket {
 public:
  CEMTcpSocket();  // a new TCP socket
  explicit CEMTcpSocket(int adopted);
  ~CEMTcpSocket();
  CEMTcpSocket(const CEMTcpSocket&) = delete;
  CEMTcpSocket& operator=(const CEMTcpSocket&) = delete;

  void Recreate();
  int Connect(const AddressRecord& peer);  // 0 or -1
  std::unique_ptr<CEMTcpSocket> Accept();
  // Exactly n bytes: n, 0 when the peer closed, -1 on an error (or the receive time-out).
  int ReceiveExactly(void* buffer, int n);
  // Every byte or -1.
  int SendAll(const void* data, int n);
  void SetReceiveTimeout(int ms);
  // A send that cannot go on for ms (the peer stopped reading) fails with -1.
  void SetSendTimeout(int ms);
  // Readiness within ms: bit 1 readable, bit 2 writable; -1 on error.
  int Wait(int ms, bool read, bool write);
  void Shutdown();
  void Close();
  int Handle() const { return socket_; }
  const AddressRecord& Peer() const { return peer_; }

 private:
  int socket_ = -1;
  AddressRecord peer_;
};

// A new GUID as 36 upper-case characters without braces.
std::string GuidText();

// The MD5 of a file as 32 lowercase hex characters; empty when it cannot be read, or when
// `cut` is set before the whole file is read (a stop need not wait for a large file).
std::string FileMd5(const std::string& path, const std::atomic<bool>* cut = nullptr);
// The size of a file, or for a folder the sum of the files below it; 0 when missing.
int64_t PathSize(const std::string& path);
// The text after the last separator.
std::string FileNameOfPath(const std::string& path);

}  // namespace rnv
