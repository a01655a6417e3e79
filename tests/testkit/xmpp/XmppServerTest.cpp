/*
 * Plays a literal XMPP client against a scripted server and compares the answers as exact text. A
 * test usually builds the options, connects a StreamClient, opens the stream and then trades
 * stanzas; rules added with Expect replace or accompany the server's own answers. What the server
 * saw is read from its session object (events, stanzas, transcript) and its error list, after a
 * reply or WaitClosed shows that it has got that far. The last test leaves the stream protocol and
 * talks to the HTTP binding through bare sockets.
 */
#include "testkit/xmpp/XmppServer.h"

#include "TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace testclient;
using namespace testkit::xmpp;
using testkit::TestCA;

// Left unclosed on purpose: the stream element stays open for as long as the conversation lasts,
// and sending the same header again restarts the stream.
constexpr char kHeader[] =
    "<stream:stream to='es' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

// Puts both values into the XML without escaping, so they must not contain quotes or markup
// characters.
std::string AuthIq(const std::string& id, const std::string& token) {
  return "<iq type='set' id='" + id + "'><query xmlns='jabber:iq:auth'><authn-token>" + token +
         "</authn-token></query></iq>";
}

// A client of the stream that speaks plain or, after Secure, TLS verified against the test CA.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port) : socket_(Connect(io_, port)) {}

  // A set tls_ is the switch for the three I/O methods: before Secure they use the bare socket,
  // afterwards the TLS stream over that same socket.
  void Write(const std::string& text) {
    if (tls_) {
      asio::write(*tls_, asio::buffer(text));
    } else {
      asio::write(socket_, asio::buffer(text));
    }
  }
  // Bytes past the marker stay in buffer_ for the next call. The qualified names are needed
  // because this member hides the free function.
  std::string ReadUntil(const std::string& marker) {
    return tls_ ? testclient::ReadUntil(*tls_, buffer_, marker) : testclient::ReadUntil(socket_, buffer_, marker);
  }
  // Hands over what earlier reads left in the buffer before reading on, so the result misses
  // nothing that came after the last marker.
  error_code ReadToEnd(std::string* rest) {
    *rest = std::exchange(buffer_, std::string());
    return tls_ ? testclient::ReadToEnd(*tls_, rest) : testclient::ReadToEnd(socket_, rest);
  }
  // To be called once the server's go-ahead has been read in full. Bytes still in buffer_ would
  // not reach the handshake.
  error_code Secure() {
    ctx_ = std::make_unique<ssl::context>(VerifyingContext(TestCA::Shared().CaPemPath()));
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *ctx_);
    return Handshake(*tls_, "localhost");
  }

 private:
  // The order of these members matters: the socket is connected on io_ during construction, and
  // tls_, which refers to the socket, comes last so that it is destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
  std::unique_ptr<ssl::context> ctx_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
};

// With STARTTLS left out, the server accepts a log-in over the plain connection, which lets most
// tests skip the TLS steps. The one account maps a token to the address it logs in as.
XmppServerOptions PlainOptions() {
  XmppServerOptions options;
  options.startTls = StartTlsOffer::Omit;
  options.accounts = {{"tok-alice", "alice@corp"}};
  return options;
}

// One iq, whether written as an empty element or with content.
std::string ReadIq(StreamClient& client) {
  // The first ">" ends the opening tag and decides the rest. "<iq type='result' id='A1'
  // to='alice@corp'/>" is already complete, while "<iq type='error' id='A1'>" needs reading on to
  // "</iq>".
  std::string iq = client.ReadUntil(">");
  if (!iq.ends_with("/>")) iq += client.ReadUntil("</iq>");
  return iq;
}

// Opens the stream and reads the server's header and features.
std::string Open(StreamClient& client) {
  client.Write(kHeader);
  // The closing features tag is the last thing the server sends before it waits for the client, so
  // the buffer is normally empty afterwards.
  return client.ReadUntil("</stream:features>");
}

