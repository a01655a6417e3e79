/*
 * Drives whole notice stanzas through the reader fixture and checks the records that come back as
 * pushes. Notice wraps a payload, usually with the kExternal envelope beside it, in one event
 * stanza; Receive feeds it in, and the tests pick the push by its kind and cast its record to the
 * matching type. A test that sends several stanzas calls Clear between them, so each check sees
 * one delivery. Expected times rest on two instants: the envelope stamp 12:00:00Z is 1709294400
 * and the payload time 11:00:00Z is 1709290800, so the number alone tells which of them filled a
 * field.
 */
#include <string>
#include <vector>

#include "core/dispatch/MessageKinds.h"
#include "journo/journo.h"
#include "tests/core/readers/ReaderFixture.h"

namespace wirelane {
namespace {

using AppPayloads = ReaderTest;

// The arguments are pasted in as raw XML without escaping, so callers pass well-formed text and
// write their own entities. Source, envelope and payload become siblings under query, and the
// fixed id 'ev-1' is the value expected later in szId. Without an envelope the stanza has no
// sender, stamp or recipients.
std::string Notice(const std::string& source, const std::string& payload, const std::string& envelope = "") {
  return "<iq type='set' from='es' to='ann@corp.cn/pc' id='ev-1'><query xmlns='eicms:msg'><category>event</category>"
         "<action type='deliver'/><source>" +
         source + "</source>" + envelope + payload + "</query></iq>";
}

// The envelope children that fill the common part of an external notice. The stamp is also the
// fallback time for some payload types. The stray x element between users and buddy checks that an
// unknown child does not keep the recipients after it from being read.
const char kExternal[] =
    "<delivery reliable='1'/><mid>mid-1</mid><from name='Ops &amp; Co'>ops@corp.cn</from>"
    "<stamp>2024-03-01T12:00:00Z</stamp><to><company>0</company><users>u1</users><x/><buddy id='b1'>"
    "<depts>d</depts></buddy></to>";

TEST_F(AppPayloads, EachTypeRaisesItsKind) {
  struct Case {
    std::string type;
    // The push kind to expect, or -1 for a type that must raise nothing. The marker works only
    // while real kinds are zero or above, since the loop tests just the sign.
    int32_t kind;
  };
  // 'Portal' next to 'portal' pins the type match as case-sensitive, and 'mail' is a type that no
  // reader takes. Both must be dropped without a push.
  const std::vector<Case> cases = {
      {"portal", MSG_CORBROW_RECV},   {"task", MSG_TASKADMIN_RECV},  {"worklog", MSG_WORKLOG_RECV},
      {"myplan", MSG_MYPLAN_RECV},    {"mywork", MSG_MYWORK_RECV},   {"telex", MSG_TELEX_RECV},
      {"union", MSG_TELEX_UNION},     {"job", MSG_JOB_RECV},         {"zf_doc", MSG_ZF_DOC_RECV},
      {"filecab", MSG_FILE_CAB},      {"memo", MSG_MEMO_RECV},       {"calendar", MSG_CALENDAR_RECV},
      {"openapp", MSG_THIRDAPP_RECV}, {"auditing", MSG_AUDITING_RECV}, {"mainline", MSG_MAINLINE_RECV},
      {"weibo", MSG_WEIBO_RECV},      {"client", MSG_CLIENT_RECV},   {"operation", MSG_OPERATE_RECV},
      {"gate", MSG_GATE_RECV},        {"college", MSG_COLLEGE_RECV}, {"corp_cert", 273},
      {"ecircle", 272},               {"org_manage", 274},           {"Portal", -1},
      {"mail", -1},
  };
  for (const Case& c : cases) {
    Clear();
    // The group sits inside the payload, yet it is expected in the common part as stGroup for each
    // type that raises a push.
    Receive(Notice("external", "<payload type='" + c.type + "'><group><type>dept</type><id>g1</id></group></payload>",
                   kExternal));
    if (c.kind < 0) {
      EXPECT_TRUE(pushes.empty()) << c.type;
      continue;
    }
    // Comparing the whole list proves there was exactly one push, and as an ASSERT it ends the
    // test before pushes[0] is read from an empty list.
    ASSERT_EQ(Kinds(), std::vector<int32_t>{c.kind}) << c.type;
    // Every notice opens with the common part.
    auto* pub = static_cast<NWOS_CMNMsg_PubInfo*>(static_cast<void*>(static_cast<char*>(pushes[0].record) +
                                                                     sizeof(NWOS_Header)));
    // This id comes from the iq element itself, while the sender, mid, stamp and recipients come
    // from the envelope children.
    EXPECT_EQ(std::string(pub->stMsgBaseInfo.szId), "ev-1");
    EXPECT_EQ(U8(pub->stMsgBaseInfo.szMid), "mid-1");
    EXPECT_EQ(U8(pub->stMsgBaseInfo.szFrom), "ops@corp.cn");
    EXPECT_EQ(U8(pub->stMsgBaseInfo.szFromName), "Ops & Co");
    EXPECT_EQ(pub->stMsgBaseInfo.llStamp, 1709294400);
    EXPECT_EQ(U8(pub->stMsgBaseInfo.stTos.stLocalTos.cUsers), "u1");
    // Asserted rather than expected because the next line indexes the first entry, which need not
    // exist if the count is 0.
    ASSERT_EQ(pub->stMsgBaseInfo.stTos.nToBudListNum, 1u);
    EXPECT_EQ(U8(pub->stMsgBaseInfo.stTos.pToBudList[0].cBudID), "b1");
    EXPECT_EQ(pub->stGroup.nHasGroup, 1);
    EXPECT_EQ(U8(pub->stGroup.szType), "dept");
    EXPECT_EQ(U8(pub->stGroup.szId), "g1");
  }
}

// The common part of a notice is an embedded record like any other: its header is empty,
// so an application's Cast does not take it for a record of its own and a Release, however
// often, frees nothing inside the notice.
TEST_F(AppPayloads, NoticeHeadsAreEmbeddedAndUnstamped) {
  // The same 23 names that raise a push in the kind table above. A new payload type belongs in
  // both lists, or its head goes unchecked here.
  const char* const types[] = {"portal",  "task",     "worklog",  "myplan",   "mywork",   "telex",
                               "union",   "job",      "zf_doc",   "filecab",  "memo",     "calendar",
                               "openapp", "auditing", "mainline", "weibo",    "client",   "operation",
                               "gate",    "college",  "corp_cert", "ecircle", "org_manage"};
  struct Seen {
    // The starting values are the opposite of what the test expects, or out of range (-1), so a
    // field the callback failed to fill shows up as a failure and not as a pass.
    bool cast = true;
    bool table = true;
    int32_t refCount = -1;
    int32_t released[2] = {-1, -1};
    std::string mid;
  };
  std::vector<Seen> seen;
  // The fixture's own handler is saved and called at the end of the wrapper, so pushes are still
  // handled as usual. The wrapper captures locals by reference and stays installed, so nothing may
  // be delivered once this test body has ended.
  const auto keep = proc.onCallback;
  proc.onCallback = [&](const TestProc::Callback& c) {
    // A callback without a result has no head to look at and goes straight to the fixture's
    // handler.
    if (c.result) {
      auto* head = reinterpret_cast<NWOS_CMNMsg_PubInfo*>(static_cast<char*>(c.result) + sizeof(NWOS_Header));
      Seen s;
      s.cast = NWOS_CMNMsg_PubInfo_Cast(head) != nullptr;
      s.table = head->header.vt != nullptr;
      s.refCount = head->header.refCount;
      // As a client that holds the head without knowing it is embedded would release it.
      const NWOS_VT* vt = NWOS_CMNMsg_PubInfo_GetVT();
      // Both releases run before the mid is copied and before the fixture's handler gets the
      // record. A release that freed the head's members would therefore spoil the mid comparison
      // below.
      s.released[0] = vt->Release(head);
      s.released[1] = vt->Release(head);
      s.mid = U8(head->stMsgBaseInfo.szMid);
      seen.push_back(s);
    }
    keep(c);
  };
  for (const char* type : types) {
    SCOPED_TRACE(type);
    seen.clear();
    Clear();
    Receive(Notice("external", std::string("<payload type='") + type + "'><text>t</text></payload>", kExternal));
    // With seen emptied for each type, a size of 1 means this type's stanza produced one record,
    // and seen[0] cannot be left over from the type before.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].cast);
    EXPECT_FALSE(seen[0].table);
    // An embedded head holds a count of 0, and Release must answer 0 both times instead of
    // counting down to -1 and -2.
    EXPECT_EQ(seen[0].refCount, 0);
    EXPECT_EQ(seen[0].released[0], 0);
    EXPECT_EQ(seen[0].released[1], 0);
    EXPECT_EQ(seen[0].mid, "mid-1");  // the head's contents outlive the releases
  }
}

TEST_F(AppPayloads, ClientAndSystemNoticesHaveAnEmptyBase) {
  // The full envelope is supplied on purpose: for source 'client' its sender, mid, stamp and
  // recipients must be ignored, although the same text fills them for source 'external'.
  Receive(Notice("client",
                 "<payload type='filecab'><id>cab-1</id><action>NewFile</action><cab>C</cab>"
                 "<createtime>bad</createtime></payload>",
                 kExternal));
  auto* cab = Only<NWOS_CMNMsg_FileCabInfo>(MSG_FILE_CAB);
  ASSERT_NE(cab, nullptr);
  EXPECT_EQ(U8(cab->stPubInfo.stMsgBaseInfo.szFrom), "");
  EXPECT_EQ(U8(cab->stPubInfo.stMsgBaseInfo.szMid), "");
  EXPECT_EQ(cab->stPubInfo.stMsgBaseInfo.llStamp, 0);
  EXPECT_EQ(cab->stPubInfo.stMsgBaseInfo.stTos.nToBudListNum, 0u);
  EXPECT_EQ(cab->stPubInfo.stGroup.nHasGroup, 0);
  EXPECT_EQ(cab->stPubInfo.llTime, 0);  // stays 0: no stamp to fall back on
  EXPECT_EQ(U8(cab->szID), "cab-1");
  // The action word is mapped to a number, NewFile to 3. The table in the last test shows that
  // NEWFILE gives 3 as well, so case does not matter here, unlike in the payload type.
  EXPECT_EQ(cab->nAction, 3);
  EXPECT_EQ(U8(cab->cCabName), "C");

  // Four ways to raise nothing: a source that is neither external nor client, a payload without a
  // type, no payload at all, and an external notice whose envelope is missing. The last one uses a
  // known type, so the missing envelope is what stops it.
  for (const std::string& stanza :
       {Notice("other", "<payload type='portal'/>"), Notice("client", "<payload/>"), Notice("client", ""),
        Notice("external", "<payload type='portal'/>")}) {
    Clear();
    Receive(stanza);
    EXPECT_TRUE(pushes.empty()) << stanza;
  }
}

TEST_F(AppPayloads, NoticeMembersFollowTheirPayload) {
  Receive(Notice("external",
                 "<payload type='portal'><id>ch</id><name>Channel &amp; co</name><action>300</action>"
                 "<title>T</title><url>http://u</url><text>body</text><createtime>2024-03-01T11:00:00Z</createtime>"
                 "</payload>",
                 kExternal));
  auto* portal = Only<NWOS_CMNMsg_CorBrowInfo>(MSG_CORBROW_RECV);
  ASSERT_NE(portal, nullptr);
  EXPECT_EQ(U8(portal->cChannelID), "ch");
  EXPECT_EQ(U8(portal->cChannelName), "Channel & co");
  // The field is one byte wide and keeps the low eight bits: 300 - 256 = 44. The reader does not
  // reject or clamp the larger number.
  EXPECT_EQ(portal->byAction, 44);
  EXPECT_EQ(U8(portal->url), "http://u");
  EXPECT_EQ(U8(portal->body), "body");
  EXPECT_EQ(portal->stPubInfo.llTime, 1709290800);

  Clear();
  Receive(Notice("external",
                 "<payload type='memo'><id>m</id><creator name='Boss'>boss@c</creator><time>bad</time>"
                 "<buildtime>2024-03-01T11:00:00Z</buildtime><comment>c</comment></payload>",
                 kExternal));
  auto* memo = Only<NWOS_CMNMsg_MemoInfo>(MSG_MEMO_RECV);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(U8(memo->cCreatorUID), "boss@c");
  EXPECT_EQ(U8(memo->cCreatorName), "Boss");
  // The build time has a field of its own and is parsed even though the time element before it is
  // unreadable.
  EXPECT_EQ(memo->llBuildTime, 1709290800);
  EXPECT_EQ(memo->stPubInfo.llTime, 1709294400);  // 0 takes the envelope stamp
  EXPECT_EQ(U8(memo->comment), "c");

  Clear();
  Receive(Notice("external",
                 "<payload type='zf_doc'><files><file><name>a.doc</name><size>3000000000</size><path>/p</path></file>"
                 "<other/><FILE><name>b.doc</name></FILE></files></payload>",
                 kExternal));
  auto* doc = Only<NWOS_CMNMsg_ZF_Doc>(MSG_ZF_DOC_RECV);
  ASSERT_NE(doc, nullptr);
  // Two entries from three children: 'other' is skipped and the upper-case FILE counts, so element
  // names are matched without regard to case. The array is sized by the matches, not by the
  // children.
  ASSERT_EQ(doc->nFileInfoNum, 2u);
  EXPECT_EQ(U8(doc->pFileInfo[0].szName), "a.doc");
  // 3000000000 is above 2147483647, so a size read through a signed 32-bit number would come out
  // wrong.
  EXPECT_EQ(doc->pFileInfo[0].llSize, 3000000000LL);
  EXPECT_EQ(U8(doc->pFileInfo[0].szPath), "/p");
  EXPECT_EQ(U8(doc->pFileInfo[1].szName), "b.doc");

  Clear();
  Receive(Notice("external",
                 "<payload type='union'><admintype>2</admintype><source cid='c1'>Src</source><target>Tgt</target>"
                 "<invite_id>inv</invite_id><source_info><operator title='CEO'/><tel>1</tel><region>R</region>"
                 "</source_info><target_info><target_user id='u' name='N' dept='D'/><addr>A</addr></target_info>"
                 "<ulist><add>a1</add><del>d1</del></ulist></payload>",
                 kExternal));
  auto* joined = Only<NWOS_CMNMsg_UnionInfo>(MSG_TELEX_UNION);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->byAdminType, 2);
  // This source is the payload's own child, with a cid attribute. It is distinct from the query's
  // source element, which says 'external'.
  EXPECT_EQ(U8(joined->szSourceCid), "c1");
  EXPECT_EQ(U8(joined->szSource), "Src");
  // The target element has no cid, and the operator below has no dept. A missing attribute reads
  // as empty text and does not disturb its neighbours.
  EXPECT_EQ(U8(joined->szTargetCid), "");
  EXPECT_EQ(U8(joined->szTarget), "Tgt");
  EXPECT_EQ(U8(joined->szInviteId), "inv");
  EXPECT_EQ(U8(joined->szSourceOperatorDept), "");
  EXPECT_EQ(U8(joined->szSourceOperatorTitle), "CEO");
  EXPECT_EQ(U8(joined->szSourceTel), "1");
  EXPECT_EQ(U8(joined->cSourceCorpRegion), "R");
  EXPECT_EQ(U8(joined->szTargetUserId), "u");
  EXPECT_EQ(U8(joined->szTargetUserName), "N");
  EXPECT_EQ(U8(joined->szTargetUserDept), "D");
  EXPECT_EQ(U8(joined->cTragetCorpAddr), "A");
  EXPECT_EQ(U8(joined->cUListAdd), "a1");
  EXPECT_EQ(U8(joined->cUListDel), "d1");

