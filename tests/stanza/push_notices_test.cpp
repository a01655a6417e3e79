/*
 * Pushes service notices in three namespaces, eicms:sys_msg, eicms:stop_service and
 * eicms:login_notice, and checks the records they raise. System messages are split by category and
 * then by payload type, and their records share a head, stPubInfo, with the stamp and mid. A stop
 * notice becomes one record with a code for its action and a pointer to details that only some
 * actions fill. One test looks at the head while the callback runs; the others read pushes after
 * Receive returns.
 */
#include <string>
#include <vector>

#include "core/dispatch/MessageKinds.h"
#include "tests/core/readers/ReaderFixture.h"

namespace wirelane {
namespace {

using ServiceNotices = ReaderTest;

// Always writes from, to and id, so the stanzas that must lack one of them are spelled out in full
// in their test.
std::string Pushed(const std::string& xmlns, const std::string& inside) {
  return "<iq type='set' from='es' to='ann@corp.cn/pc' id='p1'><query xmlns='" + xmlns + "'>" + inside +
         "</query></iq>";
}

TEST_F(ServiceNotices, UpgradeAndHaltNotices) {
  Receive(Pushed("eicms:sys_msg",
               "<category>service</category><stamp>2024-03-01T12:00:00Z</stamp><mid>m-1</mid>"
               "<payload type='upgrade'><starttime>2024-03-02T00:00:00Z</starttime><endtime>2024-03-02T02:00:00Z"
               "</endtime><url>http://x/?a=1&amp;b=2</url><reason>New &lt;version&gt; \xe2\x9c\x93</reason></payload>"));
  auto* upgrade = Only<NWOS_SysMsg_Service_Upgrade>(SYSMSG_SERVICE_UPGRADE);
  ASSERT_NE(upgrade, nullptr);
  EXPECT_EQ(upgrade->stPubInfo.llStamp, 1709294400);
  EXPECT_EQ(U8(upgrade->stPubInfo.szMid), "m-1");
  // Twelve hours after the stamp: 1709294400 + 43200. The end time is two hours, or 7200 seconds,
  // later.
  EXPECT_EQ(upgrade->llStartTime, 1709337600);
  EXPECT_EQ(upgrade->llEndTime, 1709344800);
  EXPECT_EQ(U8(upgrade->szUrl), "http://x/?a=1&b=2");
  EXPECT_EQ(U8(upgrade->szReason), "New <version> \xe2\x9c\x93");

  // A missing reason and an empty one must both give the default text maintain.
  for (const std::string& reason : {std::string(), std::string("<reason/>")}) {
    Clear();
    Receive(Pushed("eicms:sys_msg", "<category>service</category><payload type='halt'><timeout>-30</timeout>"
                                  "<resumetime>2024-03-02T00:00:00Z</resumetime>" + reason + "</payload>"));
    auto* halt = Only<NWOS_SysMsg_Service_Halt>(SYSMSG_SERVICE_HALT);
    ASSERT_NE(halt, nullptr);
    // A negative timeout is passed on as it is, not clamped to 0.
    EXPECT_EQ(halt->llTimeout, -30);
    EXPECT_EQ(halt->llResumeTime, 1709337600);
    EXPECT_EQ(U8(halt->szReason), "maintain");
  }

  // A 200-character reason is cut to its 128-character member.
  Clear();
  Receive(Pushed("eicms:sys_msg", "<category>service</category><payload type='halt'><reason>" + std::string(200, 'r') +
                                    "</reason></payload>"));
  auto* halt = Only<NWOS_SysMsg_Service_Halt>(SYSMSG_SERVICE_HALT);
  ASSERT_NE(halt, nullptr);
  // The 128 characters include the terminating null, so 127 of the 200 remain.
  EXPECT_EQ(U8(halt->szReason), std::string(127, 'r'));

  // Nothing is raised for an unknown payload type, a missing payload, an unknown category or a
  // missing category.
  for (const std::string& inside :
       {std::string("<category>service</category><payload type='other'/>"), std::string("<category>service</category>"),
        std::string("<category>weather</category><payload type='halt'/>"), std::string("<payload type='halt'/>")}) {
    Clear();
    Receive(Pushed("eicms:sys_msg", inside));
    EXPECT_TRUE(pushes.empty()) << inside;
  }
}

TEST_F(ServiceNotices, GeneralNoticeHasOneEntryPerPayloadChild) {
  Receive(Pushed("eicms:sys_msg",
               "<category>general</category><mid>g</mid><payload>"
               "<i18n lang='zh'><title>\xe9\x80\x9a\xe7\x9f\xa5</title><url>u</url><text>a &amp; b</text></i18n>"
               "<other lang='en'><title>x</title></other><I18N lang='en'><title>Notice</title></I18N></payload>"));
  auto* general = Only<NWOS_SysMsg_General>(SYSMSG_GENERAL);
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(U8(general->stPubInfo.szMid), "g");
  // Every child of payload takes a slot, the element named other included, so an index here
  // matches the position in the stanza.
  ASSERT_EQ(general->nPayloadsNum, 3u);
  EXPECT_EQ(U8(general->pPayloads[0].pszLang), "zh");
  EXPECT_EQ(U8(general->pPayloads[0].pszTitle), "\xe9\x80\x9a\xe7\x9f\xa5");
  EXPECT_EQ(U8(general->pPayloads[0].pszUrl), "u");
  EXPECT_EQ(U8(general->pPayloads[0].pszText), "a & b");
  // The slot of the unknown element stays blank: its lang and title are not read, although it has
  // both.
  EXPECT_EQ(general->pPayloads[1].pszLang, nullptr);
  EXPECT_EQ(general->pPayloads[1].pszTitle, nullptr);
  // I18N in capitals is read like i18n, so the element name is matched without regard to case.
  EXPECT_EQ(U8(general->pPayloads[2].pszLang), "en");
  EXPECT_EQ(U8(general->pPayloads[2].pszTitle), "Notice");
  EXPECT_EQ(general->pPayloads[2].pszText, nullptr);
}

// The head of every system message, as the application gets it, carries its type's stamp,
// so the application's Cast on it works.
TEST_F(ServiceNotices, EverySystemMessageHeadIsStamped) {
  struct Case {
    const char* category;
    const char* payload;
    int32_t kind;
  };
  const Case cases[] = {
      {"service", "<payload type='upgrade'/>", SYSMSG_SERVICE_UPGRADE},
      {"service", "<payload type='halt'/>", SYSMSG_SERVICE_HALT},
      {"general", "<payload><i18n lang='en'><title>t</title></i18n></payload>", SYSMSG_GENERAL},
  };
  // What the callback saw of one head, copied out as plain values. The checks run after Receive
  // returns and so do not depend on the record still being alive or unchanged. The default of -1
  // cannot be mistaken for a real count.
  struct Seen {
    int32_t kind = 0;
    bool cast = false;
    bool table = false;
    int32_t refCount = -1;
    std::string mid;
  };
  std::vector<Seen> seen;
  // Runs inside Receive for each callback. It skips those without a result and kinds other than
  // the three system messages.
  proc.onCallback = [&](const TestProc::Callback& c) {
    if (!c.result) return;
    NWOS_SysMsg_PubInfo* head = nullptr;
    // The kind has to be tested before the cast, since static_cast does not check what result
    // really points to.
    if (c.kind == SYSMSG_SERVICE_UPGRADE) head = &static_cast<NWOS_SysMsg_Service_Upgrade*>(c.result)->stPubInfo;
    if (c.kind == SYSMSG_SERVICE_HALT) head = &static_cast<NWOS_SysMsg_Service_Halt*>(c.result)->stPubInfo;
    if (c.kind == SYSMSG_GENERAL) head = &static_cast<NWOS_SysMsg_General*>(c.result)->stPubInfo;
    if (!head) return;
    // Cast must hand back the very pointer it was given, and the table pointer in the header must
    // be the one GetVT returns.
    seen.push_back({c.kind, NWOS_SysMsg_PubInfo_Cast(head) == head, head->header.vt == NWOS_SysMsg_PubInfo_GetVT(),
                    static_cast<int32_t>(head->header.refCount), U8(head->szMid)});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    seen.clear();
    Receive(Pushed("eicms:sys_msg", std::string("<category>") + c.category + "</category><mid>h-1</mid>" + c.payload));
    // Exactly one callback with a head is expected, and the ASSERT keeps seen[0] from being read
    // when there was none.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, c.kind);
    EXPECT_TRUE(seen[0].cast);
    EXPECT_TRUE(seen[0].table);
    // The count as it stands during the callback, not after it.
    EXPECT_EQ(seen[0].refCount, 2);
    EXPECT_EQ(seen[0].mid, "h-1");
  }
}

TEST_F(ServiceNotices, StopServiceCarriesItsActionAndDetails) {
  struct Case {
    std::string action;
    int code;
  };
  // Unlike an unknown category, an unknown action is still raised, with code 0, and Stop-now shows
  // that case matters. Codes 3 and 5 belong to user-conflict and reset, tested below.
  for (const Case& c : std::vector<Case>{{"stop-now", 1},
                                         {"keep-to-logout", 2},
                                         {"stopped", 4},
                                         {"change-passwd", 6},
                                         {"Stop-now", 0},
                                         {"whatever", 0}}) {
    Clear();
    Receive(Pushed("eicms:stop_service", "<action>" + c.action + "</action>"));
    auto* info = Only<NWOS_StopServiceInfo>(STOP_SERVICE);
    ASSERT_NE(info, nullptr) << c.action;
    EXPECT_EQ(info->byAction, c.code) << c.action;
    // These actions carry no details, so all three detail pointers stay null; a reader of the
    // record has to test them before use.
    EXPECT_EQ(info->pResetInfo, nullptr);
    EXPECT_EQ(info->pUserConflict, nullptr);
    EXPECT_EQ(info->pOtherUserConflict, nullptr);
  }

  Clear();
  Receive(Pushed("eicms:stop_service", "<action>user-conflict</action><device_id>dev-&#x4e2d;</device_id>"
                                     "<ip>10.0.0.1</ip><new_login>ann@corp.cn/Mobile/2</new_login>"));
  auto* conflict = Only<NWOS_StopServiceInfo>(STOP_SERVICE);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->byAction, 3);
  ASSERT_NE(conflict->pUserConflict, nullptr);
  // The character reference &#x4e2d; comes out as its three UTF-8 bytes.
  EXPECT_EQ(U8(conflict->pUserConflict->szDeviceId), "dev-\xe4\xb8\xad");
  EXPECT_EQ(U8(conflict->pUserConflict->szIp), "10.0.0.1");
  EXPECT_EQ(U8(conflict->pUserConflict->szNewLoginJid), "ann@corp.cn");
  EXPECT_EQ(U8(conflict->pUserConflict->szNewLoginResource), "Mobile/2");

