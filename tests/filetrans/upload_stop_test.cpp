// A stop of an HTTP upload whose server accepted the range and then stopped reading it: the
// stop ends the range's POST at once, with no wait for the stall time and no retry by
// address, and the task's release returns promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "TransferFixture.h"
#include "filetrans/FTErrors.h"
#include "testkit/HostilePeers.h"

namespace wirelane::test {
namespace {

using std::chrono::seconds;

class UploadStop : public TransferFixture {};

TEST_F(UploadStop, AStopReachesARangeTheServerNoLongerReads) {
  testkit::FileServer server(folder.path() / "server");
  const std::string host = server.Host();
  testkit::HostileRelay front(static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))));
  const std::string bytes = RandomBytes(8 << 20, 61);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  StartHttpUpload(task, "127.0.0.1:" + std::to_string(front.Port()));
  // Past the TLS handshake, into the first range, which the server then stops reading.
  ASSERT_TRUE(front.WaitBytesFromClients(4000));
  front.StopReading();
  auto stopping = std::async(std::launch::async, [task] {
    task->Stop(FT_STATUS_SEND_STOPPED);
    task->ReleaseTransfer();
  });
  // The stall time alone is 30 s here.
  ASSERT_EQ(stopping.wait_for(seconds(15)), std::future_status::ready) << "the stop waited for the range";
  const auto reported = WaitFor(121);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->code, FT_ERROR_STOPED);
  EXPECT_FALSE(server.IsComplete("fs-up"));
}

}  // namespace
}  // namespace wirelane::test
