/*
 * Checks a scripted TCP/TLS server and a throwaway certificate authority over real loopback
 * sockets. In most tests a handler given to the server plays its side of the conversation while
 * the test body acts as the client; where no handler is given, the test takes the connection from
 * NextConnection and drives both ends itself. Handlers run beside the test body, so their findings
 * travel back through atomics, promises or the server's error list, and the test waits for
 * something the client can observe before reading them. TLS clients load one CA file and check the
 * host name, so a handshake succeeds just when both fit.
 */
#include "testkit/TcpServer.h"
#include "testkit/TestCA.h"

#include "TestClient.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace testclient;
using testkit::Connection;
using testkit::TcpServer;
using testkit::TcpServerOptions;
using testkit::TestCA;

// Answers each line with "echo:<line>" until the peer ends the stream.
void EchoLines(Connection& c) {
  // The returned line keeps its "\n", so the echo needs no newline of its own: "hello\n" comes
  // back as "echo:hello\n". An empty result, from the stream's end or a failed read, ends the
  // loop.
  while (auto line = c.ReadUntil("\n")) {
    if (!c.Write("echo:" + *line)) return;
  }
}

TEST(TestCA, WritesCaAndLeafThatVerifyAgainstIt) {
  TestCA ca;
  const testkit::ServerCert leaf = ca.Issue();
  std::ifstream in(ca.CaPemPath());
  std::stringstream onDisk;
  onDisk << in.rdbuf();
  // Clients load the authority by path, so the file has to match the in-memory text byte for byte.
  EXPECT_EQ(ca.CaPem(), onDisk.str());
  EXPECT_TRUE(std::filesystem::exists(leaf.keyPath));

  // The BIO is a view over the string's bytes, not a copy, and is done with once the certificate
  // is parsed. The caller owns the returned X509, which is null if the text does not parse.
  auto readCert = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  X509* caCert = readCert(ca.CaPem());
  X509* leafCert = readCert(leaf.certPem);
  ASSERT_NE(nullptr, caCert);
  ASSERT_NE(nullptr, leafCert);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, which is why caCert is still freed separately below.
  X509_STORE_add_cert(store, caCert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The last argument would be the intermediates; with none, the leaf must be signed directly by
  // the authority in the store.
  X509_STORE_CTX_init(ctx, store, leafCert, nullptr);
  // 1 is the sole success value; failures can be 0 or negative, so a mere non-zero check would let
  // errors pass.
  EXPECT_EQ(1, X509_verify_cert(ctx));
  EXPECT_EQ(1, X509_check_host(leafCert, "localhost", 0, 0, nullptr));
  EXPECT_EQ(1, X509_check_ip_asc(leafCert, "127.0.0.1", 0));
  EXPECT_EQ(0, X509_check_ca(leafCert));
  // Several non-zero values stand for different kinds of CA certificate, so this compares against
  // 0, not 1.
  EXPECT_NE(0, X509_check_ca(caCert));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leafCert);
  X509_free(caCert);

  // Both authorities are alive at once here, so a shared folder would let one overwrite the
  // other's files.
  const std::filesystem::path folder = ca.Folder();
  { TestCA other; EXPECT_NE(other.Folder(), folder); }
}

struct VerifyCase {
  const char* name;
  const char* host;
  bool trustedCa;
  bool expectOk;
};

class TlsVerification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TlsVerification, ClientChecksCaAndHostName) {
  const VerifyCase& tc = GetParam();
  TcpServerOptions options;
  options.tls = true;
  TcpServer server(EchoLines, options);
  TestCA stranger;

  asio::io_context io;
  // The stranger is a working authority that did not sign the server's certificate, so that row
  // fails on the chain while its host name is right.
  ssl::context ctx = VerifyingContext(tc.trustedCa ? TestCA::Shared().CaPemPath() : stranger.CaPemPath());
  ssl::stream<tcp::socket> stream(Connect(io, server.Port()), ctx);
  const error_code ec = Handshake(stream, tc.host);
  // For a refused server the handshake error is the whole result; there is no TLS session to echo
  // over.
  if (!tc.expectOk) {
    EXPECT_TRUE(ec) << tc.name;
    return;
  }
  ASSERT_FALSE(ec) << ec.message();
  asio::write(stream, asio::buffer(std::string("hello\n")));
  std::string buffer;
  EXPECT_EQ("echo:hello\n", ReadUntil(stream, buffer, "\n"));
}

