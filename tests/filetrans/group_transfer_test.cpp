// Group file transfer end to end: a logged-in library, the protocol test server answering
// the group requests, the loopback file server and file relay moving the bytes. A group
// upload runs from its create-task request to its commit, the members' offer arrives, and a
// group download by sid brings the same bytes back; once over HTTP, once over the relay.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "api/LoggedInSession.h"
#include "core/net/IqText.h"
#include "core/net/ProcRecords.h"
#include "core/util/NetworkUtil.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTFileTransfer.h"
#include "journo/journo.h"
#include "records/runtime/LocalRecord.h"
#include "testkit/FileRelay.h"
#include "testkit/Bytes.h"
#include "testkit/FileServer.h"
#include "testkit/TempFolder.h"

extern "C" {
// Drives group transfers through the C entry points and judges them by the files that arrive and
// the stanzas that were sent. The tests register the server's answers first, then make the call,
// then wait for the result record, and only then compare bytes and requests, because the transfer
// goes on after the call returns. Answers under one namespace are listed in the order their
// requests go out. The ids in an answer tie the steps together: its sid returns in later requests,
// and its fsid names the bytes on the file server. Expected stanzas are written out in full, so a
// change in attribute order or spacing fails a test.
NWOA_RESULT NWOA_GS_UploadFSFile(const NWOS_GS_UploadFile* upload);
NWOA_RESULT NWOA_GS_DownloadFSFileBySid(const NWOS_GS_DownloadFileBySid* download);
NWOA_RESULT NWOA_GS_DownloadFSFileByImageId(const NWOS_GS_DownloadFileByImageId* download);
NWOA_RESULT NWOA_Media_StartSession(const NWOS_Media_StartSessionInfo* info);
}

namespace wirelane::testing {
namespace {

using testkit::RandomBytes;
using testkit::ReadFile;

// Takes the first id='...' in the text, so "<iq type='set' to='x' id='7'>" gives "7". The pattern
// has no word boundary and would also match inside roomid='...'; it works here because the
// stanza's own id comes before such attributes. With no match it returns an empty string, and the
// comparison that uses it then fails.
std::string IdOf(const std::string& stanza) {
  std::smatch id;
  return std::regex_search(stanza, id, std::regex("id='([^']*)'")) ? id[1].str() : std::string();
}

class GroupFileTransfer : public LoggedInSession {
 protected:
  // Goes into the from attribute of the expected stanzas, while MyJid is the text of the sender
  // element.
  std::string Me() { return NWO_MeFrom(Proc()); }
  std::string MyJid() { return Proc()->UserJidUtf8(); }
  // Escaped because the name is placed inside an XML attribute of the expected request.
  std::string MyName() { return XmlEscaped(Proc()->GetLoginInfo()->szUserName); }
  // Uses the library's own formatter, so the expected date has the same form as the one in the
  // request. The buffer starts zeroed and is read as a C string.
  static std::string Stamp(int64_t seconds) {
    char text[128] = {};
    NWO_FormatUTCStamp(seconds, text);
    return text;
  }

