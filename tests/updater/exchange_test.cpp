/*
 * Runs the exchange inside the test process on a real network interface and checks it from two
 * sides. For fetching, a peer serves a file, Switch_GetSwitchFile asks for it, and the outcome
 * comes back as event codes that the fixture's callback collects; a test waits for the done or
 * fail code before it compares files and entries. For answering, Ask sends a hand-built query
 * datagram to the group and returns the replies that parse. The fixture puts its settings into the
 * environment before it starts the exchange, and takes them out after stopping it.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "LanPeer.h"
#include "testkit/TempFolder.h"
#include "updater/common/Helpers.h"
#include "updater/common/Log.h"
#include "updater/lan/Exchange.h"
#include "updater/lan/Packets.h"
#include "win32/module.h"

namespace exchange_test {
namespace {

using namespace rnv::lan;
using rnv::testing::FreeUdpPort;
using rnv::testing::InterfaceAddress;
using rnv::testing::Peer;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so Logs works in tests that start no peer.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lock covers the three lists, since events may come on another thread than the test's.
// Records are copied out of the pointer, so nothing here depends on them once the callback has
// returned.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> codes;
  std::vector<StartRecord> starts;
  std::vector<ProgressRecord> progress;
  static void Callback(void* context, int32_t code, void* record) {
    auto* self = static_cast<Events*>(context);
    std::lock_guard<std::mutex> lock(self->lock);
    self->codes.push_back(code);
    if (code == kEventStart) self->starts.push_back(*static_cast<StartRecord*>(record));
    if (code == kEventProgress) self->progress.push_back(*static_cast<ProgressRecord*>(record));
    self->changed.notify_all();
  }
  // Codes are kept for the whole test, so an event that came before the call counts too, and a
  // second wait for the same code returns at once.
  bool WaitFor(int32_t code, int seconds) {
    std::unique_lock<std::mutex> lock(this->lock);
    return changed.wait_for(lock, std::chrono::seconds(seconds),
                            [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
  }
  int Count(int32_t code) {
    std::lock_guard<std::mutex> lock(this->lock);
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but not TearDown, so Switch_Stop is then called without
    // a Switch_Start before it.
    host_ = InterfaceAddress();
    if (host_.empty()) GTEST_SKIP() << rnv::testing::kNoTestLan;
    // Every test has a group port of its own, so tests running side by side never meet.
    setenv("QV_LAN_HOST", host_.c_str(), 1);
    setenv("QV_LAN_GROUP_PORT", std::to_string(FreeUdpPort()).c_str(), 1);
    setenv("QV_LAN_UDP_PORTS", "20000-60000", 1);
    setenv("QV_LAN_TCP_PORTS", "20000-60000", 1);
    rnv::CurrentLog().SetFileName((temp_.path() / "test.log").string());
    rnv::CurrentLog().SetLevel(5);
    setenv("QV_LAN_PEER_LOG", (temp_.path() / "peer.log").c_str(), 1);
    // Registered before the start, so that early events are recorded as well.
    Switch_SetEventCallback(&Events::Callback, &events_);
    Switch_Start();
  }
  void TearDown() override {
    // Stopped first: the callback holds a pointer to events_, which is destroyed with the fixture
    // soon after this method.
    Switch_Stop();
    rnv::CurrentLog().SetLevel(0);
    for (const char* name : {"QV_LAN_HOST", "QV_LAN_GROUP_PORT", "QV_LAN_UDP_PORTS", "QV_LAN_TCP_PORTS",
                             "QV_LAN_PEER_LOG"})
      unsetenv(name);
  }
  fs::path MakeFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    // The pattern starts 7, 138, 16 and repeats after 253 bytes. As 10240 is no multiple of 253, a
    // block of that size written at the wrong place shows up in a comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 253);
    // A folder of its own keeps the source apart from a fetched file of the same name, as with
    // bad.zip.
    const fs::path folder = temp_.path() / "served";
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  }
  std::string Logs() { return Read(temp_.path() / "test.log") + Read(temp_.path() / "peer.log"); }

  testkit::TempFolder temp_;
  std::string host_;
  Events events_;
};

TEST_F(ExchangeTest, AFileIsFetchedFromAPeerByteExactAndVerified) {
  // 30721 bytes: three times 10240 and one more, so the end of the file falls just past a multiple
  // of 10240.
  const fs::path source = MakeFile("pkg.zip", 10240 * 3 + 1);
  Peer peer(temp_.path(), "serve '" + source.string() + "'");
  ASSERT_TRUE(peer.Ready());
  const fs::path target = temp_.path() / "fetched.zip";
  int32_t id = 0;
  ASSERT_EQ(Switch_GetSwitchFile(target.string(), &id, "pkg.zip", 10240 * 3 + 1, rnv::FileMd5(source.string())), 0);
  ASSERT_TRUE(events_.WaitFor(kEventRecvDone, 30)) << Logs();
  EXPECT_EQ(Read(target), Read(source));
  ASSERT_EQ(events_.starts.size(), 1u);
  EXPECT_EQ(events_.starts[0].id, id);
  EXPECT_EQ(events_.starts[0].begin, 0);
  EXPECT_EQ(events_.starts[0].end, 10240 * 3 + 1);
  ASSERT_FALSE(events_.progress.empty());
  EXPECT_EQ(events_.progress.back().received, 10240 * 3 + 1);
  const EntryView view = Switch_Inspect(id);
  EXPECT_EQ(view.state, 2);
  EXPECT_EQ(view.layer, 1);
  EXPECT_EQ(events_.Count(kEventRecvFail), 0);
}

TEST_F(ExchangeTest, APartialFileIsResumedFromItsLength) {
  const fs::path source = MakeFile("big.zip", 5000);
  Peer peer(temp_.path(), "serve '" + source.string() + "'");
  ASSERT_TRUE(peer.Ready());
  const fs::path target = temp_.path() / "partial.zip";
  // The target already holds the first 1000 of 5000 bytes. The start record must then run from
  // 1000 to 5000, and the old and new parts together must equal the source.
  std::ofstream(target, std::ios::binary) << Read(source).substr(0, 1000);
  int32_t id = 0;
  ASSERT_EQ(Switch_GetSwitchFile(target.string(), &id, "big.zip", 5000, rnv::FileMd5(source.string())), 0);
  ASSERT_TRUE(events_.WaitFor(kEventRecvDone, 30)) << Logs();
  ASSERT_EQ(events_.starts.size(), 1u);
  EXPECT_EQ(events_.starts[0].begin, 1000);
  EXPECT_EQ(events_.starts[0].end, 5000);
  EXPECT_EQ(Read(target), Read(source));
}

TEST_F(ExchangeTest, DataThatDoesNotMatchTheHashFails) {
  const fs::path source = MakeFile("bad.zip", 3000);
  const std::string wrong(32, 'a');
  // The peer announces the same wrong hash that the fetch asks for, so the two agree on the file
  // and the mismatch lies in the data alone.
  Peer peer(temp_.path(), "servehash '" + source.string() + "' " + wrong);
  ASSERT_TRUE(peer.Ready());
  int32_t id = 0;
  ASSERT_EQ(Switch_GetSwitchFile((temp_.path() / "bad.zip").string(), &id, "bad.zip", 3000, wrong), 0);
  ASSERT_TRUE(events_.WaitFor(kEventRecvFail, 30)) << Logs();
  EXPECT_EQ(events_.Count(kEventRecvDone), 0);
}

TEST_F(ExchangeTest, NobodyHasTheFileSoTheFetchGivesUpAndCanStartAgain) {
  int32_t id = 0;
  const std::string hash(32, 'c');
  ASSERT_EQ(Switch_GetSwitchFile((temp_.path() / "none.zip").string(), &id, "none.zip", 77, hash), 0);
  int32_t again = 0;
  EXPECT_EQ(Switch_GetSwitchFile((temp_.path() / "none.zip").string(), &again, "none.zip", 77, hash), 0);
  EXPECT_EQ(again, id);  // under way: nothing new
  ASSERT_TRUE(events_.WaitFor(kEventRecvFail, 15));
  EXPECT_GE(Switch_Inspect(id).retries, 6);
  EXPECT_NE(Logs().find("retry recv file exceed max count"), std::string::npos);
  // After the failure the same request starts over under the same id, with its retry count back at
  // 0.
  EXPECT_EQ(Switch_GetSwitchFile((temp_.path() / "none.zip").string(), &again, "none.zip", 77, hash), 0);
  EXPECT_EQ(again, id);
  EXPECT_EQ(Switch_Inspect(id).retries, 0);  // a fresh receiver
}

// Sends a raw query from a socket of the test, as another updater would, and collects the
// answers this process's exchange sends back.
std::vector<QueryPayload> Ask(const std::string& host, int32_t layer, const FileId& file, uint8_t pt) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own);
  // The bind left the port at 0 for the system to choose; the number is read back because the
  // query must say where answers go.
  socklen_t length = sizeof own;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &length);
  QueryPayload query;
  query.layer = layer;
  query.udpIp = query.tcpIp = rnv::AddressFromText(host);
  query.udpPort = ntohs(own.sin_port);
  query.tcpPort = 1;
  query.file = file;
  const Packet packet = BuildQuery(query, pt);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(static_cast<uint16_t>(std::atoi(std::getenv("QV_LAN_GROUP_PORT"))));
  // The fixture sets no QV_LAN_GROUP, so this address has to be the one the exchange joins by
  // default.
  group.sin_addr.s_addr = inet_addr("238.168.1.1");
  // Names the interface to send from; otherwise the routing table would choose, perhaps one the
  // exchange does not listen on.
  in_addr interface{};
  interface.s_addr = inet_addr(host.c_str());
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  ::sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  std::vector<QueryPayload> answers;
  for (;;) {
    pollfd entry{s, POLLIN, 0};
    // The wait begins anew after each datagram, so collecting ends after 1.5 seconds of silence,
    // and a query without answers takes that long.
    if (::poll(&entry, 1, 1500) <= 0) break;
    uint8_t buffer[kMaxDatagram];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    Header header;
    QueryPayload answer;
    // The test of n comes first, as it also stops the -1 of a failed recv before the cast to
    // size_t.
    if (n > 8 && ParseHeader(buffer, static_cast<size_t>(n), &header) && header.type == kQueryResponse &&
        ParseQuery(buffer + kHeaderSize, static_cast<size_t>(n) - kHeaderSize, header.pt, &answer))
      answers.push_back(answer);
  }
  ::close(s);
  return answers;
}

// The shared file is at layer 1. Queries from layers 0 and 2 get one answer, a query from layer 1
// gets none. Adding the same path twice yields the same id, and a single answer.
TEST_F(ExchangeTest, QueriesAreAnsweredOnlyFromLowerLayers) {
  const fs::path source = MakeFile("served.zip", 100);
  int32_t id = 0;
  ASSERT_EQ(Switch_AddLocalFile(source.string(), &id), 0);
  int32_t same = 0;
  ASSERT_EQ(Switch_AddLocalFile(source.string(), &same), 0);
  EXPECT_EQ(same, id);
  const FileId file{"served.zip", 100, rnv::FileMd5(source.string())};

  const auto zero = Ask(host_, 0, file, 1);
  ASSERT_EQ(zero.size(), 1u) << Logs();
  EXPECT_EQ(zero[0].layer, 1);
  EXPECT_EQ(zero[0].tcpPort, Switch_TcpPort());
  EXPECT_EQ(Ask(host_, 2, file, 1).size(), 1u);
  EXPECT_TRUE(Ask(host_, 1, file, 1).empty());  // not from an equal layer

  // A class-2 query for a file this updater lacks is offered what it has.
  const auto offers = Ask(host_, 0, {"wanted.zip", 5, std::string(32, 'e')}, 2);
  // The answer repeats the wanted file and puts the shared one in offered. The same question in
  // class 1 gets no answer.
  ASSERT_EQ(offers.size(), 1u);
  ASSERT_TRUE(offers[0].offered.has_value());
  EXPECT_EQ(*offers[0].offered, file);
  EXPECT_EQ(offers[0].file.name, "wanted.zip");
  EXPECT_TRUE(Ask(host_, 0, {"wanted.zip", 5, std::string(32, 'e')}, 1).empty());
}

// Names may fill their whole field: queries and answers for them are larger than the short
// names' datagrams, and still travel both ways.
TEST_F(ExchangeTest, PackagesWithLongNamesAreFoundAndFetched) {
  // A class-2 query for a long name this updater lacks: the answer carries both names.
  const fs::path shared = MakeFile("shared.zip", 100);
  int32_t sharedId = 0;
  ASSERT_EQ(Switch_AddLocalFile(shared.string(), &sharedId), 0);
  // 7 + 500 + 4 makes 511 characters, 512 with the NUL: the longest name that fits. The answer
  // below takes 8 + 512 + 11 + 106 = 637 bytes.
  const FileId wanted{"wanted-" + std::string(500, 'w') + ".zip", 5, std::string(32, 'e')};
  const auto offers = Ask(host_, 0, wanted, 2);
  ASSERT_EQ(offers.size(), 1u) << Logs();
  EXPECT_EQ(offers[0].file, wanted);
  ASSERT_TRUE(offers[0].offered.has_value());
  EXPECT_EQ(offers[0].offered->name, "shared.zip");

  // A peer's package under a long name is found and fetched. Its transfer key (the name, "_"
  // and a GUID of 36) must still fit its own field of 512 bytes.
  const std::string longName = "quorvel-" + std::string(458, 'v') + ".zip";  // 471 bytes with its NUL
  const fs::path source = MakeFile("long.zip", 3000);
  // The file keeps a short name on disk, since common file systems stop at 255 bytes, and the peer
  // offers it under the long one. The key comes to 470 + 1 + 36 = 507 characters, 508 with its
  // NUL; a name of 511 would have pushed it past 512.
  Peer peer(temp_.path(), "servenamed '" + source.string() + "' " + longName);
  ASSERT_TRUE(peer.Ready());
  const fs::path target = temp_.path() / "fetched-long.zip";
  int32_t id = 0;
  ASSERT_EQ(Switch_GetSwitchFile(target.string(), &id, longName, 3000, rnv::FileMd5(source.string())), 0);
  ASSERT_TRUE(events_.WaitFor(kEventRecvDone, 30)) << Logs();
  EXPECT_EQ(Read(target), Read(source));
}

}  // namespace
}  // namespace exchange_test