TEST(XmppServer, EncryptedLogInWalksEveryStepInOrder) {
  XmppServerOptions options;
  options.accounts = {{"tok-alice", "alice@corp"}};
  // A fixed clock makes the time answer below predictable down to the millisecond.
  options.serverTimeMs = 1700000000123;
  XmppServer server(options);
  StreamClient client(server.Port());

  const std::string first = Open(client);
  EXPECT_NE(std::string::npos, first.find("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"));
  EXPECT_NE(std::string::npos, first.find("id='s1-"));
  client.Write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  // Reading through "/>" takes the whole answer out of the buffer, so the handshake starts on a
  // clean boundary.
  EXPECT_NE(std::string::npos, client.ReadUntil("/>").find("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'"));
  ASSERT_FALSE(client.Secure());

  // The encrypted connection begins a new stream with its own header, and the features change with
  // it: the upgrade is gone and binding is offered.
  const std::string second = Open(client);
  EXPECT_EQ(std::string::npos, second.find("starttls"));
  EXPECT_NE(std::string::npos, second.find("<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"));
  client.Write(AuthIq("WIN_11", "tok-alice"));
  EXPECT_EQ("<iq type='result' id='WIN_11' to='alice@corp'/>", client.ReadUntil("/>"));
  client.Write(
      "<iq type='set' id='WIN_12'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>pc1</resource>"
      "<device_id>d</device_id></bind></iq>");
  // The full address is the account's address plus the requested resource: "alice@corp" and "pc1"
  // give "alice@corp/pc1". The device id does not show in the answer.
  EXPECT_EQ(
      "<iq type='result' id='WIN_12'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>alice@corp/pc1</jid>"
      "</bind></iq>",
      client.ReadUntil("</iq>"));
  client.Write("<iq type='set' id='WIN_13'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>");
  EXPECT_EQ("<iq type='result' id='WIN_13'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
            client.ReadUntil("</iq>"));
  client.Write("<iq type='set' from='alice@corp/pc1' to='es' id='WIN_alice_14'><query xmlns='eicms:ping'></query></iq>");
  // The answer's from is the request's to, and its id is repeated so that the client can pair
  // them.
  EXPECT_EQ("<iq type='result' id='WIN_alice_14' from='es'><query xmlns='eicms:ping'/></iq>", client.ReadUntil("</iq>"));
  client.Write("<iq type='get' from='alice@corp/pc1' to='es' id='WIN_alice_15'><query xmlns='eicms:time'></query></iq>");
  EXPECT_EQ(
      "<iq type='result' id='WIN_alice_15' from='es'><query xmlns='eicms:time'><request_time>1700000000123"
      "</request_time><response_time>1700000000123</response_time></query></iq>",
      client.ReadUntil("</iq>"));

  client.Write("</stream:stream>");
  std::string rest;
  client.ReadToEnd(&rest);
  EXPECT_EQ("</stream:stream>", rest);

  auto session = server.Session(0);
  ASSERT_TRUE(session);
  // The client can see the end of the stream before the server has noted it, so wait here or the
  // last events might be missing.
  ASSERT_TRUE(session->WaitClosed());
  // "stream" appears twice, once in clear and once after "tls". "end" and "closed" are separate
  // steps: the closing tag first, then the connection.
  EXPECT_EQ((std::vector<std::string>{"stream", "starttls", "tls", "stream", "auth", "bind", "session", "ping", "time",
                                      "end", "closed"}),
            session->Events());
  EXPECT_TRUE(session->IsTls());
  EXPECT_EQ("alice@corp/pc1", session->Jid());
  EXPECT_TRUE(server.Errors().empty());
  // The transcript holds readable text even for what travelled over TLS.
  EXPECT_NE(std::string::npos, session->Transcript().find("<authn-token>tok-alice</authn-token>"));
}

