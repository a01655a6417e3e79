// Restarts of a group upload: mode 4 asks again and the HTTP upload resumes where the file
// server stands; any other mode asks for a ranged upload and the relay upload resumes from
// the offset of the activation answer. Bytes are checked on the loopback servers.
#include <gtest/gtest.h>

#include "TransferFixture.h"
#include "api/OperationFrame.h"
#include "core/net/IqText.h"
#include "core/dispatch/StanzaId.h"
#include "filetrans/FTFileTcp.h"
#include "filetrans/FTSettings.h"
#include "testkit/FileRelay.h"

namespace wirelane::test {
namespace {

// Runs restarted group uploads to their end against loopback servers, checking both the stanzas
// and the bytes that arrive. A test makes a task whose record holds a sid, restarts it with
// ResetSendFile and waits for the request. It then plays the server's part by handing the answers
// to the task: StartTrasmitResult for the start and, for the relay, TaskActiveResult for the
// offset. The order matters, since the relay upload takes its offset from the second answer.
class GroupRestart : public TransferFixture {
 protected:
  CFTTaskSend* GroupTask(const std::string& bytes, const char16_t* sid) {
    const auto path = WriteLocal("plan.bin", bytes);
    records::LocalRecord<NWOS_GS_UploadFile> record;
    record->pszTaskId = NWO_str_dup_w(u"gr-1");
    record->pszGroupId = NWO_str_dup_w(u"grp-1");
    record->pszFileName = NWO_str_dup_w(u"plan.bin");
    record->pszPathName = NWO_str_dup_w(qv::Utf8ToUtf16(path.string()).c_str());
    record->pszHash = NWO_str_dup_w(qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)).c_str());
    record->pszSId = NWO_str_dup_w(sid);
    record->llFileSize = static_cast<int64_t>(bytes.size());
    record->llFileTime = 1700000000;
    auto task = std::make_unique<CFTTaskSend>(FT_TASK_GS_SEND, proc.get());
    EXPECT_EQ(task->FillSendTask(record.get()), 0);
    task->active = true;
    // Marks the upload as a restart before any request is made; the builder tests, which stop at
    // the stanza, leave this out.
    task->restartFlag = 1;
    task->SetStatus(FT_STATUS_SEND_REQUESTED, 0);
    tasks.push_back(std::move(task));
    return static_cast<CFTTaskSend*>(tasks.back().get());
  }
  // Looks every 10 ms for up to 20 seconds. A status that lasts less than one interval can be
  // missed, so wait for one that stays, such as FT_STATUS_SEND_DONE.
  bool WaitStatus(CFTTask* task, int32_t status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (task->GetStatus() != status && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return task->GetStatus() == status;
  }
};

TEST_F(GroupRestart, ModeFourAsksForATokenAndResumesWhereTheFileServerStands) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(2500000, 61);
  // The server already holds the first 900000 of 2500000 bytes under fs-g, so a correct resumption
  // sends only the remaining 1600000.
  server.SetPartialUpload("fs-g", bytes.substr(0, 900000));
  CFTTaskSend* task = GroupTask(bytes, u"sid-g");
  ASSERT_EQ(proc->ResetSendFile(task, 4), 0);
  const std::string asked = WaitSent("<action type='get-token'/>");
  EXPECT_EQ(asked, "<iq type='set' from='alice@corp.example/pc' to='grp-1@gs' id='" +
                       NWO_StanzaIdOf(task->requestId) +
                       "'><query xmlns='eicms:ft'><action type='get-token'/><sid>sid-g</sid>"
                       "<sender>alice@corp.example</sender><form type='group'>grp-1</form><file type='normal'/>"
                       "</query></iq>");