  // Starts the group upload of a local file of these bytes.
  void Upload(const std::filesystem::path& local, const std::string& bytes) {
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the upload reads them. Binary mode keeps newline bytes as they are, which the hash and the
    // size depend on.
    std::ofstream(local, std::ios::binary) << bytes;
    records::LocalRecord<NWOS_GS_UploadFile> record;
    // This record holds pointers, so its strings are duplicated for it; the download record below
    // has arrays that are filled in place.
    record->pszTaskId = NWO_str_dup_w(u"gu-1");
    record->pszGroupId = NWO_str_dup_w(u"grp-1");
    record->pszFileName = NWO_str_dup_w(u"plan.bin");
    record->pszPathName = NWO_str_dup_w(qv::Utf8ToUtf16(local.string()).c_str());
    record->pszHash = NWO_str_dup_w(qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)).c_str());
    record->llFileSize = static_cast<int64_t>(bytes.size());
    // A fatal assertion needs a void function and leaves only this helper. The calling test
    // carries on and then fails at its next wait.
    ASSERT_EQ(NWOA_GS_UploadFSFile(record.get()), NWOA_RESULT_OK);
  }
  // Starts the group download by sid of the file into a local path.
  void Download(const std::filesystem::path& local, const std::string& bytes, const char16_t* sid) {
    records::LocalRecord<NWOS_GS_DownloadFileBySid> record;
    // The sid says which file is wanted. The size and hash are worked out from the bytes the test
    // expects, and the group id lies outside the nested receive task.
    CopyWideFit(record->stRecvTask.szTaskId, u"gd-1");
    CopyWideFit(record->stRecvTask.szSid, sid);
    CopyWideFit(record->stRecvTask.szSender, u"bob@corp/PC");
    CopyWideFit(record->stRecvTask.szFileName, u"plan.bin");
    CopyWideFit(record->stRecvTask.szFilePath, qv::Utf8ToUtf16(local.string()));
    CopyWideFit(record->stRecvTask.szHash, qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)));
    record->stRecvTask.llFileSize = static_cast<int64_t>(bytes.size());
    CopyWideFit(record->szGroupId, u"grp-1");
    ASSERT_EQ(NWOA_GS_DownloadFSFileBySid(record.get()), NWOA_RESULT_OK);
  }
  // The file offer the server pushes to the group's members.
  void PushOffer(const std::string& sid, const std::string& bytes) {
    // The sid must be the one the upload's answer gave, since the test then downloads by it. The
    // offer itself fetches nothing: the bytes move only after Download is called.
    ASSERT_TRUE(Push("<iq type='set' from='grp-1@gs' to='" + Me() + "' id='offer-1'><query xmlns='eicms:ft'>"
                     "<action type='push'/><sid>" + sid + "</sid><sender name='Bob'>bob@corp</sender>"
                     "<form roomid='grp-1' type='normal'>group</form><stamp>20261212T10:00:00</stamp>"
                     "<file name='plan.bin' size='" + std::to_string(bytes.size()) + "' hash='" +
                     testkit::FileServer::Md5(bytes) + "' date='20261212T09:00:00'/></query></iq>"));
    // The offer is handled apart from the push, so the test waits for its record and checks that
    // it exists before reading it.
    const auto offer = WaitFor(FT_RECVFILE_COMING);
    ASSERT_TRUE(offer);
    const auto* coming = offer->result.As<NWOS_FT_FileComing>();
    ASSERT_NE(coming, nullptr);
    EXPECT_EQ(Utf8(coming->szSid), sid);
    EXPECT_EQ(Utf8(coming->stFileInfo.szFileName), "plan.bin");
    EXPECT_EQ(coming->stFileInfo.llSize, static_cast<int64_t>(bytes.size()));
  }

  // The framework builds a new fixture for every test, so source files, server storage and
  // received copies of one test do not meet those of another.
  testkit::TempFolder folder{"qv-groupft"};
};