TEST(XmppServer, FeaturesFollowTheStartTlsOffer) {
  struct Case {
    StartTlsOffer offer;
    const char* expected;  // a piece the first features carry, or null
    const char* absent;
  };
  // The third row offers an element with the right name in a foreign namespace, and the real
  // namespace must not turn up anywhere in the features.
  const Case cases[] = {
      {StartTlsOffer::Offer, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>", "<bind"},
      {StartTlsOffer::Omit, "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>", "starttls"},
      {StartTlsOffer::WrongNamespace, "<starttls xmlns='urn:example:not-tls'/>", "xmpp-tls"},
  };
  for (const auto& c : cases) {
    XmppServerOptions options;
    options.startTls = c.offer;
    XmppServer server(options);
    StreamClient client(server.Port());
    const std::string features = Open(client);
    EXPECT_NE(std::string::npos, features.find(c.expected)) << features;
    EXPECT_EQ(std::string::npos, features.find(c.absent)) << features;
  }
}

TEST(XmppServer, AuthenticationAnswers) {
  struct Case {
    StartTlsOffer offer;
    std::string authError;
    std::string token;
    std::string answer;
    // True if the refusal must also be recorded as an error because the client tried to log in
    // without the TLS it was offered.
    bool refusedInClear;
  };
  // The second and the last row give the client the same answer for different reasons, an unknown
  // token and a log-in in clear. The fourth shows that authError overrides a token that would be
  // accepted.
  const Case cases[] = {
      {StartTlsOffer::Omit, "", "tok-alice", "<iq type='result' id='A1' to='alice@corp'/>", false},
      {StartTlsOffer::Omit, "", "tok-other", "<iq type='error' id='A1'><error condition='not-authorized'/></iq>", false},
      {StartTlsOffer::Omit, "", "", "<iq type='error' id='A1'><error condition='not-authorized'/></iq>", false},
      {StartTlsOffer::Omit, "service-busy", "tok-alice",
       "<iq type='error' id='A1'><error condition='service-busy'/></iq>", false},
      {StartTlsOffer::Offer, "", "tok-alice", "<iq type='error' id='A1'><error condition='not-authorized'/></iq>", true},
  };
  for (const auto& c : cases) {
    XmppServerOptions options = PlainOptions();
    options.startTls = c.offer;
    options.authError = c.authError;
    XmppServer server(options);
    StreamClient client(server.Port());
    Open(client);
    client.Write(AuthIq("A1", c.token));
    // ReadIq copes with both shapes: success is an empty element, a refusal has content.
    EXPECT_EQ(c.answer, ReadIq(client));
    const auto errors = server.Errors();
    // Compares two truths, so it checks both ways: the last row needs exactly one error with this
    // text, and the other rows must not produce that.
    EXPECT_EQ(c.refusedInClear, errors.size() == 1 && errors[0].find("authentication in clear") != std::string::npos)
        << c.token;
  }
}

TEST(XmppServer, RulesAnswerInsteadOfTheServerAndRunOut) {
  XmppServer server(PlainOptions());
  // The final 1 is how often the rule applies. It answers A1 in place of the normal log-in, and A2
  // then finds it used up.
  server.Expect({match::Iq("set", "jabber:iq:auth"),
                 {act::Send(texts::SaslFailure({"not-authorized", "client-version-lower"}))},
                 1});
  // A count of 0 means no limit: the rule serves P1 and again P3, and is not listed as unmet. The
  // true keeps the server's own answer, sent after the rule's. The placeholders take the stanza's
  // id and the logged-in address.
  server.Expect({match::Iq("set", "eicms:ping"), {act::Send("<message id='m-{id}' to='{jid}'/>")}, 0, true});
  // Only the rule with a count waits to be used.
  EXPECT_EQ(1u, server.UnmetRules().size());
  StreamClient client(server.Port());
  Open(client);

  client.Write(AuthIq("A1", "tok-alice"));
  EXPECT_EQ(
      "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/><client-version-lower/></failure>",
      client.ReadUntil("</failure>"));
  EXPECT_TRUE(server.UnmetRules().empty());
  // Used up: the server answers again.
  client.Write(AuthIq("A2", "tok-alice"));
  EXPECT_EQ("<iq type='result' id='A2' to='alice@corp'/>", client.ReadUntil("/>"));
  // A rule that keeps the default answer, with the placeholders filled.
  client.Write("<iq type='set' id='P1'><query xmlns='eicms:ping'/></iq>");
  // This address is known because A2 logged in; the rule's message comes first and the default
  // answer follows it.
  EXPECT_EQ("<message id='m-P1' to='alice@corp'/>", client.ReadUntil("/>"));
  EXPECT_EQ("<iq type='result' id='P1' from='es'><query xmlns='eicms:ping'/></iq>", client.ReadUntil("</iq>"));

  // A session's own rule goes before the server's.
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  // No count is given and it applies once, as P3 falling back to the server's rule shows. It also
  // suppresses the default answer: a ping result for P2 would be the first thing read after P3 is
  // sent.
  session->Expect({match::Iq("set", "eicms:ping"), {act::Send("<mine id='{id}'/>")}});
  client.Write("<iq type='set' id='P2'><query xmlns='eicms:ping'/></iq>");
  EXPECT_EQ("<mine id='P2'/>", client.ReadUntil("/>"));
  client.Write("<iq type='set' id='P3'><query xmlns='eicms:ping'/></iq>");
  // The first "/>" belongs to the message, so the default answer to P3 stays unread.
  EXPECT_EQ("<message id='m-P3' to='alice@corp'/>", client.ReadUntil("/>"));
}

TEST(XmppServer, EndingActionsReachTheClient) {
  struct Case {
    Action action;
    std::string before;  // what the client reads first
    bool reset;
  };
  const Case cases[] = {
      {act::EndStream(), "</stream:stream>", false},
      {act::Close(), "", false},
      {act::Reset(), "", true},
  };
  for (const auto& c : cases) {
    XmppServer server(PlainOptions());
    // The actions run in order, and the stanza sent first must still reach the client when a close
    // or reset comes right behind it.
    server.Expect({match::Name("message"), {act::Send("<iq type='get' id='x'/>"), c.action}});
    StreamClient client(server.Port());
    Open(client);
    client.Write("<message to='bob@corp'><body>hi</body></message>");
    EXPECT_EQ("<iq type='get' id='x'/>", client.ReadUntil("/>"));
    if (!c.before.empty()) {
      EXPECT_EQ(c.before, client.ReadUntil(c.before));
    }
    // This row is judged by its closing tag alone; the two below are judged by how the connection
    // ends.
    if (c.action.kind == Action::Kind::EndStream) continue;
    std::string rest;
    const error_code ended = client.ReadToEnd(&rest);
    EXPECT_EQ("", rest);
    // Holds both ways: a reset must arrive as one, and a plain close must not look like one.
    EXPECT_EQ(c.reset, ended == asio::error::connection_reset) << ended.message();
    auto session = server.Session(0);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->WaitClosed());
  }
}

