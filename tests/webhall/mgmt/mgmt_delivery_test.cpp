// Where a management-site result goes when the result window is gone: one transferred after
// the window went, or still queued when it went, is freed and never reaches the callbacks;
// one the window takes is delivered, then freed.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/ResultWindow.h"
#include "mgmt/MgtDelivery.h"
#include "recordhub/recordhub.h"
#include "webhall/webhall.h"
#include "winui/winui.h"

namespace {

using namespace webhall;

std::atomic<int> g_freed{0};
void CountedFree(void* record) {
  ++g_freed;
  WEBPS_WorkLog_GetSegment_Free(static_cast<WEBPS_WorkLog_GetSegment*>(record));
}

// Request ids delivered, on this (the window's) thread.
std::vector<int> g_delivered;
void Collect(int, int requestId, WebResultStatus*, void*, intptr_t) { g_delivered.push_back(requestId); }

TEST(MgtDelivery, AResultForAWindowThatIsGoneIsFreedAndNeverDelivered) {
  recordhub::SetCurrentUser(u"U7", u"C9", true);
  void* handle = nullptr;
  WEBPA_SetRequestResultCallback(Collect, 0, &handle);
  const struct {
    const char* what;
    bool windowAtTransfer;
    bool windowAtPump;
  } cases[] = {
      {"the window takes it", true, true},
      {"the window went before the transfer", false, false},
      {"the window went while it was queued", true, false},
  };
  int id = 0;
  for (const auto& c : cases) {
    g_freed = 0;
    g_delivered.clear();
    ++id;
    if (c.windowAtTransfer) {
      ASSERT_EQ(1, HTTPA_Init_Mgt()) << c.what;
    }
    TransferRecord(2111, 0, WORKLOG_SCET_GET, id, WEBPS_WorkLog_GetSegment_New(1), CountedFree);
    if (!c.windowAtPump) HTTPA_Release_Mgt();
    // The post was made on this thread: one pass takes whatever is queued.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_EQ(c.windowAtPump ? std::vector<int>{id} : std::vector<int>{}, g_delivered) << c.what;
    EXPECT_EQ(1, g_freed.load()) << c.what;
    HTTPA_Release_Mgt();
  }
  WEBPA_UnsetRequestResultCallback(handle);
  WEBPA_Release();
  recordhub::SetCurrentUser(u"", u"", true);
}

}  // namespace