  records::LocalRecord<NWOS_FS_StartInfo> start;
  HttpSendStart(start.get(), server.Host());
  // The record owns its texts, so the ones filled in by HttpSendStart are freed before being
  // replaced. The new cFSid must be fs-g, the name under which the partial upload is stored.
  NWO_free(start->cSid);
  start->cSid = NWO_str_dup_w(u"sid-g");
  NWO_free(start->cFSid);
  start->cFSid = NWO_str_dup_w(u"fs-g");
  task->StartTrasmitResult(start.get(), 0);
  ASSERT_TRUE(WaitStatus(task, FT_STATUS_SEND_DONE));
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(server.Stored("fs-g") == bytes);
  ASSERT_FALSE(server.Requests("upload").empty());
  // Searching backwards from position 0 can match only at the start, so this checks that the first
  // upload request begins at byte 900000.
  EXPECT_EQ(server.Requests("upload")[0].Header("Content-Range").rfind("900000-", 0), 0u);
  // The finished upload is committed in the group form.
  const std::string commit = WaitSent("<action type='commit-formal'/>");
  EXPECT_NE(commit.find("<sid>sid-g</sid><form type='group'>grp-1</form><file type='normal'/>"), std::string::npos)
      << commit;
}

TEST_F(GroupRestart, AnotherModeAsksForARangedUploadAndTheRelayResumesFromItsOffset) {
  // With encryption off, the relay receives the file's own bytes, which can be compared directly.
  // The setting is not tied to this task, so it is turned on again at the end.
  FT_SetClientEncrypt(false);
  const std::string bytes = RandomBytes(1500000, 62);
  const int64_t offset = 600000;
  testkit::FileRelayOptions options;
  options.uploadSize = bytes.size();  // counted from the offset on
  options.ackBase = offset;
  testkit::FileRelay relay(options);
  CFTTaskSend* task = GroupTask(bytes, u"sid-r");
  // The progress equals the offset used later, but the restart must clear it to 0. The resumption
  // therefore depends on the activation answer and not on this value.
  task->SetTransferredSize(offset);
  ASSERT_EQ(proc->ResetSendFile(task, 2), 0);
  EXPECT_EQ(task->transferred.load(), 0);
  const std::string asked = WaitSent("<action type='upload' ranged='1'/>");
  // Only the text up to the date is compared, because the date that follows varies from run to
  // run.
  EXPECT_EQ(asked.rfind("<iq type='set' from='alice@corp.example/pc' to='grp-1@gs' id='" +
                            NWO_StanzaIdOf(task->requestId) +
                            "'><query xmlns='eicms:gs:ft'><action type='upload' ranged='1'/><range job='new'/>"
                            "<group id='grp-1'/><file name='plan.bin' size='1500000' hash='" +
                            testkit::FileServer::Md5(bytes) + "' date='",
                        0),
            0u)
      << asked;

  records::LocalRecord<NWOS_FS_StartInfo> start;
  start->nMode = 2;
  start->cSid = NWO_str_dup_w(u"sid-r");
  start->cFSid = NWO_str_dup_w(u"fs-r");
  start->bRanged = 1;
  CopyWideFit(start->stStreamHost.szId, u"relay-1");
  CopyWideFit(start->stStreamHost.szHost, u"127.0.0.1");
  start->stStreamHost.nPort = relay.Port();
  task->StartTrasmitResult(start.get(), 0);
  // The sender announces itself in the group form; the answer carries the server's offset.
  const std::string active = WaitSent("<action type='upload'/>");
  EXPECT_NE(active.find("to='grp-1@gs'"), std::string::npos) << active;
  EXPECT_NE(active.find("<query xmlns='eicms:gs:ft'><action type='upload'/><group id='grp-1'/><hostid>relay-1"
                        "</hostid><sid>sid-r</sid><activate/></query>"),
            std::string::npos)
      << active;
  records::LocalRecord<NWOS_FS_ActiveInfo> go;
  // The answer moves the start to byte 600000, so 1500000 - 600000 = 900000 bytes are expected at
  // the relay, equal to the file's tail.
  go->llOffset = offset;
  task->TaskActiveResult(go.get(), 0);

  const auto result = WaitFor(121);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_SEND_DONE);
  ASSERT_TRUE(relay.WaitForUpload(bytes.size() - offset));
  EXPECT_TRUE(relay.Uploaded() == bytes.substr(offset));
  FT_SetClientEncrypt(true);
}

}  // namespace
}  // namespace wirelane::test
