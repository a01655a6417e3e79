// The transmitter's rarer rules: at most ten running tasks per direction, a task id used
// again, the image download that asks again after "item not found" once its offer came, and
// an image download that cannot ask at all.
#include <gtest/gtest.h>

#include <regex>

#include "TransferFixture.h"
#include "core/dispatch/StanzaFixture.h"

namespace wirelane::test {
namespace {

class TransferRules : public TransferFixture {
 protected:
  void SetUp() override {
    keepTransmitter = true;
    TransferFixture::SetUp();
  }

  // Stanzas the worker queues, gathered as they come.
  std::vector<std::string> sent;
  // Waits until `count` gathered stanzas hold `marker`; their request ids.
  std::vector<int32_t> WaitSentCount(const std::string& marker, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<int32_t> ids;
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::string& text : Sent()) sent.push_back(std::move(text));
      ids.clear();
      for (const std::string& text : sent) {
        std::smatch id;
        if (text.find(marker) != std::string::npos && std::regex_search(text, id, std::regex("id='WIN_(\\d+)'")))
          ids.push_back(std::stoi(id[1]));
      }
      if (ids.size() >= count) return ids;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ids;
  }
  bool WaitStatus(const char16_t* taskId, int32_t status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (proc->transmitter->TaskStatus(taskId) != status && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return proc->transmitter->TaskStatus(taskId) == status;
  }
  void AnswerError(int32_t id, const std::string& condition) {
    ParsedStanza answer("<iq type='error' from='es' to='alice@corp.example/pc' id='WIN_" + std::to_string(id) +
                        "'><error type='cancel'><" + condition +
                        " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    CRequestList::FindAndResult(id, answer.node(), proc.get());
  }
  void QueueDownload(const std::u16string& taskId, const std::u16string& sid) {
    records::LocalRecord<NWOS_FT_NewRecvTask> record;
    CopyWideFit(record->szTaskId, taskId);
    CopyWideFit(record->szSid, sid);
    CopyWideFit(record->szSender, u"bob@corp.example");
    CopyWideFit(record->szFileName, u"d.bin");
    CopyWideFit(record->szFilePath, qv::Utf8ToUtf16((folder.path() / "d.bin").string()));
    record->llFileSize = 10;
    ASSERT_EQ(proc->transmitter->NewRecvTask(record.get(), proc.get()), 0);
  }
  void QueueImage(const char16_t* roomOrUser) {
    records::LocalRecord<NWOS_RecvFileByImageId> record;
    CopyWideFit(record->szTaskId, u"img-1");
    CopyWideFit(record->szImgId, u"i-77");
    CopyWideFit(record->cUIdOrRoomID, roomOrUser);
    CopyWideFit(record->szSender, u"bob@corp.example");
    CopyWideFit(record->szFilePath, qv::Utf8ToUtf16((folder.path() / "i.png").string()));
    ASSERT_EQ(proc->transmitter->RecvFileByImageId(record.get(), proc.get()), 0);
  }
};

TEST_F(TransferRules, TheEleventhDownloadWaitsForAFreeSlot) {
  for (int i = 0; i < 11; ++i) QueueDownload(u"d" + qv::Utf8ToUtf16(std::to_string(i)),
                                             u"sid-" + qv::Utf8ToUtf16(std::to_string(i)));
  ASSERT_EQ(WaitSentCount("<action type='get-token'/>", 10).size(), 10u);
  // The ten were started in one pass; the eleventh is still queued and asked nothing.
  EXPECT_EQ(proc->transmitter->TaskStatus(u"d10"), FT_STATUS_RECV_QUEUED);
  for (const std::string& text : sent) EXPECT_EQ(text.find("<sid>sid-10</sid>"), std::string::npos);
  ASSERT_TRUE(WaitStatus(u"d0", FT_STATUS_RECV_REQUESTED));

  proc->transmitter->StopTask(u"d3", FT_STATUS_RECV_STOPPED);
  ASSERT_EQ(WaitSentCount("<action type='get-token'/>", 11).size(), 11u);
  EXPECT_NE(sent.back().find("<sid>sid-10</sid>"), std::string::npos) << sent.back();
  EXPECT_EQ(proc->transmitter->TaskStatus(u"d10"), FT_STATUS_RECV_REQUESTED);
  EXPECT_EQ(proc->transmitter->TaskCount(), 11u);
}

TEST_F(TransferRules, ATaskIdUsedAgainRefillsTheTaskOnceItIsNoLongerRunning) {
  QueueDownload(u"again", u"sid-a");
  const auto first = WaitSentCount("<sid>sid-a</sid>", 1);
  ASSERT_EQ(first.size(), 1u);
  // While it runs, the same id changes nothing but the record it will use next.
  QueueDownload(u"again", u"sid-b");
  EXPECT_EQ(proc->transmitter->TaskCount(), 1u);
  EXPECT_EQ(proc->transmitter->TaskStatus(u"again"), FT_STATUS_RECV_REQUESTED);
  AnswerError(first[0], "item-not-found");
  ASSERT_TRUE(WaitStatus(u"again", FT_STATUS_RECV_FAILED));
  // Queued again it asks with the newer record.
  QueueDownload(u"again", u"sid-b");
  ASSERT_EQ(WaitSentCount("<sid>sid-b</sid>", 1).size(), 1u);
  EXPECT_EQ(proc->transmitter->TaskCount(), 1u);
  EXPECT_EQ(WaitSentCount("<action type='get-token'/>", 2).size(), 2u);
}

TEST_F(TransferRules, AnImageAsksAgainAfterItemNotFoundOnlyOnceItsOfferArrived) {
  QueueImage(u"room-1");
  const auto first = WaitSentCount("<action type='download_img_file'/>", 1);
  ASSERT_EQ(first.size(), 1u);
  // The offer of the image arrives while the server does not know it yet.
  records::LocalRecord<NWOS_FT_FileComing> offer;
  CopyWideFit(offer->szImgId, u"i-77");
  EXPECT_EQ(proc->transmitter->RequestResult(nullptr, 130, 0, nullptr, offer.get(), proc.get(), nullptr), 0);
  AnswerError(first[0], "item-not-found");
  const auto again = WaitSentCount("<action type='download_img_file'/>", 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_GT(again[1], again[0]);
  EXPECT_EQ(CountOf(132), 0u);  // the retry is the task's own business
  // Without a new offer the second "item not found" ends the task.
  AnswerError(again[1], "item-not-found");
  ASSERT_TRUE(WaitStatus(u"img-1", FT_STATUS_RECV_FAILED));
  const auto delivered = WaitFor(132);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->code, 13);
  EXPECT_EQ(StatusesOf(134).back(), FT_STATUS_RECV_FAILED);
}

TEST_F(TransferRules, AnImageThatCannotAskLeavesItsSlot) {
  QueueImage(u"");  // no user or room: the request cannot be built
  ASSERT_TRUE(WaitStatus(u"img-1", FT_STATUS_RECV_FAILED));
  // All ten slots stay free for downloads that can ask.
  for (int i = 0; i < 10; ++i) QueueDownload(u"d" + qv::Utf8ToUtf16(std::to_string(i)),
                                             u"sid-" + qv::Utf8ToUtf16(std::to_string(i)));
  EXPECT_EQ(WaitSentCount("<action type='get-token'/>", 10).size(), 10u);
  EXPECT_EQ(proc->transmitter->TaskStatus(u"d9"), FT_STATUS_RECV_REQUESTED);
}

}  // namespace
}  // namespace wirelane::test
