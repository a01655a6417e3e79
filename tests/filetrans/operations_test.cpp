// The file-transfer operations end to end: a logged-in library, the protocol test server
// answering the transfer requests, and the loopback file server moving the bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "api/LoggedInSession.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTransmitter.h"
#include "testkit/Bytes.h"
#include "testkit/FileServer.h"
#include "testkit/TempFolder.h"

#include "core/transport/LibraryState.h"

extern "C" {
// Runs single-file uploads, downloads, notices and forwards through the C entry points, and checks
// both the values they return and what follows from them. For a transfer, the server's answers are
// registered first, the call only starts the task, and its outcome comes later as a result record
// the test waits for. Refused calls are judged by their return value alone. Connection state and
// the receive permission are switched within a test and put back before it ends.
NWOA_RESULT NWOA_FS_NewTask(const NWOS_FT_SendOneFile* record, int32_t unused);
NWOA_RESULT NWOA_FR_NewRecvTask(const NWOS_FT_NewRecvTask* record);
NWOA_RESULT NWOA_FS_StopSendTask(const WCHAR* taskId);
NWOA_RESULT NWOA_FR_GetTaskCount(int32_t* count);
NWOA_RESULT NWOA_FR_PollFileByNum(int32_t count);
NWOA_RESULT NWOA_FR_NotifySender(const WCHAR* taskId, const WCHAR* sid, const WCHAR* sender, int32_t status,
                                 int32_t flag);
NWOA_RESULT NWOA_FT_FileForward(const NWOS_FileForwardInParam* record);
NWOA_RESULT NWOA_SupportLFSType(uint32_t type);
}

namespace wirelane::testing {
namespace {

using testkit::RandomBytes;
using testkit::ReadFile;

// The temporary folder is a member, so every test starts with its own and can reuse file names
// freely.
class FileTransferOperations : public LoggedInSession {
 protected:
  testkit::TempFolder folder{"qv-ftops"};
};

TEST_F(FileTransferOperations, AnUploadRunsFromTheCreateTaskAnswerToTheCommit) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(150000, 21);
  const auto local = folder.path() / "report.pdf";
  std::ofstream(local, std::ios::binary) << bytes;
  // The first answer serves the create-task request and gives the sid, the storage name fs-9 and
  // the host. The second serves the commit, so swapping the two would leave the upload with
  // nowhere to go.
  AnswerIq("set", "eicms:ft",
           "<iq type='result' from='es' to='{jid}' id='{id}'><query xmlns='eicms:ft'><action type='create-task'/>"
           "<sid>sid-9</sid><fsid>fs-9</fsid><host>" + server.Host() + "</host><token>tok-1</token></query></iq>");
  AnswerIq("set", "eicms:ft", "<iq type='result' from='es' to='{jid}' id='{id}'/>");

  // Zero-initialized, so fields not set here stay empty or 0.
  NWOS_FT_SendOneFile record{};
  CopyWideFit(record.szTaskId, u"op-up");
  CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(local.string()));
  CopyWideFit(record.szFileName, u"report.pdf");
  CopyWideFit(record.szHash, qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)));
  record.llFileSize = static_cast<int64_t>(bytes.size());
  // Form type 1 appears in the request as the text "chat", checked below.
  record.bFormType = 1;
  ASSERT_EQ(NWOA_FS_NewTask(&record, 0), NWOA_RESULT_OK);

  // The final result is awaited first, although the start answer belongs to an earlier step.
  // Records are looked up by code, so one that has already arrived is still found.
  const auto result = WaitFor(FT_SENDFILE_RES);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  ASSERT_NE(result->result.As<NWOS_FT_TransStatus>(), nullptr);
  EXPECT_EQ(result->result.As<NWOS_FT_TransStatus>()->nStatus, 104);
  // The bytes are looked up under the fsid from the answer; the sid is used only in the requests.
  EXPECT_EQ(server.Stored("fs-9"), bytes);
  // The start answer reached the main client after the task acted on it, and the sid
  // update before it.
  const auto started = WaitFor(FT_SENDFILE);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->code, 0);
  ASSERT_TRUE(WaitFor(119));
  const std::string create = SentText("<action type='create-task'/>");
  EXPECT_NE(create.find("<form type='normal' imgid=''>chat</form>"), std::string::npos) << create;
  EXPECT_NE(create.find("<file name='report.pdf' size='150000' hash='" + testkit::FileServer::Md5(bytes) + "'"),
            std::string::npos)
      << create;
  EXPECT_NE(SentText("<action type='commit-formal'/>").find("<sid>sid-9</sid>"), std::string::npos);
}

