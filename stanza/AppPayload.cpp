#include "stanza/AppPayload.h"

#include <cstring>

#include "api/MessageKinds.h"
#include "basewell/basewell.h"
#include "core/readers/ReaderText.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"
#include "stanza/PushMessages.h"

namespace wirelane {

using namespace readers;

namespace {

WCHAR* Text(const XmlNode* node, const char* child, int mode = 0) { return OwnedChildText(node, child, mode); }
WCHAR* Attr(const XmlNode* node, const char* name, int mode = 0) { return OwnedDecoded(xml_GetAttr(node, name), mode); }
const char* ChildText(const XmlNode* node, const char* child) { return xml_GetChildText(node, child); }

// How a notice takes its own time: from which payload child, and whether a time of 0 is
// replaced by the envelope's stamp.
struct NoticeTime {
  const char* child;
  bool stampWhenZero;
};

// Builds the notice: the common part moves into the record, the reader fills the rest,
// the notice is raised and freed. The embedded place keeps the empty header New gave it:
// a stamped one would let an application's Cast take it for a record of its own, and a
// Release that reached 0 would free memory inside the notice.
template <class R, class Fill>
void DeliverNotice(NWOS_CMNMsg_PubInfo& common, const XmlNode* payload, CNetworkProc* proc, int32_t kind,
                   NoticeTime time, Fill fill) {
  R* record = NewRecord<R>();
  if (!record) {
    records::RecordOps<NWOS_CMNMsg_PubInfo>::FreeMember(&common);
    return;
  }
  const NWOS_Header empty = record->stPubInfo.header;
  std::memcpy(static_cast<void*>(&record->stPubInfo), &common, sizeof common);
  record->stPubInfo.header = empty;
  std::memset(static_cast<void*>(&common), 0, sizeof common);
  NWOS_CMNMsg_PubInfo& pub = record->stPubInfo;
  if (time.child) {
    if (const char* text = ChildText(payload, time.child); HasText(text)) {
      pub.llTime = IsoTime(text);
      if (time.stampWhenZero && pub.llTime == 0) pub.llTime = pub.stMsgBaseInfo.llStamp;
    }
  }
  fill(*record, payload);
  Report(proc, kind, record);
}

// url and body, which all readers but the gate's take.
template <class R> void ReadUrlAndBody(R& record, const XmlNode* payload) {
  record.url = Text(payload, "url");
  record.body = Text(payload, "text");
}

template <class R> void ReadCreator(R& record, const XmlNode* payload) {
  ReadParty(xml_GetChild(payload, "creator"), &record.cCreatorUID, &record.cCreatorName);
}

void ReadUnion(NWOS_CMNMsg_UnionInfo& record, const XmlNode* payload) {
  record.byAdminType = static_cast<BYTE>(TextToInt(ChildText(payload, "admintype")));
  const XmlNode* source = xml_GetChild(payload, "source");
  if (const char* cid = xml_GetAttr(source, "cid")) FitNarrow(record.szSourceCid, cid);
  FitDecoded(record.szSource, source ? source->text : nullptr);
  const XmlNode* target = xml_GetChild(payload, "target");
  if (const char* cid = xml_GetAttr(target, "cid")) FitNarrow(record.szTargetCid, cid);
  FitDecoded(record.szTarget, target ? target->text : nullptr);
  FitDecoded(record.szInviteId, ChildText(payload, "invite_id"));
  const XmlNode* sourceInfo = xml_GetChild(payload, "source_info");
  const XmlNode* sourceOperator = xml_GetChild(sourceInfo, "operator");
  FitDecoded(record.szSourceOperatorDept, xml_GetAttr(sourceOperator, "dept"));
  FitDecoded(record.szSourceOperatorTitle, xml_GetAttr(sourceOperator, "title"));
  FitDecoded(record.szSourceTel, ChildText(sourceInfo, "tel"));
  FitDecoded(record.szSourceFax, ChildText(sourceInfo, "fax"));
  record.cSourceCorpRegion = Text(sourceInfo, "region");
  record.cSourceCorpAddr = Text(sourceInfo, "addr");
  const XmlNode* targetInfo = xml_GetChild(payload, "target_info");
  const XmlNode* targetUser = xml_GetChild(targetInfo, "target_user");
  FitDecoded(record.szTargetUserId, xml_GetAttr(targetUser, "id"));
  FitDecoded(record.szTargetUserName, xml_GetAttr(targetUser, "name"));
  FitDecoded(record.szTargetUserDept, xml_GetAttr(targetUser, "dept"));
  FitDecoded(record.szTargetUserTitle, xml_GetAttr(targetUser, "title"));
  FitDecoded(record.szTargetTel, ChildText(targetInfo, "tel"));
  FitDecoded(record.szTargetFax, ChildText(targetInfo, "fax"));
  record.cTragetCorpRegion = Text(targetInfo, "region");
  record.cTragetCorpAddr = Text(targetInfo, "addr");
  const XmlNode* users = xml_GetChild(payload, "ulist");
  record.cUListAdd = Text(users, "add");
  record.cUListDel = Text(users, "del");
  ReadUrlAndBody(record, payload);
}

void ReadDocument(NWOS_CMNMsg_ZF_Doc& record, const XmlNode* payload) {
  const XmlNode* files = xml_GetChild(payload, "files");
  if (files && files->child_count > 0)
    record.pFileInfo = records::RecordOps<NWOS_Mgt_ZF_FileInfo>::New(static_cast<uint32_t>(files->child_count));
  for (int32_t i = 0; record.pFileInfo && i < files->child_count; ++i) {
    const XmlNode* file = files->children[i];
    if (!IsNoCase(file->name, "file")) continue;
    NWOS_Mgt_ZF_FileInfo& entry = record.pFileInfo[record.nFileInfoNum++];
    FitDecoded(entry.szName, ChildText(file, "name"));
    entry.llSize = TextToInt64(ChildText(file, "size"));
    FitDecoded(entry.szPath, ChildText(file, "path"));
  }
  ReadUrlAndBody(record, payload);
}

void ReadFileCabinet(NWOS_CMNMsg_FileCabInfo& record, const XmlNode* payload) {
  FitDecoded(record.szID, ChildText(payload, "id"));
  static const char* const kActions[] = {"newcab", "updatecab", "newfile", "updatefile", "share_link"};
  // The action is decoded, then compared without letter case.
  const std::string action = WideFieldUtf8(Decoded(ChildText(payload, "action")));
  for (int32_t i = 0; i < 5; ++i) {
    if (IsNoCase(action.c_str(), kActions[i])) record.nAction = i + 1;
  }
  record.cCabName = Text(payload, "cab");
  record.cFolder = Text(payload, "folder");
  record.cFile = Text(payload, "file");
  ReadUrlAndBody(record, payload);
}

void ReadCalendar(NWOS_CMNMsg_CalendarInfo& record, const XmlNode* payload) {
  record.cAction = Text(payload, "action");
  record.cID = Text(payload, "event_id");
  ReadCreator(record, payload);
  record.cLabel = Text(payload, "event_label");
  record.cTitle = Text(payload, "event_title");
  record.cCalendarName = Text(payload, "calendar_name");
  record.llStartTime = IsoTime(ChildText(payload, "event_start_time"));
  record.llEndTime = IsoTime(ChildText(payload, "event_end_time"));
  const XmlNode* staff = xml_GetChild(payload, "staff");
  if (const XmlNode* local = xml_GetChild(staff, "local")) {
    const std::u16string company = Decoded(xml_GetAttr(local, "company"));
    if (company == u"1") {
      record.stLocalTos.nCompany = 1;
    } else if (!company.empty()) {
      record.stLocalTos.nCompany = 0;
    }
    record.stLocalTos.cDepts = Text(local, "dept");
    record.stLocalTos.cTitles = Text(local, "title");
    record.stLocalTos.cUsers = Text(local, "user");
  }
  record.shareToUnionUsers = Text(xml_GetChild(staff, "union"), "user");
  ReadUrlAndBody(record, payload);
}

// A "show" attribute: 1 unless its number is 0; absent counts as 1.
BYTE ShowFlag(const XmlNode* element) {
  const char* value = xml_GetAttr(element, "show");
  return (value ? TextToInt(value) : 1) != 0 ? 1 : 0;
}

}  // namespace

void ENR_RecvIQ_ProEventPayload_Portal(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_CorBrowInfo>(common, payload, proc, MSG_CORBROW_RECV, {"createtime", false},
                                         [](NWOS_CMNMsg_CorBrowInfo& r, const XmlNode* p) {
                                           r.cChannelID = Text(p, "id");
                                           r.cChannelName = Text(p, "name");
                                           r.byAction = static_cast<BYTE>(TextToInt(ChildText(p, "action")));
                                           r.cTitle = Text(p, "title");
                                           ReadUrlAndBody(r, p);
                                         });
}

void ENR_RecvIQ_ProEventPayload_Task(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_TaskAdminInfo>(common, payload, proc, MSG_TASKADMIN_RECV, {"createtime", false},
                                           [](NWOS_CMNMsg_TaskAdminInfo& r, const XmlNode* p) {
                                             r.cTaskID = Text(p, "id");
                                             r.cTaskName = Text(p, "name");
                                             r.cTaskNumber = Text(p, "number");
                                             r.cTitle = Text(p, "title");
                                             r.cSubject = Text(p, "subject");
                                             ReadUrlAndBody(r, p);
                                           });
}

void ENR_RecvIQ_ProEventPayload_WorkLog(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_WorkLogInfo>(common, payload, proc, MSG_WORKLOG_RECV, {"reviewtime", false},
                                         [](NWOS_CMNMsg_WorkLogInfo& r, const XmlNode* p) {
                                           r.creatorUID = Text(p, "creator");
                                           r.creatorName = Attr(xml_GetChild(p, "creator"), "name", 1);
                                           r.cWorkLogID = Text(p, "id");
                                           r.cAction = Text(p, "action");
                                           r.llLogTime = IsoTime(ChildText(p, "logtime"));
                                           ReadUrlAndBody(r, p);
                                         });
}

void ENR_RecvIQ_ProEventPayload_MyPlan(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_MyPlanInfo>(common, payload, proc, MSG_MYPLAN_RECV, {"reviewtime", false},
                                        [](NWOS_CMNMsg_MyPlanInfo& r, const XmlNode* p) {
                                          r.cMyPlanID = Text(p, "id");
                                          r.cAction = Text(p, "action");
                                          r.cTitle = Text(p, "title");
                                          r.cPlanTime = Text(p, "plantime");
                                          ReadUrlAndBody(r, p);
                                        });
}

void ENR_RecvIQ_ProEventPayload_MyWork(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_MyWorkInfo>(common, payload, proc, MSG_MYWORK_RECV, {"createtime", false},
                                        [](NWOS_CMNMsg_MyWorkInfo& r, const XmlNode* p) {
                                          r.cMyWorkID = Text(p, "id");
                                          r.cType = Text(p, "type");
                                          r.cAction = Text(p, "action");
                                          r.cTitle = Text(p, "title");
                                          r.cPriority = Text(p, "priority");
                                          ReadUrlAndBody(r, p);
                                        });
}

void ENR_RecvIQ_ProEventPayload_Telex(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_TelExInfo>(common, payload, proc, MSG_TELEX_RECV, {"sendtime", false},
                                       [](NWOS_CMNMsg_TelExInfo& r, const XmlNode* p) {
                                         r.cID = Text(p, "id");
                                         r.cSenderUID = Text(p, "sender");
                                         r.cSenderMobileNo = Attr(xml_GetChild(p, "sender"), "no");
                                         ReadUrlAndBody(r, p);
                                       });
}

void ENR_RecvIQ_ProEventPayload_Union(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_UnionInfo>(common, payload, proc, MSG_TELEX_UNION, {"createtime", false}, &ReadUnion);
}

void ENR_RecvIQ_ProEventPayload_Job(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_JobInfo>(common, payload, proc, MSG_JOB_RECV, {"createtime", false},
                                     [](NWOS_CMNMsg_JobInfo& r, const XmlNode* p) {
                                       r.cID = Text(p, "id");
                                       r.cName = Text(p, "name");
                                       r.cAction = Text(p, "action");
                                       r.cSubject = Text(p, "subject");
                                       r.cCreator = Text(p, "creator");
                                       r.cManager = Text(p, "manager");
                                       ReadUrlAndBody(r, p);
                                     });
}

void ENR_RecvIQ_ProEventPayload_ZFDoc(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_ZF_Doc>(common, payload, proc, MSG_ZF_DOC_RECV, {"createtime", true}, &ReadDocument);
}

void ENR_RecvIQ_ProEventPayload_FileCab(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_FileCabInfo>(common, payload, proc, MSG_FILE_CAB, {"createtime", true}, &ReadFileCabinet);
}

void ENR_RecvIQ_ProEventPayload_Memo(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_MemoInfo>(common, payload, proc, MSG_MEMO_RECV, {"time", true},
                                      [](NWOS_CMNMsg_MemoInfo& r, const XmlNode* p) {
                                        r.cID = Text(p, "id");
                                        ReadCreator(r, p);
                                        r.cAction = Text(p, "action");
                                        r.cType = Text(p, "type");
                                        r.cUsers = Text(p, "users");
                                        r.llBuildTime = IsoTime(ChildText(p, "buildtime"));
                                        r.comment = Text(p, "comment");
                                        ReadUrlAndBody(r, p);
                                      });
}

void ENR_RecvIQ_ProEventPayload_Calendar(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_CalendarInfo>(common, payload, proc, MSG_CALENDAR_RECV, {"createtime", true},
                                          &ReadCalendar);
}

void ENR_RecvIQ_ProEventPayload_OpenApp(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_ThirdAppInfo>(common, payload, proc, MSG_THIRDAPP_RECV, {"optime", true},
                                          [](NWOS_CMNMsg_ThirdAppInfo& r, const XmlNode* p) {
                                            r.cAction = Text(p, "action");
                                            r.cID = Text(p, "sid");
                                            ReadCreator(r, p);
                                            r.llCreateTime = IsoTime(ChildText(p, "createtime"));
                                            ReadParty(xml_GetChild(p, "app"), &r.cAppID, &r.cAppName);
                                            r.cTitle = Text(p, "title");
                                            ReadUrlAndBody(r, p);
                                          });
}

void ENR_RecvIQ_ProEventPayload_Auditing(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_AuditingInfo>(common, payload, proc, MSG_AUDITING_RECV, {"createtime", true},
                                          [](NWOS_CMNMsg_AuditingInfo& r, const XmlNode* p) {
                                            r.cID = Text(p, "id");
                                            r.cAction = Text(p, "action");
                                            r.cResult = Text(p, "result");
                                            r.cOrigRequest = Text(p, "orig_request");
                                            ReadUrlAndBody(r, p);
                                          });
}

void ENR_RecvIQ_ProEventPayload_MainLine(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_MainLineInfo>(
      common, payload, proc, MSG_MAINLINE_RECV, {"createtime", true}, [](NWOS_CMNMsg_MainLineInfo& r, const XmlNode* p) {
        r.cID = Text(p, "id");
        r.cName = Text(p, "name");
        ReadCreator(r, p);
        if (const char* built = ChildText(p, "buildtime"); HasText(built)) {
          r.llBuildTime = IsoTime(built);
          if (r.llBuildTime == 0) r.llBuildTime = r.stPubInfo.stMsgBaseInfo.llStamp;
        }
        r.cAction = Text(p, "action");
        r.cSubject = Text(p, "subject");
        ReadUrlAndBody(r, p);
      });
}

void ENR_RecvIQ_ProEventPayload_WeiBo(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_WeiBoInfo>(common, payload, proc, MSG_WEIBO_RECV, {"createtime", true},
                                       [](NWOS_CMNMsg_WeiBoInfo& r, const XmlNode* p) {
                                         r.cID = Text(p, "id");
                                         r.cName = Text(p, "name");
                                         ReadCreator(r, p);
                                         r.cAction = Text(p, "action");
                                         r.llBuildTime = IsoTime(ChildText(p, "buildtime"));
                                         ReadUrlAndBody(r, p);
                                       });
}

void ENR_RecvIQ_ProEventPayload_Client(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_ClientInfo>(common, payload, proc, MSG_CLIENT_RECV, {"createtime", false},
                                        [](NWOS_CMNMsg_ClientInfo& r, const XmlNode* p) {
                                          r.cID = Text(p, "id");
                                          r.cName = Text(p, "name");
                                          r.cAction = Text(p, "action");
                                          ReadCreator(r, p);
                                          r.cClientID = Text(p, "client_id");
                                          r.cClientName = Text(p, "client_name");
                                          ReadUrlAndBody(r, p);
                                        });
}

void ENR_RecvIQ_ProEventPayload_Gate(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_GateInfo>(common, payload, proc, MSG_GATE_RECV, {"time", false},
                                      [](NWOS_CMNMsg_GateInfo& r, const XmlNode* p) {
                                        r.cAction = Text(p, "action");
                                        r.cUrl = Text(p, "url");
                                        r.cTitle = Text(p, "title");
                                        r.cDevName = Text(p, "dev_name");
                                        r.cText = Text(p, "text");
                                      });
}

void ENR_RecvIQ_ProEventPayload_Operation(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_OperateInfo>(
      common, payload, proc, MSG_OPERATE_RECV, {nullptr, false}, [](NWOS_CMNMsg_OperateInfo& r, const XmlNode* p) {
        r.cType = Text(p, "type");
        if (const XmlNode* win = xml_GetChild(p, "win")) {
          r.cCaption = Attr(win, "caption", 1);
          r.llCloseTime = TextToInt64(xml_GetAttr(win, "close_time"));
          r.nWidth = TextToInt(xml_GetAttr(win, "width"));
          r.nHeight = TextToInt(xml_GetAttr(win, "height"));
          r.position = Attr(win, "position");
        }
        r.bShowList = ShowFlag(xml_GetChild(p, "list"));
        r.bShowPopup = ShowFlag(xml_GetChild(p, "popup"));
        r.cTitle = Text(p, "title", 1);
        r.llEndTime = IsoTime(ChildText(p, "end_time"));
        r.cUrl = Text(p, "url", 1);
        r.bUrlAuth = TextToInt(xml_GetChildAttr(p, "url", "auth")) != 0 ? 1 : 0;
        r.mobileUrl = Text(p, "mobile_url", 1);
        r.cText = Text(p, "text", 1);
        const XmlNode* image = xml_GetChild(p, "image");
        r.bImage = image ? 1 : 0;
        r.imageType = Attr(image, "type", 1);
        r.imageUrl = Attr(image, "download_url", 1);
      });
}

void ENR_RecvIQ_ProEventPayload_College(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_CollegeInfo>(common, payload, proc, MSG_COLLEGE_RECV, {nullptr, false},
                                         [](NWOS_CMNMsg_CollegeInfo& r, const XmlNode* p) {
                                           r.cEventID = Text(p, "id");
                                           r.cAction = Text(p, "action");
                                           r.cUrl = Text(p, "url");
                                           r.cTitle = Text(p, "title", 1);
                                           r.cText = Text(p, "text", 1);
                                           r.stPubInfo.llTime = TextToInt64(ChildText(p, "createtime"));
                                         });
}

void ENR_RecvIQ_ProEventPayload_Ecircle(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_EcircleInfo>(common, payload, proc, 272, {nullptr, false},
                                         [](NWOS_CMNMsg_EcircleInfo& r, const XmlNode* p) {
                                           r.pszId = Text(p, "id");
                                           r.pszAction = Text(p, "action");
                                           r.pszUrl = Text(p, "url");
                                           r.pszTitle = Text(p, "title", 1);
                                           r.pszText = Text(p, "text", 1);
                                           r.stPubInfo.llTime = TextToInt64(ChildText(p, "createtime"));
                                         });
}

void ENR_RecvIQ_ProEventPayload_CorpCert(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  if (!payload) {
    WL_LOG("unkown_error", "payloadNode is null");
    records::RecordOps<NWOS_CMNMsg_PubInfo>::FreeMember(&common);
    return;
  }
  DeliverNotice<NWOS_CMNMsg_CorpcertInfo>(common, payload, proc, 273, {nullptr, false},
                                          [](NWOS_CMNMsg_CorpcertInfo& r, const XmlNode* p) {
                                            r.cAction = Text(p, "action");
                                            r.llCreateTime = IsoTime(ChildText(p, "createtime"));
                                            r.cCompanyName = Text(p, "company", 1);
                                            r.cCid = Attr(xml_GetChild(p, "company"), "cid");
                                            r.cMobileUrl = Text(p, "mobile_url");
                                            r.cUrl = Text(p, "url");
                                            r.cText = Text(p, "text", 1);
                                            r.cDetails = Text(p, "details");
                                          });
}

void ENR_RecvIQ_ProEventPayload_orgmanage(NWOS_CMNMsg_PubInfo common, const XmlNode* payload, CNetworkProc* proc) {
  DeliverNotice<NWOS_CMNMsg_OrgMangeInfo>(
      common, payload, proc, 274, {nullptr, false}, [](NWOS_CMNMsg_OrgMangeInfo& r, const XmlNode* p) {
        r.stPubInfo.llTime = IsoTime(ChildText(p, "createtime"));
        if (r.stPubInfo.llTime == 0) r.stPubInfo.llTime = r.stPubInfo.stMsgBaseInfo.llStamp;
        r.pszTitle = Text(p, "title", 1);
        r.pszText = Text(p, "text", 1);
        r.pszUrl = Text(p, "url");
        if (const XmlNode* creator = xml_GetChild(p, "creator")) {
          r.pszCreateName = Attr(creator, "name");
          r.pszCreateAid = Attr(creator, "aid");
        } else {
          WL_LOG("gs2client", "Not found creator");
        }
        if (const XmlNode* action = xml_GetChild(p, "action")) {
          r.pszAction = Attr(action, "type");
        } else {
          WL_LOG("gs2client", "Not found action");
        }
      });
}

namespace {

struct PayloadRow {
  const char* type;
  EventPayloadReader read;
};

const PayloadRow kPayloads[] = {
    {"portal", &ENR_RecvIQ_ProEventPayload_Portal},     {"task", &ENR_RecvIQ_ProEventPayload_Task},
    {"worklog", &ENR_RecvIQ_ProEventPayload_WorkLog},   {"myplan", &ENR_RecvIQ_ProEventPayload_MyPlan},
    {"mywork", &ENR_RecvIQ_ProEventPayload_MyWork},     {"telex", &ENR_RecvIQ_ProEventPayload_Telex},
    {"union", &ENR_RecvIQ_ProEventPayload_Union},       {"job", &ENR_RecvIQ_ProEventPayload_Job},
    {"zf_doc", &ENR_RecvIQ_ProEventPayload_ZFDoc},      {"filecab", &ENR_RecvIQ_ProEventPayload_FileCab},
    {"memo", &ENR_RecvIQ_ProEventPayload_Memo},         {"calendar", &ENR_RecvIQ_ProEventPayload_Calendar},
    {"openapp", &ENR_RecvIQ_ProEventPayload_OpenApp},   {"auditing", &ENR_RecvIQ_ProEventPayload_Auditing},
    {"mainline", &ENR_RecvIQ_ProEventPayload_MainLine}, {"weibo", &ENR_RecvIQ_ProEventPayload_WeiBo},
    {"client", &ENR_RecvIQ_ProEventPayload_Client},     {"operation", &ENR_RecvIQ_ProEventPayload_Operation},
    {"gate", &ENR_RecvIQ_ProEventPayload_Gate},         {"college", &ENR_RecvIQ_ProEventPayload_College},
    {"corp_cert", &ENR_RecvIQ_ProEventPayload_CorpCert}, {"ecircle", &ENR_RecvIQ_ProEventPayload_Ecircle},
    {"org_manage", &ENR_RecvIQ_ProEventPayload_orgmanage},
};

}  // namespace

void ENR_ExtMsg_ProEvent(XmlNode* iq, CNetworkProc* proc) {
  if (!xml_GetAttr(iq, "from") || !xml_GetAttr(iq, "to")) return;
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* source = xml_GetChildText(query, "source");
  if (!Is(source, "client") && !Is(source, "system") && !Is(source, "external")) return;
  const XmlNode* payload = xml_GetChild(query, "payload");
  const char* type = xml_GetAttr(payload, "type");
  if (!type) return;

  NWOS_CMNMsg_PubInfo common;
  records::RecordOps<NWOS_CMNMsg_PubInfo>::Zero(&common, 1);
  NWOS_MsgBaseInfo& base = common.stMsgBaseInfo;
  ENR_CopyIqId(base.szId, xml_GetAttr(iq, "id"));
  if (const XmlNode* group = xml_GetChild(payload, "group")) {
    common.stGroup.nHasGroup = 1;
    FitDecoded(common.stGroup.szType, ChildText(group, "type"));
    FitDecoded(common.stGroup.szId, ChildText(group, "id"));
  }
  if (Is(source, "external")) {
    const XmlNode* delivery = xml_GetChild(query, "delivery");
    if (!delivery) return;
    base.nReliable = TextToInt(xml_GetAttr(delivery, "reliable"));
    if (const char* mid = ChildText(query, "mid"); mid && base.nReliable == 1) FitNarrow(base.szMid, mid);
    const XmlNode* from = xml_GetChild(query, "from");
    if (from && from->text) FitNarrow(base.szFrom, from->text);
    FitDecoded(base.szFromName, xml_GetAttr(from, "name"));
    base.llStamp = IsoTime(ChildText(query, "stamp"));
    ENR_ReadTos(xml_GetChild(query, "to"), &base.stTos, false);
  }
  for (const PayloadRow& row : kPayloads) {
    if (Is(type, row.type)) return row.read(common, payload, proc);
  }
  records::RecordOps<NWOS_CMNMsg_PubInfo>::FreeMember(&common);
}

}  // namespace wirelane
