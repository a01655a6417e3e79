// The group branches of file transfer, byte for byte: what the process object queues for a
// group upload, its restarts, activation and commit, and for the restart and relay notice
// of a group download; and the download requests of the four receive kinds.
#include <gtest/gtest.h>

#include "TransferFixture.h"
#include "api/OperationFrame.h"
#include "core/net/IqText.h"
#include "core/dispatch/StanzaId.h"
#include "core/util/NetworkUtil.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/GroupFileRequests.h"
#include "journo/journo.h"

namespace wirelane::test {
namespace {

// Compares the stanzas queued for group transfers with literal texts, so a changed attribute,
// order, escape or space fails a test. A test fills a record or a task, calls a builder directly
// (the GS_ functions) or through proc, takes what was queued with Sent() or OnlySent(), and
// compares it with the header from Open() plus the expected query. The request id ties the steps
// together: it stands in the header, and KindOf() completes the request under it to learn its
// kind. Stanzas have to be taken before the next check, because OnlySent() expects exactly one.
constexpr const char* kMe = "alice@corp.example/pc";

class GroupBuilders : public TransferFixture {
 protected:
  // A group upload record of owned texts (freed with the record).
  struct Upload {
    records::LocalRecord<NWOS_GS_UploadFile> record;
    Upload(const char16_t* group, const char16_t* name, int32_t type, const char16_t* image = nullptr,
           const char16_t* sid = nullptr) {
      record->pszTaskId = NWO_str_dup_w(u"gt-1");
      // A null argument leaves the field null instead of copying it, so a test can tell a missing
      // text (noName) from an empty one (noGroup).
      record->pszGroupId = group ? NWO_str_dup_w(group) : nullptr;
      record->pszFileName = name ? NWO_str_dup_w(name) : nullptr;
      record->pszIMGID = image ? NWO_str_dup_w(image) : nullptr;
      record->pszSId = sid ? NWO_str_dup_w(sid) : nullptr;
      record->pszHash = NWO_str_dup_w(u"0123456789abcdef0123456789abcdef");
      record->nFileType = type;
      record->llFileSize = 4096;
      record->llFileTime = 1700000000;
    }
  };

  // A group upload task filled from a record whose file is on disk.
  CFTTaskSend* GroupTask(const std::string& bytes, const char16_t* sid = nullptr, int32_t type = 0) {
    // Size and hash are taken from the bytes really written, so FillSendTask accepts the record
    // with 0; a record without a local path gets 1.
    const auto path = WriteLocal("g.bin", bytes);
    records::LocalRecord<NWOS_GS_UploadFile> record;
    record->pszTaskId = NWO_str_dup_w(u"gt-1");
    record->pszGroupId = NWO_str_dup_w(u"grp-1");
    record->pszFileName = NWO_str_dup_w(u"g.bin");
    record->pszPathName = NWO_str_dup_w(qv::Utf8ToUtf16(path.string()).c_str());
    record->pszHash = NWO_str_dup_w(qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)).c_str());
    if (sid) record->pszSId = NWO_str_dup_w(sid);
    record->nFileType = type;
    record->llFileSize = static_cast<int64_t>(bytes.size());
    record->llFileTime = 1700000000;
    auto task = std::make_unique<CFTTaskSend>(FT_TASK_GS_SEND, proc.get());
    // An ASSERT would not compile here, as it returns without a value; a failed fill is recorded
    // and the helper goes on.
    EXPECT_EQ(task->FillSendTask(record.get()), 0);
    // Puts the task in the state of an upload that has already been requested, which is where a
    // restart, commit or activation finds it.
    task->active = true;
    task->SetStatus(FT_STATUS_SEND_REQUESTED, 0);
    // The fixture's list owns the task and the caller only borrows the pointer. It stays valid
    // when the list grows, because the list holds unique_ptrs and not the tasks themselves.
    tasks.push_back(std::move(task));
    return static_cast<CFTTaskSend*>(tasks.back().get());
  }

