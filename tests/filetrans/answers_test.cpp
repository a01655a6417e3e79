// The answers of the transfer requests and the pushed offers, read through the real
// stream parser.
#include <gtest/gtest.h>

#include <string>

#include "core/dispatch/StanzaFixture.h"
#include "records/NWOS.h"
#include "filetrans/FileTransferAnswers.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Feeds literal iq stanzas through the stream parser and checks what the transfer code makes of
// them. The start tests hand the parsed node to a parser that gives back a record through an out
// pointer, compare its fields and release it with the record's own free function. The push tests
// give the node to ENR_ProEicmsFT together with a TestProc, whose hook reads the raised record
// during the call and whose Drain returns the stanzas sent in reply. Wide text is turned into
// UTF-8 before it is compared.
std::string U8(const char16_t* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

const char kHead[] = "<iq type='result' from='es' to='alice@corp/pc' id='WIN_1'>";

// The rows pair an answer with the return value and fields it must give. Create-task and get-token
// answers yield mode 4 and need no relay, and the upper-case GET-TOKEN is matched too. An upload
// yields mode 2 and is accepted with a Complete status or a usable relay; a sid alone, or a
// streamhost without host and port, gives 0.
TEST(TransferAnswers, UploadStarts) {
  struct Case {
    const char* query;
    int32_t read;
    int32_t mode;
    int32_t complete;
    const char* sid;
    const char* host;
  } cases[] = {
      {"<query xmlns='eicms:ft'><action type='create-task'/><sid>s1</sid><fsid>f1</fsid><host>fs:443</host>"
       "<token>t</token></query>",
       1, 4, 0, "s1", "fs:443"},
      {"<query xmlns='eicms:gs:ft'><action type='GET-TOKEN'/><sid>s2</sid></query>", 1, 4, 0, "s2", ""},
      {"<query xmlns='eicms:ft'><action type='upload'/><status>Complete</status></query>", 1, 2, 1, "", ""},
      {"<query xmlns='eicms:ft'><action type='upload'/><sid>s3</sid><fsid>f3</fsid>"
       "<streamhost id='r1' host='relay' port='9000' ranged='1'/></query>",
       1, 2, 0, "s3", ""},
      {"<query xmlns='eicms:ft'><action type='upload'/><sid>s4</sid></query>", 0, 2, 0, "s4", ""},
      {"<query xmlns='eicms:ft'><action type='upload'/><sid>s5</sid><fsid>f5</fsid><streamhost id='r'/></query>", 0,
       2, 0, "s5", ""},
      {"<query xmlns='other'><action type='create-task'/></query>", 0, 0, 0, "", ""},
      {"<query xmlns='eicms:ft'><action type='forward'/></query>", 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ParsedStanza answer(std::string(kHead) + c.query + "</iq>");
    NWOS_FS_StartInfo* info = nullptr;
    EXPECT_EQ(ENR_FT_ParseSendStart(answer.node(), &info), c.read);
    // A record comes back even for a refused answer, so it is freed on every pass. Its fields are
    // compared only when the answer was read; the mode and sid in the refused rows are not
    // checked.
    ASSERT_NE(info, nullptr);
    if (c.read) {
      EXPECT_EQ(info->nMode, c.mode);
      EXPECT_EQ(info->nComplete, c.complete);
      // The sid can be null, since a completed upload names none; null is read as empty text here
      // to match the row.
      EXPECT_EQ(info->cSid ? U8(info->cSid) : "", c.sid);
      EXPECT_EQ(U8(info->szHost), c.host);
    }
    NWOS_FS_StartInfo_Free(info);
  }
  // The relay's address lands in stStreamHost and not in szHost, which the table expects to stay
  // empty for an upload, so it gets its own check.
  ParsedStanza relay(std::string(kHead) +
                     "<query xmlns='eicms:ft'><action type='upload'/><sid>s</sid><fsid>f</fsid>"
                     "<streamhost id='r1' host='relay.example' port='9000' ranged='1'/></query></iq>");
  NWOS_FS_StartInfo* info = nullptr;
  ASSERT_EQ(ENR_FT_ParseSendStart(relay.node(), &info), 1);
  EXPECT_EQ(U8(info->stStreamHost.szId), "r1");
  EXPECT_EQ(U8(info->stStreamHost.szHost), "relay.example");
  EXPECT_EQ(info->stStreamHost.nPort, 9000);
  EXPECT_EQ(info->bRanged, 1);
  NWOS_FS_StartInfo_Free(info);
}

// A get-token answer is refused when its token is missing, as the first two rows show. A relay
// download needs a sid but no fsid: the third row is read with an empty fsid, the fourth fails for
// want of the sid.
TEST(TransferAnswers, DownloadStarts) {
  struct Case {
    const char* query;
    int32_t read;
    int32_t mode;
    const char* fsid;
  } cases[] = {
      {"<query xmlns='eicms:ft'><action type='get-token'/><sid>s</sid><fsid>f</fsid><host>h</host><token>t</token>"
       "</query>",
       1, 4, "f"},
      {"<query xmlns='eicms:ft'><action type='get-token'/><sid>s</sid><fsid>f</fsid><host>h</host></query>", 0, 0,
       ""},
      {"<query xmlns='eicms:ft'><action type='download'/><sid>s</sid><streamhost id='r' host='h' port='1'/></query>",
       1, 2, ""},
      {"<query xmlns='eicms:ft'><action type='download'/><streamhost id='r' host='h' port='1'/></query>", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ParsedStanza answer(std::string(kHead) + c.query + "</iq>");
    NWOS_FR_StartInfo* info = nullptr;
    EXPECT_EQ(ENR_FT_ParseRecvStart(answer.node(), &info), c.read);
    if (c.read) {
      EXPECT_EQ(info->nMode, c.mode);
      EXPECT_EQ(U8(info->szFSid), c.fsid);
    }
    // The record is not required to exist for a refused download answer, so the pointer is tested
    // before the free.
    if (info) NWOS_FR_StartInfo_Free(info);
  }
  // An iq of type error without a query must return 0 and leave the pointer null, so a caller has
  // nothing to free.
  ParsedStanza error("<iq type='error' from='es' to='a@b/c' id='WIN_1'/>");
  NWOS_FR_StartInfo* none = nullptr;
  EXPECT_EQ(ENR_FT_ParseRecvStart(error.node(), &none), 0);
  EXPECT_EQ(none, nullptr);
}

TEST(TransferPushes, AFileOfferIsRaisedWithItsAddressees) {
  TestProc proc;
  ParsedStanza offer(
      "<iq type='set' from='es' to='alice@corp/pc' id='p1'><query xmlns='eicms:ft'><action type='push'/>"
      "<sid>sid-o</sid><sender name='Bob &amp; Co'>bob@corp</sender><form type='simg' imgid='img-7' "
      "roomid='room-2'>muc</form><stamp>20261212T05:00:00</stamp>"
      "<file name='p&#x00E9;.png' size='6442450944' hash='h1' date='20261212T05:00:00' num='2' pack='1'>"
      "<desc>look</desc><img-abbr><type>png</type><binval>AAEC</binval></img-abbr></file>"
      "<receiver><company>1</company><depts>d1</depts><none>n1</none><buddy id='b1'><users>u1</users></buddy>"
      "<other/><BUDDY id='b2'/></receiver></query></iq>");
  // The checks sit inside the hook, so without this flag the test would pass if no callback came.
  // A failed ASSERT leaves only the lambda and keeps the flag false.
  bool seen = false;
  proc.onCallback = [&](const TestProc::Callback& c) {
    // The kind tells which record the untyped result points to, so it is settled before the cast.
    ASSERT_EQ(c.kind, 130);
    const auto* coming = static_cast<const NWOS_FT_FileComing*>(c.result);
    EXPECT_EQ(U8(coming->szSid), "sid-o");
    EXPECT_EQ(U8(coming->szSenderJid), "bob@corp");
    EXPECT_EQ(U8(coming->szSenderName), "Bob & Co");
    EXPECT_EQ(coming->bFormType, 2);
    EXPECT_EQ(U8(coming->szRoomId), "room-2");
    EXPECT_EQ(coming->bSendType, 1);
    EXPECT_EQ(U8(coming->szImgId), "img-7");
    // 6442450944 is 6 times 2^30; cut to 32 bits it would come out as 2147483648.
    EXPECT_EQ(coming->stFileInfo.llSize, 6442450944LL);
    EXPECT_EQ(U8(coming->stFileInfo.szFileName), "p\xC3\xA9.png");
    EXPECT_EQ(U8(coming->stFileInfo.szDesc), "look");
    EXPECT_EQ(coming->nNum, 2);
    // The length counts decoded bytes: four base64 characters without padding carry three.
    EXPECT_EQ(coming->stImageAbbr.nImgAbbrLength, 3u);
    EXPECT_EQ(coming->stTos.stLocalTos.nCompany, 1);
    // The offer names depts d1 beside company 1, yet the depts pointer is expected to stay null.
    EXPECT_EQ(coming->stTos.stLocalTos.cDepts, nullptr);
    EXPECT_EQ(U8(coming->stTos.cTo_none), "n1");
    // The unknown element between the two buddies is skipped and the upper-case BUDDY still
    // counts, which makes two. The count is asserted because the next lines index the list.
    ASSERT_EQ(coming->stTos.nToBudListNum, 2u);
    EXPECT_EQ(U8(coming->stTos.pToBudList[0].cBudID), "b1");
    EXPECT_EQ(U8(coming->stTos.pToBudList[0].cUsers), "u1");
    EXPECT_EQ(U8(coming->stTos.pToBudList[1].cBudID), "b2");
    seen = true;
  };
  ENR_ProEicmsFT(offer.node(), &proc);
  EXPECT_TRUE(seen);

  // An offer without its file date is dropped without a word.
  proc.callbacks.clear();
  ParsedStanza partial(
      "<iq type='set' id='p2'><query xmlns='eicms:ft'><action type='push'/><sid>s</sid><sender>b</sender>"
      "<form>chat</form><stamp>x</stamp><file name='a' size='1' hash='h'/></query></iq>");
  proc.onCallback = nullptr;
  ENR_ProEicmsFT(partial.node(), &proc);
  EXPECT_TRUE(proc.callbacks.empty());
  EXPECT_TRUE(proc.Drain().empty());
}

TEST(TransferPushes, AReceiverStatusIsAcknowledgedThenRaised) {
  TestProc proc;
  ParsedStanza status(
      "<iq type='set' from='es' to='alice@corp/pc' id='n1'><query xmlns='eicms:ft'><action type='notify'/>"
      "<sid>sid-s</sid><mid>m-1</mid><receiver>bob@corp</receiver><stamp>20261212T05:00:00</stamp>"
      "<status type='error'/><file name='a.txt' size='3' hash='h' date='20261212T05:00:00'/></query></iq>");
  // The start value of -1 is no status the test expects, so the later comparison with 2 also
  // proves that the callback came.
  int32_t byStatus = -1;
  proc.onCallback = [&](const TestProc::Callback& c) {
    ASSERT_EQ(c.kind, 126);
    byStatus = static_cast<const NWOS_Ft_RecvStatusInfo*>(c.result)->bStatus;
    // This record holds its sid as narrow text, so it is compared directly, without U8.
    EXPECT_STREQ(static_cast<const NWOS_Ft_RecvStatusInfo*>(c.result)->szSid, "sid-s");
  };
  ENR_ProEicmsFT(status.node(), &proc);
  EXPECT_EQ(byStatus, 2);
  const auto sent = proc.Drain();
  ASSERT_EQ(sent.size(), 1u);
  // The acknowledgement is a new set rather than a result: it swaps from and to, keeps the id n1
  // and returns the mid, so the sender can match it to its notice.
  EXPECT_EQ(sent[0].text,
            "<iq type='set' from='alice@corp/pc' to='es' id='n1'><query xmlns='eicms:ft'><action type='receive'/>"
            "<mid>m-1</mid></query></iq>");
}

}  // namespace
}  // namespace wirelane
