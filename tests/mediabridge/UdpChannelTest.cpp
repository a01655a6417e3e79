// The UDP channel on loopback: local gathering, binding tests between two channels, data
// and keep-alives on the open path, and traversal gathering against a traversal server
// played by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ChannelUdp.h"
#include "TcpConnect.h"
#include "WireFormat.h"
#include "journo/journo.h"
#include "mediabridge/mediabridge.h"
#include "win32/clock.h"

namespace mediabridge {
namespace {

// Runs channels over loopback sockets and judges them by the callbacks they raise. Each test
// passes an Events object to NewChannel; its callback copies what the channel reports into a list
// guarded by a mutex, and the test thread blocks in Wait until the entry it wants is there. Where
// a test must see or forge datagrams, a RawUdp socket plays the far end. A path goes through a
// fixed order: gather, exchange candidates, test, open, send. The two timeout tests move qv::clock
// to virtual time and step it themselves.
struct Events {
  struct Seen {
    int32_t result;
    int32_t event;
    HalfRecord half;
    Bytes packet;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;

  ChannelCallback Callback() {
    // The lambda keeps a plain `this`, so the Events object must outlive the channel that holds
    // the callback. The tests declare it before the channel, and locals are destroyed in reverse
    // order.
    return [this](int32_t result, int32_t event, void* data) {
      Seen entry{result, event, {}, {}};
      if (event == kEventData && data) {
        const auto* packet = static_cast<const MediaDataEvent*>(data);
        // The bytes are copied before the callback returns, so the recorded entry does not depend
        // on how long the channel keeps its buffer.
        entry.packet.assign(packet->pData, packet->pData + packet->nLength);
      } else if ((event == kEventGathered || event == kEventTested) && data) {
        entry.half = *static_cast<const HalfRecord*>(data);
      }
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(std::move(entry));
      changed.notify_all();
    };
  }
  // Scans the list from its start on each wake, so an event that came before the call is found at
  // once. Entries are not consumed: the same call twice gives the same entry, and `skip` reaches
  // later ones. With skip 1 the first match compares 0 with 1 and is passed over, the second
  // compares 1 with 1 and is returned. A limit of zero turns the call into a poll; running out of
  // time gives nullopt.
  std::optional<Seen> Wait(int32_t event, size_t skip = 0, std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> guard(lock);
    std::optional<Seen> found;
    changed.wait_for(guard, limit, [&] {
      size_t n = 0;
      for (const Seen& entry : seen)
        if (entry.event == event && n++ == skip) {
          // Copied while the lock is held, since a later push_back may move the vector's elements
          // and leave a reference dangling.
          found = entry;
          return true;
        }
      return false;
    });
    return found;
  }
  // Counts what has arrived so far without waiting, so the number means something only after a
  // Wait for an event known to come later.
  size_t Count(int32_t event) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const Seen& entry : seen) n += entry.event == event;
    return n;
  }
};

// A plain UDP socket of the test (the traversal server, or a stranger).
struct RawUdp {
  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  RawUdp() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port in `local` lets the system choose a free one; getsockname then reads it
    // back, so tests have no fixed port to collide on.
    bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~RawUdp() { CloseSocket(socket); }
  void SendTo(const Bytes& data, uint16_t to) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(to);
    sendto(socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  // The next datagram within `seconds` (real time), with its sender's port.
  std::optional<Bytes> Receive(uint16_t* from = nullptr, int seconds = 10) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{seconds, 0};
    // select gives 0 on a timeout and a negative value on an error; both end as nullopt. With
    // `seconds` 0 it only looks at what is already queued.
    if (select(socket + 1, &readable, nullptr, nullptr, &wait) <= 0) return std::nullopt;
    Bytes buffer(2048);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t got = recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (got < 0) return std::nullopt;
    // Cut to the received length so that callers can compare whole vectors. An empty datagram
    // yields an empty value, not nullopt.
    buffer.resize(size_t(got));
    if (from) *from = ntohs(peer.sin_port);
    return buffer;
  }
};

// The callback is installed before the socket is set up. The check is an EXPECT because a gtest
// ASSERT cannot be used in a function that returns a value.
std::shared_ptr<CP2PChannelUdp> NewChannel(Events& events) {
  auto channel = std::make_shared<CP2PChannelUdp>();
  channel->Init(events.Callback());
  EXPECT_EQ(channel->SetupSocket("127.0.0.1"), 1);
  return channel;
}

TEST(UdpChannel, TwoChannelsTestEachOtherAndCarryData) {
  Events eventsA, eventsB;
  auto a = NewChannel(eventsA);
  auto b = NewChannel(eventsB);
  ASSERT_EQ(a->Gather(4), 1);
  ASSERT_EQ(b->Gather(4), 1);
  const auto gatheredA = eventsA.Wait(kEventGathered);
  const auto gatheredB = eventsB.Wait(kEventGathered);
  ASSERT_TRUE(gatheredA && gatheredB);
  EXPECT_EQ(gatheredA->result, 0);
  EXPECT_STREQ(gatheredA->half.candidate.address, "127.0.0.1");
  // A local candidate is the channel's own socket address, so its port equals the bound one;
  // compare the traversal test, where the two differ.
  EXPECT_EQ(gatheredA->half.candidate.port, a->BoundPort());
  EXPECT_STREQ(gatheredA->half.candidate.name, "m-rtp-ice-local");
  EXPECT_EQ(gatheredA->half.candidate.type, 4);
  EXPECT_EQ(a->Gather(4), 1) << "gathered already";

  // Each side's candidate goes to the other (as the signalling would carry it).
  a->SetPeerCandidate(gatheredB->half.candidate, 4);
  b->SetPeerCandidate(gatheredA->half.candidate, 4);
  ASSERT_EQ(a->Test(4), 1);
  ASSERT_EQ(b->Test(4), 1);
  const auto testedA = eventsA.Wait(kEventTested);
  const auto testedB = eventsB.Wait(kEventTested);
  ASSERT_TRUE(testedA && testedB);
  EXPECT_EQ(testedA->result, 0);
  EXPECT_EQ(testedB->result, 0);
  EXPECT_TRUE(a->IsConnected(4));
  // Type 5 was neither gathered nor tested here, which shows that connection state is kept per
  // type.
  EXPECT_EQ(a->IsConnected(5), 0);

  ASSERT_EQ(a->Open(4), 1);
  ASSERT_EQ(b->Open(4), 1);
  EXPECT_EQ(a->ActiveType(), 4);
  ServicePacket data;
  data.type = kPacketWbdData;
  data.packageId = 1;
  data.payload = {1, 2, 3};
  const Bytes packet = EncodeUdp(data);
  // Emptied first, so that the keep-alive line looked for below comes from this exchange.
  journo::ClearRecent();
  const Bytes keepAlive = KeepAlivePacket();
  // The keep-alive goes ahead of the data. Once the data has raised its event at B, the keep-alive
  // has been dealt with too, and a count of 1 shows that it raised none.
  ASSERT_EQ(a->Send(keepAlive.data(), int(keepAlive.size()), 0), 1);
  ASSERT_EQ(a->Send(packet.data(), int(packet.size()), 0), 1);
  const auto arrived = eventsB.Wait(kEventData);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->packet, packet);
  EXPECT_EQ(eventsB.Count(kEventData), 1u) << "a keep-alive raises nothing";
  EXPECT_TRUE(journo::Contains("Recved KeepAlive; channel:m-rtp-ice-local"));
  a->Reset();
  b->Reset();
}

