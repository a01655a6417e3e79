// The partner-company requests (applying to an open company, agreeing or rejecting, the
// company's settings, the partner list) and the download of any address by URL. Partner
// answers share the envelope {"ns", "type", "code", "body"}; a nonzero envelope code leaves
// the body unread.
#include <algorithm>
#include <initializer_list>

#include "common/AnswerParsers.h"
#include "transfer/DiskRequests.h"
#include "webhall/webhall.h"

namespace webhall {
namespace {

constexpr const WCHAR* kPartnerService = u"partners_request";

// Narrow text of the partner bodies; a failed conversion is logged and sent empty.
std::string PartnerText(const WCHAR* text) {
  // The conversion allocates the text, so it is copied and then freed with PALA's own function. A
  // null text is converted as an empty one.
  char* narrow = nullptr;
  if (PALA_WC2MBEx(text ? text : u"", &narrow) != 0 || !narrow) {
    WH_LOG("client_debug", "can not convert wchar to char");
    PALA_FreeMemory(narrow);
    return std::string();
  }
  std::string copy = narrow;
  PALA_FreeMemory(narrow);
  return copy;
}

LONG QueueBuilt(CEMHttpRequest* request) { return request ? QueueDiskRequest(request) : -1; }

MGTS_PartnerMeta* ReadMeta(const Json::Value& root) {
  MGTS_PartnerMeta* meta = MGTS_PartnerMeta_New();
  if (meta)
    ReadFields(meta,
               {WH_FIELD(MGTS_PartnerMeta, "ns", Text, ns), WH_FIELD(MGTS_PartnerMeta, "type", Text, type),
                WH_FIELD(MGTS_PartnerMeta, "code", UInt32, code)},
               root);
  return meta;
}

// Makes the record with its envelope and reads "body" only when the envelope's code is 0.
template <class T, class ReadBody>
int ParsePartnerAnswer(HTTPS_Output* output, const Json::Value& root, T* (*make)(), ReadBody readBody) {
  if (!output) {
    WH_LOG("unkown_error", "dstOutput is null");
    return 1;
  }
  T* record = make();
  // A record that cannot be made is not reported as an error: the output just goes without one.
  if (!record) return 0;
  AttachResult(output, record);
  record->meta = ReadMeta(root);
  // A missing envelope record does not stop the body from being read; a nonzero code does, and so
  // does an answer without a body. The record then stays attached with its envelope alone.
  if ((record->meta && record->meta->code != 0) || !root.isObject() || !root.isMember("body")) return 0;
  readBody(record, root["body"]);
  return 0;
}

// "code" and "message" of the body of an application or an agreement.
template <class T>
void ReadResultBody(T* record, const Json::Value& body, std::initializer_list<uint32_t> accepted) {
  // A null body goes the same way as an object without a code; other types are just logged. A code
  // outside the accepted list is logged too and leaves record->code as the maker set it.
  if (body.isObject() || body.isNull()) {
    const uint32_t code = JsonValueToUInt32(body.isObject() ? body["code"] : Json::Value());
    if (std::find(accepted.begin(), accepted.end(), code) != accepted.end())
      record->code = code;
    else
      WH_LOG("client_debug", "Unsupport code: %d", static_cast<int>(code));
  } else {
    WH_LOG("client_debug", "Not found code");
  }
  if (body.isObject() && body.isMember("message")) {
    TrackedFree(record->message);
    record->message = JsonValueOSStringDup(body["message"]);
  }
}

MGTS_PartnerCompany* parseCompany(const Json::Value& element) {
  MGTS_PartnerCompany* company = MGTS_PartnerCompany_New();
  if (!company) return nullptr;
  // Walks the members once: the two with rules of their own are handled first and return, and the
  // rest go to ReadField, which matches the key against the plain text fields.
  WalkMembers(element, [&](const std::string& key, const Json::Value& value) {
    if (key == "requestStatus") {
      const int32_t status = JsonValueToInt32(value);
      // Known values run from -1 to 3 and the rest become -2: a 3 is kept, a 4 is stored as -2,
      // which no accepted value can equal.
      if (status >= -1 && status <= 3) {
        company->requestStatus = status;
      } else {
        WH_LOG("client_debug", "Unsupport requestStatus: %d", status);
        company->requestStatus = -2;
      }
      return;
    }
    if (key == "verified") {
      // A value of another type, such as the text "1", is ignored and the field keeps its initial
      // value.
      if (value.isBool() || value.isIntegral()) company->verified = JsonValueToUInt32(value) != 0 ? 1 : 0;
      return;
    }
    ReadField(company,
              {WH_FIELD(MGTS_PartnerCompany, "companyId", Text, companyId),
               WH_FIELD(MGTS_PartnerCompany, "companyCode", Text, companyCode),
               WH_FIELD(MGTS_PartnerCompany, "companyName", Text, companyName),
               WH_FIELD(MGTS_PartnerCompany, "shortName", Text, shortName),
               WH_FIELD(MGTS_PartnerCompany, "regionName", Text, regionName)},
              key, value);
  });
  return company;
}

void ReadCompanyList(MGTS_PartnerFriendCompanyList* list, const Json::Value& body) {
  if (!body.isObject()) return;
  // The paging values are read before the list is checked, so they survive an answer whose objList
  // is missing, malformed or empty.
  ReadFields(list,
             {WH_FIELD(MGTS_PartnerFriendCompanyList, "total", UInt32, total),
              WH_FIELD(MGTS_PartnerFriendCompanyList, "currPage", UInt32, currPage),
              WH_FIELD(MGTS_PartnerFriendCompanyList, "number", UInt32, number),
              WH_FIELD(MGTS_PartnerFriendCompanyList, "index", UInt32, index)},
             body);
  if (body.isMember("more")) list->more = JsonValueToUInt32(body["more"]) != 0 ? 1 : 0;
  if (!body.isMember("objList")) {
    WH_LOG("client_debug", "Not found objList");
    return;
  }
  const Json::Value& companies = body["objList"];
  // A null objList is let through: its size is 0, so it ends as an empty list below.
  if (!companies.isArray() && !companies.isNull()) {
    WH_LOG("client_debug", "objList is not array");
    return;
  }
  const Json::ArrayIndex n = companies.size();
  if (n == 0) {
    WH_LOG("client_debug", "The company list size is 0");
    return;
  }
  // Sized for n, though companyCount counts just the companies made, so the filled slots have no
  // gaps: three elements with a number in the middle give two companies, in slots 0 and 1. Readers
  // must go by companyCount.
  list->companies = static_cast<MGTS_PartnerCompany**>(WH_ALLOC(sizeof(MGTS_PartnerCompany*) * n));
  if (!list->companies) return;
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& element = companies[i];
    // A null element still goes to parseCompany and can make a company; other non-objects are
    // skipped.
    if (!element.isObject() && !element.isNull()) continue;
    if (MGTS_PartnerCompany* company = parseCompany(element)) list->companies[list->companyCount++] = company;
  }
}

// Builds a GET for the caller's address as it stands, marked as needing no token. The payload is a
// duplicate of info, and a null url is set as empty text.
CEMHttpRequest* CreateUrlDownloadData(const SUrlDownloadInputInfo* info) {
  if (!info) {
    WH_LOG("unkown_error", "pInfo is null. ");
    return nullptr;
  }
  CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_GET);
  if (!service) return nullptr;
  service->SetBody("", 0, 0);
  auto* request = new CEMHttpRequest(DISK_KIND(HTTP_URL_DOWNLOAD), service);
  request->SetUrl(info->url ? info->url : u"");
  request->SetNeedToken(false);
  request->SetTokenAsHeader(true);
  request->SetResponseHandler(OnHttpDownloadReceive);
  SUrlDownloadInputInfo* copy = SUrlDownloadInputInfo_Dup(info);
  request->SetUserData(copy);
  // Drops this function's own reference; the payload is reached through the request from here on.
  ReleaseRecord(copy);
  return request;
}

}  // namespace

