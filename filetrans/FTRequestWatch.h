// Bounds each request of a WinInet file transfer as a whole: WinInet's time-outs count only
// silence, so a file server that trickles its bytes would hold a request for as long as it
// goes on. Once an armed request has run for its bound, `cut` runs on the watch's own thread
// (it closes the transfer's handles, which ends the blocked call as failed).
//
//   CFTRequestWatch watch([&] { client.CloseHandles(); });
//   watch.Arm(std::chrono::seconds(FT_FileRequestSeconds()));  // at each request's start
//   watch.Disarm();                                           // before the client goes
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace wirelane {

// How long one file-server request over WinInet may take as a whole (its send, the answer and
// its reading): as long as a libcurl transfer of the engine may (its CURLOPT_TIMEOUT).
constexpr long kFileRequestSeconds = 2000;
// kFileRequestSeconds, unless eimtest.ini [TEST] `file_request_seconds` shortens it for tests.
long FT_FileRequestSeconds();

class CFTRequestWatch {
 public:
  explicit CFTRequestWatch(std::function<void()> cut);
  // Waits for a cut under way.
  ~CFTRequestWatch();
  CFTRequestWatch(const CFTRequestWatch&) = delete;
  CFTRequestWatch& operator=(const CFTRequestWatch&) = delete;

  // The bound of the request that starts now (a request still armed is replaced).
  void Arm(std::chrono::milliseconds bound);
  // Once it returns, no cut runs until the next Arm.
  void Disarm();
  // Whether a request was cut since the last Arm.
  bool Expired();

 private:
  void Watch();

  std::function<void()> m_cut;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
  bool m_cutting = false;
  bool m_expired = false;
  bool m_ended = false;
  std::thread m_thread;  // last: it uses the members above
};

}  // namespace wirelane