// Silence is proved by order, not by waiting: the datagrams to be ignored go first and a valid
// request last. Had request 1 been answered, its reply would arrive first and the transaction id
// would be 1 instead of 2.
TEST(UdpChannel, BindingRequestsForUnknownSessionsAreNotAnswered) {
  Events events;
  auto channel = NewChannel(events);
  Candidate local{};
  // The session id can be read without a Gather; it is the user name a request must carry to be
  // answered.
  channel->GetLocalCandidate(local, 4);
  RawUdp stranger;
  // Not answered: a request naming no session of the channel, and a class-2 datagram.
  stranger.SendTo(EncodeBindingRequest(1, std::string(40, 'x')), channel->BoundPort());
  stranger.SendTo({0x40, 0x00, 0x00, 0x00}, channel->BoundPort());
  stranger.SendTo(EncodeBindingRequest(2, local.sessionId), channel->BoundPort());
  const auto reply = stranger.Receive();
  ASSERT_TRUE(reply);
  BindingMessage message;
  ASSERT_TRUE(DecodeBinding(reply->data(), reply->size(), message));
  EXPECT_EQ(message.type, kBindingResponse);
  EXPECT_EQ(message.transactionId, 2u) << "the first answer is to the known session";
  uint16_t port = 0;
  uint32_t address = 0;
  ASSERT_TRUE(message.MappedAddress(nullptr, &port, &address));
  // The reply reports the requester's address as the channel saw it, in host order: 0x7f000001 is
  // 127.0.0.1.
  EXPECT_EQ(port, stranger.port);
  EXPECT_EQ(address, 0x7f000001u);
  channel->Reset();
}