int ParseHttpJsonPartnerApplyJoinOpenUserResult(HTTPS_Output* output, const Json::Value& root) {
  return ParsePartnerAnswer(output, root, MGTS_PartnerApplyResult_New,
                            [](MGTS_PartnerApplyResult* record, const Json::Value& body) {
                              // 6 and 7 are missing here but accepted for an agreement or a
                              // rejection, as is 201; such a code in this answer is logged and not
                              // stored.
                              ReadResultBody(record, body, {1, 2, 3, 4, 5, 8, 9});
                            });
}

int ParseHttpJsonPartnerAgreeOrReject(HTTPS_Output* output, const Json::Value& root) {
  return ParsePartnerAnswer(output, root, MGTS_PartnerAgreeOrReject_New,
                            [](MGTS_PartnerAgreeOrReject* record, const Json::Value& body) {
                              ReadResultBody(record, body, {1, 2, 3, 4, 5, 6, 7, 8, 9, 201});
                            });
}

int ParseHttpJsonPartnerCompanySettings(HTTPS_Output* output, const Json::Value& root) {
  return ParsePartnerAnswer(output, root, MGTS_PartnerCompanySettings_New,
                            [](MGTS_PartnerCompanySettings* record, const Json::Value& body) {
                              // A body that is not an object is passed over without a log line,
                              // and checkStatus stays as made.
                              if (body.isObject())
                                ReadFields(record, {WH_FIELD(MGTS_PartnerCompanySettings, "checkStatus", Text, checkStatus)},
                                           body);
                            });
}

