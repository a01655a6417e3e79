/*
 * Checks how a request to run a function travels from the probe library to a client handler and
 * back. The notification gives the handler a block naming the function by module path and offset,
 * and a copy of that block is later enough for CallStartFunction to run it with a record. The
 * handler is shared state that outlives a test body, so the fixture clears it afterwards.
 */
#include "bellhop/bellhop.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" int ProbeAskForToken(std::u16string* result);

namespace {

// Must keep the layout of the probe's own TokenRecord: the record crosses as an untyped pointer
// and is cast back there.
struct TokenRecord {
  int32_t unused;
  WCHAR token[64];
};

class BellhopTest : public ::testing::Test {
 protected:
  // Handlers capture test locals by reference, so one left installed would write to dead
  // variables.
  void TearDown() override { bellhop::SetHandler({}); }
};

TEST_F(BellhopTest, ClientRunsTheNamedFunctionOnItsOwnThread) {
  int seenCode = 0;
  std::u16string seenText;
  std::optional<KT_StartFunctionBlock> request;
  bellhop::SetHandler([&](int code, const std::u16string& text, const KT_StartFunctionBlock& block) {
    seenCode = code;
    seenText = text;
    // Copied because the block is a local of ProbeAskForToken and is gone once that returns.
    request = block;
    return 0;
  });
  std::u16string delivered;
  ASSERT_EQ(0, ProbeAskForToken(&delivered));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(1004, seenCode);
  EXPECT_EQ(u"alice@corp", seenText);
  EXPECT_NE(std::u16string::npos, std::u16string(request->modulePath).find(u"libBellhopProbe.so"));
  EXPECT_TRUE(delivered.empty());

  // The client answers later, from a thread of its own.
  TokenRecord record{7, u"token-123"};
  int result = -5;
  std::thread client([&] { result = bellhop::CallStartFunction(*request, &record); });
  client.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(u"token-123", delivered);
}

TEST_F(BellhopTest, WithoutAClientNothingRuns) {
  std::u16string delivered;
  EXPECT_EQ(-1, ProbeAskForToken(&delivered));
  bellhop::SetHandler([](int, const std::u16string&, const KT_StartFunctionBlock&) -> int {
    throw std::runtime_error("the client failed");
  });
  EXPECT_EQ(-1, ProbeAskForToken(&delivered)) << "a failing client took nothing";
  bellhop::SetHandler({});
  EXPECT_EQ(-1, KT_StartFunctionNotify(1004, u"x", nullptr));

  KT_StartFunctionBlock unknown{};
  std::u16string path = u"/nonexistent/libNothing.so";
  // copy() adds no terminator; the zeroed block supplies it.
  path.copy(unknown.modulePath, path.size());
  TokenRecord record{0, u"t"};
  EXPECT_EQ(-1, bellhop::CallStartFunction(unknown, &record));
}

TEST_F(BellhopTest, ACloudTokenRequestReachesTheClientWhole) {
  KT_CloudTokenBlock block{};
  block.block.offset = 12;
  block.chatKind = 2;
  std::u16string id = u"group-7";
  id.copy(block.conversationId, id.size());
  int kind = -1;
  std::u16string conversation;
  uint32_t offset = 0;
  bellhop::SetHandler([&](int code, const std::u16string&, const KT_StartFunctionBlock& received) {
    EXPECT_EQ(KT_NOTIFY_CLOUD_TOKEN, code);
    offset = received.offset;
    // The cloud fields lie outside the embedded block, so they are read while the reference is
    // valid; a copied KT_StartFunctionBlock would lose them.
    kind = bellhop::CloudBlockOf(received).chatKind;
    conversation = bellhop::CloudBlockOf(received).conversationId;
    return 0;
  });
  EXPECT_EQ(0, KT_StartFunctionNotify(KT_NOTIFY_CLOUD_TOKEN, u"me", &block));
  bellhop::SetHandler({});
  EXPECT_EQ(12u, offset);
  EXPECT_EQ(2, kind);
  EXPECT_EQ(u"group-7", conversation);
}

}  // namespace