  // Expected dates go through the same formatter as the stanzas, so the tests check which time is
  // stamped, not how it is written.
  static std::string Stamp(int64_t seconds) {
    char text[128] = {};
    NWO_FormatUTCStamp(seconds, text);
    return text;
  }
  // The address goes in as given, so a caller must pass it already escaped: group g'1& is expected
  // as g&apos;1&amp;@gs.
  static std::string Open(const std::string& to, int32_t id) {
    return std::string("<iq type='set' from='") + kMe + "' to='" + to + "' id='" + NWO_StanzaIdOf(id) + "'>";
  }
  // The kind of the request registered under an id, found by completing it (-1: none).
  int32_t KindOf(int32_t id) {
    // A result code used as a marker, to tell the entry caused by this call from others already in
    // seen.
    constexpr int32_t kMark = 4242;
    // Completing comes before the lock is taken, and the result is looked up at once, without
    // waiting. Nothing is found when no request was registered under the id.
    CRequestList::Complete(id, kMark, nullptr, true);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->code == kMark) {
        const int32_t kind = it->kind;
        // Clears the marker, so a later call for an id without a request gives -1 and not the kind
        // found here.
        it->code = 0;
        return kind;
      }
    return -1;
  }
  // The count check does not stop the test, so an empty list has to be handled before back(). If
  // several stanzas were queued, the check fails and the last one is returned.
  std::string OnlySent() {
    const auto sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::string() : sent.back();
  }
};

