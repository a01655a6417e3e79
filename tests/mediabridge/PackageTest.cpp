// The whiteboard retransmission list: only the first package is sent, again after
// send count x 500 ms, and dropped on the visit after its eleventh send.
#include <gtest/gtest.h>

#include <vector>

#include "Package.h"

namespace mediabridge {
namespace {

std::shared_ptr<CPackage> PackageOf(uint32_t id) {
  auto package = std::make_shared<CPackage>();
  package->packageId = id;
  package->packet = {uint8_t(id)};
  return package;
}

TEST(PackageList, NeverAcknowledgedPackageGoesOutElevenTimes) {
  CPackageList list;
  list.Add(PackageOf(1));
  list.Add(PackageOf(2));
  std::vector<uint64_t> sentAt;
  uint64_t now = 1000;
  auto send = [&](const Bytes& packet) {
    EXPECT_EQ(packet, Bytes{1}) << "only the first package is sent";
    sentAt.push_back(now);
  };
  // Visit every 5 ms as the sender worker does.
  while (list.Size() == 2 && now < 100000) {
    list.Visit(now, send);
    now += 5;
  }
  ASSERT_EQ(sentAt.size(), 11u);
  EXPECT_EQ(sentAt[0], 1000u);
  for (size_t i = 1; i < sentAt.size(); ++i) {
    const uint64_t gap = sentAt[i] - sentAt[i - 1];
    EXPECT_GT(gap, i * 500) << "send " << i;
    EXPECT_LE(gap, i * 500 + 5) << "send " << i;
  }
  // The next package's turn comes after the drop.
  sentAt.clear();
  EXPECT_EQ(list.Visit(now, [&](const Bytes& packet) { EXPECT_EQ(packet, Bytes{2}); sentAt.push_back(now); }),
            CPackageList::kSent);
}

TEST(PackageList, AcknowledgementRemovesByIdAndUnblocksTheNext) {
  CPackageList list;
  list.Add(PackageOf(1));
  list.Add(PackageOf(2));
  int sends = 0;
  auto send = [&](const Bytes&) { ++sends; };
  EXPECT_EQ(list.Visit(0, send), CPackageList::kSent);
  EXPECT_EQ(list.Visit(100, send), CPackageList::kWaiting);
  EXPECT_EQ(list.Visit(500, send), CPackageList::kWaiting) << "500 ms is not more than 500";
  EXPECT_EQ(list.Visit(501, send), CPackageList::kSent);
  EXPECT_FALSE(list.Remove(9));
  EXPECT_TRUE(list.Remove(1));
  EXPECT_EQ(list.Visit(502, [](const Bytes& packet) { EXPECT_EQ(packet, Bytes{2}); }), CPackageList::kSent);
  EXPECT_TRUE(list.Remove(2));
  EXPECT_EQ(list.Visit(503, send), CPackageList::kIdle);
  EXPECT_EQ(sends, 2);
}

// A member that never acknowledges: its list keeps at most its limit of bytes; an
// acknowledgement makes room again.
TEST(PackageList, AMemberThatNeverAcknowledgesHoldsAtMostItsLimit) {
  CPackageList list;
  const size_t packetBytes = 65536;
  uint32_t kept = 0;
  for (uint32_t id = 1; id <= 2 * CPackageList::kMaxBytes / packetBytes; ++id) {
    auto package = PackageOf(id);
    package->packet.assign(packetBytes, uint8_t(id));
    kept += list.Add(std::move(package));
  }
  EXPECT_EQ(kept, CPackageList::kMaxBytes / packetBytes);
  EXPECT_EQ(list.Size(), size_t(kept));
  EXPECT_EQ(list.Visit(0, [](const Bytes& packet) { EXPECT_EQ(packet.front(), 1); }), CPackageList::kSent)
      << "the oldest stay, the newest are not kept";
  auto late = PackageOf(9999);
  late->packet.assign(packetBytes, 0);
  EXPECT_FALSE(list.Add(late));
  ASSERT_TRUE(list.Remove(1));
  EXPECT_TRUE(list.Add(late));
  list.Clear();
  EXPECT_TRUE(list.Add(PackageOf(1)));
}

}  // namespace
}  // namespace mediabridge
