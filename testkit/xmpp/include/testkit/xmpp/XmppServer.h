// A scriptable server of the messaging protocol on loopback, for the engine's tests and the
// host program's demo.
//
// Over TCP it speaks the stream the engine expects: stream header and features, STARTTLS
// with the test CA's certificate, the non-SASL token authentication ("authn-token"),
// resource bind and session, and answers to the keep-alive ("eicms:ping") and clock
// ("eicms:time") queries. Tests change what it does with rules (when a stanza matching X
// arrives, do Y) and act on a session directly (push a stanza now, end the stream, drop
// the connection, stall).
//
// The protocol itself lives in XmppSession and reaches its peer through a StanzaLink, so
// that other framings (WebSocket, the HTTP binding) can carry the same scripts.
#pragma once

#include "testkit/TcpServer.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/Stanza.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::xmpp {

// What a rule does, in order.
struct Action {
  enum class Kind {
    Send,       // write `text`; "{id}" becomes the id of the stanza that fired the rule,
                // "{jid}" the session's bound full JID
    EndStream,  // write "</stream:stream>"
    Close,      // orderly close of the connection
    Reset,      // abortive close: the peer gets a reset
    Stall,      // from now on read nothing and answer nothing
    Pause,      // wait `pause` before the next action
  };
  Kind kind = Kind::Send;
  std::string text;
  Millis pause{0};
};

namespace act {
Action Send(std::string text);
Action EndStream();
Action Close();
Action Reset();
Action Stall();
Action Pause(Millis duration);
}  // namespace act

struct Rule {
  Matcher when;
  std::vector<Action> then;
  // How many stanzas the rule answers; 0 answers every matching stanza.
  int times = 1;
  // Also give the server's own answer after the actions.
  bool keepDefault = false;
};

enum class StartTlsOffer {
  Offer,           // the first features carry starttls; authentication in clear is refused
  Omit,            // no starttls at all (a server, or someone in the path, that leaves it out)
  WrongNamespace,  // a starttls element of another namespace
};

struct Account {
  std::string token;  // the OAuth access token the client authenticates with
  std::string jid;    // bare JID, "alice@corp"
};

struct XmppServerOptions {
  std::uint16_t port = 0;  // 0: ephemeral
  StartTlsOffer startTls = StartTlsOffer::Offer;
  std::optional<ServerCert> cert;  // the shared test CA's localhost certificate when empty
  std::vector<Account> accounts;
  bool answerPing = true;
  bool answerTime = true;
  // Also serve the stream in WebSocket text frames over TLS ("GET /ws") and in the HTTP
  // binding (POSTs of <body> elements to "/", TLS when httpBindingTls).
  bool webSocket = false;
  bool httpBinding = false;
  bool httpBindingTls = true;
  // Refuse the WebSocket upgrade with this status (0: accept it).
  int webSocketRefusal = 0;
  // How long the HTTP binding holds a poll that has nothing to deliver.
  Millis httpPollHold{1000};
  // Whether a stalled HTTP-binding session also stops answering: its requests (sends and
  // polls) are held unanswered until the session ends, and the stanzas of a send that comes
  // after the stall are left unread, so that the client's sends stall as over a stream. Otherwise a stalled session's POSTs are answered, their stanzas unread.
  bool httpHoldWhenStalled = false;
  // Fails every authentication with this condition ("not-authorized", "service-busy",
  // ...) instead of checking the token.
  std::string authError;
  // The time the clock query answers, in milliseconds since 1970 (0: the system clock).
  std::uint64_t serverTimeMs = 0;
  // SO_RCVBUF of every accepted connection (stream, WebSocket, HTTP binding) when above 0:
  // a stalled session then pushes back on the client's sends after a few kilobytes, not
  // after the megabytes the kernel would grow the buffer to.
  int receiveBufferBytes = 0;
};

// The link a session speaks through; one per client connection.
class StanzaLink {
 public:
  virtual ~StanzaLink() = default;
  virtual bool Write(std::string_view bytes) = 0;
  // One raw frame of the given opcode, for framings that have frames (WebSocket).
  virtual bool WriteFrame(std::uint8_t /*opcode*/, std::string_view /*payload*/) { return false; }
  // Text frames written at once, so that the client reads them together (WebSocket).
  virtual bool WriteFrames(const std::vector<std::string>& /*payloads*/) { return false; }
  virtual bool StartTls() = 0;
  virtual bool IsTls() const = 0;
  virtual void Close() = 0;
  virtual void Reset() = 0;
  // Stops taking bytes from the socket at once (Connection::StallReads).
  virtual void StallReads() {}
  // Drops every packet of the client's (Connection::DropIncoming); false where not served.
  virtual bool DropIncoming(bool /*drop*/) { return false; }
};

// One client connection: what it sent and how the server answered.
class XmppSession {
 public:
  struct Impl;
  explicit XmppSession(std::shared_ptr<Impl> impl);
  ~XmppSession();
  XmppSession(const XmppSession&) = delete;
  XmppSession& operator=(const XmppSession&) = delete;

