// The framings of the protocol server besides the plain stream: WebSocket text frames over
// TLS, and the HTTP binding (each stanza POSTed inside a <body>, pushes delivered to a long
// poll). Both carry the same sessions, rules and scripts as the stream.
#pragma once

#include "SessionImpl.h"
#include "testkit/HttpServer.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace testkit::xmpp {

using SessionMaker = std::function<std::shared_ptr<XmppSession::Impl>()>;

class WebSocketEndpoint {
 public:
  WebSocketEndpoint(const XmppServerOptions& options, SessionMaker makeSession);
  ~WebSocketEndpoint();
  std::uint16_t Port() const { return http_->Port(); }

 private:
  void Serve(Connection& connection, const HttpRequest& request);

  SessionMaker makeSession_;
  int refusal_;
  std::unique_ptr<HttpServer> http_;
};

class HttpBindingEndpoint {
 public:
  HttpBindingEndpoint(const XmppServerOptions& options, SessionMaker makeSession);
  ~HttpBindingEndpoint();
  std::uint16_t Port() const { return http_->Port(); }
  // Requests of stalled sessions held unanswered so far: sends whose stanzas were left
  // unread, and polls.
  std::size_t HeldSends();
  std::size_t HeldPolls();
  // Requests of open sessions that carry stanzas and are not answered yet.
  std::size_t SendsInFlight() const { return sendsInFlight_; }
  // While held, a terminate ends its session at once (the session's poll is answered) but
  // its own answer waits for the release.
  void HoldTerminateAnswers(bool hold);
  // While held, the polls of an ended session are refused only after the poll hold, or
  // (`untilReleased`) only once the hold is let go: a send, not the poll, meets the end first.
  void HoldEndedSessionsPolls(bool hold, bool untilReleased);
  // Answers `status` to the next `times` sends whose body holds `marker`, read whole and
  // their stanzas left unfed (status 0: the connection is reset instead, no answer at all).
  void RefuseSends(std::string marker, int status, int times);
  // How many sends were refused so far.
  std::size_t RefusedSends();

  struct Binding;

 private:
  HttpResponse Answer(const HttpRequest& request);
  // The open binding of a session id, or null.
  std::shared_ptr<Binding> Find(const std::string& sid);
  bool Stalled(const std::shared_ptr<Binding>& binding);
  // Holds a request of a stalled session until the session ends (counted in `held` unless
  // null); the answer then.
  HttpResponse HoldUntilEnded(const std::shared_ptr<Binding>& binding, std::size_t* held);
  // A request of a session already stalled when it came, its body left unread.
  void HoldUnread(Connection& connection, const HttpRequest& head);

  SessionMaker makeSession_;
  Millis hold_;
  bool tls_;
  bool holdWhenStalled_;
  bool holdTerminate_ = false;
  bool holdEndedPolls_ = false;
  bool holdEndedUntilReleased_ = false;
  std::string refuseMarker_;
  int refuseStatus_ = 0;
  int refuseTimes_ = 0;
  std::size_t refusedSends_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t nextSid_ = 0;
  std::size_t heldSends_ = 0;
  std::size_t heldPolls_ = 0;
  std::atomic<std::size_t> sendsInFlight_{0};
  std::map<std::string, std::shared_ptr<Binding>> bindings_;
  // Last, so that it stops before the bindings go.
  std::unique_ptr<HttpServer> http_;
};

}  // namespace testkit::xmpp
