// TCP channels on loopback: the outbound connect directly and through the test kit's
// proxies, the link server's handshake, and a relay channel reaching a link channel.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTcp.h"
#include "Module.h"
#include "P2PService.h"
#include "TcpConnect.h"
#include "TcpServer.h"
#include "WireFormat.h"
#include "mediabridge/mediabridge.h"
#include "journo/journo.h"
#include "testkit/HostilePeers.h"
#include "testkit/Proxies.h"
#include "testkit/RealServer.h"
#include "testkit/RefusingPort.h"
#include "testkit/SilentResolver.h"
#include "testkit/TcpServer.h"
#include "win32/clock.h"

namespace mediabridge {
namespace {

// Records the events a channel raises, with copies of the packets.
struct EventLog {
  struct Seen {
    int32_t result;
    int32_t event;
    Bytes packet;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;

  ChannelCallback Callback() {
    return [this](int32_t result, int32_t event, void* data) {
      Seen entry{result, event, {}};
      if (event == kEventData && data) {
        const auto* packet = static_cast<const MediaDataEvent*>(data);
        entry.packet.assign(packet->pData, packet->pData + packet->nLength);
      }
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(std::move(entry));
      changed.notify_all();
    };
  }
  // The n-th event of that kind, waiting up to `bound`.
  std::optional<Seen> Wait(int32_t event, size_t skip = 0,
                           std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> guard(lock);
    std::optional<Seen> found;
    changed.wait_for(guard, bound, [&] {
      size_t n = 0;
      for (const Seen& entry : seen)
        if (entry.event == event && n++ == skip) {
          found = entry;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t Count(int32_t event) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const Seen& entry : seen) n += entry.event == event;
    return n;
  }
};

// A target that greets every connection with "hello".
struct Target {
  testkit::TcpServer server{[](testkit::Connection& connection) {
    connection.Write("hello");
    connection.WaitClosed();
  }};
};

std::string ReadGreeting(SOCKET socket) {
  std::string greeting;
  while (greeting.size() < 5) {
    uint8_t buffer[16] = {};
    const int got = TimedRead(socket, buffer, int(5 - greeting.size()), 10);
    if (got <= 0) return greeting + "<read " + std::to_string(got) + ", errno " + std::to_string(errno) + ">";
    greeting.append(reinterpret_cast<char*>(buffer), size_t(got));
  }
  return greeting;
}

NWOS_ProxyInfo ProxyOf(int kind, uint16_t port, const char16_t* user = nullptr, const char16_t* password = nullptr) {
  NWOS_ProxyInfo proxy{};
  proxy.nProxyType = kind;
  std::u16string host = u"127.0.0.1";
  std::memcpy(proxy.szAddress, host.c_str(), (host.size() + 1) * sizeof(char16_t));
  proxy.nPort = port;
  if (user) {
    proxy.nAuth = 1;
    std::memcpy(proxy.szUser, user, (std::char_traits<char16_t>::length(user) + 1) * sizeof(char16_t));
    std::memcpy(proxy.szPassword, password, (std::char_traits<char16_t>::length(password) + 1) * sizeof(char16_t));
  }
  return proxy;
}

TEST(OutboundConnect, DirectAndThroughProxies) {
  Target target;
  {
    SOCKET socket = INVALID_SOCKET;
    ASSERT_EQ(ConnectTcp(&socket, u"127.0.0.1", nullptr, target.server.Port()), kConnectOk);
    EXPECT_EQ(ReadGreeting(socket), "hello");
    CloseSocket(socket);
  }
  // Kind 1 is the HTTP proxy too, as the network core numbers it.
  for (int kind : {1, 2}) {
    testkit::HttpConnectProxy proxy;
    const NWOS_ProxyInfo settings = ProxyOf(kind, proxy.Port());
    SOCKET socket = INVALID_SOCKET;
    ASSERT_EQ(ConnectTcp(&socket, u"127.0.0.1", &settings, target.server.Port()), kConnectOk) << kind;
    EXPECT_EQ(ReadGreeting(socket), "hello") << kind;
    CloseSocket(socket);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
    EXPECT_EQ(proxy.Requests()[0].target, "127.0.0.1:" + std::to_string(target.server.Port()));
    EXPECT_EQ(proxy.Requests()[0].version, 10u);
  }
  {
    testkit::HttpProxyOptions options;
    options.credentials = testkit::ProxyCredentials{"ann", "s3cret"};
    testkit::HttpConnectProxy proxy(options);
    const NWOS_ProxyInfo settings = ProxyOf(2, proxy.Port(), u"ann", u"s3cret");
    SOCKET socket = INVALID_SOCKET;
    ASSERT_EQ(ConnectTcp(&socket, u"127.0.0.1", &settings, target.server.Port()), kConnectOk);
    EXPECT_EQ(ReadGreeting(socket), "hello");
    CloseSocket(socket);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_TRUE(proxy.Requests()[0].authorized);
  }
  for (bool withLogin : {false, true}) {
    testkit::Socks5Options options;
    if (withLogin) options.credentials = testkit::ProxyCredentials{"ann", "s3cret"};
    testkit::Socks5Proxy proxy(options);
    const NWOS_ProxyInfo settings = withLogin ? ProxyOf(3, proxy.Port(), u"ann", u"s3cret") : ProxyOf(3, proxy.Port());
    SOCKET socket = INVALID_SOCKET;
    ASSERT_EQ(ConnectTcp(&socket, u"127.0.0.1", &settings, target.server.Port()), kConnectOk) << withLogin;
    EXPECT_EQ(ReadGreeting(socket), "hello");
    CloseSocket(socket);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].greeting, std::string("\x05\x02\x00\x02", 4));
    EXPECT_EQ(proxy.Requests()[0].addressType, 1);
    EXPECT_EQ(proxy.Requests()[0].port, target.server.Port());
    EXPECT_TRUE(proxy.Requests()[0].authorized);
    EXPECT_EQ(proxy.Requests()[0].login.has_value(), withLogin);
  }
}

TEST(OutboundConnect, FailuresGiveTheirCodesAndNoSocket) {
  Target target;
  testkit::HttpProxyOptions refusing;
  refusing.forcedStatus = 403;
  testkit::HttpConnectProxy httpRefusing(refusing);
  testkit::HttpProxyOptions needsLogin;
  needsLogin.credentials = testkit::ProxyCredentials{"ann", "s3cret"};
  testkit::Socks5Options socksLogin;
  socksLogin.credentials = testkit::ProxyCredentials{"ann", "s3cret"};
  testkit::Socks5Proxy socksNeedsLogin(socksLogin);
  testkit::Socks5Options socksRefusing;
  socksRefusing.forcedReply = 5;
  testkit::Socks5Proxy socksRefuses(socksRefusing);
  // A port nothing listens on.
  uint16_t deadPort = 0;
  {
    testkit::TcpServer gone;
    deadPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::optional<NWOS_ProxyInfo> proxy;
    uint16_t port;
    int expected;
  } cases[] = {
      {"nothing listens", std::nullopt, deadPort, kConnectFailed},
      {"http proxy refuses", ProxyOf(2, httpRefusing.Port()), target.server.Port(), kConnectHttpProxy},
      {"socks login wrong", ProxyOf(3, socksNeedsLogin.Port(), u"ann", u"nope"), target.server.Port(),
       kConnectSocksAuth},
      {"socks connect refused", ProxyOf(3, socksRefuses.Port()), target.server.Port(), kConnectSocksConnect},
      {"proxy kind 4", ProxyOf(4, 1), target.server.Port(), kConnectProxyUnsupported},
      {"unknown proxy kind", ProxyOf(9, 1), target.server.Port(), kConnectProxyUnsupported},
  };
  for (const Case& c : cases) {
    SOCKET socket = 12345;
    EXPECT_EQ(ConnectTcp(&socket, u"127.0.0.1", c.proxy ? &*c.proxy : nullptr, c.port), c.expected) << c.name;
    EXPECT_EQ(socket, INVALID_SOCKET) << c.name;
  }
}

// The CONNECT reply is as long as its bound address says, and the target's first bytes may
// come in the same write: the connect takes the reply whole and nothing of the tunnel.
TEST(OutboundConnect, Socks5RepliesAreReadByTheirAddressType) {
  Target target;
  const std::string port("\x12\x34", 2);
  const struct {
    const char* what;
    std::string bound;
    bool split;
  } cases[] = {
      {"IPv4", std::string("\x01\x7f\x00\x00\x01", 5) + port, false},
      {"domain", std::string("\x03\x0dproxy.example", 15) + port, false},
      {"IPv6", std::string("\x04", 1) + std::string(15, '\0') + "\x01" + port, false},
      {"empty domain", std::string("\x03\x00", 2) + port, false},
      {"domain in two writes", std::string("\x03\x0dproxy.example", 15) + port, true},
      {"IPv6 in two writes", std::string("\x04", 1) + std::string(15, '\0') + "\x01" + port, true},
  };
  for (const auto& c : cases) {
    testkit::Socks5Options options;
    options.boundAddress = c.bound;
    options.coalesceTargetGreeting = true;
    options.splitReplies = c.split;
    testkit::Socks5Proxy proxy(options);
    const NWOS_ProxyInfo settings = ProxyOf(3, proxy.Port());
    SOCKET socket = INVALID_SOCKET;
    ASSERT_EQ(ConnectTcp(&socket, u"127.0.0.1", &settings, target.server.Port()), kConnectOk) << c.what;
    EXPECT_EQ(ReadGreeting(socket), "hello") << c.what;
    CloseSocket(socket);
  }
}

// The proxy's chosen method decides: a login only when it asks for one, and none acceptable
// ends the connect at the greeting.
TEST(OutboundConnect, Socks5FollowsTheMethodTheProxyChose) {
  Target target;
  const struct {
    const char* what;
    uint8_t method;
    bool clientHasLogin;
    int expected;
  } cases[] = {
      {"no login needed though one is set", 0x00, true, kConnectOk},
      {"no method acceptable", 0xFF, false, kConnectSocksGreeting},
      {"no method acceptable, login set", 0xFF, true, kConnectSocksGreeting},
      {"login asked, none set", 0x02, false, kConnectSocksAuth},
      {"a method never offered", 0x01, false, kConnectSocksGreeting},
  };
  for (const auto& c : cases) {
    testkit::Socks5Options options;
    options.forcedMethod = c.method;
    testkit::Socks5Proxy proxy(options);
    const NWOS_ProxyInfo settings = c.clientHasLogin ? ProxyOf(3, proxy.Port(), u"ann", u"s3cret") : ProxyOf(3, proxy.Port());
    SOCKET socket = 12345;
    ASSERT_EQ(ConnectTcp(&socket, u"127.0.0.1", &settings, target.server.Port()), c.expected) << c.what;
    if (c.expected != kConnectOk) {
      EXPECT_EQ(socket, INVALID_SOCKET) << c.what;
      continue;
    }
    EXPECT_EQ(ReadGreeting(socket), "hello") << c.what;
    CloseSocket(socket);
    ASSERT_EQ(proxy.Requests().size(), 1u) << c.what;
    EXPECT_FALSE(proxy.Requests()[0].login.has_value()) << c.what;
  }
}

// Debian's microsocks, with and without a login.
TEST(OutboundConnect, ThroughMicrosocks) {
  Target target;
  for (bool withLogin : {false, true}) {
    const auto setup = withLogin ? testkit::MicrosocksSetup(testkit::Login{"ann", "s3cret"}) : testkit::MicrosocksSetup();
    TESTKIT_START_SERVER(microsocks, setup);
    const NWOS_ProxyInfo settings =
        withLogin ? ProxyOf(3, microsocks.Port(), u"ann", u"s3cret") : ProxyOf(3, microsocks.Port());
    SOCKET socket = INVALID_SOCKET;
    ASSERT_EQ(ConnectTcp(&socket, u"127.0.0.1", &settings, target.server.Port()), kConnectOk)
        << withLogin << "\n" << microsocks.Log();
    EXPECT_EQ(ReadGreeting(socket), "hello") << withLogin;
    CloseSocket(socket);
  }
}

TEST(LocalPorts, BindTakesTheFirstFreePortOfTheRange) {
  SOCKET first = socket(AF_INET, SOCK_DGRAM, 0);
  SOCKET second = socket(AF_INET, SOCK_DGRAM, 0);
  const uint16_t a = BindLocalPort(first, "127.0.0.1");
  const uint16_t b = BindLocalPort(second, "127.0.0.1");
  EXPECT_GE(a, kFirstLocalPort);
  EXPECT_LE(b, kLastLocalPort);
  EXPECT_GT(b, a) << "the second socket skips the port the first holds";
  CloseSocket(first);
  CloseSocket(second);
}

// A raw client of the link server.
SOCKET Dial(uint16_t port) {
  SOCKET socket = INVALID_SOCKET;
  EXPECT_EQ(ConnectTcp(&socket, u"127.0.0.1", nullptr, port), kConnectOk);
  return socket;
}

// Sends and reads the reply of `size` bytes (less when the server closes). `last` ends the
// sending side, so that the server sees the request is all there is.
std::string Exchange(SOCKET socket, const Bytes& out, int size, bool last = false) {
  SendAll(socket, out.data(), out.size());
  if (last) shutdown(socket, SHUT_WR);
  uint8_t buffer[64];
  const int got = TimedRead(socket, buffer, size, 10);
  return got > 0 ? std::string(reinterpret_cast<char*>(buffer), size_t(got)) : std::string();
}

TEST(LinkServer, HandshakeRefusals) {
  CTcpService service;
  ASSERT_EQ(service.Start("127.0.0.1"), 1);
  CTcpServer* server = service.Server();
  ASSERT_TRUE(server->IsListening());
  EXPECT_GE(server->Port(), kFirstLocalPort);
  EXPECT_EQ(server->Register("", nullptr), 0);

  {
    // A greeting that does not start with 0x05 is closed without a reply.
    SOCKET socket = Dial(server->Port());
    EXPECT_EQ(Exchange(socket, {0x04, 0x01, 0x00}, 2), "");
    CloseSocket(socket);
  }
  {
    SOCKET socket = Dial(server->Port());
    EXPECT_EQ(Exchange(socket, HandshakeGreeting(), 2), std::string("\x05\x00", 2));
    EXPECT_EQ(Exchange(socket, HandshakeRequest(std::string(40, 'a')), 5), std::string("\x05\x02\x00\x00\x00", 5))
        << "no registration waits for that id";
    CloseSocket(socket);
  }
  {
    SOCKET socket = Dial(server->Port());
    EXPECT_EQ(Exchange(socket, HandshakeGreeting(), 2), std::string("\x05\x00", 2));
    EXPECT_EQ(Exchange(socket, {0x05, 0x01, 0x28, 'a'}, 5, true), std::string("\x05\x01\x00\x00\x00", 5))
        << "short request";
    CloseSocket(socket);
  }
}

TEST(LinkServer, RelayChannelReachesTheMembersLinkChannel) {
  CTcpService service;
  ASSERT_EQ(service.Start("127.0.0.1"), 1);
  CTcpServer* server = service.Server();

  EventLog hostEvents;
  auto link = std::make_shared<CP2PChannelTcpLink>();
  link->SetHostByte(1);
  link->Init(hostEvents.Callback());
  Candidate linkCandidate{};
  ASSERT_TRUE(link->GetLocalCandidate(linkCandidate, 3));
  EXPECT_STREQ(linkCandidate.name, "h-rtp-ice-tcp");
  ASSERT_EQ(std::strlen(linkCandidate.sessionId), 40u);
  std::atomic<bool> linked{false};
  ASSERT_EQ(server->Register(linkCandidate.sessionId,
                             [&](const std::string&, SOCKET socket, const std::string& address, uint16_t port) {
                               link->AttachSocket(socket, address, port);
                               linked = true;
                             }),
            1);

  // The member's side tests the path toward the host's link.
  EventLog memberEvents;
  auto relay = std::make_shared<CP2PChannelRelayTcp>();
  relay->Init(memberEvents.Callback());
  relay->SetRoleByte(2);
  Candidate peer = linkCandidate;
  CopyText(peer.address, sizeof peer.address, "127.0.0.1");
  peer.port = server->Port();
  relay->SetPeerCandidate(peer, 6);
  ASSERT_EQ(relay->Test(6), 1);
  const auto tested = memberEvents.Wait(kEventTested);
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->result, 0);
  EXPECT_TRUE(relay->IsConnected(6));
  for (int i = 0; i < 500 && !linked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(linked);

  // Both open; frames travel each way, keep-alives raise nothing.
  ASSERT_EQ(relay->Open(6), 1);
  ASSERT_EQ(link->Open(3), 1);
  ServicePacket data;
  data.type = kPacketWbdData;
  data.from = 2;
  data.payload = {'h', 'i'};
  const Bytes frame = EncodeTcp(data);
  const Bytes keepAlive = KeepAlivePacket();
  ASSERT_GT(relay->Send(keepAlive.data(), int(keepAlive.size()), 0), 0);
  ASSERT_GT(relay->Send(frame.data(), int(frame.size()), 0), 0);
  const auto atHost = hostEvents.Wait(kEventData);
  ASSERT_TRUE(atHost);
  EXPECT_EQ(atHost->packet, frame);
  EXPECT_EQ(hostEvents.Count(kEventData), 1u);
  ASSERT_GT(link->Send(frame.data(), int(frame.size()), 0), 0);
  const auto atMember = memberEvents.Wait(kEventData);
  ASSERT_TRUE(atMember);
  EXPECT_EQ(atMember->packet, frame);

  // Closing the member's channel breaks the host's link.
  relay->Reset();
  const auto broken = hostEvents.Wait(kEventSocketError);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->result, -1);
  link->Reset();
}

// Waits until bytes sent on `sender` have reached the peer's socket and the channel's
// receive thread has read them all from `receiver`: what is sent next comes in a read of its
// own.
bool WaitRead(SOCKET sender, SOCKET receiver) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int unacked = 0;
    int unread = 0;
    if (ioctl(sender, SIOCOUTQ, &unacked) != 0 || ioctl(receiver, FIONREAD, &unread) != 0) return false;
    if (unacked == 0 && unread == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(TcpFraming, BadFrameStartEmptiesTheBuffer) {
  CTcpService service;
  ASSERT_EQ(service.Start("127.0.0.1"), 1);
  EventLog events;
  auto link = std::make_shared<CP2PChannelTcpLink>();
  link->Init(events.Callback());
  Candidate candidate{};
  link->GetLocalCandidate(candidate, 3);
  std::atomic<SOCKET> accepted{INVALID_SOCKET};
  ASSERT_EQ(service.Server()->Register(candidate.sessionId,
                                       [&](const std::string&, SOCKET socket, const std::string& address,
                                           uint16_t port) {
                                         accepted = socket;
                                         link->AttachSocket(socket, address, port);
                                       }),
            1);
  ASSERT_EQ(link->Open(3), 1);
  SOCKET socket = Dial(service.Server()->Port());
  ASSERT_EQ(Exchange(socket, HandshakeGreeting(), 2).size(), 2u);
  ASSERT_EQ(Exchange(socket, HandshakeRequest(candidate.sessionId), 5), std::string("\x05\x00\x00\x00\x00", 5));
  ASSERT_TRUE(PingTest(socket));

  ServicePacket control;
  control.type = kPacketWbdControl;
  control.packageId = 1;
  const Bytes good = EncodeTcp(control);
  // A frame start without bit 15 throws away everything buffered with it.
  Bytes junk = {0x00, 0x1f, 0, 0, 0, 0, 0, 4};
  Bytes burst = junk;
  burst.insert(burst.end(), good.begin(), good.end());
  // The server hands the socket to the channel after it answered the ping.
  const auto attachBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (accepted == INVALID_SOCKET && std::chrono::steady_clock::now() < attachBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(accepted.load(), INVALID_SOCKET);
  ASSERT_TRUE(SendAll(socket, burst.data(), burst.size()));
  ASSERT_TRUE(WaitRead(socket, accepted));
  // Split across two writes, a frame waits until it is whole.
  ASSERT_TRUE(SendAll(socket, good.data(), 5));
  ASSERT_TRUE(WaitRead(socket, accepted));
  ASSERT_TRUE(SendAll(socket, good.data() + 5, good.size() - 5));
  const auto seen = events.Wait(kEventData);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->packet, good);
  EXPECT_EQ(events.Count(kEventData), 1u);
  CloseSocket(socket);
  link->Reset();
}

// Writes bytes one at a time, each in its own segment.
bool Dribble(const std::function<bool(std::string_view)>& write, std::string_view bytes) {
  for (char byte : bytes) {
    if (!write(std::string_view(&byte, 1))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A relay channel whose connection test towards address:port has started.
std::shared_ptr<CP2PChannelRelayTcp> TestedRelay(EventLog& events, const char* address, uint16_t port) {
  auto relay = std::make_shared<CP2PChannelRelayTcp>();
  relay->Init(events.Callback());
  relay->SetRoleByte(2);
  Candidate peer{};
  relay->GetLocalCandidate(peer, 6);
  CopyText(peer.address, sizeof peer.address, address);
  peer.port = port;
  CopyText(peer.sessionId, sizeof peer.sessionId, std::string(40, 'r'));
  relay->SetPeerCandidate(peer, 6);
  EXPECT_EQ(relay->Test(6), 1);
  return relay;
}

TEST(Handshakes, RelayRepliesThatArriveOneByteAtATime) {
  // A relay service that splits every reply into single bytes.
  std::atomic<bool> served{false};
  testkit::TcpServer relayService([&](testkit::Connection& connection) {
    auto write = [&](std::string_view bytes) { return connection.Write(bytes); };
    if (!connection.ReadExactly(3) || !Dribble(write, std::string("\x05\x00", 2))) return;
    if (!connection.ReadExactly(45) || !Dribble(write, std::string("\x05\x00\x00\x00\x00", 5))) return;
    const auto ping = connection.ReadExactly(12);
    if (!ping) return;
    served = true;
    std::string pong = *ping;
    pong[9] = 2;
    if (!Dribble(write, pong)) return;
    connection.WaitClosed();
  });
  EventLog events;
  auto relay = TestedRelay(events, "127.0.0.1", relayService.Port());
  const auto tested = events.Wait(kEventTested);
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->result, 0) << "greeting, request and ping replies pieced together";
  EXPECT_TRUE(served) << "the relay saw the ping";
  relay->Reset();
}

// A relay named by a host name whose name server never answers: the connection test fails
// within the look-up's bound (5 s), and a reset while the look-up waits does not wait for it.
TEST(Handshakes, ARelayNameThatNeverResolves) {
  testkit::SilentResolver silent;
  const testkit::RefusingPort refusing;
  auto start = [&](EventLog& events) { return TestedRelay(events, "localhost", refusing.Port()); };
  {
    EventLog events;
    auto relay = start(events);
    const auto tested = events.Wait(kEventTested, 0, std::chrono::seconds(60));
    ASSERT_TRUE(tested) << "the test never ended";
    EXPECT_EQ(tested->result, 7);
    relay->Reset();
  }
  EXPECT_EQ(silent.Names(), (std::vector<std::string>{"localhost"}));
  {
    EventLog events;
    auto relay = start(events);
    ASSERT_TRUE(silent.WaitAsked(2));
    const auto began = std::chrono::steady_clock::now();
    relay->Reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "the reset waited for the look-up";
  }
}

TEST(Handshakes, LinkServerReadsAMemberThatSendsOneByteAtATime) {
  CTcpService service;
  ASSERT_EQ(service.Start("127.0.0.1"), 1);
  const std::string sessionId(40, 'd');
  std::atomic<bool> linked{false};
  SOCKET linkedSocket = INVALID_SOCKET;
  ASSERT_EQ(service.Server()->Register(sessionId,
                                       [&](const std::string&, SOCKET socket, const std::string&, uint16_t) {
                                         linkedSocket = socket;
                                         linked = true;
                                       }),
            1);
  SOCKET socket = Dial(service.Server()->Port());
  auto write = [&](std::string_view bytes) {
    return SendAll(socket, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  uint8_t reply[16] = {};
  ASSERT_TRUE(Dribble(write, text(HandshakeGreeting())));
  ASSERT_EQ(TimedRead(socket, reply, 2, 10), 2);
  ASSERT_TRUE(Dribble(write, text(HandshakeRequest(sessionId))));
  ASSERT_EQ(TimedRead(socket, reply, 5, 10), 5);
  EXPECT_EQ(reply[1], 0) << "the request is taken whole";
  ASSERT_TRUE(Dribble(write, text(PingPacket(kPingRequest, 0x1234))));
  ASSERT_EQ(TimedRead(socket, reply, 12, 10), 12);
  uint16_t nonce = 0;
  EXPECT_TRUE(IsPing(reply, 12, kPingResponse, &nonce));
  EXPECT_EQ(nonce, 0x1234);
  for (int i = 0; i < 1000 && !linked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(linked);
  CloseSocket(socket);
  if (linked) CloseSocket(linkedSocket);
}

// ---- peers that stop reading ----

// Registers the link channel's session (its local candidate) with the link server; the
// future is ready once the server handed the member's socket to the channel.
std::future<void> AwaitLink(CTcpServer& server, const std::shared_ptr<CP2PChannelTcpLink>& link, Candidate& candidate) {
  EXPECT_TRUE(link->GetLocalCandidate(candidate, 3));
  auto linked = std::make_shared<std::promise<void>>();
  EXPECT_EQ(server.Register(candidate.sessionId,
                            [link, linked](const std::string&, SOCKET socket, const std::string& address,
                                           uint16_t port) {
                              link->AttachSocket(socket, address, port);
                              linked->set_value();
                            }),
            1);
  return linked->get_future();
}

// The far end of a link channel: a member's socket that passed the link server's handshake
// and ping and was handed to the channel; INVALID_SOCKET when a step failed.
SOCKET LinkMember(CTcpServer& server, const std::shared_ptr<CP2PChannelTcpLink>& link) {
  Candidate candidate{};
  std::future<void> linked = AwaitLink(server, link, candidate);
  SOCKET member = Dial(server.Port());
  const bool joined =
      Exchange(member, HandshakeGreeting(), 2).size() == 2 &&
      Exchange(member, HandshakeRequest(candidate.sessionId), 5) == std::string("\x05\x00\x00\x00\x00", 5) &&
      PingTest(member) && linked.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  if (!joined) CloseSocket(member);
  return member;
}

// A relay channel whose socket the test can look at.
struct ObservedRelay : CP2PChannelRelayTcp {
  using CP2PChannelTcp::DataSocket;
};

// A member's relay channel, open on a path through a relay that can stop reading it, to a
// link channel of the link server (which never sends).
struct RelayedPath {
  CTcpService service;
  std::unique_ptr<testkit::HostileRelay> relay;
  EventLog hostEvents;
  EventLog events;
  std::shared_ptr<CP2PChannelTcpLink> link = std::make_shared<CP2PChannelTcpLink>();
  std::shared_ptr<ObservedRelay> channel = std::make_shared<ObservedRelay>();

  void Open() {
    ASSERT_EQ(service.Start("127.0.0.1"), 1);
    relay = std::make_unique<testkit::HostileRelay>(service.Server()->Port());
    link->SetHostByte(1);
    link->Init(hostEvents.Callback());
    Candidate candidate{};
    std::future<void> linked = AwaitLink(*service.Server(), link, candidate);
    channel->Init(events.Callback());
    channel->SetRoleByte(2);
    CopyText(candidate.address, sizeof candidate.address, "127.0.0.1");
    candidate.port = relay->Port();
    channel->SetPeerCandidate(candidate, 6);
    ASSERT_EQ(channel->Test(6), 1);
    const auto tested = events.Wait(kEventTested);
    ASSERT_TRUE(tested && tested->result == 0);
    ASSERT_EQ(linked.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    ASSERT_EQ(channel->Open(6), 1);
  }
  ~RelayedPath() {
    channel->Reset();
    link->Reset();
  }
};

// Sends frames of 64 KiB on its own thread until a send fails.
struct Flood {
  explicit Flood(CP2PChannel& channel) : channel(channel) {
    ServicePacket data;
    data.type = kPacketWbdData;
    data.payload.assign(65536 - 16, 'f');
    const Bytes frame = EncodeTcp(data);
    thread = std::thread([&channel, frame, this] {
      for (;;) {
        inSend = true;
        const int sent = channel.Send(frame.data(), int(frame.size()), 0);
        inSend = false;
        if (sent <= 0) break;
        ++frames;
      }
      ended.set_value();
    });
  }
  // A send that never ended is ended by a reset, so that the thread can be joined.
  ~Flood() {
    if (!WaitEnded(std::chrono::seconds(0))) channel.Reset();
    thread.join();
  }
  // Until the flood's send waits on a socket that takes no more bytes.
  bool WaitStalled(SOCKET socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd writable{socket, POLLOUT, 0};
      if (frames > 0 && inSend && poll(&writable, 1, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool WaitEnded(std::chrono::seconds bound) { return endedFuture.wait_for(bound) == std::future_status::ready; }

  CP2PChannel& channel;
  std::atomic<bool> inSend{false};
  std::atomic<int> frames{0};
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  std::thread thread;
};

TEST(StalledPeer, KeepAliveLimitEndsAPathWhosePeerStoppedReading) {
  journo::ClearRecent();
  RelayedPath path;
  ASSERT_NO_FATAL_FAILURE(path.Open());
  // From now on the path takes nothing and brings nothing, keep-alive answers included.
  path.relay->StopReading();
  Flood flood(*path.channel);
  ASSERT_TRUE(flood.WaitStalled(path.channel->DataSocket()));
  // The clock goes on from the channel's last traffic, now moved by the test until the
  // time-out came and the stalled send gave up.
  qv::clock::UseVirtual(qv::NowMs());
  std::optional<EventLog::Seen> timedOut;
  bool ended = false;
  for (int i = 0; i < 4000 && !(timedOut && ended); ++i) {
    qv::clock::Advance(500);
    if (!timedOut) timedOut = path.events.Wait(kEventKeepAliveTimeout, 0, std::chrono::milliseconds(2));
    ended = flood.WaitEnded(std::chrono::seconds(0));
    if (timedOut && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  qv::clock::UseReal();
  ASSERT_TRUE(timedOut) << "the keep-alive limit fires while the send is stalled";
  EXPECT_EQ(timedOut->result, 0);
  EXPECT_TRUE(ended) << "the stalled send failed";
  const auto lost = path.events.Wait(kEventSocketError);
  ASSERT_TRUE(lost) << "the channel whose send made no progress is lost";
  EXPECT_EQ(lost->result, -1);
  EXPECT_TRUE(journo::Contains("tcp send failed, channel:m-rtp-ice-relay-tcp"));
}

TEST(StalledPeer, ClosingWhileASendIsStalledEndsTheSend) {
  const struct {
    const char* name;
    std::function<void(CP2PChannel&)> close;
  } cases[] = {
      {"close", [](CP2PChannel& channel) { channel.Close(6); }},
      {"reset", [](CP2PChannel& channel) { channel.Reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedPath path;
    ASSERT_NO_FATAL_FAILURE(path.Open());
    path.relay->StopReading();
    Flood flood(*path.channel);
    ASSERT_TRUE(flood.WaitStalled(path.channel->DataSocket()));
    auto closed = std::async(std::launch::async, [&] { c.close(*path.channel); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the close returns";
    const bool ended = flood.WaitEnded(std::chrono::seconds(15));
    EXPECT_TRUE(ended) << "the stalled send gives up";
  }
}

// An audio and video conference whose members are the test's sockets on the service's link
// server: their link channels take packets to the service as the members' channel threads
// do.
class LinkedConference : public CMultimediaService {
 public:
  struct Peer {
    uint16_t id = 0;
    SOCKET socket = INVALID_SOCKET;
  };

  // A connected member on its link channel, with the socket of its far end.
  Peer Join(const std::u16string& jid) {
    auto link = std::make_shared<CP2PChannelTcpLink>();
    link->SetHostByte(1);
    std::shared_ptr<CCFMember> member;
    {
      Section section(*this);
      member = members_->Add(jid);
      member->link = link;
      member->flags = kMemberAccepted | kMemberActive;
      member->activeType = 3;
    }
    std::weak_ptr<CP2PService> weak = weak_from_this();
    const uint16_t id = member->id;
    link->Init([weak, id](int32_t, int32_t event, void* data) {
      auto self = std::static_pointer_cast<LinkedConference>(weak.lock());
      if (self && event == kEventData) self->Received(id, *static_cast<const MediaDataEvent*>(data));
    });
    Peer peer{id, LinkMember(*server_.Server(), link)};
    EXPECT_NE(peer.socket, INVALID_SOCKET);
    EXPECT_EQ(link->Open(3), 1);
    return peer;
  }
  bool StartLinks() { return server_.Start("127.0.0.1") == 1; }
  void StopLinks() { server_.Stop(); }

 private:
  void Received(uint16_t id, const MediaDataEvent& data) {
    Section section(*this);
    auto member = members_ ? members_->FindById(id) : nullptr;
    if (member && member->IsConnected()) OnMemberPacket(*member, data);
  }
  CTcpService server_;
};

TEST(StalledPeer, AConferenceMemberThatStopsReadingHoldsBackNoOtherMember) {
  auto conference = std::make_shared<LinkedConference>();
  NWOS_Media_SessionInfo* session = NWOS_Media_SessionInfo_New(1);
  PutWide(session->szSid, u"sid-stalled-member");
  PutWide(session->szInitiator, u"alice@corp");
  session->stDescription.nType = 1;
  ASSERT_EQ(conference->Start(*session, "127.0.0.1", 3478, u"alice@corp"), 1);
  NWOS_Media_SessionInfo_Free(session);
  ASSERT_TRUE(conference->StartLinks());
  const auto talker = conference->Join(u"alice@corp");
  const auto deaf = conference->Join(u"bob@corp");  // never reads, and is served first
  const auto listener = conference->Join(u"carol@corp");

  // The talker's packets, each one read by the listener before the next goes: far more
  // than the deaf member's socket buffers hold.
  constexpr int kPackets = 400;
  const std::string body(32768, 'm');
  bool allHeard = true;
  for (int i = 0; i < kPackets && allHeard; ++i) {
    // A media packet in the TCP layout: type, sequence number, length, from 0, to everyone.
    Bytes frame(12 + body.size());
    Put16(frame.data(), 0x8000 | 96);
    Put16(frame.data() + 2, uint16_t(i));
    Put32(frame.data() + 4, uint32_t(frame.size() - 8));
    std::copy(body.begin(), body.end(), frame.begin() + 12);
    ASSERT_TRUE(SendAll(talker.socket, frame.data(), frame.size()));
    uint8_t heard[12 + 32768];
    const int got = TimedRead(listener.socket, heard, int(frame.size()), 15);
    allHeard = got == int(frame.size()) && Get16(heard + 2) == uint16_t(i) && Get16(heard + 8) == talker.id;
    EXPECT_TRUE(allHeard) << "packet " << i << " reached the listener (" << got << " bytes)";
  }
  // The service stops at once, though the deaf member's channel still holds data for it.
  auto stopped = std::async(std::launch::async, [&] { conference->Stop(); });
  const bool stoppedInTime = stopped.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  EXPECT_TRUE(stoppedInTime) << "the service stops while a member's send is stalled";
  // A close by the deaf peer ends whatever still waits for it.
  for (const SOCKET socket : {talker.socket, deaf.socket, listener.socket}) {
    SOCKET closing = socket;
    CloseSocket(closing);
  }
  stopped.wait();
  conference->StopLinks();
}

// Relay services that misbehave from the start: each relay channel fails its gathering
// (result 6) or its test (result 7) within its handshake's bounds, and lets the peer go.
TEST(StalledPeer, RelayServicesThatMisbehaveFailTheChannelInTime) {
  testkit::SilentServer silent;
  testkit::EndlessReplyOptions socksReply;
  socksReply.requestEnd = std::string("\x05\x01\x00", 3);
  testkit::EndlessReplyServer endless(socksReply);
  CTcpService linkServer;
  ASSERT_EQ(linkServer.Start("127.0.0.1"), 1);
  testkit::HostileRelay deaf(linkServer.Server()->Port());
  deaf.StopReading();
  struct Case {
    const char* name;
    uint16_t port;
    bool gathering;
    int32_t result;
    EventLog events;
    std::shared_ptr<CP2PChannelRelayTcp> channel = std::make_shared<CP2PChannelRelayTcp>();
  } cases[] = {
      {"silent, gathering", silent.Port(), true, 6, {}},
      {"silent, testing", silent.Port(), false, 7, {}},
      {"endless reply", endless.Port(), false, 7, {}},
      {"stops reading", deaf.Port(), false, 7, {}},
  };
  const auto started = std::chrono::steady_clock::now();
  // All at once: each waits out its own bounds.
  for (Case& c : cases) {
    c.channel->Init(c.events.Callback());
    Candidate candidate{};
    c.channel->GetLocalCandidate(candidate, 6);
    CopyText(candidate.address, sizeof candidate.address, "127.0.0.1");
    candidate.port = c.port;
    if (c.gathering) {
      c.channel->SetLocalCandidate(candidate, 6);
      ASSERT_EQ(c.channel->Gather(6), 1) << c.name;
    } else {
      c.channel->SetRoleByte(2);
      c.channel->SetPeerCandidate(candidate, 6);
      ASSERT_EQ(c.channel->Test(6), 1) << c.name;
    }
  }
  for (Case& c : cases) {
    const auto failed = c.events.Wait(c.gathering ? kEventGathered : kEventTested, 0, std::chrono::seconds(30));
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->result, c.result) << c.name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(silent.WaitClosedByClient(2)) << "the silent service's connections are given up";
  EXPECT_TRUE(endless.WaitClientClosed()) << "the endless reply is not read on";
  for (Case& c : cases) c.channel->Reset();
}

// A member whose frame never ends: the link channel's fixed buffer fills, and the channel
// reports the socket error instead of reading on.
TEST(StalledPeer, AFrameThatNeverEndsIsASocketError) {
  CTcpService service;
  ASSERT_EQ(service.Start("127.0.0.1"), 1);
  EventLog events;
  auto link = std::make_shared<CP2PChannelTcpLink>();
  link->Init(events.Callback());
  SOCKET member = LinkMember(*service.Server(), link);
  ASSERT_NE(member, INVALID_SOCKET);
  ASSERT_EQ(link->Open(3), 1);
  // A frame of 1 GiB announced, then filler until the channel hangs up.
  std::thread endless([member] {
    Bytes piece(65536, 'e');
    Put16(piece.data(), 0x8000 | kPacketWbdData);
    Put32(piece.data() + 4, 1u << 30);
    while (SendAll(member, piece.data(), piece.size())) std::fill(piece.begin(), piece.begin() + 8, 'e');
  });
  const auto lost = events.Wait(kEventSocketError);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->result, -1);
  EXPECT_EQ(events.Count(kEventData), 0u);
  link->Reset();
  endless.join();
  CloseSocket(member);
}

// A relay service that hands each reply over slowly, each within its 10 s bound, so the
// whole handshake takes almost half a minute: a reset in the middle of it returns at once.
TEST(StalledPeer, ResetDuringASlowHandshakeReturnsAtOnce) {
  for (const bool gathering : {true, false}) {
    SCOPED_TRACE(gathering ? "gathering" : "testing");
    auto greeted = std::make_shared<std::promise<void>>();
    testkit::TcpServer relayService([greeted](testkit::Connection& connection) {
      auto dribble = [&](const std::string& bytes, testkit::Millis gap) {
        for (char byte : bytes)
          if (!connection.Pause(gap) || !connection.Write(std::string(1, byte))) return false;
        return true;
      };
      if (!connection.ReadExactly(3)) return;
      greeted->set_value();
      if (!dribble(std::string("\x05\x00", 2), testkit::Millis(4000))) return;
      if (!connection.ReadExactly(45) || !dribble(std::string("\x05\x00\x00\x00\x00", 5), testkit::Millis(1900))) return;
      const auto ping = connection.ReadExactly(12);
      if (!ping) return;
      std::string pong = *ping;
      pong[9] = 2;
      if (dribble(pong, testkit::Millis(800))) connection.WaitClosed();
    });
    EventLog events;
    auto relay = std::make_shared<CP2PChannelRelayTcp>();
    relay->Init(events.Callback());
    Candidate candidate{};
    relay->GetLocalCandidate(candidate, 6);
    CopyText(candidate.address, sizeof candidate.address, "127.0.0.1");
    candidate.port = relayService.Port();
    if (gathering) {
      relay->SetLocalCandidate(candidate, 6);
      ASSERT_EQ(relay->Gather(6), 1);
    } else {
      relay->SetRoleByte(2);
      relay->SetPeerCandidate(candidate, 6);
      ASSERT_EQ(relay->Test(6), 1);
    }
    ASSERT_EQ(greeted->get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto reset = std::async(std::launch::async, [&] { relay->Reset(); });
    EXPECT_EQ(reset.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reset returns";
    reset.wait();
    EXPECT_EQ(events.Count(kEventGathered) + events.Count(kEventTested), 0u) << "a closed channel raises nothing";
  }
}

}  // namespace
}  // namespace mediabridge