TEST(UdpChannel, TraversalGatheringTakesTheMappedAddress) {
  Events events;
  auto channel = NewChannel(events);
  RawUdp server;
  const std::string user = "quorvel-client-binding-user-0000000000000";
  channel->SetTraversalServer("127.0.0.1", server.port);
  channel->SetBindingUser(user);
  ASSERT_EQ(channel->Gather(5), 1);
  EXPECT_EQ(channel->Gather(5), 1) << "already gathering: nothing more starts";
  uint16_t from = 0;
  const auto request = server.Receive(&from);
  ASSERT_TRUE(request);
  BindingMessage message;
  ASSERT_TRUE(DecodeBinding(request->data(), request->size(), message));
  EXPECT_EQ(message.type, kBindingRequest);
  EXPECT_EQ(message.Username(), user);
  // The transaction id is not known beforehand, so it is taken from the decoded request and the
  // request is encoded again. Equal bytes show that the datagram holds nothing beyond that id and
  // the user.
  EXPECT_EQ(*request, EncodeBindingRequest(message.transactionId, user));
  EXPECT_EQ(from, channel->BoundPort());
  // The server saw the channel at a translated address.
  in_addr seen{};
  inet_pton(AF_INET, "127.0.0.1", &seen);
  // Port 40000 is made up and no socket of the test listens there. Finding it in the candidate
  // shows that the port came from the reply and not from the channel's socket.
  server.SendTo(EncodeBindingResponse(message.transactionId, ntohl(seen.s_addr), 40000), from);
  const auto gathered = events.Wait(kEventGathered);
  ASSERT_TRUE(gathered);
  EXPECT_EQ(gathered->result, 0);
  EXPECT_STREQ(gathered->half.candidate.address, "127.0.0.1");
  EXPECT_EQ(gathered->half.candidate.port, 40000);
  EXPECT_STREQ(gathered->half.candidate.name, "m-rtp-ice-traversal");
  channel->Reset();
}

TEST(UdpChannel, SilentPeerEndsTheOpenPathByKeepAliveTimeout) {
  Events eventsA, eventsB;
  auto a = NewChannel(eventsA);
  auto b = NewChannel(eventsB);
  a->Gather(4);
  b->Gather(4);
  const auto gatheredA = eventsA.Wait(kEventGathered);
  const auto gatheredB = eventsB.Wait(kEventGathered);
  ASSERT_TRUE(gatheredA && gatheredB);
  a->SetPeerCandidate(gatheredB->half.candidate, 4);
  b->SetPeerCandidate(gatheredA->half.candidate, 4);
  a->Test(4);
  b->Test(4);
  ASSERT_TRUE(eventsA.Wait(kEventTested) && eventsB.Wait(kEventTested));
  // Gathering and testing ran on real time; the switch comes before Open, so the open path's
  // silence is measured on the clock this test moves.
  qv::clock::UseVirtual();
  ASSERT_EQ(a->Open(4), 1);
  // The peer goes away; its keep-alives stop.
  b->Reset();
  std::optional<Events::Seen> timedOut;
  // At most 200 steps of 500 ms, or 100 virtual seconds. Each step polls without waiting, and the
  // 2 ms real sleep lets the channel's threads act on the new time before it moves again.
  for (int i = 0; i < 200 && !timedOut; ++i) {
    qv::clock::Advance(500);
    timedOut = eventsA.Wait(kEventKeepAliveTimeout, 0, std::chrono::seconds(0));
    if (!timedOut) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->result, 0);
  EXPECT_TRUE(journo::Contains("KeepAlive; channel: m-rtp-ice-local")) << "keep-alives went out first";
  qv::clock::UseReal();
  a->Reset();
}

TEST(UdpChannel, SilentTraversalServerSendsNineTimesThenFails) {
  qv::clock::UseVirtual();
  Events events;
  auto channel = NewChannel(events);
  RawUdp server;
  channel->SetTraversalServer("127.0.0.1", server.port);
  channel->SetBindingUser("user");
  ASSERT_EQ(channel->Gather(5), 1);
  // Drive the clock while the worker sleeps through its back-off table.
  std::optional<Events::Seen> failed;
  // The upper bound is 4000 steps of 50 ms, 200 virtual seconds. Time moves after a waiter is
  // present, so small steps do not run ahead of the worker and skip a send.
  for (int i = 0; i < 4000 && !failed; ++i) {
    qv::clock::WaitForVirtualWaiters(1);
    qv::clock::Advance(50);
    failed = events.Wait(kEventGathered, 0, std::chrono::seconds(0));
  }
  ASSERT_TRUE(failed);
  // Failure arrives as the same gathered event as success, told apart by result 1 instead of 0.
  EXPECT_EQ(failed->result, 1);
  EXPECT_EQ(events.Count(kEventTraversalSlow), 1u);
  // The unanswered requests have been queueing in the server's socket, so they can be counted
  // afterwards; a wait of 0 drains the queue and stops when it is empty.
  int sends = 0;
  while (server.Receive(nullptr, 0)) ++sends;
  EXPECT_EQ(sends, 9);
  qv::clock::UseReal();
  channel->Reset();
}

}  // namespace
}  // namespace mediabridge