  Clear();
  Receive(Pushed("eicms:stop_service", "<action>force-logout</action><from_end>ann@corp.cn</from_end>"));
  auto* forced = Only<NWOS_StopServiceInfo>(STOP_SERVICE);
  ASSERT_NE(forced, nullptr);
  ASSERT_NE(forced->pOtherUserConflict, nullptr);
  EXPECT_EQ(U8(forced->pOtherUserConflict->szFromEndJid), "ann@corp.cn");
  // Without a slash the whole text is the address and the resource is empty.
  EXPECT_EQ(U8(forced->pOtherUserConflict->szFromEndResource), "");

  Clear();
  Receive(Pushed("eicms:stop_service",
               "<action>reset</action><orig-reset-info><wait-login>15</wait-login><keep-status>1</keep-status>"
               "<vuv-server><item host='im.corp.cn' port='5222' proto='tcp'/><Item host='x'/></vuv-server>"
               "</orig-reset-info>"));
  auto* reset = Only<NWOS_StopServiceInfo>(STOP_SERVICE);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->byAction, 5);
  ASSERT_NE(reset->pResetInfo, nullptr);
  EXPECT_EQ(reset->pResetInfo->nWaitLogin, 15);
  EXPECT_EQ(reset->pResetInfo->nKeepStatus, 1);
  // The second entry, written Item and holding just a host, is not counted. It differs from the
  // first in both the case of its name and its lack of port and proto, so this check does not tell
  // which of them matters.
  ASSERT_EQ(reset->pResetInfo->nServicesNum, 1u);
  EXPECT_EQ(U8(reset->pResetInfo->pServices[0].cHost), "im.corp.cn");
  EXPECT_EQ(U8(reset->pResetInfo->pServices[0].cProto), "tcp");
  EXPECT_EQ(reset->pResetInfo->pServices[0].wPort, 5222);