TEST_F(FileTransferOperations, ADownloadRunsFromTheTokenAnswerToTheVerifiedFile) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(90000, 22);
  // Puts the file on the server directly, so this test needs no upload before it.
  server.PutFile("fs-d", bytes);
  AnswerIq("set", "eicms:ft",
           "<iq type='result' from='es' to='{jid}' id='{id}'><query xmlns='eicms:ft'><action type='get-token'/>"
           "<sid>sid-d</sid><fsid>fs-d</fsid><host>" + server.Host() + "</host><token>tok-1</token></query></iq>");
  // The "in" folder is not created here; the download has to make it.
  const auto local = folder.path() / "in" / "photo.jpg";
  NWOS_FT_NewRecvTask record{};
  CopyWideFit(record.szTaskId, u"op-down");
  CopyWideFit(record.szSid, u"sid-d");
  CopyWideFit(record.szSender, u"bob@corp.example/pc");
  CopyWideFit(record.szFileName, u"photo.jpg");
  CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(local.string()));
  CopyWideFit(record.szHash, qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)));
  record.llFileSize = static_cast<int64_t>(bytes.size());
  // Form type 2 goes out as 'muc' with the room id as the element's text, so the room id has to be
  // set as well.
  record.nFormType = 2;
  CopyWideFit(record.szRoomId, u"room-1");
  ASSERT_EQ(NWOA_FR_NewRecvTask(&record), NWOA_RESULT_OK);

  const auto result = WaitFor(FT_RECVFILE_RES);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->result.As<NWOS_FT_TransStatus>()->nStatus, 153);
  EXPECT_EQ(ReadFile(local), bytes);
  const std::string asked = SentText("<action type='get-token'/>");
  EXPECT_NE(asked.find("<sid>sid-d</sid><sender>bob@corp.example/pc</sender><form type='muc'>room-1</form>"
                       "<file type='normal'/>"),
            std::string::npos)
      << asked;
  // Starts at -1 so that a call that returned OK without writing the count would fail. Only a
  // non-negative value is required, because the test does not fix how many tasks remain.
  int32_t count = -1;
  EXPECT_EQ(NWOA_FR_GetTaskCount(&count), NWOA_RESULT_OK);
  EXPECT_GE(count, 0);
}

TEST_F(FileTransferOperations, AFailedStartAnswerReachesTheClientWithItsError) {
  AnswerIq("set", "eicms:ft",
           "<iq type='error' from='es' to='{jid}' id='{id}'><error type='cancel'>"
           "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  const auto local = folder.path() / "a.txt";
  // Three characters and no newline, so the size of 3 and the hash of "abc" both match the file.
  std::ofstream(local) << "abc";
  NWOS_FT_SendOneFile record{};
  CopyWideFit(record.szTaskId, u"op-fail");
  CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(local.string()));
  CopyWideFit(record.szFileName, u"a.txt");
  CopyWideFit(record.szHash, qv::Utf8ToUtf16(testkit::FileServer::Md5("abc")));
  record.llFileSize = 3;
  ASSERT_EQ(NWOA_FS_NewTask(&record, 0), NWOA_RESULT_OK);
  const auto answer = WaitFor(FT_SENDFILE);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->code, 0);
  // The task reported its failure with the same error.
  bool failed = false;
  // Other status records may come before the failure, so up to ten are read by index, 0 to 9. The
  // loop ends at the first match, or when a wait brings nothing.
  for (size_t i = 0; i < 10 && !failed; ++i) {
    const auto status = WaitFor(FT_SENDFILE_STATUS, i);
    if (!status) break;
    // Both parts must hold in one record: status 105, and the same error code the start answer
    // carried.
    failed = status->result.As<NWOS_FT_TransStatus>()->nStatus == 105 && status->code == answer->code;
  }
  EXPECT_TRUE(failed);
}