  std::uint64_t Id() const;
  // Pushes bytes to the client now; false once the connection is gone. They end between
  // stanzas: the server's own writes (answers to keep-alives and clock queries, rules'
  // sends) may follow them at once.
  bool Send(std::string_view text);
  // Pushes one slice of a longer text, cut anywhere; `boundary` says whether the text pushed
  // so far ends between stanzas. Until a slice that does, the server's own writes wait, and
  // then follow it: none lands inside a stanza the test is sending.
  //   for (size_t at = 0; at < text.size(); at += slice)
  //     session->SendSlice(text.substr(at, slice), at + slice >= text.size());
  bool SendSlice(std::string_view bytes, bool boundary);
  // Pushes one WebSocket frame of any opcode (ping 0x9, close 0x8, ...); false on other
  // framings.
  bool SendFrame(std::uint8_t opcode, std::string_view payload);
  // Pushes text frames in one write, so that the client reads them together; false on
  // other framings.
  bool SendFrames(const std::vector<std::string>& payloads);
  void EndStream();
  void Close();
  void Reset();
  // Stops reading and answering: the link takes nothing more from its socket (on TCP and
  // WebSocket), so the client's sends pile up unread and, once the receive buffer is full,
  // unacknowledged.
  void Stall();
  // Drops every packet the client sends on this connection, or ends the drop (TCP and
  // WebSocket): a link that goes quiet and comes back. False where it cannot.
  bool DropIncoming(bool drop);
  // Rules of this session only, tried before the server's.
  void Expect(Rule rule);

  bool IsTls() const;
  bool IsOpen() const;
  // The bound full JID ("alice@corp/pc"), or "" before the bind.
  std::string Jid() const;
  std::string StreamId() const;

  // Every top-level element received, in order.
  std::vector<Stanza> Received() const;
  // The first received element (earlier or still to come) that matches, skipping the
  // first `skip` matches.
  std::optional<Stanza> WaitFor(const Matcher& matcher, Millis wait = kDefaultLimit, std::size_t skip = 0) const;
  // What happened, in order: "stream" (a stream header), "starttls", "tls" (handshake
  // done), "auth", "bind", "session", "ping", "time", "end" (the client ended the stream),
  // "closed" (the connection is gone); on WebSocket also "ws-ping:<payload>",
  // "ws-pong:<payload>" and "ws-close:<payload>" for the client's control frames.
  std::vector<std::string> Events() const;
  bool WaitEvent(std::string_view event, Millis wait = kDefaultLimit, std::size_t count = 1) const;
  bool WaitClosed(Millis wait = kDefaultLimit) const;
  // Every byte the client sent (decrypted), in order.
  std::string Transcript() const;
  // Malformed input, authentication in clear, and the like.
  std::vector<std::string> Errors() const;

  // The protocol side, for framings that bring their own link.
  void Attach(StanzaLink* link);
  // For framings without a stream header (WebSocket, the HTTP binding): the stream is
  // open from the start and its security is the link's.
  void AttachFramed(StanzaLink* link);
  // Feeds received bytes; false when they are not well-formed (the session is then over).
  bool Feed(std::string_view bytes);
  // After a STARTTLS proceed the framing must secure the link before it feeds more bytes.
  bool TlsRequested() const;
  // Called once the link is secured (or the attempt failed); restarts the stream parser.
  void TlsDone(bool ok);
  void Detach();

 private:
  std::shared_ptr<Impl> impl_;
};

class XmppServer {
 public:
  explicit XmppServer(XmppServerOptions options = {});
  ~XmppServer();
  XmppServer(const XmppServer&) = delete;
  XmppServer& operator=(const XmppServer&) = delete;

  std::uint16_t Port() const;
  // Ports of the WebSocket and HTTP-binding endpoints (0 when not served).
  std::uint16_t WebSocketPort() const;
  std::uint16_t HttpBindingPort() const;
  void AddAccount(Account account);
  // Appends a rule for every session (current and later).
  void Expect(Rule rule);
  // Rules that still expect stanzas (times > 0 left), as the written-out first action.
  std::vector<std::string> UnmetRules() const;

  // Drops every open session with a reset, as a lost network does; the clients connect again.
  void DropSessions();
  // Stops reading and answering on every open session, as a server that hangs does (the
  // clients' sends pile up unread; over the HTTP binding every request of the session, send
  // or poll, is held unanswered until the session ends, a send's stanzas unread); connections
  // made afterwards are served.
  void StallSessions();
  // HTTP-binding requests of stalled sessions held unanswered so far: sends whose stanzas
  // were left unread (the session was stalled when they came), and polls.
  std::size_t HeldHttpSends() const;
  std::size_t HeldHttpPolls() const;
  // HTTP-binding requests carrying stanzas that are not answered yet.
  std::size_t HttpSendsInFlight() const;
  // While held, an HTTP-binding terminate ends its session at once, so that the session's
  // poll is answered first, and is answered itself only after the release.
  void HoldHttpTerminateAnswers(bool hold);
  // While held, the polls of an ended HTTP-binding session are refused only after
  // `httpPollHold`: a send of the client meets the end before its poll does. With
  // `untilReleased` they are refused only once the hold is let go (HoldEndedHttpPolls(false),
  // or the server's end), so that the send meets the end first however long it takes to come.
  void HoldEndedHttpPolls(bool hold, bool untilReleased = false);
  // Answers `status` to the next `times` HTTP-binding sends of an open session whose body
  // holds `marker` (a message's id): the POST is read whole and its stanzas are never handed
  // to the session. Status 0 resets the connection instead, so that the send gets no answer.
  void RefuseHttpSends(std::string marker, int status, int times = 1);
  // How many HTTP-binding sends were refused so far.
  std::size_t RefusedHttpSends() const;
  // Resets the next `count` TCP connections as soon as they are accepted (no session is
  // made), as when the server is unreachable for a while; 0 accepts again at once.
  void RefuseNext(int count);
  // How many connections have been refused so far.
  int RefusedCount() const;

  // The n-th accepted session (0 is the first), waiting for it.
  std::shared_ptr<XmppSession> Session(std::size_t index, Millis wait = kDefaultLimit) const;
  std::size_t SessionCount() const;
  // Errors of every session, and of the TCP server.
  std::vector<std::string> Errors() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit::xmpp
