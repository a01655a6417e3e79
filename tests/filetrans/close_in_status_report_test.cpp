// The main client acts from inside a transfer task's status report: the connection is lost
// meanwhile, and the client closes the library there. The connection's threads stop every
// transfer task as the connection goes, under the transmitter's task lock; a report made
// while that lock is held keeps them waiting for the client's callback, and a close from
// that callback waits for them until it gives up on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "api/LoggedInSession.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTransmitter.h"
#include "journo/journo.h"
#include "testkit/TempFolder.h"

extern "C" NWOA_RESULT NWOA_FR_NewRecvTask(const NWOS_FT_NewRecvTask* record);

namespace wirelane::testing {
namespace {

constexpr const char16_t* kTaskId = u"close-in-status";
// A close that waited for a thread held by the lock took 5 s; an unhindered one takes a
// fraction of a second, even under the sanitizers on a loaded machine.
constexpr auto kPromptClose = std::chrono::seconds(3);

struct StatusCase {
  const char* name;
  // The status whose report the client acts in: 150 comes on the thread that queues the
  // task, 151 on the transmitter's thread as it starts the task.
  int32_t status;
};

class CloseInStatusReport : public LoggedInSession, public ::testing::WithParamInterface<StatusCase> {
 protected:
  void OnApplicationCallback(int32_t kind, int32_t, void*, void* result) override {
    if (kind != FT_RECVFILE_STATUS || !result) return;
    const int32_t status = static_cast<const NWOS_FT_TransStatus*>(result)->nStatus;
    {
      std::lock_guard<std::mutex> hold(lock_);
      statuses_.push_back(status);
    }
    if (status != GetParam().status || acted_.exchange(true)) return;
    // The connection goes while the client is in the report: the receive thread stops the
    // task, which needs the transmitter's lock.
    CFTTransmitter* transmitter = Proc()->transmitter;
    Session().Reset();
    stoppedInside_ = WaitUntil([&] {
      const int32_t now = transmitter->TaskStatus(kTaskId);
      return now != FT_STATUS_RECV_QUEUED && now != FT_STATUS_RECV_REQUESTED;
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(NWOA_CloseAPI(), 0);
    closeTook_ = std::chrono::steady_clock::now() - began;
    closeReturned_ = true;
  }

  std::vector<int32_t> Statuses() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_;
  }

  testkit::TempFolder folder_{"qv-close-in-status"};
  std::atomic<bool> acted_{false};
  std::atomic<bool> stoppedInside_{false};
  std::atomic<bool> closeReturned_{false};
  std::chrono::steady_clock::duration closeTook_{};
  std::mutex lock_;
  std::vector<int32_t> statuses_;
};

TEST_P(CloseInStatusReport, TheLostConnectionStopsTheTaskAndTheCloseReturnsPromptly) {
  // The start request stays unanswered: the task stays at status 151.
  IgnoreIq("set", "eicms:ft");
  journo::ClearRecent();
  NWOS_FT_NewRecvTask record{};
  CopyWideFit(record.szTaskId, kTaskId);
  CopyWideFit(record.szSid, u"sid-c");
  CopyWideFit(record.szSender, u"bob@corp.example/pc");
  CopyWideFit(record.szFileName, u"photo.jpg");
  CopyWideFit(record.szFilePath, qv::Utf8ToUtf16((folder_.path() / "photo.jpg").string()));
  record.llFileSize = 1000;
  ASSERT_EQ(NWOA_FR_NewRecvTask(&record), NWOA_RESULT_OK);

  ASSERT_TRUE(WaitUntil([&] { return closeReturned_.load(); }));
  EXPECT_TRUE(stoppedInside_) << "the lost connection could not stop the task while the client was in its report";
  EXPECT_LT(closeTook_, kPromptClose) << "the close waited for a thread that the report's lock held";
  EXPECT_FALSE(journo::Contains("a transport thread did not end in time", "client_debug"));
  EXPECT_EQ(CNetworkProcMgr::Instance()->Current(), nullptr);

  // The reports came once each, in the order they were made (the queued task's two reports
  // on the calling thread before the start's on the transmitter's thread), up to the one the
  // client closed the library in; none after it.
  const std::vector<int32_t> upToTheClose =
      GetParam().status == 150 ? std::vector<int32_t>{150} : std::vector<int32_t>{150, 150, 151};
  EXPECT_EQ(Statuses(), upToTheClose);

  EXPECT_TRUE(WaitUntil([] { return CNetworkProcMgr::Instance()->RetiredCount() == 0; }))
      << "the closed object was never released";
}

INSTANTIATE_TEST_SUITE_P(Reports, CloseInStatusReport,
                         ::testing::Values(StatusCase{"QueuedOnTheCallingThread", 150},
                                           StatusCase{"RequestedOnTheTransmittersThread", 151}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wirelane::testing