TEST_F(GroupFileTransfer, UploadOfferAndDownloadBySidOverHttp) {
  testkit::FileServer server(folder.path() / "server");
  // 3 * 1024 * 1024 + 321 is 3146049 bytes, which is no whole number of mebibytes, so a transfer
  // in even blocks ends with a short one.
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 321, 71);
  // Answers the create-task request. A host and a token in the answer lead the upload to the HTTP
  // file server, and fs-g is the name the bytes are later looked up under.
  AnswerIq("set", "eicms:ft",
           "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'><query xmlns='eicms:ft'>"
           "<action type='create-task'/><sid>sid-g</sid><fsid>fs-g</fsid><host>" + server.Host() +
           "</host><token>tok-1</token></query></iq>");
  // The second answer in the same namespace is for the commit, which needs only a bare result. It
  // has to be registered before the upload starts, because the commit follows without any further
  // call from the test.
  AnswerIq("set", "eicms:ft", "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'/>");
  const auto local = folder.path() / "plan.bin";
  Upload(local, bytes);
  const std::string create = SentText("<action type='create-task'/>");
  // Only the id is taken from the sent stanza; the rest is built independently. The date comes
  // from the file's modification time, so plan.bin must not be written again between the upload
  // and this check.
  EXPECT_EQ(create, "<iq type='set' from='" + Me() + "' to='grp-1@gs' id='" + IdOf(create) +
                        "'><query xmlns='eicms:ft'><action type='create-task'/><sender name='" + MyName() + "'>" +
                        MyJid() + "</sender><form roomid='grp-1' type='normal' imgid='' >group</form>"
                        "<file name='plan.bin' size='" + std::to_string(bytes.size()) + "' hash='" +
                        testkit::FileServer::Md5(bytes) + "' date='" +
                        Stamp(FT_FileModifiedSeconds(qv::Utf8ToUtf16(local.string()).c_str())) +
                        "'></file></query></iq>");
  // The request's statistics entry was written before the request went out.
  EXPECT_TRUE(journo::Contains("\"ft_form_type\":3,\"ft_hint\":\"GS: request start to send file\""));

  const auto done = WaitFor(FT_SENDFILE_RES);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 0);
  EXPECT_EQ(done->result.As<NWOS_FT_TransStatus>()->nStatus, 104);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(server.Stored("fs-g") == bytes);
  const std::string commit = SentText("<action type='commit-formal'/>");
  EXPECT_EQ(commit, "<iq type='set' from='" + Me() + "' to='grp-1@gs' id='" + IdOf(commit) +
                        "'><query xmlns='eicms:ft'><action type='commit-formal'/><sid>sid-g</sid>"
                        "<form type='group'>grp-1</form><file type='normal'/></query></iq>");
  // The queued upload was reported once, the server's sid given to the client.
  ASSERT_TRUE(WaitFor(GS_FT_SENDFILE_STATUS));
  // Waiting again for the same code without an index looks at the first such record once more. Its
  // status 101 is an earlier stage than the 104 of the finished upload.
  EXPECT_EQ(WaitFor(GS_FT_SENDFILE_STATUS)->result.As<NWOS_FT_TransStatus>()->nStatus, 101);
  ASSERT_TRUE(WaitFor(236));

  PushOffer("sid-g", bytes);

  // The download sends a request of its own, so its answer is registered before Download is
  // called. It names fs-g again, which makes the file server return what the upload stored.
  AnswerIq("set", "eicms:ft",
           "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'><query xmlns='eicms:ft'>"
           "<action type='get-token'/><sid>sid-g</sid><fsid>fs-g</fsid><host>" + server.Host() +
           "</host><token>tok-1</token></query></iq>");
  // The test does not create the "in" folder, so the download has to. The separate folder also
  // keeps the copy apart from the uploaded plan.bin, which still exists.
  const auto copy = folder.path() / "in" / "plan.bin";
  Download(copy, bytes, u"sid-g");
  const auto received = WaitFor(FT_RECVFILE_RES);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->code, 0);
  EXPECT_EQ(received->result.As<NWOS_FT_TransStatus>()->nStatus, 153);
  EXPECT_TRUE(ReadFile(copy) == bytes);
  // The sender after the sid singles out this request: the commit carries the same sid but goes on
  // with a form element.
  const std::string asked = SentText("<sid>sid-g</sid><sender>bob@corp/PC</sender>");
  EXPECT_EQ(asked, "<iq type='set' from='" + Me() + "' to='grp-1@gs' id='" + IdOf(asked) +
                       "'><query xmlns='eicms:ft'><action type='get-token'/><sid>sid-g</sid>"
                       "<sender>bob@corp/PC</sender><form type='group'>grp-1</form><file type='normal'/>"
                       "</query></iq>");
  ASSERT_TRUE(WaitFor(GS_FT_RECVFILE_STATUS));
}

