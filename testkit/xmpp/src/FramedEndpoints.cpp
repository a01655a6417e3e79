#include "FramedEndpoints.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace testkit::xmpp {

namespace {

constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string AcceptKey(const std::string& key) {
  const std::string joined = key + kWebSocketGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char encoded[64] = {};
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// A server frame: final, unmasked, text unless told otherwise.
std::string ServerFrame(std::string_view payload, std::uint8_t opcode = 0x1) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

class WebSocketLink : public StanzaLink {
 public:
  explicit WebSocketLink(Connection& connection) : connection_(connection) {}
  bool Write(std::string_view bytes) override { return connection_.Write(ServerFrame(bytes)); }
  bool WriteFrame(std::uint8_t opcode, std::string_view payload) override {
    return connection_.Write(ServerFrame(payload, opcode));
  }
  bool WriteFrames(const std::vector<std::string>& payloads) override {
    std::string frames;
    for (const std::string& payload : payloads) frames += ServerFrame(payload);
    return connection_.Write(frames);
  }
  bool StartTls() override { return false; }
  bool IsTls() const override { return connection_.IsTls(); }
  void Close() override { connection_.Close(); }
  void Reset() override { connection_.Reset(); }
  void StallReads() override { connection_.StallReads(); }
  bool DropIncoming(bool drop) override { return connection_.DropIncoming(drop); }

 private:
  Connection& connection_;
};

// One client frame's payload, unmasked; nullopt when the connection ended or the frame
// breaks the rules a client must keep (masked, at most 64 MiB).
struct ClientFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

std::optional<ClientFrame> ReadClientFrame(Connection& connection, std::string& error) {
  auto head = connection.ReadExactly(2);
  if (!head) return std::nullopt;
  ClientFrame frame;
  frame.opcode = static_cast<std::uint8_t>((*head)[0]) & 0x0F;
  const auto second = static_cast<std::uint8_t>((*head)[1]);
  if ((second & 0x80) == 0) {
    error = "unmasked client frame";
    return std::nullopt;
  }
  std::uint64_t length = second & 0x7F;
  if (length >= 126) {
    auto extended = connection.ReadExactly(length == 126 ? 2 : 8);
    if (!extended) return std::nullopt;
    length = 0;
    for (char c : *extended) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  if (length > 64u * 1024 * 1024) {
    error = "client frame too large";
    return std::nullopt;
  }
  auto mask = connection.ReadExactly(4);
  if (!mask) return std::nullopt;
  auto payload = connection.ReadExactly(static_cast<std::size_t>(length));
  if (!payload) return std::nullopt;
  for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ (*mask)[i % 4]);
  frame.payload = std::move(*payload);
  return frame;
}

HttpServerOptions TlsOptions(bool tls, const XmppServerOptions& options) {
  HttpServerOptions http;
  http.tls = tls;
  http.cert = options.cert;
  http.receiveBufferBytes = options.receiveBufferBytes;
  return http;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// WebSocket

WebSocketEndpoint::WebSocketEndpoint(const XmppServerOptions& options, SessionMaker makeSession)
    : makeSession_(std::move(makeSession)), refusal_(options.webSocketRefusal) {
  http_ = std::make_unique<HttpServer>(TlsOptions(true, options));
  http_->RouteConnection("GET", "/ws", [this](Connection& c, const HttpRequest& r) { Serve(c, r); });
}

WebSocketEndpoint::~WebSocketEndpoint() { http_.reset(); }

void WebSocketEndpoint::Serve(Connection& connection, const HttpRequest& request) {
  const std::string key = request.Header("Sec-WebSocket-Key");
  if (refusal_ != 0 || key.empty() || !EqualsNoCase(request.Header("Upgrade"), "websocket")) {
    const int status = refusal_ != 0 ? refusal_ : 400;
    connection.Write("HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
    connection.Close();
    return;
  }
  if (!connection.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        AcceptKey(key) + "\r\n\r\n")) {
    return;
  }
  // A session waits for its client as long as the connection lasts.
  connection.SetTimeLimit(kNoLimit);
  auto inside = makeSession_();
  XmppSession session(inside);
  WebSocketLink link(connection);
  session.AttachFramed(&link);
  std::string error;
  while (auto frame = ReadClientFrame(connection, error)) {
    if (frame->opcode == 0x8 || frame->opcode == 0x9 || frame->opcode == 0xA) {
      const char* kind = frame->opcode == 0x8 ? "ws-close:" : frame->opcode == 0x9 ? "ws-ping:" : "ws-pong:";
      inside->Note(kind + frame->payload);
    }
    if (frame->opcode == 0x8) break;
    if (frame->opcode != 0x1 && frame->opcode != 0x0) continue;
    if (!session.Feed(frame->payload)) break;
    bool stalled;
    {
      std::lock_guard lock(inside->mutex);
      stalled = inside->stalled;
    }
    if (stalled) {
      connection.Stall();
      break;
    }
  }
  if (!error.empty()) inside->AddError(error);
  session.Detach();
}

// ---------------------------------------------------------------------------------------
// HTTP binding

namespace {

// What a client's <body> holds: its attributes' text and the elements inside it.
struct BodyText {
  bool ok = false;
  std::string attributes;
  std::string inner;
};

BodyText SplitBody(const std::string& text) {
  BodyText body;
  const std::size_t open = text.find("<body");
  if (open == std::string::npos) return body;
  const std::size_t close = text.find('>', open);
  if (close == std::string::npos) return body;
  body.ok = true;
  if (text[close - 1] == '/') {
    body.attributes = text.substr(open + 5, close - 1 - open - 5);
    return body;
  }
  body.attributes = text.substr(open + 5, close - open - 5);
  const std::size_t end = text.rfind("</body>");
  if (end == std::string::npos || end < close) {
    body.ok = false;
    return body;
  }
  body.inner = text.substr(close + 1, end - close - 1);
  return body;
}

HttpResponse XmlAnswer(std::string text) {
  HttpResponse response;
  response.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
  response.body = std::move(text);
  return response;
}

}  // namespace

struct HttpBindingEndpoint::Binding : StanzaLink {
  Binding(HttpBindingEndpoint& endpoint, std::string sessionId, std::shared_ptr<XmppSession::Impl> inside)
      : owner(endpoint), sid(std::move(sessionId)), impl(inside), session(std::move(inside)) {}

  bool Write(std::string_view bytes) override {
    std::lock_guard lock(owner.mutex_);
    if (closed) return false;
    pending.append(bytes);
    owner.changed_.notify_all();
    return true;
  }
  bool StartTls() override { return false; }
  bool IsTls() const override { return tls; }
  void Close() override { End(false); }
  void Reset() override { End(true); }
  void End(bool reset) {
    std::lock_guard lock(owner.mutex_);
    closed = true;
    resetPending = resetPending || reset;
    owner.changed_.notify_all();
  }
  // Lets the session go once its end was noticed (never from inside the session's calls).
  void DetachOnce() {
    bool first;
    {
      std::lock_guard lock(owner.mutex_);
      first = !detached;
      detached = true;
    }
    if (first) session.Detach();
  }

  HttpBindingEndpoint& owner;
  const std::string sid;
  std::shared_ptr<XmppSession::Impl> impl;
  XmppSession session;
  bool tls = false;
  // Guarded by the endpoint's mutex.
  std::string pending;
  bool closed = false;
  bool resetPending = false;
  bool detached = false;
};

HttpBindingEndpoint::HttpBindingEndpoint(const XmppServerOptions& options, SessionMaker makeSession)
    : makeSession_(std::move(makeSession)),
      hold_(options.httpPollHold),
      tls_(options.httpBindingTls),
      holdWhenStalled_(options.httpHoldWhenStalled) {
  http_ = std::make_unique<HttpServer>(TlsOptions(options.httpBindingTls, options));
  http_->Route("POST", "/", [this](const HttpRequest& r) { return Answer(r); });
  if (holdWhenStalled_)
    http_->RouteBeforeBody(
        "POST", "/", [this](const HttpRequest& head) { return Stalled(Find(head.query)); },
        [this](Connection& c, const HttpRequest& head) { HoldUnread(c, head); });
}

HttpBindingEndpoint::~HttpBindingEndpoint() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  http_.reset();
  for (auto& [sid, binding] : bindings_) binding->DetachOnce();
}

void HttpBindingEndpoint::HoldTerminateAnswers(bool hold) {
  std::lock_guard lock(mutex_);
  holdTerminate_ = hold;
  changed_.notify_all();
}

void HttpBindingEndpoint::HoldEndedSessionsPolls(bool hold, bool untilReleased) {
  std::lock_guard lock(mutex_);
  holdEndedPolls_ = hold;
  holdEndedUntilReleased_ = hold && untilReleased;
  changed_.notify_all();
}

void HttpBindingEndpoint::RefuseSends(std::string marker, int status, int times) {
  std::lock_guard lock(mutex_);
  refuseMarker_ = std::move(marker);
  refuseStatus_ = status;
  refuseTimes_ = times;
}

std::size_t HttpBindingEndpoint::RefusedSends() {
  std::lock_guard lock(mutex_);
  return refusedSends_;
}

std::size_t HttpBindingEndpoint::HeldSends() {
  std::lock_guard lock(mutex_);
  return heldSends_;
}

std::size_t HttpBindingEndpoint::HeldPolls() {
  std::lock_guard lock(mutex_);
  return heldPolls_;
}

std::shared_ptr<HttpBindingEndpoint::Binding> HttpBindingEndpoint::Find(const std::string& sid) {
  std::lock_guard lock(mutex_);
  const auto found = bindings_.find(sid);
  return found == bindings_.end() || found->second->closed ? nullptr : found->second;
}

bool HttpBindingEndpoint::Stalled(const std::shared_ptr<Binding>& binding) {
  if (!binding || !holdWhenStalled_) return false;
  std::lock_guard lock(binding->impl->mutex);
  return binding->impl->stalled;
}

HttpResponse HttpBindingEndpoint::HoldUntilEnded(const std::shared_ptr<Binding>& binding, std::size_t* held) {
  std::unique_lock lock(mutex_);
  if (held) ++*held;
  changed_.wait(lock, [&] { return stopping_ || binding->closed; });
  HttpResponse response{404};
  if (std::exchange(binding->resetPending, false)) response.drop = HttpResponse::Drop::Reset;
  lock.unlock();
  binding->DetachOnce();
  return response;
}

void HttpBindingEndpoint::HoldUnread(Connection& connection, const HttpRequest& head) {
  const std::shared_ptr<Binding> binding = Find(head.query);
  connection.SetTimeLimit(kNoLimit);
  // Only the <body> element's start tag is read, to tell a send (stanzas inside) from a
  // poll (an empty element): a send's stanzas stay unread, pushing back on the client's
  // send as a stalled stream does.
  const std::optional<std::string> start = binding ? connection.ReadUntil(">") : std::nullopt;
  const bool send = start && start->size() >= 2 && (*start)[start->size() - 2] != '/';
  const HttpResponse response = binding ? HoldUntilEnded(binding, send ? &heldSends_ : &heldPolls_) : HttpResponse{404};
  if (response.drop == HttpResponse::Drop::Reset) {
    connection.Reset();
    return;
  }
  // The body is left unread: the connection ends with the answer.
  connection.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  connection.Close();
}

HttpResponse HttpBindingEndpoint::Answer(const HttpRequest& request) {
  const BodyText body = SplitBody(request.body);
  if (!body.ok) return HttpResponse{400};
  const std::string sid = request.query;
  const bool send = !sid.empty() && !body.inner.empty();
  if (send) ++sendsInFlight_;
  struct Answered {
    std::atomic<std::size_t>* count;
    ~Answered() {
      if (count) --*count;
    }
  } answered{send ? &sendsInFlight_ : nullptr};
  std::shared_ptr<Binding> binding;
  if (sid.empty()) {
    if (body.inner.empty()) return HttpResponse{404};
    std::lock_guard lock(mutex_);
    const std::string fresh = "sid" + std::to_string(++nextSid_);
    binding = std::make_shared<Binding>(*this, fresh, makeSession_());
    binding->tls = tls_;
    bindings_[fresh] = binding;
  } else {
    std::lock_guard lock(mutex_);
    auto found = bindings_.find(sid);
    if (found == bindings_.end()) return HttpResponse{404};
    binding = found->second;
    // Refused as a proxy's body limit refuses it: read whole, never handed to the session.
    if (send && refuseTimes_ > 0 && body.inner.find(refuseMarker_) != std::string::npos) {
      --refuseTimes_;
      ++refusedSends_;
      HttpResponse response{refuseStatus_ > 0 ? refuseStatus_ : 200};
      if (refuseStatus_ <= 0) response.drop = HttpResponse::Drop::Reset;
      return response;
    }
  }
  const bool poll = !sid.empty() && body.inner.empty() && body.attributes.find("terminate") == std::string::npos;
  // Whether a poll of an ended session is held to its end.
  auto pollWaits = [&] { return poll && holdEndedPolls_ && !stopping_; };
  auto refused = [&]() -> std::optional<HttpResponse> {
    std::unique_lock lock(mutex_);
    if (!binding->closed) return std::nullopt;
    if (pollWaits() && holdEndedUntilReleased_) {
      changed_.wait(lock, [&] { return !pollWaits(); });
    } else if (pollWaits()) {
      changed_.wait_for(lock, hold_, [&] { return !pollWaits(); });
    }
    HttpResponse response{404};
    if (std::exchange(binding->resetPending, false)) response.drop = HttpResponse::Drop::Reset;
    return response;
  };
  if (sid.empty()) binding->session.AttachFramed(binding.get());
  if (auto answer = refused()) {
    binding->DetachOnce();
    return *answer;
  }
  // A stalled session answers nothing more: each request, a send or a poll, is held
  // unanswered until the session ends, as a server that hangs leaves it. Only a send whose
  // stanzas stay unread (above) counts as a held send: this one was read whole, the session
  // stalled after its head came.
  if (Stalled(binding)) return HoldUntilEnded(binding, send ? nullptr : &heldPolls_);
  const std::string head = "<body sid='" + binding->sid + "'";
  if (body.attributes.find("terminate") != std::string::npos) {
    binding->impl->Note("end");
    binding->End(false);
    binding->DetachOnce();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !holdTerminate_; });
    return XmlAnswer(head + " type='terminate'/>");
  }
  if (!body.inner.empty() || sid.empty()) {
    const std::size_t takenBefore = binding->session.Received().size();
    binding->session.Feed(body.inner);
    if (auto answer = refused()) {
      // The session ended while it read the send. A server answers 404 only for a session it
      // no longer knows, before it reads the body: one whose session took the stanzas answers
      // them as taken, with the session's end, so that the client neither sends them again nor
      // reports them. A reset still drops the answer.
      const bool taken = send && answer->drop == HttpResponse::Drop::None &&
                         binding->session.Received().size() > takenBefore;
      binding->DetachOnce();
      if (taken) return XmlAnswer(head + " type='terminate'/>");
      return *answer;
    }
    if (!sid.empty()) return XmlAnswer(head + "/>");
    // The first answer names the session and carries what the log-in produced.
    std::lock_guard lock(mutex_);
    std::string text = head + ">" + binding->pending + "</body>";
    binding->pending.clear();
    return XmlAnswer(std::move(text));
  }
  // A poll: held until there is something to deliver.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, hold_, [&] {
    return stopping_ || (binding->closed && (!pollWaits() || holdEndedUntilReleased_)) || !binding->pending.empty();
  });
  // Ended meanwhile, with the hold kept until released.
  if (binding->closed && pollWaits() && holdEndedUntilReleased_) changed_.wait(lock, [&] { return !pollWaits(); });
  // Stalled meanwhile: what is pending stays undelivered.
  bool stalledNow;
  lock.unlock();
  {
    std::lock_guard sessionLock(binding->impl->mutex);
    stalledNow = holdWhenStalled_ && binding->impl->stalled;
  }
  lock.lock();
  if (stalledNow && !binding->closed && !stopping_) {
    lock.unlock();
    return HoldUntilEnded(binding, &heldPolls_);
  }
  if (binding->closed) {
    HttpResponse response{404};
    if (std::exchange(binding->resetPending, false)) response.drop = HttpResponse::Drop::Reset;
    lock.unlock();
    binding->DetachOnce();
    return response;
  }
  std::string text = binding->pending.empty() ? head + "/>" : head + ">" + binding->pending + "</body>";
  binding->pending.clear();
  return XmlAnswer(std::move(text));
}

}  // namespace testkit::xmpp