// Without a sid the upload asks for create-task, and with one for get-token, which leaves out
// name, size, hash and date. The group id, file name, image id and sid carry markup characters to
// show that each is escaped where it is inserted.
TEST_F(GroupBuilders, UploadStartsWithCreateTaskOrTokenByTheRecord) {
  struct Case {
    const char* name;
    // The number becomes a word in the stanza: these tests expect simg for 1, uface for 2, audio
    // for 3 and video for 4, while 0, 7 and 9 come out as normal.
    int32_t type;
    const char16_t* image;
    const char16_t* sid;
    std::string query;  // after the header
  } cases[] = {
      {"a normal file", 7, nullptr, nullptr,
       "<query xmlns='eicms:ft'><action type='create-task'/><sender name=''>alice@corp.example</sender>"
       "<form roomid='g&apos;1&amp;' type='normal' imgid='' >group</form><file name='a&lt;b&gt;.txt' size='4096' "
       "hash='0123456789abcdef0123456789abcdef' date='" + Stamp(0) + "'></file></query></iq>"},
      {"an image", 1, u"img<1>", nullptr,
       "<query xmlns='eicms:ft'><action type='create-task'/><sender name=''>alice@corp.example</sender>"
       "<form roomid='g&apos;1&amp;' type='simg' imgid='img&lt;1&gt;' orig_photo='1'>group</form>"
       "<file name='a&lt;b&gt;.txt' size='4096' hash='0123456789abcdef0123456789abcdef' date='" + Stamp(0) +
       "'></file></query></iq>"},
      {"a file the server knows", 3, nullptr, u"sid&1",
       "<query xmlns='eicms:ft'><action type='get-token'/><sid>sid&amp;1</sid><sender>alice@corp.example</sender>"
       "<form type='group'>g&apos;1&amp;</form><file type='audio'/></query></iq>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload upload(u"g'1&", u"a<b>.txt", c.type, c.image, c.sid);
    auto task = std::make_unique<CFTTaskSend>(FT_TASK_GS_SEND, proc.get());
    ASSERT_EQ(task->FillSendTask(upload.record.get()), 1);  // no local path: the builder needs none
    task->SetText(CFTTask::Sid, c.sid ? c.sid : u"");
    journo::ClearRecent();
    ASSERT_EQ(GS_SendFile(proc.get(), upload.record.get(), task.get()), 0);
    // The builder returns 0 for success, not the id, so the id is read from the task it was given.
    const int32_t id = task->requestId;
    EXPECT_EQ(OnlySent(), Open("g&apos;1&amp;@gs", id) + c.query);
    // Only a restart of a known file marks the request as sent.
    EXPECT_EQ(task->requestSent.load(), c.sid != nullptr);
    // Create-task and get-token requests are registered under the same kind, so the kind alone
    // does not tell which of them was asked.
    EXPECT_EQ(KindOf(id), 140);
  }
  // The statistics entry of the image's upload, exactly.
  journo::ClearRecent();
  Upload image(u"grp-1", u"p.png", 1, u"img-7", u"");
  // The task may be null: the request is still built and the statistics entry still written.
  ASSERT_EQ(GS_SendFile(proc.get(), image.record.get(), nullptr), 0);
  Sent();
  EXPECT_TRUE(journo::Contains("{\"ft_file_type\":1,\"ft_form_type\":3,\"ft_hint\":\"GS: request start to send file\","
                               "\"ft_img_id\":\"img-7\",\"ft_type\":\"file_ft\"}"));
}

// The refusal value depends on what the function returns on success. The send, restart and receive
// requests give 0 for success, so they refuse with 1; the activations and the commit give a
// positive request number, so they refuse with 0. The last check shows that none of them queued a
// stanza before refusing.
TEST_F(GroupBuilders, UploadRequestsRefuseARecordWithoutGroupOrName) {
  Upload noGroup(u"", u"a.txt", 0), noName(u"grp-1", nullptr, 0);
  EXPECT_EQ(GS_SendFile(proc.get(), nullptr, nullptr), 1);
  EXPECT_EQ(GS_SendFile(proc.get(), noGroup.record.get(), nullptr), 1);
  EXPECT_EQ(GS_SendFile(proc.get(), noName.record.get(), nullptr), 1);
  EXPECT_EQ(GS_ResetSendFile(proc.get(), nullptr, noName.record.get()), 1);
  EXPECT_EQ(GS_RecvFile(proc.get(), nullptr, u"", u"t", nullptr, u"grp-1", 2), 1);
  EXPECT_EQ(GS_RecvFile(proc.get(), nullptr, u"s", u"t", nullptr, u"", 2), 1);
  EXPECT_EQ(GS_ActivateUpload(proc.get(), u"grp-1", u"t", nullptr, u"relay"), 0);
  EXPECT_EQ(GS_ActivateDownload(proc.get(), u"s", u"grp-1", nullptr, 0), 0);
  EXPECT_EQ(GS_FileSendComplated(proc.get(), nullptr), 0);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(GroupBuilders, RestartInModeFourAsksAgainDatedByTheRecord) {
  const std::string bytes = RandomBytes(5000, 3);
  CFTTaskSend* fresh = GroupTask(bytes);
  ASSERT_EQ(proc->ResetSendFile(fresh, 4), -1);  // no sid yet: nothing to restart
  // The sid is set on the task only, while its record still has none, and the restart is expected
  // to ask for create-task. With a sid in the record, as in group_restart_test.cpp, the same mode
  // asks for get-token.
  fresh->SetText(CFTTask::Sid, u"sid-9");
  journo::ClearRecent();
  ASSERT_EQ(proc->ResetSendFile(fresh, 4), 0);
  EXPECT_EQ(fresh->transferMethod.load(), 4);
  // The date is the record's llFileTime, 1700000000, unlike the first upload above, where the same
  // value in the record still gives Stamp(0).
  EXPECT_EQ(OnlySent(), Open("grp-1@gs", fresh->requestId) +
                            "<query xmlns='eicms:ft'><action type='create-task'/><sender name=''>alice@corp.example"
                            "</sender><form roomid='grp-1' type='normal' imgid='' >group</form><file name='g.bin' "
                            "size='5000' hash='" + testkit::FileServer::Md5(bytes) + "' date='" + Stamp(1700000000) +
                            "'></file></query></iq>");
  // A restart records no start statistics.
  EXPECT_FALSE(journo::Contains("GS: request start to send file"));
}

TEST_F(GroupBuilders, RestartInAnotherModeAsksForARangedUpload) {
  const std::string bytes = RandomBytes(7000, 4);
  CFTTaskSend* task = GroupTask(bytes, u"sid-4", 4);
  // Gives the task some progress, so the check for 0 below proves that the restart clears it and
  // does not merely find it unset.
  task->SetTransferredSize(3000);
  ASSERT_EQ(proc->ResetSendFile(task, 2), 0);
  EXPECT_EQ(task->transferred.load(), 0);
  EXPECT_EQ(task->transferMethod.load(), 2);
  const int32_t id = task->requestId;
  // The ranged form is dated by the file on disk, not by the record's 1700000000, so the expected
  // stamp has to be read from the file just written.
  const std::string date = Stamp(FT_FileModifiedSeconds(qv::Utf8ToUtf16((folder.path() / "g.bin").string()).c_str()));
  EXPECT_EQ(OnlySent(), Open("grp-1@gs", id) +
                            "<query xmlns='eicms:gs:ft'><action type='upload' ranged='1'/><range job='new'/>"
                            "<group id='grp-1'/><file name='g.bin' size='7000' hash='" +
                            testkit::FileServer::Md5(bytes) + "' date='" + date + "'  type='video'/></query></iq>");
  EXPECT_EQ(KindOf(id), 142);
  // Without authentication the restart gives -1 and queues nothing, although the same call
  // succeeded a moment ago.
  proc->authenticated = false;
  EXPECT_EQ(proc->ResetSendFile(task, 2), -1);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(GroupBuilders, CommitAndRelayActivationOfAGroupUpload) {
  const std::string bytes = RandomBytes(100, 5);
  CFTTaskSend* task = GroupTask(bytes, u"sid<2>", 2);
  // Commit and activation return the request number itself, so it is taken from the result here
  // and not from task->requestId.
  const int32_t commit = proc->FileSendComplated(task);
  ASSERT_GT(commit, 0);
  // Completing the request comes before the stanza is taken, so OnlySent() also shows that the
  // completion queued nothing more.
  EXPECT_EQ(KindOf(commit), 128);
  EXPECT_EQ(OnlySent(), Open("grp-1@gs", commit) +
                            "<query xmlns='eicms:ft'><action type='commit-formal'/><sid>sid&lt;2&gt;</sid>"
                            "<form type='group'>grp-1</form><file type='uface'/></query></iq>");
  const int32_t active = proc->SendFileActive(task, u"relay&1");
  ASSERT_GT(active, 0);
  EXPECT_EQ(KindOf(active), 120);
  EXPECT_EQ(OnlySent(), Open("grp-1@gs", active) +
                            "<query xmlns='eicms:gs:ft'><action type='upload'/><group id='grp-1'/>"
                            "<hostid>relay&amp;1</hostid><sid>sid&lt;2&gt;</sid><activate/></query></iq>");
  proc->authenticated = false;
  EXPECT_EQ(proc->SendFileActive(task, u"relay"), -1);
  // Authentication is restored first, so that the 0 below comes from the missing group record and
  // not from being offline.
  proc->EstablishForTest();
  // A send task without a group record commits nothing in the group form.
  auto bare = std::make_unique<CFTTaskSend>(FT_TASK_GS_SEND, proc.get());
  EXPECT_EQ(GS_FileSendComplated(proc.get(), bare.get()), 0);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(GroupBuilders, RestartAndRelayNoticeOfAGroupDownload) {
  int32_t id = 0;
  // Mode 4 asks for a token in the eicms:ft form, with sid and sender as attributes of the action.
  // Mode 2 below uses the eicms:gs:ft form, which has no sender, so null can be passed there. The
  // request id comes back through the last argument.
  ASSERT_EQ(proc->ResetRecvFile(true, u"gd-1", u"sid'3", u"bob@corp.example/pc", 3, u"grp&1", 4, &id), 0);
  EXPECT_EQ(KindOf(id), 137);
  EXPECT_EQ(OnlySent(), Open("grp&amp;1@gs", id) +
                            "<query xmlns='eicms:ft'><action type='get-token' fsid='sid&apos;3' "
                            "sender='bob@corp.example/pc'/><form type='group'>grp&amp;1</form></query></iq>");
  ASSERT_EQ(proc->ResetRecvFile(true, u"gd-1", u"sid'3", nullptr, 3, u"grp&1", 2, &id), 0);
  EXPECT_EQ(OnlySent(), Open("grp&amp;1@gs", id) +
                            "<query xmlns='eicms:gs:ft'><action type='download'/><group id='grp&amp;1'/>"
                            "<sid>sid&apos;3</sid></query></iq>");
  // An empty group id leaves no address to ask, so the restart refuses with 1 even though the sid
  // is there.
  EXPECT_EQ(proc->ResetRecvFile(true, u"gd-1", u"sid'3", nullptr, 3, u"", 2, &id), 1);

  struct Notice {
    int64_t offset;
    // Only a positive offset adds a range: 0 and -5 give none, and 70000 gives offset='70000' with
    // length='0'.
    std::string range;
  } notices[] = {{0, ""}, {-5, ""}, {70000, "<range offset='70000' length='0'/>"}};
  for (const Notice& n : notices) {
    const int32_t number = proc->RecvFileActive(true, u"gd-1", u"sid-3", u"grp-1", u"relay-2", n.offset);
    ASSERT_GT(number, 0);
    EXPECT_EQ(KindOf(number), -1);  // a notice registers no request
    EXPECT_EQ(OnlySent(), Open("grp-1@gs", number) +
                              "<query xmlns='eicms:gs:ft'><action type='download'/><group id='grp-1'/>"
                              "<hostid>relay-2</hostid><sid>sid-3</sid><activate/>" + n.range + "</query></iq>");
  }
  // The two refusals differ: a missing group gives 0, a lost authentication -1. A caller that
  // wants a valid number has to test for more than 0.
  EXPECT_EQ(proc->RecvFileActive(true, u"gd-1", u"sid-3", nullptr, u"relay-2", 0), 0);
  proc->authenticated = false;
  EXPECT_EQ(proc->RecvFileActive(true, u"gd-1", u"sid-3", u"grp-1", u"relay-2", 0), -1);
  EXPECT_TRUE(Sent().empty());
}

// The download requests of the four receive kinds, with the caller's ids escaped.
TEST_F(GroupBuilders, DownloadRequestsOfEveryReceiveKind) {
  records::LocalRecord<NWOS_FT_NewRecvTask> one;
  CopyWideFit(one->szTaskId, u"r3");
  CopyWideFit(one->szSid, u"s<3>");
  CopyWideFit(one->szSender, u"bob@corp.example/pc");
  CopyWideFit(one->szFileName, u"f");
  one->nSendType = 1;
  CTaskRecverWithTaskInfo three(one.get(), proc.get());
  three.StartDown();
  // The first two kinds ask the address es; the two group kinds ask the group's own address, its
  // escaped id followed by @gs.
  EXPECT_EQ(OnlySent(), Open("es", three.requestId) +
                            "<query xmlns='eicms:ft'><action type='get-token'/><sid>s&lt;3&gt;</sid>"
                            "<sender>bob@corp.example/pc</sender><file type='simg'/></query></iq>");

  records::LocalRecord<NWOS_RecvFileByImageId> image;
  CopyWideFit(image->szTaskId, u"r4");
  CopyWideFit(image->szImgId, u"i&4");
  CopyWideFit(image->cUIdOrRoomID, u"room-4");
  CopyWideFit(image->szSender, u"bob@corp.example/pc");
  CopyWideFit(image->szSenderName, u"Bob");
  // Form type 2 is written as muc, and the cUIdOrRoomID text becomes the content of the form
  // element.
  image->bFormType = 2;
  CTaskRecverWithImageID four(image.get(), proc.get());
  four.StartDown();
  EXPECT_EQ(four.GetStatus(), FT_STATUS_RECV_REQUESTED);
  EXPECT_EQ(OnlySent(), Open("es", four.requestId) +
                            "<query xmlns='eicms:ft'><action type='download_img_file'/><form type='muc'>room-4"
                            "</form><imgid>i&amp;4</imgid><sender name='Bob'>bob@corp.example/pc</sender>"
                            "</query></iq>");

  records::LocalRecord<NWOS_GS_DownloadFileBySid> bySid;
  CopyWideFit(bySid->stRecvTask.szTaskId, u"r5");
  CopyWideFit(bySid->stRecvTask.szSid, u"s'5");
  CopyWideFit(bySid->stRecvTask.szSender, u"bob@corp.example/pc");
  CopyWideFit(bySid->szGroupId, u"g<5>");
  bySid->nFileType = 9;
  CTaskRecverWithGSTaskInfo five(bySid.get(), proc.get());
  five.StartDown();
  EXPECT_EQ(OnlySent(), Open("g&lt;5&gt;@gs", five.requestId) +
                            "<query xmlns='eicms:ft'><action type='get-token'/><sid>s&apos;5</sid>"
                            "<sender>bob@corp.example/pc</sender><form type='group'>g&lt;5&gt;</form>"
                            "<file type='normal'/></query></iq>");
  EXPECT_EQ(KindOf(five.requestId), 144);

  records::LocalRecord<NWOS_GS_DownloadFileByImageId> groupImage;
  CopyWideFit(groupImage->szTaskId, u"r6");
  CopyWideFit(groupImage->szGroupId, u"grp-6");
  CopyWideFit(groupImage->szImgId, u"i<6>");
  CopyWideFit(groupImage->szSender, u"bob@corp.example/pc");
  CTaskRecverWithGSImageID six(groupImage.get(), proc.get());
  six.StartDown();
  EXPECT_EQ(OnlySent(), Open("grp-6@gs", six.requestId) +
                            "<query xmlns='eicms:ft'><action type='download_img_file'/><form type='group'>grp-6"
                            "</form><imgid>i&lt;6&gt;</imgid><sender>bob@corp.example</sender></query></iq>");
  EXPECT_EQ(KindOf(six.requestId), 145);
}

// An image download whose request cannot be built fails at once instead of holding a
// transfer slot in status 151.
TEST_F(GroupBuilders, ImageDownloadsThatCannotAskFailAndLeaveTheirSlot) {
  records::LocalRecord<NWOS_RecvFileByImageId> image;
  CopyWideFit(image->szTaskId, u"r4");
  CopyWideFit(image->szImgId, u"i4");
  CTaskRecverWithImageID noPeer(image.get(), proc.get());  // no user or room id
  // Set by hand so that the task holds a slot, which StartDown must give back when the request
  // cannot be built.
  noPeer.active = true;
  noPeer.StartDown();
  EXPECT_EQ(noPeer.GetStatus(), FT_STATUS_RECV_FAILED);
  EXPECT_FALSE(noPeer.active.load());
  // Both statuses are reported in order, requested and then failed, so a listener sees the
  // download end and is not left at 151.
  EXPECT_EQ(StatusesOf(134), (std::vector<int32_t>{151, 154}));

  records::LocalRecord<NWOS_GS_DownloadFileByImageId> groupImage;
  CopyWideFit(groupImage->szTaskId, u"r6");
  CopyWideFit(groupImage->szImgId, u"i6");
  CTaskRecverWithGSImageID noGroup(groupImage.get(), proc.get());
  noGroup.StartDown();
  EXPECT_EQ(noGroup.GetStatus(), FT_STATUS_RECV_FAILED);
  EXPECT_FALSE(noGroup.active.load());
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace wirelane::test