// The relay path differs in the answer to the first request: a streamhost takes the place of host
// and token. The library then sends a notice in the eicms:gs:ft namespace naming the chosen relay,
// moves the bytes through it, and commits in eicms:ft as over HTTP.
TEST_F(GroupFileTransfer, UploadOfferAndDownloadBySidOverTheRelay) {
  const std::string bytes = RandomBytes(2 * 1024 * 1024 + 77, 72);
  testkit::FileRelayOptions upOptions;
  // The relay is told how many bytes to expect when it is built, so the size is set before the
  // constructor runs: 2 * 1024 * 1024 + 77, or 2097229.
  upOptions.uploadSize = bytes.size();
  testkit::FileRelay upRelay(upOptions);
  AnswerIq("set", "eicms:ft",
           "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'><query xmlns='eicms:ft'>"
           "<action type='upload'/><sid>sid-r</sid><fsid>fs-r</fsid><streamhost id='relay-1' host='127.0.0.1' "
           "port='" + std::to_string(upRelay.Port()) + "' ranged='1'/></query></iq>");
  // Answers the relay notice. Offset 0 with the full length asks for the whole file, so the relay
  // should end up with every byte.
  AnswerIq("set", "eicms:gs:ft",
           "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'><query xmlns='eicms:gs:ft'><sid>sid-r</sid>"
           "<range offset='0' length='" + std::to_string(bytes.size()) + "'/></query></iq>");
  AnswerIq("set", "eicms:ft", "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'/>");
  Upload(folder.path() / "plan.bin", bytes);

  const auto done = WaitFor(FT_SENDFILE_RES);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 0);
  EXPECT_EQ(done->result.As<NWOS_FT_TransStatus>()->nStatus, 104);
  // The relay receives on its own side of the connection, so the test waits for the full count
  // before it compares the contents.
  ASSERT_TRUE(upRelay.WaitForUpload(bytes.size()));
  EXPECT_TRUE(upRelay.Uploaded() == bytes);
  const std::string active = SentText("<action type='upload'/><group id='grp-1'/>");
  EXPECT_EQ(active, "<iq type='set' from='" + Me() + "' to='grp-1@gs' id='" + IdOf(active) +
                        "'><query xmlns='eicms:gs:ft'><action type='upload'/><group id='grp-1'/>"
                        "<hostid>relay-1</hostid><sid>sid-r</sid><activate/></query></iq>");
  EXPECT_FALSE(SentText("<sid>sid-r</sid><form type='group'>grp-1</form>").empty());  // the commit

  PushOffer("sid-r", bytes);

  // The download gets a second relay, set up with bytes to send instead of a size to receive. Its
  // id relay-2 differs from relay-1, so the notice checked below shows which answer was used.
  testkit::FileRelayOptions downOptions;
  downOptions.download = bytes;
  testkit::FileRelay downRelay(downOptions);
  AnswerIq("set", "eicms:ft",
           "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'><query xmlns='eicms:ft'>"
           "<action type='download'/><sid>sid-r</sid><fsid>fs-r</fsid><streamhost id='relay-2' host='127.0.0.1' "
           "port='" + std::to_string(downRelay.Port()) + "' ranged='1'/></query></iq>");
  // The download's notice gets no answer, so the transfer has to finish without one. The upload's
  // notice above was answered with the range to send.
  IgnoreIq("set", "eicms:gs:ft");
  const auto copy = folder.path() / "in" / "plan.bin";
  Download(copy, bytes, u"sid-r");
  const auto received = WaitFor(FT_RECVFILE_RES);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->code, 0);
  EXPECT_EQ(received->result.As<NWOS_FT_TransStatus>()->nStatus, 153);
  EXPECT_TRUE(ReadFile(copy) == bytes);
  // The group relay notice told the server which relay serves the download.
  const std::string notice = SentText("<action type='download'/><group id='grp-1'/>");
  EXPECT_EQ(notice, "<iq type='set' from='" + Me() + "' to='grp-1@gs' id='" + IdOf(notice) +
                        "'><query xmlns='eicms:gs:ft'><action type='download'/><group id='grp-1'/>"
                        "<hostid>relay-2</hostid><sid>sid-r</sid><activate/></query></iq>");
  // The count is asserted first, since the next line reads element 0. One peer means the download
  // used a single connection.
  ASSERT_EQ(downRelay.Peers().size(), 1u);
  EXPECT_TRUE(downRelay.Peers()[0].receiver);
}

