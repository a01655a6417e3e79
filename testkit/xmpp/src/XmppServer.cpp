/*
 * Serves XMPP clients over TCP and, when the options ask for it, over WebSocket and HTTP binding,
 * and keeps the sessions of all transports in one list. For TCP, Serve runs the read loop: bytes
 * go into the session, which answers through a TcpLink, and a requested TLS handshake happens
 * between two reads. The remaining methods mostly wait for, copy or act on the listed sessions, or
 * pass settings on to the HTTP endpoint.
 */
#include "FramedEndpoints.h"
#include "SessionImpl.h"

#include <atomic>

namespace testkit::xmpp {

namespace {

// A session's link over one TCP connection of the test kit.
class TcpLink : public StanzaLink {
 public:
  explicit TcpLink(Connection& connection) : connection_(connection) {}
  bool Write(std::string_view bytes) override { return connection_.Write(bytes); }
  bool StartTls() override { return connection_.StartTls(); }
  bool IsTls() const override { return connection_.IsTls(); }
  void Close() override { connection_.Close(); }
  void Reset() override { connection_.Reset(); }
  void StallReads() override { connection_.StallReads(); }
  bool DropIncoming(bool drop) override { return connection_.DropIncoming(drop); }

 private:
  Connection& connection_;
};

}  // namespace

// RunActions reads the text only for Send, filling in {id} and {jid}; the other kinds act by their
// kind alone, and their text is what UnmetRules shows for a rule that begins with them.
Action act::Send(std::string text) { return {Action::Kind::Send, std::move(text), Millis(0)}; }
Action act::EndStream() { return {Action::Kind::EndStream, "</stream:stream>", Millis(0)}; }
Action act::Close() { return {Action::Kind::Close, "(close)", Millis(0)}; }
Action act::Reset() { return {Action::Kind::Reset, "(reset)", Millis(0)}; }
Action act::Stall() { return {Action::Kind::Stall, "(stall)", Millis(0)}; }
Action act::Pause(Millis duration) { return {Action::Kind::Pause, "(pause)", duration}; }

struct XmppServer::Impl {
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<XmppSession>> sessions;
  std::uint64_t nextId = 0;
  std::atomic<int> toRefuse{0};
  std::atomic<int> refused{0};
  // Last, so that they stop (and join every connection's thread) before the rest goes.
  std::unique_ptr<TcpServer> tcp;
  std::unique_ptr<WebSocketEndpoint> webSocket;
  std::unique_ptr<HttpBindingEndpoint> httpBinding;

  // The id is given under the same lock as the place in the list, so the session at index 0 has id
  // 1. The list entry and the caller's handle share one Impl.
  std::shared_ptr<XmppSession::Impl> NewSession() {
    std::lock_guard lock(mutex);
    auto inside = std::make_shared<XmppSession::Impl>(++nextId, state);
    sessions.push_back(std::make_shared<XmppSession>(inside));
    changed.notify_all();
    return inside;
  }