int ParseHttpJsonFriendCompanyList(HTTPS_Output* output, const Json::Value& root) {
  return ParsePartnerAnswer(output, root, MGTS_PartnerFriendCompanyList_New, ReadCompanyList);
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API LONG WINAPI HTTPS_GetPartnerApplyJoinOpenUser(const WCHAR* targetCid) {
  try {
    if (IsEmptyText(targetCid)) return -1;
    Json::Value body(Json::objectValue);
    body["targetCid"] = PartnerText(targetCid);
    return QueueBuilt(BuildDiskRequest(DISK_KIND(PARTNERS_APPLY_JOIN_OPENUSER), kPartnerService,
                                       u"/enc/applyJoinOpenUser.json", &body, Alloc_StringW(targetCid)));
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_PartnerAgreeOrReject(const WCHAR* targetCid, int status, const WCHAR* requestUid,
                                                   const WCHAR* extra) {
  try {
    // The argument record is made before the checks, so a refusal further down has to release it.
    // The extra text goes into the record but not into the body.
    MGTS_PartnerAgreeOrRejectArg* arg = MGTS_PartnerAgreeOrRejectArg_New();
    if (!arg) {
      WH_LOG("client_debug", "The arg is null");
      return -1;
    }
    arg->targetCid = DupTextW(targetCid);
    arg->status = status;
    arg->requestUid = DupTextW(requestUid);
    arg->extra = DupTextW(extra);
    // One reason is logged, in the order targetCid, requestUid, status; the status is named when
    // both texts are filled.
    const char* refusal = IsEmptyText(targetCid) ? "targetCid is empty" : IsEmptyText(requestUid) ? "requestUid is empty" : nullptr;
    if (refusal || (status != 1 && status != 2)) {
      if (refusal)
        WH_LOG("client_debug", "%s", refusal);
      else
        WH_LOG("client_debug", "Invalid status : %d", status);
      ReleaseRecord(arg);
      return -1;
    }
    Json::Value body(Json::objectValue);
    body["targetCid"] = PartnerText(targetCid);
    body["status"] = status;
    body["requestUid"] = PartnerText(requestUid);
    // The record is handed to BuildDiskRequest and is not released here; that belongs to the
    // refusals above.
    return QueueBuilt(BuildDiskRequest(DISK_KIND(PARTNERS_AGREE_OR_REJECT), kPartnerService, u"/enc/agreeOrReject.json",
                                       &body, arg));
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_PartnerGetCompanySettings(const WCHAR* companyId) {
  try {
    if (IsEmptyText(companyId)) return -1;
    // There is no body: the company id is given as the payload alone.
    return QueueBuilt(BuildDiskRequest(DISK_KIND(PARTNERS_COMPANY_SETTINGS), kPartnerService,
                                       u"/enc/companySettings.json", nullptr, Alloc_StringW(companyId)));
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_PartnerGetFriendCompanyList(int currPage, int pageSize, const WCHAR* uid, int type,
                                                          int index) {
  try {
    // The record is filled by assigning a whole struct, so its own head is copied into the new
    // value; left out, the head set by the maker would be overwritten.
    MGTS_PartnerFriendCompanyListArg* arg = MGTS_PartnerFriendCompanyListArg_New();
    if (!arg) {
      WH_LOG("client_debug", "The arg is null");
      return -1;
    }
    *arg = MGTS_PartnerFriendCompanyListArg{arg->head, currPage, pageSize, DupTextW(uid), type, index};
    // Just uid and type are checked; currPage, pageSize and index go out as the caller gave them.
    // The record already holds its copy of uid, hence the release on refusal.
    if (IsEmptyText(uid) || (type != 1 && type != 2)) {
      if (IsEmptyText(uid))
        WH_LOG("client_debug", "The uid is empty");
      else
        WH_LOG("client_debug", "The type is invalid: %d", type);
      ReleaseRecord(arg);
      return -1;
    }
    Json::Value body(Json::objectValue);
    body["currPage"] = currPage;
    body["pageSize"] = pageSize;
    body["uid"] = PartnerText(uid);
    body["type"] = type;
    body["index"] = index;
    return QueueBuilt(BuildDiskRequest(DISK_KIND(PARTNERS_FRIEND_COMPANY_LIST), kPartnerService,
                                       u"/enc/friendCompanyList.json", &body, arg));
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_DownloadFileByUrl(const SUrlDownloadInputInfo* info) {
  try {
    // A null info ends as -1: CreateUrlDownloadData returns null and QueueBuilt turns that into
    // the failure value.
    return QueueBuilt(CreateUrlDownloadData(info));
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