  Clear();
  Receive(Notice("external",
                 "<payload type='calendar'><event_id>e</event_id><staff><local company='1'><dept>d</dept>"
                 "<user>u</user></local><union><user>uu</user></union></staff>"
                 "<event_start_time>2024-03-01T11:00:00Z</event_start_time></payload>",
                 kExternal));
  auto* calendar = Only<NWOS_CMNMsg_CalendarInfo>(MSG_CALENDAR_RECV);
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ(U8(calendar->cID), "e");
  EXPECT_EQ(calendar->stLocalTos.nCompany, 1);
  EXPECT_EQ(U8(calendar->stLocalTos.cDepts), "d");
  EXPECT_EQ(U8(calendar->stLocalTos.cUsers), "u");
  // No group element was sent under local, so the pointer stays null instead of pointing to an
  // empty text.
  EXPECT_EQ(calendar->stLocalTos.cGroups, nullptr);
  EXPECT_EQ(U8(calendar->shareToUnionUsers), "uu");
  EXPECT_EQ(calendar->llStartTime, 1709290800);

  Clear();
  Receive(Notice("external",
                 "<payload type='operation'><type>popup</type><win caption='C &amp;amp; D' close_time='5000000000' "
                 "width='300' position='rb'/><popup show='0'/><title>T</title><url auth='1'>http://u</url>"
                 "<image type='png' download_url='http://i'/></payload>",
                 kExternal));
  auto* operate = Only<NWOS_CMNMsg_OperateInfo>(MSG_OPERATE_RECV);
  ASSERT_NE(operate, nullptr);
  EXPECT_EQ(U8(operate->cType), "popup");
  // The caption is escaped twice in the stanza. The XML parser turns '&amp;amp;' into '&amp;', and
  // a second decoding by the reader gives the plain '&'.
  EXPECT_EQ(U8(operate->cCaption), "C & D");
  // 5000000000 does not fit in 32 bits (the unsigned limit is 4294967295), so the whole path must
  // be 64 bits wide.
  EXPECT_EQ(operate->llCloseTime, 5000000000LL);
  EXPECT_EQ(operate->nWidth, 300);
  EXPECT_EQ(operate->nHeight, 0);
  EXPECT_EQ(U8(operate->position), "rb");
  // The payload has no list element, and a missing one means shown. The popup element is present
  // with show='0' and switches its flag off.
  EXPECT_EQ(operate->bShowList, 1);
  EXPECT_EQ(operate->bShowPopup, 0);
  EXPECT_EQ(operate->bUrlAuth, 1);
  EXPECT_EQ(U8(operate->cUrl), "http://u");
  EXPECT_EQ(operate->bImage, 1);
  EXPECT_EQ(U8(operate->imageType), "png");
  EXPECT_EQ(U8(operate->imageUrl), "http://i");
  EXPECT_EQ(operate->imagePath, nullptr);