  // Without from, to or an action text nothing is raised.
  for (const std::string& stanza :
       {std::string("<iq type='set' to='a' id='p'><query xmlns='eicms:stop_service'><action>stop-now</action></query></iq>"),
        std::string("<iq type='set' from='es' id='p'><query xmlns='eicms:stop_service'><action>stop-now</action></query></iq>"),
        Pushed("eicms:stop_service", "<action/>")}) {
    Clear();
    Receive(stanza);
    EXPECT_TRUE(pushes.empty()) << stanza;
  }
}

TEST_F(ServiceNotices, LoginNoticeIsRaisedTwice) {
  Receive(Pushed("eicms:login_notice", "<action>same-end-login</action><stamp>2024-03-01T12:00:00Z</stamp>"
                                     "<new_login>ann@corp.cn/pc-2</new_login>"));
  // One notice gives two pushes of the same kind: the first carries the record, the second a null
  // one. That is why the record is taken from pushes[0] by hand here.
  ASSERT_EQ(Kinds(), (std::vector<int32_t>{MSG_LOGINNOTICE_RECV, MSG_LOGINNOTICE_RECV}));
  auto* notice = records::RecordOps<NWOS_LoginNotice>::Cast(pushes[0].record);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(U8(notice->szJid), "ann@corp.cn");
  EXPECT_EQ(U8(notice->szResource), "pc-2");
  EXPECT_EQ(notice->llStamp, 1709294400);
  EXPECT_EQ(pushes[1].record, nullptr);

  // Dropped are a same-end-login without the new_login address, and another action even when the
  // address is there.
  for (const std::string& inside : {std::string("<action>same-end-login</action>"),
                                    std::string("<action>other</action><new_login>a@b/c</new_login>")}) {
    Clear();
    Receive(Pushed("eicms:login_notice", inside));
    EXPECT_TRUE(pushes.empty()) << inside;
  }
}

}  // namespace
}  // namespace wirelane
