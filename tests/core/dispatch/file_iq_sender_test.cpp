/*
 * Checks the functions that send file-transfer queries: token reset, send and receive activation,
 * and upload request. A sender is called on a TestProc, the queued stanza is drained and compared,
 * and CRequestList shows whether a request was registered. Where one was, the test feeds the
 * matching answer to the dispatcher and checks the input text that returns through the callback.
 * The stanza prefix, the request list and the journal are shared by the whole process, so the
 * fixture or the test resets them before relying on them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "StanzaFixture.h"
#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/OutgoingIq.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "journo/journo.h"
#include "records/NWOS.h"

namespace wirelane {
namespace file_iq_sender_test {
namespace {

const IqFrom kAlice{"alice@corp.example", "pc"};

// Stands for the file-transfer request classes: completes with 0 on any answer.
class FileRequest : public CRequest {
 public:
  // The kind comes back as the kind of the callback, which is how a test recognises its request.
  FileRequest(CNetworkProc* owner, int32_t kind) : CRequest(owner, kind) {}
  void IqResult(XmlNode*, CNetworkProc*) override { SetResult(0, nullptr, false); }
};

// Gives each test an authenticated network object, the plain "WIN_" id prefix that the expected
// stanzas use, and a request list emptied after the test before.
class FileIqSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    NWO_SetStanzaIdPrefixForNode(u"");
    count_before = CRequestList::Count();
    proc.authenticated = true;
  }
  // The requests were created with proc as their owner, so they are cleared out while proc still
  // exists.
  void TearDown() override { CRequestList::Clear(); }

  // Answers the request with that id as the server would and returns the input text the
  // callback received with it.
  std::u16string Answer(int32_t id) {
    ParsedStanza answer("<iq type='result' id='WIN_" + std::to_string(id) + "'/>");
    proc.callbacks.clear();
    std::u16string input;
    // The input has to be copied inside the callback, since its record is gone afterwards. The
    // cast holds only for requests whose input is a text, as the task ids are here.
    proc.onCallback = [&](const TestProc::Callback& c) {
      if (c.input) input = static_cast<const char16_t*>(c.input);
    };
    ENR_ProcessIq(answer.node(), &proc);
    // The lambda refers to the local input, so it must not stay installed after this function
    // returns.
    proc.onCallback = nullptr;
    EXPECT_EQ(proc.callbacks.size(), 1u);
    return input;
  }

  TestProc proc;
  int32_t count_before = 0;
};

TEST_F(FileIqSenders, ResetRegistersItsRequestAndQueuesTheStanza) {
  int32_t id = 0;
  ASSERT_EQ(NPF_SendRecvFileReset(&proc, kAlice, new FileRequest(&proc, 137), &id, u"s1", u"task-9", u"bob@corp", 4),
            0);
  const std::vector<Queued> sent = proc.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 0);
  EXPECT_EQ(sent[0].text, "<iq type='set' from='alice@corp.example/pc' to='es' id='WIN_" + std::to_string(id) +
                              "'><query xmlns='eicms:ft'><action type='get-token' fsid='s1' sender='bob@corp'/>"
                              "</query></iq>");
  EXPECT_EQ(CRequestList::Count(), 1);
  // The task id is not in the stanza. It was kept with the request and returns as the callback's
  // input once the answer with that id arrives.
  EXPECT_EQ(Answer(id), u"task-9");
  EXPECT_EQ(proc.callbacks[0].kind, 137);
}

// The id starts at -7 so that a refused call that wrote to it would be noticed. Bad arguments give
// 1 and a missing login gives -1.
TEST_F(FileIqSenders, RefusalsRegisterAndQueueNothing) {
  struct Case {
    const char* label;
    const char16_t* sid;
    const char16_t* task;
    bool authenticated;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"no sid", nullptr, u"t", true, 1},
      {"empty sid", u"", u"t", true, 1},
      {"empty task", u"s", u"", true, 1},
      {"not authenticated", u"s", u"t", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    proc.authenticated = c.authenticated;
    int32_t id = -7;
    EXPECT_EQ(NPF_SendRecvFileReset(&proc, kAlice, new FileRequest(&proc, 137), &id, c.sid, c.task, nullptr, 3),
              c.result);
    EXPECT_EQ(id, -7);
    EXPECT_TRUE(proc.Drain().empty());
    EXPECT_EQ(CRequestList::Count(), count_before);
    // The activation returns an id when it succeeds, so its refusals differ from the reset's: 0
    // for a null sid, -1 when not authenticated. The cases with empty texts are left out here.
    if (!c.sid || !c.authenticated) {
      EXPECT_EQ(NPF_SendFileActive(u"h", u"t", c.sid, &proc, kAlice, new FileRequest(&proc, 120)),
                c.sid ? -1 : 0);
    }
  }
}

TEST_F(FileIqSenders, ActivationsAndTheirIds) {
  const int32_t send_id =
      NPF_SendFileActive(u"host-1", u"task-1", u"sid-1", &proc, kAlice, new FileRequest(&proc, 120));
  ASSERT_GT(send_id, 10);
  // The third argument, "x", does not appear in the stanza, yet the call is refused when it is
  // null, as the cases below show.
  const int32_t recv_id = NPF_RecvFileActive(u"host-2", u"sid-2", u"x", 1024, &proc, kAlice);
  EXPECT_GT(recv_id, send_id) << "ids come from the one counter";
  const std::vector<Queued> sent = proc.Drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, NPF_SendFileActiveText(kAlice, send_id, u"host-1", u"sid-1"));
  EXPECT_EQ(sent[1].text, NPF_RecvFileActiveText(kAlice, recv_id, u"host-2", u"sid-2", 1024));
  EXPECT_EQ(CRequestList::Count(), 1) << "the receive activation registers nothing";
  EXPECT_EQ(Answer(send_id), u"task-1");

  struct Case {
    const char16_t* host;
    const char16_t* sid;
    const char16_t* required;
    bool with_proc;
  };
  const std::vector<Case> missing = {
      {nullptr, u"s", u"x", true}, {u"h", nullptr, u"x", true}, {u"h", u"s", nullptr, true}, {u"h", u"s", u"x", false}};
  for (const Case& c : missing) {
    EXPECT_EQ(NPF_RecvFileActive(c.host, c.sid, c.required, 0, c.with_proc ? &proc : nullptr, kAlice), 0);
  }
  proc.authenticated = false;
  EXPECT_EQ(NPF_RecvFileActive(u"h", u"s", u"x", 0, &proc, kAlice), -1);
  EXPECT_TRUE(proc.Drain().empty());
}

TEST_F(FileIqSenders, UploadRequestIsQueuedUnderTheCallersId) {
  NWOS_FT_SendOneFile send{};
  // The last argument, 2, is not part of the stanza text; the next test shows that it selects the
  // method in the statistics entry.
  EXPECT_EQ(NPF_SendFileUploadRequest(&proc, kAlice, 55, send, u"h", 1, 2), 0);
  const std::vector<Queued> sent = proc.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 0);
  EXPECT_EQ(sent[0].text, NPF_FileUploadRequestText(kAlice, 55, send, u"h", 1));
}

// A restarted upload is a start in the usage statistics, as a first upload is, with the
// method the task transfers by.
TEST_F(FileIqSenders, UploadRequestRecordsAStartWithTheTasksMethod) {
  struct Case {
    int32_t transferMethod;
    std::string method;  // the entry's method member, "" when it has none
  };
  // Method 0 leaves the member out, while a value without a name, such as 7, is written as
  // "Unknown".
  const Case cases[] = {{2, ",\"ft_method\":\"TCP\""},
                        {4, ",\"ft_method\":\"HTTP\""},
                        {0, ""},
                        {7, ",\"ft_method\":\"Unknown\""}};
  NWOS_FT_SendOneFile send{};
  send.bFormType = 1;
  send.bSendType = 3;
  const std::u16string sid = u"sid-r1";
  // No terminator is copied; the zero-initialised record already supplies it.
  std::copy(sid.begin(), sid.end(), send.szSid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transferMethod);
    // Cleared for each case so that a match below can only come from this call.
    journo::ClearRecent();
    ASSERT_EQ(NPF_SendFileUploadRequest(&proc, kAlice, 56, send, u"h", 1, c.transferMethod), 0);
    ASSERT_EQ(proc.Drain().size(), 1u);
    // The text runs from the opening to the closing brace, so an added, missing or reordered
    // member fails the check. bSendType 3 appears as ft_file_type and bFormType 1 as ft_form_type.
    EXPECT_TRUE(journo::Contains("{\"ft_file_type\":3,\"ft_form_type\":1,\"ft_hint\":\"ES: request start to send file\"" +
                                 c.method + ",\"ft_sid\":\"sid-r1\",\"ft_type\":\"file_ft\"}"));
  }
}

}  // namespace
}  // namespace file_iq_sender_test
}  // namespace wirelane