  Clear();
  Receive(Notice("external", "<payload type='org_manage'><title>T</title></payload>", kExternal));
  auto* org = Only<NWOS_CMNMsg_OrgMangeInfo>(274);
  ASSERT_NE(org, nullptr);
  // There is no createtime, so the time falls back to the envelope stamp.
  EXPECT_EQ(org->stPubInfo.llTime, 1709294400);
  EXPECT_EQ(org->pszCreateName, nullptr);
  EXPECT_TRUE(journo::Contains("Not found creator", "gs2client"));

  Clear();
  Receive(Notice("external", "<payload type='college'><id>c</id><createtime>1700000000</createtime></payload>",
                 kExternal));
  auto* college = Only<NWOS_CMNMsg_CollegeInfo>(MSG_COLLEGE_RECV);
  ASSERT_NE(college, nullptr);
  EXPECT_EQ(U8(college->cEventID), "c");
  // A createtime made only of digits is taken as seconds since 1970 unchanged, next to the ISO
  // form used elsewhere.
  EXPECT_EQ(college->stPubInfo.llTime, 1700000000);
}

// The members each payload type reads beside those above: attributes of children, a name
// read only with its id, times with and without the envelope's stamp, numbers of each width.
TEST_F(AppPayloads, EachTypeReadsItsOwnMembers) {
  struct Case {
    const char* payload;
    int32_t kind;
    // A plain function pointer, so the lambdas capture nothing. Each casts the record without a
    // check, and the cast is right only because the loop has confirmed the kind first.
    void (*check)(void* record);
  };
  const Case cases[] = {
      {"<payload type='worklog'><creator name='A &amp;amp; B'>a@c</creator><reviewtime>bad</reviewtime>"
       "<logtime>2024-03-01T11:00:00Z</logtime></payload>",
       MSG_WORKLOG_RECV,
       [](void* r) {
         auto* log = static_cast<NWOS_CMNMsg_WorkLogInfo*>(r);
         EXPECT_EQ(U8(log->creatorUID), "a@c");
         EXPECT_EQ(U8(log->creatorName), "A & B");
         EXPECT_EQ(log->stPubInfo.llTime, 0);  // no stamp for a time of 0 here
         EXPECT_EQ(log->llLogTime, 1709290800);
       }},
      {"<payload type='telex'><id>t</id><sender no='138'>s@c</sender><sendtime>2024-03-01T11:00:00Z</sendtime></payload>",
       MSG_TELEX_RECV,
       [](void* r) {
         auto* telex = static_cast<NWOS_CMNMsg_TelExInfo*>(r);
         EXPECT_EQ(U8(telex->cSenderUID), "s@c");
         EXPECT_EQ(U8(telex->cSenderMobileNo), "138");
         EXPECT_EQ(telex->stPubInfo.llTime, 1709290800);
       }},
      {"<payload type='openapp'><sid>s</sid><app name='App'/><creator name='C'>c@c</creator>"
       "<createtime>2024-03-01T11:00:00Z</createtime></payload>",
       MSG_THIRDAPP_RECV,
       [](void* r) {
         auto* app = static_cast<NWOS_CMNMsg_ThirdAppInfo*>(r);
         EXPECT_EQ(U8(app->cID), "s");
         EXPECT_EQ(app->cAppID, nullptr);
         EXPECT_EQ(app->cAppName, nullptr);  // a name without an id is not read
         EXPECT_EQ(U8(app->cCreatorName), "C");
         EXPECT_EQ(app->llCreateTime, 1709290800);
         EXPECT_EQ(app->stPubInfo.llTime, 0);  // no optime: no time of its own
       }},
      {"<payload type='mainline'><buildtime>bad</buildtime><createtime>2024-03-01T11:00:00Z</createtime></payload>",
       MSG_MAINLINE_RECV,
       [](void* r) {
         auto* line = static_cast<NWOS_CMNMsg_MainLineInfo*>(r);
         EXPECT_EQ(line->llBuildTime, 1709294400);  // 0 takes the envelope stamp
         EXPECT_EQ(line->stPubInfo.llTime, 1709290800);
       }},
      {"<payload type='filecab'><id>f</id><action>Update%46ile</action><cab>C</cab></payload>", MSG_FILE_CAB,
       [](void* r) {
         auto* cab = static_cast<NWOS_CMNMsg_FileCabInfo*>(r);
         EXPECT_EQ(U8(cab->szID), "f");
         // The '%46' is not turned into an F; the text matches no known action and gives 0, while
         // the other members are still read.
         EXPECT_EQ(cab->nAction, 0);
         EXPECT_EQ(U8(cab->cCabName), "C");
       }},
      {"<payload type='filecab'><action>NEWFILE</action></payload>", MSG_FILE_CAB,
       [](void* r) { EXPECT_EQ(static_cast<NWOS_CMNMsg_FileCabInfo*>(r)->nAction, 3); }},
      {"<payload type='gate'><action>a</action><url>u</url><dev_name>d</dev_name><text>t</text>"
       "<time>2024-03-01T11:00:00Z</time></payload>",
       MSG_GATE_RECV,
       [](void* r) {
         auto* gate = static_cast<NWOS_CMNMsg_GateInfo*>(r);
         EXPECT_EQ(U8(gate->cUrl), "u");
         EXPECT_EQ(U8(gate->cDevName), "d");
         EXPECT_EQ(U8(gate->cText), "t");
         EXPECT_EQ(gate->stPubInfo.llTime, 1709290800);
       }},
      {"<payload type='corp_cert'><company cid='c9'>A &amp;amp; B</company><details>d</details>"
       "<createtime>2024-03-01T11:00:00Z</createtime></payload>",
       273,
       [](void* r) {
         auto* cert = static_cast<NWOS_CMNMsg_CorpcertInfo*>(r);
         EXPECT_EQ(U8(cert->cCompanyName), "A & B");
         EXPECT_EQ(U8(cert->cCid), "c9");
         EXPECT_EQ(U8(cert->cDetails), "d");
         EXPECT_EQ(cert->llCreateTime, 1709290800);
       }},
      {"<payload type='ecircle'><id>e</id><title>T &amp;amp; U</title><createtime>99999999999</createtime></payload>", 272,
       [](void* r) {
         auto* circle = static_cast<NWOS_CMNMsg_EcircleInfo*>(r);
         EXPECT_EQ(U8(circle->pszId), "e");
         EXPECT_EQ(U8(circle->pszTitle), "T & U");
         EXPECT_EQ(circle->stPubInfo.llTime, 99999999999LL);
       }},
      {"<payload type='portal'><action>99999999999</action></payload>", MSG_CORBROW_RECV,
       [](void* r) { EXPECT_EQ(static_cast<NWOS_CMNMsg_CorBrowInfo*>(r)->byAction, 0xFF); }},
      {"<payload type='operation'><win height='-5'/><list show='x'/><url>u</url></payload>", MSG_OPERATE_RECV,
       [](void* r) {
         auto* operate = static_cast<NWOS_CMNMsg_OperateInfo*>(r);
         EXPECT_EQ(operate->nHeight, -5);
         // A show value that is not a number counts as 0 and hides the list, whereas the absent
         // popup element keeps its default of 1.
         EXPECT_EQ(operate->bShowList, 0);
         EXPECT_EQ(operate->bShowPopup, 1);
         EXPECT_EQ(operate->bUrlAuth, 0);
         EXPECT_EQ(operate->bImage, 0);
         // An operation without a time stays at 0 even though the envelope has a stamp, unlike
         // org_manage.
         EXPECT_EQ(operate->stPubInfo.llTime, 0);
       }},
      {"<payload type='org_manage'><creator name='N' aid='a1'/><action type='add'/>"
       "<createtime>2024-03-01T11:00:00Z</createtime></payload>",
       274,
       [](void* r) {
         auto* org = static_cast<NWOS_CMNMsg_OrgMangeInfo*>(r);
         EXPECT_EQ(U8(org->pszCreateName), "N");
         EXPECT_EQ(U8(org->pszCreateAid), "a1");
         EXPECT_EQ(U8(org->pszAction), "add");
         EXPECT_EQ(org->stPubInfo.llTime, 1709290800);
         EXPECT_FALSE(journo::Contains("Not found creator", "gs2client"));
         EXPECT_FALSE(journo::Contains("Not found action", "gs2client"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Clear();
    // The journal outlives a single stanza, so it is emptied for each case. Otherwise a 'Not found
    // creator' line from an earlier notice would fail the org_manage checks.
    journo::ClearRecent();
    Receive(Notice("external", c.payload, kExternal));
    ASSERT_EQ(Kinds(), std::vector<int32_t>{c.kind});
    c.check(pushes[0].record);
  }
}

}  // namespace
}  // namespace wirelane