INSTANTIATE_TEST_SUITE_P(TestKit, TlsVerification,
                         ::testing::Values(VerifyCase{"localhost", "localhost", true, true},
                                           VerifyCase{"loopback_ip", "127.0.0.1", true, true},
                                           VerifyCase{"wrong_name", "other.example", true, false},
                                           VerifyCase{"wrong_ip", "127.0.0.2", true, false},
                                           VerifyCase{"untrusted_ca", "localhost", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpServer, ServerCertificateCanComeFromAnotherAuthority) {
  // Declared before the server and so destroyed after it: the issued certificate refers to its key
  // by a path.
  TestCA own;
  TcpServerOptions options;
  options.tls = true;
  options.cert = own.Issue();
  TcpServer server(EchoLines, options);

  asio::io_context io;
  {
    ssl::context sharedTrust = VerifyingContext(TestCA::Shared().CaPemPath());
    ssl::stream<tcp::socket> stream(Connect(io, server.Port()), sharedTrust);
    // An error_code converts to true on failure, so this expects the handshake to be refused. The
    // second attempt below needs a fresh connection.
    EXPECT_TRUE(Handshake(stream, "localhost"));
  }
  ssl::context ownTrust = VerifyingContext(own.CaPemPath());
  ssl::stream<tcp::socket> stream(Connect(io, server.Port()), ownTrust);
  EXPECT_FALSE(Handshake(stream, "localhost"));
}

// The STARTTLS exchange of a stream protocol: plain greeting, upgrade, verified TLS after.
TEST(TcpServer, StartTlsUpgradesPlainConnectionAndClientVerifiesIt) {
  // Declared before the server, whose handler writes to it by reference.
  std::atomic<bool> sawTls{false};
  TcpServer server([&](Connection& c) {
    // ASSERT in a handler returns from the lambda, not from the test; the client then notices
    // through a failed read or handshake.
    ASSERT_TRUE(c.Write("<features><starttls/></features>"));
    ASSERT_TRUE(c.ReadUntil("<starttls/>"));
    EXPECT_FALSE(c.IsTls());
    // Has to go out before StartTls: the client waits for this text in clear before it begins its
    // handshake.
    ASSERT_TRUE(c.Write("<proceed/>"));
    ASSERT_TRUE(c.StartTls());
    sawTls = c.IsTls();
    EchoLines(c);
  });

  asio::io_context io;
  ssl::context ctx = VerifyingContext(TestCA::Shared().CaPemPath());
  // The TLS stream owns the socket from the start, but nothing is encrypted until Handshake; the
  // plain phase goes through next_layer().
  ssl::stream<tcp::socket> stream(Connect(io, server.Port()), ctx);
  std::string buffer;
  EXPECT_EQ("<features><starttls/></features>", ReadUntil(stream.next_layer(), buffer, "</features>"));
  asio::write(stream.next_layer(), asio::buffer(std::string("<starttls/>")));
  EXPECT_EQ("<proceed/>", ReadUntil(stream.next_layer(), buffer, "<proceed/>"));
  // The handshake reads from the socket, not from this buffer, so TLS bytes caught here would be
  // lost to it.
  ASSERT_TRUE(buffer.empty());
  const error_code ec = Handshake(stream, "localhost");
  ASSERT_FALSE(ec) << ec.message();
  asio::write(stream, asio::buffer(std::string("over tls\n")));
  EXPECT_EQ("echo:over tls\n", ReadUntil(stream, buffer, "\n"));
  // The handler stores the flag before it starts echoing, so the reply just read guarantees the
  // value is set.
  EXPECT_TRUE(sawTls);
}

// A client that sends its TLS hello right behind the upgrade request: the bytes the server
// already buffered must go into the handshake.
TEST(TcpServer, StartTlsUsesBytesThatArrivedWithTheRequest) {
  TcpServer server([](Connection& c) {
    ASSERT_TRUE(c.ReadUntil("STARTTLS\r\n"));
    // Waits for one byte beyond the request without consuming it. That makes sure part of the
    // client's hello is already in the server's buffer when StartTls begins.
    ASSERT_TRUE(c.Peek(1));
    ASSERT_TRUE(c.StartTls());
    EchoLines(c);
  });

  asio::io_context io;
  ssl::context ctx = VerifyingContext(TestCA::Shared().CaPemPath());
  ssl::stream<tcp::socket> stream(Connect(io, server.Port()), ctx);
  asio::write(stream.next_layer(), asio::buffer(std::string("STARTTLS\r\n")));
  ASSERT_FALSE(Handshake(stream, "localhost"));
  asio::write(stream, asio::buffer(std::string("x\n")));
  std::string buffer;
  EXPECT_EQ("echo:x\n", ReadUntil(stream, buffer, "\n"));
}

TEST(TcpServer, StartTlsFailsWhenThePeerSpeaksPlainText) {
  // Starts as true so that the test passes just when StartTls really returned false.
  std::atomic<bool> upgraded{true};
  TcpServer server([&](Connection& c) {
    ASSERT_TRUE(c.ReadUntil("STARTTLS\r\n"));
    upgraded = c.StartTls();
  });
  asio::io_context io;
  tcp::socket socket = Connect(io, server.Port());
  // One write carries the request and the text that takes the place of a TLS hello.
  asio::write(socket, asio::buffer(std::string("STARTTLS\r\nthis is not a client hello\r\n")));
  ReadToEnd(socket);
  EXPECT_FALSE(upgraded);
}

TEST(TcpServer, ReadUntilFindsMarkerSplitAcrossArrivals) {
  TcpServer server;
  asio::io_context io;
  tcp::socket socket = Connect(io, server.Port());
  auto c = server.NextConnection();
  ASSERT_TRUE(c);

  asio::write(socket, asio::buffer(std::string("head<stream:fea")));
  // Peek waits for all 15 bytes and leaves them buffered, so the marker is really split: 11 of its
  // 18 characters are here before the other 7 are sent.
  ASSERT_EQ("head<stream:fea", c->Peek(15));
  asio::write(socket, asio::buffer(std::string("tures/>tail")));
  // The result includes what precedes the marker; "tail" stays buffered for the next two reads.
  EXPECT_EQ("head<stream:features/>", c->ReadUntil("<stream:features/>"));
  EXPECT_EQ("ta", c->ReadExactly(2));
  EXPECT_EQ("il", c->ReadSome());
}

TEST(TcpServer, TimedOutReadLeavesConnectionUsable) {
  TcpServer server;
  asio::io_context io;
  tcp::socket socket = Connect(io, server.Port());
  auto c = server.NextConnection();
  ASSERT_TRUE(c);
  // Nothing has been sent, so the read has to run into this limit.
  c->SetTimeLimit(testkit::Millis(20));
  EXPECT_FALSE(c->ReadUntil("never"));
  EXPECT_EQ(asio::error::timed_out, c->LastError());
  EXPECT_TRUE(c->IsOpen());

  c->SetTimeLimit(testkit::kDefaultLimit);
  asio::write(socket, asio::buffer(std::string("late\n")));
  EXPECT_EQ("late\n", c->ReadUntil("\n"));
}

// What the peer sees when the server ends a connection in each way.
struct EndCase {
  const char* name;
  void (*end)(Connection&);
  // What the client's ReadToEnd must return once the partial text has been read.
  boost::system::error_code expected;
};

class ConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnd, PeerSeesTheMatchingEnd) {
  const EndCase& tc = GetParam();
  std::promise<void> handlerDone;
  TcpServer server([&](Connection& c) {
    EXPECT_TRUE(c.Write("partial<mess"));
    tc.end(c);
    // After a half close the peer may still talk to us.
    if (c.IsOpen()) {
      EXPECT_EQ("after\n", c.ReadUntil("\n")) << c.LastError().message();
    }
    handlerDone.set_value();
  });
  asio::io_context io;
  tcp::socket socket = Connect(io, server.Port());
  std::string buffer;
  EXPECT_EQ("partial<mess", ReadExactly(socket, buffer, 12));
  EXPECT_EQ(tc.expected, ReadToEnd(socket)) << tc.name;
  error_code ec;
  // After a close or reset this write may fail, which is fine, so the error is taken and ignored.
  // The half-closed handler is waiting for this line.
  asio::write(socket, asio::buffer(std::string("after\n")), ec);
  handlerDone.get_future().wait();
}

INSTANTIATE_TEST_SUITE_P(
    TestKit, ConnectionEnd,
    ::testing::Values(EndCase{"close", [](Connection& c) { c.Close(); }, asio::error::eof},
                      EndCase{"reset", [](Connection& c) { c.Reset(); }, asio::error::connection_reset},
                      EndCase{"half_close", [](Connection& c) { c.ShutdownSend(); }, asio::error::eof}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpServer, WaitClosedSeesThePeerLeave) {
  std::promise<bool> sawClose;
  TcpServer server([&](Connection& c) {
    EXPECT_TRUE(c.Write("bye"));
    sawClose.set_value(c.WaitClosed());
  });
  {
    asio::io_context io;
    tcp::socket socket = Connect(io, server.Port());
    std::string buffer;
    // Takes "bye" off the socket first, because closing with unread bytes can turn an orderly end
    // into a reset.
    ReadExactly(socket, buffer, 3);
    asio::write(socket, asio::buffer(std::string("ignored bytes")));
  }
  EXPECT_TRUE(sawClose.get_future().get());
}

TEST(TcpServer, StalledConnectionEndsWhenServerStops) {
  // The client's socket lives outside the block so that it can watch the server being destroyed.
  asio::io_context io;
  tcp::socket socket(io);
  {
    TcpServerOptions options;
    options.receiveBufferBytes = 4096;
    TcpServer server([](Connection& c) { c.Stall(); }, options);
    socket = Connect(io, server.Port());
    asio::write(socket, asio::buffer(std::string(1000, 'x')));
    // Without this the server could be gone before it ever accepted the connection.
    ASSERT_TRUE(server.WaitAccepted(1));
  }
  const error_code end = ReadToEnd(socket);
  // The server leaves 1000 bytes unread, so the system may report its close as a reset; both ends
  // count.
  EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
}

TEST(TcpServer, HandlerExceptionIsRecordedAndConnectionClosed) {
  TcpServer server([](Connection& c) {
    c.ReadUntil("\n");
    throw std::runtime_error("scripted failure");
  });
  asio::io_context io;
  tcp::socket socket = Connect(io, server.Port());
  asio::write(socket, asio::buffer(std::string("go\n")));
  EXPECT_EQ(asio::error::eof, ReadToEnd(socket));
  const auto errors = server.Errors();
  ASSERT_EQ(1u, errors.size());
  // Searches instead of comparing, leaving the server free to add text around the exception's
  // message.
  EXPECT_NE(std::string::npos, errors[0].find("scripted failure"));
}

// A test pushes a stanza while the connection's reader waits for something else.
TEST(TcpServer, WriteFromAnotherThreadWhileReadingOverTls) {
  TcpServerOptions options;
  options.tls = true;
  TcpServer server(options);
  asio::io_context io;
  ssl::context ctx = VerifyingContext(TestCA::Shared().CaPemPath());
  ssl::stream<tcp::socket> stream(Connect(io, server.Port()), ctx);
  // The client's handshake blocks until the server answers, so it runs beside NextConnection and
  // neither has to finish first.
  std::thread handshake([&] { EXPECT_FALSE(Handshake(stream, "localhost")); });
  auto c = server.NextConnection();
  // Joined before the ASSERT, since returning with a joinable thread would terminate the process.
  handshake.join();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsTls());

  // The reader may now wait as long as it takes while the other thread writes.
  c->SetTimeLimit(testkit::kNoLimit);
  std::optional<std::string> quit;
  std::thread reader([&] { quit = c->ReadUntil("quit"); });
  ASSERT_TRUE(c->Write("<pushed/>"));
  std::string buffer;
  EXPECT_EQ("<pushed/>", ReadUntil(stream, buffer, "<pushed/>"));
  asio::write(stream, asio::buffer(std::string("quit")));
  reader.join();
  EXPECT_EQ("quit", quit);
}

TEST(TcpServer, DialReachesAnotherServerAndClosesWithItsOwner) {
  TcpServer target;
  std::shared_ptr<Connection> outgoing;
  {
    TcpServer owner;
    outgoing = owner.Dial("127.0.0.1", target.Port());
    ASSERT_TRUE(outgoing);
    EXPECT_EQ("127.0.0.1", outgoing->LocalAddress());
    auto incoming = target.NextConnection();
    ASSERT_TRUE(incoming);
    // One end's local port is the other's peer port, which proves these are two ends of the same
    // connection.
    EXPECT_EQ(outgoing->LocalPort(), incoming->PeerPort());
    ASSERT_TRUE(outgoing->Write("ping"));
    EXPECT_EQ("ping", incoming->ReadExactly(4));
  }
  // The shared pointer still keeps the object alive, but the owner's destruction has closed the
  // connection.
  EXPECT_FALSE(outgoing->IsOpen());
  EXPECT_FALSE(outgoing->Write("late"));
}

TEST(TcpServer, DialToClosedPortFails) {
  // Keeps the port bound for the whole test, so nothing else can start listening there.
  RefusingPort refusing;
  const std::uint16_t port = refusing.Port();
  TcpServer owner;
  EXPECT_EQ(nullptr, owner.Dial("127.0.0.1", port));
}

}  // namespace
