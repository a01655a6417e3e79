// The support kit's libcurl requests: one easy handle with the options every request
// shares (CCURLBase), and the synchronous POST and GET with the reply kept in memory
// (CCURLPost).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/kit/KTString.h"
#include "core/kit/StreamBuffer.h"

namespace wirelane {

// Called after each transfer attempt: (url, host of the url, port member, libcurl result,
// 0, context).
typedef void (*CURLCompletionCallback)(const char* url, const char* host, int32_t port, int32_t result,
                                       int32_t reserved, void* context);

extern const char* const kCurlUserAgent;  // "Mozilla/4.0 (compatible; )"

// A POST's reply is kept up to this size; a longer one ends the transfer as failed (no real
// answer comes near it, and an endless one must not take the memory).
constexpr uint32_t kMaxPostReply = 32u * 1024 * 1024;
// The connect of the HTTP binding's requests, TLS handshake included: the time the TCP
// client gives its own connect and handshake, so that a server that accepts and says
// nothing holds neither the log-in nor a closed transport's thread.
constexpr long kBindingConnectSeconds = 5;
// The connect of a file transfer's requests (download, range POST, restart query), TLS
// handshake included.
constexpr long kFileConnectSeconds = 10;
// kFileConnectSeconds, unless eimtest.ini [TEST] `file_connect_seconds` shortens it for tests.
long NWO_FileConnectSeconds();

// How long a transfer's bytes may stop moving before it fails: as long as a stalled send of
// the messaging stream takes to count as lost (NWO_StalledSendMs is held to it).
constexpr int32_t kStalledTransferSeconds = 30;
// kStalledTransferSeconds, unless eimtest.ini [TEST] `stall_seconds` shortens it for tests.
int32_t NWO_TransferStallSeconds();
// Once a file range's whole body has gone out, the file server stores it before it answers:
// the wait for the answer's first byte is this many stall times (300 s, as long as the
// WinInet path waits in silence), not one.
constexpr int32_t kAnswerWaitStalls = 10;
// Makes the transfers of the handle fail once no byte moved for `seconds`. Every request of
// the kit gets NWO_TransferStallSeconds from CCURLBase::Open; 0 takes it off (a long poll
// that the server holds without a byte by design).
void NWO_CurlStallLimit(CURL* handle, int32_t seconds);

// One form parameter; joined is "name=value", empty when either part is empty.
struct CURLParam {
  CURLParam(const char* name, const char* value);
  CKTStringA name;
  CKTStringA value;
  CKTStringA joined;
};

// The parts of a URL as CCURLBase::URLParse finds them.
struct CURLUrlParts {
  CKTStringA protocol;
  CKTStringA user;
  CKTStringA password;
  CKTStringA host;
  int32_t port = 0;
  CKTStringA path;
};

class CCURLBase {
 public:
  CCURLBase();
  CCURLBase(const CCURLBase&) = delete;
  CCURLBase& operator=(const CCURLBase&) = delete;
  virtual ~CCURLBase();

  // Creates and sets up the easy handle once; always keeps the callback and context.
  virtual bool Open(bool withRead, CURLCompletionCallback callback, void* context);
  // Before Open: an easy handle an earlier transfer gave up (ReleaseHandle), which Open sets
  // up afresh. libcurl keeps the handle's own multi handle in it, so its transfers need no
  // new one (and no new wake-up socket pair) each.
  void AdoptHandle(CURL* kept);
  // Gives the easy handle up, to be adopted by a later transfer; null when there is none.
  CURL* ReleaseHandle();
  // libcurl's data: how many bytes were taken / supplied.
  virtual int32_t on_recv_data(const uint8_t* data, int32_t count) = 0;
  virtual int32_t on_send_data(uint8_t* buffer, int32_t count) = 0;

  // protocol 1 https, 2 http, 3 ftp.
  void SetAddress(const char* address, int32_t port, int32_t protocol);
  void SetURL(const char* url, const char* userAgent);
  void SetProxy(const char* host, int32_t port, const char* user, const char* password);
  void AddHeader(const char* line);
  int32_t OpenPostRequest(const char* uri);
  void AddParam(const char* name, const char* value);
  // Takes over an open file; transfers are verbose while it is open.
  void SetDebugLog(FILE* log);

  // Splits a URL; false for a null or empty URL.
  static bool URLParse(const char* url, CURLUrlParts* parts);

  CURL* handle() const { return m_curl; }
  const CKTStringA& url() const { return m_url; }
  const CKTStringA& host() const { return m_host; }
  void setHost(const char* host) { m_host.assign(host); }
  const CKTStringA& ip() const { return m_ip; }
  int32_t port() const { return m_port; }

 protected:
  void parseHost();
  void CallCompletion(int32_t result, const char* fallbackHost);
  // Keeps the address of the server that answered, unless one is known already.
  void RememberPrimaryIp();
  // Resolves the server's address and makes the following transfers go to it while the
  // URL, the TLS host-name check and the Host header keep the host name. 0 or -1.
  // `abandoned`: the owner's stop, which ends the wait for the host's address.
  int32_t SwitchToAddress(bool* switched, const char* function, const char* category,
                          const std::function<bool()>& abandoned = {});

  static size_t curl_recv_data(char* data, size_t size, size_t count, void* self);
  static size_t curl_send_data(char* buffer, size_t size, size_t count, void* self);
  static int curl_debug_data(CURL* handle, curl_infotype type, char* data, size_t size, void* self);