TEST(XmppServer, PushesReachTheClientAndStanzasAreRecorded) {
  XmppServer server(PlainOptions());
  StreamClient client(server.Port());
  Open(client);
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Send("<message from='bob@corp'><body>pushed</body></message>"));
  EXPECT_EQ("<message from='bob@corp'><body>pushed</body></message>", client.ReadUntil("</message>"));

  // Two stanzas in one write. WaitFor passes over the presence to find the message, yet both end
  // up in Received, in order of arrival.
  client.Write("<presence><show>away</show></presence><message to='bob@corp' id='m1'><body>a &amp; b</body></message>");
  auto message = session->WaitFor(match::Name("message"));
  ASSERT_TRUE(message);
  EXPECT_EQ("m1", message->Attr("id"));
  ASSERT_NE(nullptr, message->Child("body"));
  // The parsed text is unescaped and Xml() escapes it again, so "a &amp; b" becomes "a & b" here
  // and returns to its first form below.
  EXPECT_EQ("a & b", message->Child("body")->text);
  EXPECT_EQ("<message to='bob@corp' id='m1'><body>a &amp; b</body></message>", message->Xml());
  EXPECT_EQ(2u, session->Received().size());
  EXPECT_EQ("presence", session->Received()[0].name);
}

// A stanza pushed in slices cut anywhere (as a benchmark pushes a burst) stays whole: the
// server's answer to a keep-alive that comes meanwhile follows the slice that ends it.
TEST(XmppServer, AnswersWaitForTheEndOfAStanzaPushedInSlices) {
  XmppServer server(PlainOptions());
  StreamClient client(server.Port());
  Open(client);
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  // The false says that the stanza goes on, so the server has to hold back answers of its own. The
  // cut falls inside the "<body>" tag, where inserted text would do the most harm.
  ASSERT_TRUE(session->SendSlice("<message from='bob@corp' id='sliced'><bo", false));
  // The session reads in order: once the presence behind the keep-alive is recorded, the
  // keep-alive's answer has been written or held.
  client.Write("<iq type='set' id='p1'><query xmlns='eicms:ping'/></iq><presence/>");
  ASSERT_TRUE(session->WaitFor(match::Name("presence")));
  ASSERT_TRUE(session->SendSlice("dy>sliced</body>", false));
  ASSERT_TRUE(session->SendSlice("</message>", true));
  // Had the ping's answer slipped between the slices, it would show up inside this text.
  EXPECT_EQ("<message from='bob@corp' id='sliced'><body>sliced</body></message>", client.ReadUntil("</message>"));
  EXPECT_EQ("<iq type='result' id='p1' from='es'><query xmlns='eicms:ping'/></iq>", client.ReadUntil("</iq>"));
  // Between stanzas the answers go out at once again.
  client.Write("<iq type='set' id='p2'><query xmlns='eicms:ping'/></iq>");
  EXPECT_EQ("<iq type='result' id='p2' from='es'><query xmlns='eicms:ping'/></iq>", client.ReadUntil("</iq>"));
}