// The caller knows neither sid, size nor hash here. The request carries only the group, the image
// id and the sender, and the answer supplies the rest.
TEST_F(GroupFileTransfer, AGroupImageIsDownloadedByItsImageId) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(150000, 73);
  server.PutFile("fs-i", bytes);
  AnswerIq("set", "eicms:ft",
           "<iq type='result' from='grp-1@gs' to='{jid}' id='{id}'><query xmlns='eicms:ft'>"
           "<action type='download_img_file'/><sid>sid-i</sid><fsid>fs-i</fsid><host>" + server.Host() +
           "</host><token>tok-1</token><file size='" + std::to_string(bytes.size()) + "' hash='" +
           testkit::FileServer::Md5(bytes) + "' imgid='img-9'/><sender>bob@corp</sender></query></iq>");
  records::LocalRecord<NWOS_GS_DownloadFileByImageId> record;
  CopyWideFit(record->szTaskId, u"gi-1");
  CopyWideFit(record->szGroupId, u"grp-1");
  CopyWideFit(record->szImgId, u"img-9");
  // The resource is dropped on the way out: bob@corp/PC is given here and the request below names
  // bob@corp. The download by sid sends the address with its resource.
  CopyWideFit(record->szSender, u"bob@corp/PC");
  CopyWideFit(record->szFileName, u"photo.png");
  const auto local = folder.path() / "in" / "photo.png";
  CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(local.string()));
  ASSERT_EQ(NWOA_GS_DownloadFSFileByImageId(record.get()), NWOA_RESULT_OK);
  const auto received = WaitFor(FT_RECVFILE_RES);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->code, 0);
  EXPECT_EQ(received->result.As<NWOS_FT_TransStatus>()->nStatus, 153);
  EXPECT_TRUE(ReadFile(local) == bytes);
  const std::string asked = SentText("<action type='download_img_file'/>");
  EXPECT_EQ(asked, "<iq type='set' from='" + Me() + "' to='grp-1@gs' id='" + IdOf(asked) +
                       "'><query xmlns='eicms:ft'><action type='download_img_file'/><form type='group'>grp-1</form>"
                       "<imgid>img-9</imgid><sender>bob@corp</sender></query></iq>");
  // The start answer reached the client after the task had acted on it.
  const auto answer = WaitFor(GS_FS_DOWNLOADFILEBYIMAGEID);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 0);
}

TEST_F(GroupFileTransfer, AFileSessionStartRecordsItsFilesNotItsMembers) {
  IgnoreIq("set", "eicms:media");
  NWOS_Media_MDFFTType file{};
  file.cFileName = const_cast<WCHAR*>(u"a.bin");
  // Three files against two members lets the check tell the counts apart: ft_file_count must be 3,
  // and a count taken from the members would be 2.
  file.nNum = 3;
  NWOS_Media_ConferenceMember items[2] = {};
  CopyWideFit(items[0].szJid, u"c@corp");
  CopyWideFit(items[1].szJid, u"d@corp");
  NWOS_Media_ConferenceMembers members{};
  members.nItemsNum = 2;
  members.pItems = items;
  NWOS_Media_Conference conference{};
  // The records point at one another on the stack, so file, items, members and conference must
  // outlive the calls that use info.
  conference.pMembers = &members;
  NWOS_Media_StartSessionInfo info{};
  CopyWideFit(info.szPeerJid, u"bob@corp");
  CopyWideFit(info.szPeerResource, u"PC");
  CopyWideFit(info.stSessionInfo.szSid, u"ms-1");
  info.wSenderType = 2;
  info.stSessionInfo.stDescription.nType = 4;
  info.stSessionInfo.stDescription.pFT = &file;
  info.pConference = &conference;
  // Drops the entries journaled so far, so the check below can match only what this session start
  // writes.
  journo::ClearRecent();
  ASSERT_EQ(NWOA_Media_StartSession(&info), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitSent(testkit::xmpp::match::Contains("sid='ms-1'")));
  EXPECT_TRUE(journo::Contains("{\"ft_file_count\":3,\"ft_form_type\":2,\"ft_hint\":\"Start session\","
                               "\"ft_sid\":\"ms-1\",\"ft_type\":\"file_ftd\"}"));
  // A session of another kind records nothing.
  journo::ClearRecent();
  NWOS_Media_MDFAudioType audio{};
  info.stSessionInfo.stDescription.nType = 1;
  info.stSessionInfo.stDescription.pAudio = &audio;
  // A new sid is needed because the stanza of the first session is already among those sent, and
  // waiting for ms-1 again could match it at once.
  CopyWideFit(info.stSessionInfo.szSid, u"ms-2");
  ASSERT_EQ(NWOA_Media_StartSession(&info), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitSent(testkit::xmpp::match::Contains("sid='ms-2'")));
  // The absence counts only because the journal was cleared after the first session and the second
  // session's stanza has already gone out.
  EXPECT_FALSE(journo::Contains("Start session"));
}

}  // namespace
}  // namespace wirelane::testing