  CURL* m_curl = nullptr;
  bool m_opened = false;
  CKTStringA m_url;
  CKTStringA m_host;
  CKTStringA m_ip;
  int32_t m_port = 0;
  curl_slist* m_headers = nullptr;
  curl_slist* m_resolve = nullptr;
  FILE* m_debugLog = nullptr;
  std::vector<CURLParam> m_params;
  CKTStringA m_formBody;
  CURLCompletionCallback m_callback = nullptr;
  void* m_context = nullptr;
};

class CCURLPost : public CCURLBase {
 public:
  CCURLPost() { m_reply.setLimit(kMaxPostReply); }
  ~CCURLPost() override;

  int32_t on_recv_data(const uint8_t* data, int32_t count) override;
  int32_t on_send_data(uint8_t* buffer, int32_t count) override;

  // The HTTP status when the transfer succeeded, the libcurl code when it failed, -1 for
  // a null body or a missing handle. A timeout of -1 keeps the handle's own.
  int32_t PostBufferEx(const char* body, int32_t length, int32_t timeout);
  // POSTs the form parameters; the libcurl code, 93 without a handle.
  int32_t PostRequest();
  int32_t GetRequest();
  int32_t SwitchToIP();

  const CStreamBuffer& reply() const { return m_reply; }
  const CKTStringA& requestId() const { return m_requestId; }
  double totalTime() const { return m_totalTime; }
  bool switched() const { return m_switched; }
  // Set by the owner, possibly from another thread, so that a failed POST is not retried.
  std::atomic<bool> stopping{false};
  // Set by the owner, possibly from another thread: a POST in progress is abandoned (a long
  // poll its owner closes need not run out).
  std::atomic<bool> abandon{false};
  // The stall rule of PostBufferEx (Open sets NWO_TransferStallSeconds); 0 takes it off.
  void SetStallLimit(int32_t seconds);
  // Once the whole body has gone out, the answer may take kAnswerWaitStalls stall times.
  void AllowSlowAnswer() { m_answerStalls = kAnswerWaitStalls; }
  // PostBufferEx retries a failed POST over the host's address only when it never reached
  // the server (its name or its connection failed): one the server may have read is not
  // posted twice.
  void RetryOnlyUnsent() { m_retryOnlyUnsent = true; }
  // A flag of the owner's (its stop) that abandons a POST in progress as well and keeps a
  // failed one from being retried; it outlives the POSTs.
  void AbortOn(const std::atomic<bool>* flag) { m_abortOn = flag; }
  // From any thread: PostBufferEx's transfer in progress, and each one begun later, has
  // kCutGrace from then (or from its start) and is then ended with CURLE_ABORTED_BY_CALLBACK
  // and no retry. libcurl's own check of `abandon` runs only at its next progress call, about
  // a second later while nothing moves, and an ending call must not wait for a server that
  // holds the request. The grace lets a server that read a body answer it, so that a message
  // it took is not reported as failed, and lets a session's terminate still go out.
  void CutTransfer();
  // Ends the transfer in progress at once, and every later one (a poll its owner stopped).
  void Abandon();
  static constexpr std::chrono::milliseconds kCutGrace{250};
  // How long from the cut a POST whose body went out whole waits for its answer: the server
  // may have read it, and a message it took must not be reported ([TEST] cut_answer_wait_ms
  // shortens it).
  static constexpr std::chrono::milliseconds kSentBodyAnswerWait{1000};

 private:
  bool m_retryOnlyUnsent = false;
  static size_t curl_recv_header(char* data, size_t size, size_t count, void* self);
  static int curl_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int curl_prereq(void* self, char* peerIp, char* localIp, int peerPort, int localPort);

  CStreamBuffer m_reply;
  const uint8_t* m_uploadSource = nullptr;
  uint32_t m_uploadSize = 0;
  uint32_t m_uploadPos = 0;
  bool m_switched = false;
  double m_totalTime = 0;
  CKTStringA m_requestId;
  const std::atomic<bool>* m_abortOn = nullptr;
  // PostBufferEx runs its transfer on a multi handle of its own, whose wait a cut can wake;
  // the handle keeps the transfers' connections between them. Made by the first transfer;
  // m_cutLock guards it and the mark of the transfer in progress against a cut.
  std::mutex m_cutLock;
  CURLM* m_multi = nullptr;
  bool m_inTransfer = false;
  bool m_cutting = false;  // under m_cutLock: CutTransfer was called
  std::atomic<bool> m_cut{false};
  // The two ends of the connection whose transfer has begun and has no answer's status line
  // yet (empty otherwise). A connection closed meanwhile (a cut, a stall, a failure) is reset:
  // what its socket still held of the body must not reach the server once the message is
  // put back, sent again or reported.
  std::string m_unansweredEnds;
  void Answered();
  CURLcode Perform();
  // PostBufferEx's stall rule, kept by its progress callback.
  int32_t m_stallSeconds = -1;  // -1: the one Open set
  int32_t m_answerStalls = 1;
  curl_off_t m_moved = 0;
  std::chrono::steady_clock::time_point m_movedAt;
  curl_off_t m_windowBytes = 0;
  std::chrono::steady_clock::time_point m_windowAt;
  bool m_awaitingAnswer = false;
  bool m_stalled = false;
  // The transfer's whole body went to the socket (from its progress).
  bool m_bodySent = false;
};

// The text with every password parameter's value replaced by "***".
CKTStringA mask_password(const char* text);

}  // namespace wirelane