TEST(XmppServer, StreamRestartInsideTheOpenStreamStartsANewStream) {
  XmppServer server(PlainOptions());
  StreamClient client(server.Port());
  Open(client);
  // The restart header arrives in one write with the stanza before it, split oddly.
  const std::string bytes = AuthIq("A1", "tok-alice") + kHeader + "<iq type='set' id='S1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>";
  // Cuts 10 bytes into the header, just after "<stream:st", so the first write holds a complete
  // stanza and the start of an unfinished tag.
  const std::size_t cut = AuthIq("A1", "tok-alice").size() + 10;
  client.Write(bytes.substr(0, cut));
  // The log-in must be answered although the bytes behind it do not yet form a whole tag.
  EXPECT_EQ("<iq type='result' id='A1' to='alice@corp'/>", client.ReadUntil("/>"));
  client.Write(bytes.substr(cut));
  const std::string restarted = client.ReadUntil("</stream:features>");
  EXPECT_NE(std::string::npos, restarted.find("<stream:stream "));
  EXPECT_NE(std::string::npos, client.ReadUntil("</iq>").find("id='S1'"));
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ((std::vector<std::string>{"stream", "auth", "stream", "session"}), session->Events());
  // The two stanzas are the log-in and the session request; stream headers count as events, not as
  // stanzas.
  EXPECT_EQ(2u, session->Received().size());
}

TEST(XmppServer, MalformedInputEndsTheSessionWithAnError) {
  XmppServer server(PlainOptions());
  StreamClient client(server.Port());
  Open(client);
  // The message is closed while its body element is still open.
  client.Write("<message><body>x</message>");
  std::string rest;
  // Waits for the server to end the connection; what it sends before that is not checked.
  client.ReadToEnd(&rest);
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitClosed());
  const auto errors = server.Errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("not well-formed"));
}

}  // namespace

