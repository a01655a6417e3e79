// The objects behind WinInet handles: a session (InternetOpen), a connection
// (InternetConnect) and a request (HttpOpenRequest) with its libcurl transfer.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wininet/wininet.h"

namespace wininet_impl {

enum class Kind { Session, Connection, Request };

// Settings made with InternetSetOption; what a handle leaves unset comes from its parent.
struct Options {
  std::optional<DWORD> connectTimeout;
  std::optional<DWORD> connectRetries;
  std::optional<DWORD> connectBackoff;
  std::optional<DWORD> sendTimeout;
  std::optional<DWORD> receiveTimeout;
  std::optional<DWORD> dataSendTimeout;
  std::optional<DWORD> dataReceiveTimeout;
  std::optional<DWORD> securityFlags;
  std::optional<DWORD> accessType;
  std::optional<std::string> proxy;
  std::optional<std::string> proxyBypass;
  std::optional<std::string> proxyUser;
  std::optional<std::string> proxyPassword;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> agent;
  std::optional<std::string> connectAddress;
};

class Handle : public std::enable_shared_from_this<Handle> {
 public:
  Handle(Kind kind, std::shared_ptr<Handle> parent, DWORD_PTR context);
  virtual ~Handle() = default;

  Kind kind() const { return kind_; }
  const std::shared_ptr<Handle>& parent() const { return parent_; }
  bool IsUnder(const Handle* ancestor) const;

  DWORD_PTR context = 0;
  std::atomic<INTERNET_STATUS_CALLBACK> callback{nullptr};

  template <class T>
  std::optional<T> Effective(std::optional<T> Options::*member) const {
    for (const Handle* h = this; h; h = h->parent_.get()) {
      std::lock_guard<std::mutex> lock(h->optionsLock_);
      if (h->options_.*member) return h->options_.*member;
    }
    return std::nullopt;
  }
  template <class T>
  void Set(std::optional<T> Options::*member, T value) {
    std::lock_guard<std::mutex> lock(optionsLock_);
    options_.*member = std::move(value);
  }

  // Reports a status to the handle's callback; WinInet calls back only for handles
  // that carry a context value.
  void Notify(DWORD status, void* info, DWORD infoLength);

  // Makes a call blocked on this handle return at once; called by InternetCloseHandle.
  virtual void Cancel() {}

 private:
  Kind kind_;
  std::shared_ptr<Handle> parent_;
  mutable std::mutex optionsLock_;
  Options options_;
};

class Session : public Handle {
 public:
  // `defaults` holds the options set on no handle; null for the defaults themselves.
  Session(std::shared_ptr<Handle> defaults, DWORD_PTR context) : Handle(Kind::Session, std::move(defaults), context) {}
};

class Connection : public Handle {
 public:
  Connection(std::shared_ptr<Handle> session, DWORD_PTR context) : Handle(Kind::Connection, std::move(session), context) {}
  std::string server;
  INTERNET_PORT port = 0;
  DWORD service = INTERNET_SERVICE_HTTP;
  DWORD flags = 0;
};

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive ASCII comparison of header names.
bool SameName(const std::string& a, const std::string& b);

// A request and the libcurl transfer of its current send. All transfer work runs on
// the calling thread through a multi handle, so that Cancel can wake a blocked call.
class Request : public Handle {
 public:
  Request(std::shared_ptr<Handle> connection, DWORD_PTR context);
  ~Request() override;

  Connection& connection() const { return static_cast<Connection&>(*parent()); }

  void Cancel() override;

  std::recursive_mutex callLock;  // one call at a time on a request
  std::string verb;
  std::string path;
  std::string version;
  std::string referrer;
  DWORD flags = 0;
  std::vector<Header> headers;

  // Applies one header line with WinInet's modifier rules; returns 0 or an error.
  DWORD AddHeaderLine(const std::string& line, DWORD modifiers);

  // Starts a send. With `streamed`, the body comes through Write and End.
  DWORD Send(const void* body, size_t bodyLength, bool streamed, int64_t streamedTotal);
  DWORD Write(const void* data, size_t length);
  DWORD End();
  // Reads up to `capacity` bytes of the answer body; 0 bytes at its end.
  DWORD Read(void* buffer, size_t capacity, size_t* read);

  enum class State { Fresh, Streaming, Answered, Failed };
  State state() const { return state_; }

  // The final answer's head.
  int status = 0;
  std::string statusLine;
  std::vector<std::string> answerLines;  // "Name: value" lines of the final answer

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* data, size_t size, size_t count, void* self);
  static int OnPrereq(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port, int conn_local_port);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  void Reset();
  DWORD StartTransfer(const void* body, size_t bodyLength, bool streamed, int64_t streamedTotal);
  DWORD Configure(const void* body, size_t bodyLength, bool streamed, int64_t streamedTotal);
  // Runs the transfer until `ready` holds, the transfer ends, the handle is closed or the
  // peer stays silent longer than the time-out; returns 0 or an error.
  template <class Ready>
  DWORD Drive(Ready ready, bool sending);
  DWORD Outcome();   // the error of an ended transfer, 0 when it succeeded
  void Touch() { lastActivity_ = std::chrono::steady_clock::now(); }
  bool HeadReady() const { return headComplete_ || finished_; }

  char errorText_[CURL_ERROR_SIZE] = {};
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::atomic<bool> cancelled_{false};
  State state_ = State::Fresh;

  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool connected_ = false;
  std::chrono::steady_clock::time_point lastActivity_;
  curl_off_t lastProgress_ = 0;

  // Streamed body.
  std::string upload_;
  size_t uploadPos_ = 0;
  bool uploadEnded_ = false;
  bool readPaused_ = false;
  bool bodyWanted_ = false;

  // Answer.
  int blockStatus_ = 0;
  std::string blockStatusLine_;
  std::vector<std::string> blockLines_;
  bool headComplete_ = false;
  std::string body_;
  size_t bodyPos_ = 0;
  bool writePaused_ = false;
};

// The handle table: InternetCloseHandle and every call go through it.
HINTERNET Register(std::shared_ptr<Handle> handle);
std::shared_ptr<Handle> Lookup(HINTERNET handle);
bool Close(HINTERNET handle);

// The process-wide libcurl share (cookies, TLS sessions, name lookups).
CURLSH* Share();
void EnsureCurlInit();

// Percent-encodes the characters that may not stand raw in a URL (ICU_ENCODE_SPACES_ONLY
// and ICU_ENCODE_PERCENT narrow or widen the set).
std::string EscapeUrlText(const std::string& text, DWORD flags);

// `message` is libcurl's error text of the transfer, when there is one.
DWORD MapCurlError(CURLcode code, CURL* easy, const char* message);

}  // namespace wininet_impl
