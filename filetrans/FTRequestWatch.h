// Bounds each request of a WinInet file transfer as a whole: WinInet's time-outs count only
// silence, so a file server that trickles its bytes would hold a request for as long as it
// goes on. Once an armed request has run for its bound, `cut` runs on the watch's own thread
// (it closes the transfer's handles, which ends the blocked call as failed).
//
//   CFTRequestWatch watch([&] { client.CloseHandles(); });
//   watch.Arm(std::chrono::seconds(FT_FileRequestSeconds()));  // at each request's start
//   watch.Disarm();                                           // before the client goes
#pragma once

#include <functional>

#include "win32/deadlinewatch.h"

namespace wirelane {

// How long one file-server request over WinInet may take as a whole (its send, the answer and
// its reading): as long as a libcurl transfer of the engine may (its CURLOPT_TIMEOUT).
constexpr long kFileRequestSeconds = 2000;
// kFileRequestSeconds, unless eimtest.ini [TEST] `file_request_seconds` shortens it for tests.
long FT_FileRequestSeconds();

// The process's deadline watch, disarmed until the first request; its cut is logged.
class CFTRequestWatch : public qv::DeadlineWatch {
 public:
  explicit CFTRequestWatch(std::function<void()> cut);
};

}  // namespace wirelane
