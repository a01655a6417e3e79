// Where a connection's notes split at what the peer's system acknowledged (TakeArrived).
#include "core/tcp/SocketTransport.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/dispatch/SendQueue.h"
#include "core/util/RefenceWrap.h"

namespace wirelane {
namespace {

// How a connection's notes split (where each message ends in the stream) at what the peer's
// system acknowledged: the messages whose last byte it had acknowledged arrived, and the rest,
// in their order, are not known sent. A message that ends exactly at the count arrived whole.
TEST(ArrivedNotesTest, SplitAtTheAcknowledgedCountInTheirOrder) {
  struct Case {
    const char* name;
    uint64_t acknowledged;
    size_t arrived;  // the first this many notes arrived; the rest are left
  } cases[] = {
      {"nothing acknowledged", 0, 0},
      {"inside the first", 50, 0},
      {"the first's last byte", 100, 1},
      {"one short of the second's end", 249, 1},
      {"the second's last byte", 250, 2},
      {"everything", 400, 3},
  };
  std::vector<CRefPtr<CElement>> elements;
  std::deque<HandedMessage> all;
  for (uint64_t end : {100u, 250u, 400u}) {
    elements.push_back(CRefPtr<CElement>::Adopt(new CElement(4, ELEMENT_SUC_CHAT, nullptr)));
    all.push_back({elements.back(), end});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<HandedMessage> notes = all;
    const std::vector<CRefPtr<CElement>> arrived = TakeArrived(notes, c.acknowledged);
    ASSERT_EQ(arrived.size(), c.arrived);
    ASSERT_EQ(notes.size(), elements.size() - c.arrived);
    for (size_t at = 0; at < elements.size(); ++at)
      EXPECT_EQ(at < c.arrived ? arrived[at].get() : notes[at - c.arrived].element.get(), elements[at].get());
  }
}

}  // namespace
}  // namespace wirelane