  void Serve(Connection& connection) {
    // A session waits for its client as long as the connection lasts.
    connection.SetTimeLimit(kNoLimit);
    // Takes one refusal by compare-and-swap, since connections are served in parallel: a failed
    // exchange reloads left and tries again, so the count can't drop below 0. With toRefuse at 2,
    // two connections are reset and the third is served.
    for (int left = toRefuse; left > 0;) {
      if (!toRefuse.compare_exchange_weak(left, left - 1)) continue;
      ++refused;
      connection.Reset();
      return;
    }
    std::shared_ptr<XmppSession::Impl> inside = NewSession();
    XmppSession session(inside);
    TcpLink link(connection);
    // The link lives on this stack, so the loop below is left only by ways that lead to Detach.
    session.Attach(&link);
    while (auto bytes = connection.ReadSome()) {
      if (!session.Feed(*bytes)) break;
      if (session.TlsRequested()) session.TlsDone(link.StartTls());
      bool stalled;
      {
        // Another thread can stall the session at any moment, hence the lock. Feed returns true
        // for a stalled session so that this check is reached.
        std::lock_guard lock(inside->mutex);
        stalled = inside->stalled;
      }
      if (stalled) {
        connection.Stall();
        break;
      }
    }
    session.Detach();
  }
};

XmppServer::XmppServer(XmppServerOptions options) : impl_(std::make_shared<Impl>()) {
  TcpServerOptions tcpOptions;
  tcpOptions.port = options.port;
  tcpOptions.cert = options.cert;
  tcpOptions.receiveBufferBytes = options.receiveBufferBytes;
  // What tcpOptions needs is copied before this move, and the move comes before the endpoints
  // exist, because a client may be served as soon as they do.
  impl_->state->options = std::move(options);
  impl_->tcp = std::make_unique<TcpServer>([impl = impl_.get()](Connection& c) { impl->Serve(c); }, tcpOptions);
  const XmppServerOptions& given = impl_->state->options;
  auto maker = [impl = impl_.get()] { return impl->NewSession(); };
  if (given.webSocket) impl_->webSocket = std::make_unique<WebSocketEndpoint>(given, maker);
  if (given.httpBinding) impl_->httpBinding = std::make_unique<HttpBindingEndpoint>(given, maker);
}

XmppServer::~XmppServer() {
  // The endpoints' callbacks hold a raw Impl pointer, so they are destroyed while impl_ still
  // keeps it alive.
  impl_->httpBinding.reset();
  impl_->webSocket.reset();
  impl_->tcp.reset();
}

std::uint16_t XmppServer::Port() const { return impl_->tcp->Port(); }

std::uint16_t XmppServer::WebSocketPort() const { return impl_->webSocket ? impl_->webSocket->Port() : 0; }

std::uint16_t XmppServer::HttpBindingPort() const { return impl_->httpBinding ? impl_->httpBinding->Port() : 0; }

void XmppServer::AddAccount(Account account) {
  std::lock_guard lock(impl_->state->accountsMutex);
  impl_->state->options.accounts.push_back(std::move(account));
}

void XmppServer::Expect(Rule rule) { impl_->state->rules.Add(std::move(rule)); }

std::vector<std::string> XmppServer::UnmetRules() const { return impl_->state->rules.Unmet(); }

std::shared_ptr<XmppSession> XmppServer::Session(std::size_t index, Millis wait) const {
  std::unique_lock lock(impl_->mutex);
  // Sessions are counted in order of creation and stay listed after they close, while a refused
  // connection is never listed. Index 2 waits for the third session; nullptr means the wait ran
  // out.
  if (!impl_->changed.wait_for(lock, wait, [&] { return impl_->sessions.size() > index; })) return nullptr;
  return impl_->sessions[index];
}

void XmppServer::DropSessions() {
  std::vector<std::shared_ptr<XmppSession>> all;
  {
    std::lock_guard lock(impl_->mutex);
    // Copied so that the list isn't locked while sessions are reset; one registered after the copy
    // is left alone.
    all = impl_->sessions;
  }
  for (const auto& session : all)
    if (session->IsOpen()) session->Reset();
}

void XmppServer::StallSessions() {
  std::vector<std::shared_ptr<XmppSession>> all;
  {
    std::lock_guard lock(impl_->mutex);
    all = impl_->sessions;
  }
  for (const auto& session : all)
    if (session->IsOpen()) session->Stall();
}

std::size_t XmppServer::HeldHttpSends() const { return impl_->httpBinding ? impl_->httpBinding->HeldSends() : 0; }

void XmppServer::HoldHttpTerminateAnswers(bool hold) {
  if (impl_->httpBinding) impl_->httpBinding->HoldTerminateAnswers(hold);
}

void XmppServer::HoldEndedHttpPolls(bool hold, bool untilReleased) {
  if (impl_->httpBinding) impl_->httpBinding->HoldEndedSessionsPolls(hold, untilReleased);
}

void XmppServer::RefuseHttpSends(std::string marker, int status, int times) {
  if (impl_->httpBinding) impl_->httpBinding->RefuseSends(std::move(marker), status, times);
}

std::size_t XmppServer::RefusedHttpSends() const {
  return impl_->httpBinding ? impl_->httpBinding->RefusedSends() : 0;
}

std::size_t XmppServer::HeldHttpPolls() const { return impl_->httpBinding ? impl_->httpBinding->HeldPolls() : 0; }

std::size_t XmppServer::HttpSendsInFlight() const {
  return impl_->httpBinding ? impl_->httpBinding->SendsInFlight() : 0;
}

// Replaces what is left of an earlier count instead of adding to it.
void XmppServer::RefuseNext(int count) { impl_->toRefuse = count < 0 ? 0 : count; }

int XmppServer::RefusedCount() const { return impl_->refused; }

std::size_t XmppServer::SessionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::vector<std::string> XmppServer::Errors() const {
  std::vector<std::shared_ptr<XmppSession>> all;
  {
    std::lock_guard lock(impl_->mutex);
    all = impl_->sessions;
  }
  std::vector<std::string> out = impl_->tcp->Errors();
  for (const auto& session : all) {
    for (auto& error : session->Errors()) out.push_back("session " + std::to_string(session->Id()) + ": " + error);
  }
  return out;
}

}  // namespace testkit::xmpp