TEST_F(FileTransferOperations, RefusedRecordsAndTheFixedOperations) {
  NWOS_FT_SendOneFile empty{};
  // An all-zero record is refused by the call itself, with 1, so no task result is awaited.
  EXPECT_EQ(NWOA_FS_NewTask(&empty, 0), 1);
  EXPECT_EQ(NWOA_FR_PollFileByNum(0), NWOA_RESULT_BAD_ARGUMENT);
  // Status 2 with flag 2 is refused, while a later test has 3 with 1 accepted.
  EXPECT_EQ(NWOA_FR_NotifySender(u"t", u"sid", u"bob@corp", 2, 2), NWOA_RESULT_BAD_ARGUMENT);
  struct Lfs {
    uint32_t type;
    // Types 1 to 3 are supported; 0, 4 and 5 check both sides of that range.
    int32_t answer;
  } types[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}};
  for (const Lfs& t : types) EXPECT_EQ(NWOA_SupportLFSType(t.type), t.answer) << t.type;
  SetConnected(false);
  // The same empty record gave 1 while connected, so the connection is checked before the record's
  // contents.
  EXPECT_EQ(NWOA_FS_NewTask(&empty, 0), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_FR_PollFileByNum(3), NWOA_RESULT_NOT_CONNECTED);
  // Ends the test with the session connected again, as it was found.
  SetConnected(true);
}

TEST_F(FileTransferOperations, ACompanyThatForbidsReceivingFilesGetsOneHundred) {
  // Set through a free function rather than the fixture, so the test itself has to turn it back on
  // below.
  NWO_SetFileRecvAllowed(false);
  EXPECT_EQ(NWOA_FR_PollFileByNum(3), NWOA_RESULT_RECV_DISALLOWED);
  EXPECT_EQ(NWOA_FR_NotifySender(u"t", u"sid", u"bob@corp", 0, 0), NWOA_RESULT_RECV_DISALLOWED);
  SetConnected(false);
  // Count 0 would be a bad argument and the session is disconnected, yet the permission decides
  // the answer.
  EXPECT_EQ(NWOA_FR_PollFileByNum(0), NWOA_RESULT_RECV_DISALLOWED);  // before any other check
  SetConnected(true);
  NWO_SetFileRecvAllowed(true);
  // The same call with the same count now succeeds, which shows that the permission alone had
  // blocked it.
  EXPECT_EQ(NWOA_FR_PollFileByNum(3), NWOA_RESULT_OK);
}

TEST_F(FileTransferOperations, TellingTheSenderAndForwarding) {
  // Must come directly before the call it predicts: another call in between would take the id
  // instead.
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_FR_NotifySender(u"op-n", u"sid-n", u"bob@corp", 3, 1), NWOA_RESULT_OK);
  const std::string notice = SentText("<action type='notify'/>");
  EXPECT_NE(notice.find("id='" + StanzaId(id) + "'"), std::string::npos) << notice;
  // Flag 1 is written as "image" and status 3 as "cancel".
  EXPECT_NE(notice.find("<flag>image</flag><sid>sid-n</sid><status type='cancel'/><sender>bob@corp</sender>"),
            std::string::npos)
      << notice;
  // No download was started for op-n, yet the client still gets a receive result: the cancel
  // notice itself brings code 212 with status 156.
  const auto rejected = WaitFor(FT_RECVFILE_RES);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->code, 212);
  EXPECT_EQ(rejected->result.As<NWOS_FT_TransStatus>()->nStatus, 156);

  NWOS_FileForwardInParam forward{};
  CopyWideFit(forward.szSid, u"sid-f");
  CopyWideFit(forward.szTo, u"grp1");
  // The two numbers are mapped separately: form 7 becomes "chat", and target type 3 becomes
  // "group" and turns grp1 into the address grp1@gs. No description is set, and it goes out as an
  // empty desc element.
  forward.bForm = 7;
  forward.bToType = 3;
  ASSERT_EQ(NWOA_FT_FileForward(&forward), NWOA_RESULT_OK);
  const std::string sent = SentText("<action type='forward'/>");
  EXPECT_NE(sent.find("to='grp1@gs'"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<sid>sid-f</sid><form>chat</form><desc></desc><to type='group'>grp1</to>"), std::string::npos)
      << sent;
}

}  // namespace
}  // namespace wirelane::testing