// A POST to the HTTP binding, plain HTTP, its answer read up to the end of the headers.
std::string PostHeader(std::uint16_t port, const std::string& target, const std::string& body) {
  // Builds the header block alone. The caller appends the body, which must be the same string
  // passed here, because Content-Length is counted from it.
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// Once its session is stalled, the HTTP binding leaves a send's stanzas unread, as a stream
// that stops reading does: the client's send stays stuck in the socket until the session
// ends, and it counts as a held send, apart from the held polls.
TEST(XmppServer, AStalledHttpBindingSessionLeavesASendUnreadAndHoldsThePoll) {
  XmppServerOptions options = PlainOptions();
  options.httpBinding = true;
  // Without TLS the test can write its requests straight to bare sockets.
  options.httpBindingTls = false;
  options.httpHoldWhenStalled = true;
  // 16 KiB on the server's side, matched by the sender's buffer below, so that a send of about 1
  // MiB cannot vanish into socket buffers and look finished.
  options.receiveBufferBytes = 16 << 10;
  XmppServer server(options);
  const std::uint16_t port = server.HttpBindingPort();

  asio::io_context io;
  tcp::socket first = Connect(io, port);
  // The first request opens the session and carries the log-in in the same body.
  const std::string opening = "<body rid='1' xmlns='http://jabber.org/protocol/httpbind'>" + AuthIq("a1", "tok-alice") + "</body>";
  asio::write(first, asio::buffer(PostHeader(port, "/", opening) + opening));
  std::string rest;
  const std::string answer = ReadUntil(first, rest, "</body>");
  // The session has to exist before it can be stalled, and this answer proves it does. The later
  // requests name it as "/?sid1".
  ASSERT_NE(answer.find("sid='sid1'"), std::string::npos) << answer;
  server.StallSessions();

  // A poll: an empty <body/>.
  tcp::socket poll = Connect(io, port);
  asio::write(poll, asio::buffer(PostHeader(port, "/?sid1", "<body/>") + "<body/>"));
  // A send several times what the socket buffers on the way hold; written on a thread of
  // its own, since it cannot end while the server reads nothing.
  const std::string stanza = "<message type='chat' id='stuck'><body>" + std::string(1u << 20, 's') + "</body></message>";
  // The stanza's body is 1048576 characters long, and its id is what the last check looks for.
  const std::string send = "<body rid='2'>" + stanza + "</body>";
  tcp::socket sender = Connect(io, port);
  sender.set_option(asio::socket_base::send_buffer_size(16 << 10));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    error_code ec;
    // Takes the error instead of throwing, since an exception leaving the thread would terminate
    // the process. The write is expected to fail in the end.
    asio::write(sender, asio::buffer(PostHeader(port, "/?sid1", send) + send), ec);
    written = !ec;
  });
  bool held = false;
  // Polls for at most 6000 times 5 ms, about 30 seconds, and stops as soon as both requests are
  // counted as held.
  for (int i = 0; i < 6000 && !held; ++i) {
    held = server.HeldHttpSends() == 1 && server.HeldHttpPolls() == 1;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // EXPECT instead of ASSERT: returning here would destroy the writer thread while it is still
  // joinable.
  EXPECT_TRUE(held) << server.HeldHttpSends() << " sends and " << server.HeldHttpPolls() << " polls held";
  // Has to be checked before the sessions are dropped, while the writer is still stuck.
  EXPECT_FALSE(written) << "the server read the whole send";
  // The session's end lets both go: the send's connection is reset under its writer.
  server.DropSessions();
  // Comes after the drop because that is what frees the writer; joining earlier would wait on a
  // blocked write.
  writer.join();
  EXPECT_FALSE(written);
  const auto session = server.Session(0);
  ASSERT_TRUE(session);
  // The part of the send that did arrive must not have been taken for a received stanza.
  for (const Stanza& received : session->Received()) EXPECT_NE(received.Attr("id"), "stuck");
}
