// A failed HTTP connect of the log-in: the sign-in request that went nowhere is dropped,
// so that its time-out cannot fail a later attempt on another connect type.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/httptrans/WirelaneCurl.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/RequestList.h"
#include "tests/core/net/NetFakes.h"
#include "tests/core/net/NetTestSupport.h"
#include "win32/clock.h"

namespace wirelane {
namespace {

class HttpConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::clock::UseVirtual();
    test::AppRecorder::Get().Clear();
  }
  void TearDown() override {
    CRequestList::Clear();
    qv::clock::UseReal();
  }
  test::AppFolder folder;
  test::StartInfo info;
};

TEST_F(HttpConnectTest, TheSignInOfAFailedConnectCannotFailALaterAttempt) {
  auto proc = std::make_unique<CEIMNetworkProc>(info.get());
  ASSERT_EQ(proc->Init(&test::AppRecorder::Callback, &test::AppRecorder::Get()), 1);
  proc->curlTransport = CRefPtr<CWirelane>::Adopt(new CWirelaneCurl(proc.get()));
  ASSERT_EQ(proc->curlTransport->StartAuth(), 0);
  ASSERT_EQ(CRequestList::Count(), 1);

  proc->loginPhase = LOGIN_AUTHENTICATING;
  APF_CallbackHandler(proc.get(), HTTP_CONNECT_RES, 7, nullptr, nullptr, nullptr);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_AUTH_FAILED);
  EXPECT_EQ(proc->lastError.load(), 7);

  // The next connect type is authenticating when the sign-in's 120 s run out.
  proc->loginPhase = LOGIN_AUTHENTICATING;
  proc->lastError = 0;
  qv::clock::Advance(121000);
  for (int i = 0; i < 2000 && CRequestList::Count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    qv::clock::Advance(50);
  }
  ASSERT_EQ(CRequestList::Count(), 0);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_AUTHENTICATING);
  EXPECT_EQ(proc->lastError.load(), 0);
  proc->loginPhase = LOGIN_IDLE;
}

}  // namespace
}  // namespace wirelane
