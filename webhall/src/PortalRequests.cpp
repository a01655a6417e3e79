// Small requests of the web platform: the portal's page-view report, the DDS configuration, the
// business data behind a business message's address (signed), the group QR code, the feature switches (the advert switch) and the helper pages' configuration.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/AnswerParsers.h"
#include "BusinessData.h"
#include "transfer/DiskRequests.h"
#include "kelda/kelda.h"
#include "urlatlas/urlatlas.h"
#include "webhall/webhall.h"

namespace webhall {

// Builds a handful of web requests, queues them, and turns their JSON answers into result records.
// Each exported function at the end assembles a body or headers, wraps them in a CEMHttpRequest
// and queues it; the answer comes back later, not through the LONG returned. The ParseHttpJson
// functions each take an HTTPS_Output and the parsed root, hang a record on the output and fill
// it, returning 0 when the answer is accepted and 1 when it is not. Missing JSON members are read
// as null values, so partial answers yield partly filled records.
int AddHttpHeader(CKTWebservo* service, const WCHAR* value, const char* format);

namespace {

// Both buffers start zeroed, so an id that was not fetched reads as an empty string, which is what
// ServiceUrlWithQuery and AddHttpHeader test for.
struct SessionIds {
  WCHAR uid[128] = {};
  WCHAR cid[128] = {};
};

SessionIds CurrentSession() {
  SessionIds ids;
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) == 0 && session) {
    session->GetUID(ids.uid, 128);
    session->GetCID(ids.cid, 128);
  }
  return ids;
}

// A service's base URL followed by its own query; the bare base URL when the session lacks
// its uid or cid.
std::u16string ServiceUrlWithQuery(const WCHAR* serviceId, bool helper) {
  WCHAR base[1024] = {};
  ADDRA_GetWebservoUrl(serviceId, base, 1024);
  const SessionIds ids = CurrentSession();
  if (!ids.uid[0] || !ids.cid[0]) return base;
  WCHAR version[128] = {};
  PALA_GetUpgradeFileVersion(version, 128);
  // The two forms are not interchangeable: the helper one puts uid before cid and carries an
  // additional empty "ver" parameter.
  std::u16string query = helper ? u"?client=win&uid=" + std::u16string(ids.uid) + u"&cid=" + ids.cid +
                                      u"&appVersion=" + version + u"&ver=&appId=quorvel"
                                : u"?client=win&cid=" + std::u16string(ids.cid) + u"&uid=" + ids.uid +
                                      u"&appVersion=" + version + u"&appId=quorvel";
  // The cap covers the query alone, not the base URL, and would cut from the end, losing appId
  // first. With full buffers the helper form has 52 fixed characters plus 3 * 127, that is 433, so
  // the cap starts to matter only if the buffers or the fixed text grow.
  if (query.size() > 511) query.resize(511);
  return base + query;
}

// Takes a builder's result directly: a null request, meaning that building failed, becomes the
// same -1 that the exports return for their other failures.
LONG Queue(CEMHttpRequest* request) { return request ? QueueDiskRequest(request) : -1; }

// The device, version and session headers the signed platform services read.
void AddClientHeaders(CKTWebservo* service) {
  char sysId[256] = {};
  PALA_GetSysID(sysId, sizeof sysId);
  WCHAR version[512] = {};
  PALA_GetAppVersion(version, 512);
  const SessionIds ids = CurrentSession();
  AddHttpHeader(service, Wide(sysId).c_str(), "x-did: %s");
  AddHttpHeader(service, version, "x-app-version: %s");
  // AddHttpHeader skips empty text, so without a session x-uid and x-cid are left out altogether
  // instead of being sent blank.
  AddHttpHeader(service, ids.uid, "x-uid: %s");
  AddHttpHeader(service, ids.cid, "x-cid: %s");
  service->AddHeader("x-client: win");
}

// The time is a parameter so that a signing caller can send the very value it signed.
void AddTimeHeader(CKTWebservo* service, int64_t now) {
  char time[64];
  std::snprintf(time, sizeof time, "x-ts: %" PRId64, now);
  service->AddHeader(time);
}

// What a business-data request signs of its URL: from the character before the first "dory"
// to the end (the whole URL when it begins with "dory"; nothing without one).
std::string SignedUrlPart(const WCHAR* url) {
  const std::u16string text = url;
  const size_t dory = text.find(u"dory");
  if (dory == std::u16string::npos) return {};
  return Narrow(text.substr(dory == 0 ? 0 : dory - 1).c_str());
}

// Has the shape of the output's resultRelease callback, hence the untyped argument and the
// constant result.
int ReleaseBusinessData(void* record) {
  NWOS_BusinessDataInfo_Free(static_cast<NWOS_BusinessDataInfo*>(record));
  return 0;
}

// Gives a shared null value instead of failing when the key is absent or the parent is not an
// object, so lookups can be nested without checks in between. The result is a reference into
// "object": do not pass a temporary and keep what comes back.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  return object.isObject() && object.isMember(key) ? object[key] : kNull;
}

WCHAR* TextOf(const Json::Value& value) { return JsonValueOSStringDup(value); }

// Returns null when "titles" or "redirectInfo" is present but is not an object; when they are
// merely absent, a record is still made. Callers store the null in their array, so one malformed
// entry does not shift the others.
SQuorvelHelperSingleInfo* ReadHelperEntry(const Json::Value& entry) {
  const Json::Value& titles = Member(entry, "titles");
  const Json::Value& redirect = Member(entry, "redirectInfo");
  if (!(titles.isObject() || titles.isNull()) || !(redirect.isObject() || redirect.isNull())) return nullptr;
  SQuorvelHelperSingleInfo* info = SQuorvelHelperSingleInfo_New();
  if (!info) return nullptr;
  info->titleZhCn = TextOf(Member(titles, "zh_CN"));
  info->titleZhTw = TextOf(Member(titles, "zh_TW"));
  info->titleEnUs = TextOf(Member(titles, "en_US"));
  info->url = TextOf(Member(redirect, "url"));
  return info;
}

// Every slot is set to null at once, because the callers fill the array by index and skip entries
// they cannot read. Callers rule out an empty list before asking for an array.
template <class T>
T** NewPointerArray(Json::ArrayIndex n) {
  auto** items = static_cast<T**>(WH_ALLOC(sizeof(T*) * n));
  if (items)
    for (Json::ArrayIndex i = 0; i < n; ++i) items[i] = nullptr;
  return items;
}

}  // namespace

// Adds "format" with the UTF-8 value as one header line: 0, or -1 when nothing was added.
int AddHttpHeader(CKTWebservo* service, const WCHAR* value, const char* format) {
  if (!service) {
    WH_LOG("unkown_error", "pWebservo is null. ");
    return -1;
  }
  if (IsEmptyText(value)) return -1;
  char line[256];
  // "format" is used as a printf format and must hold exactly one %s and no other conversion. The
  // line is cut at 255 bytes including the header name: "x-app-version: " takes 15, which leaves
  // 240 bytes of UTF-8 for the value.
  std::snprintf(line, sizeof line, format, Narrow(value).c_str());
  service->AddHeader(line);
  return 0;
}

int ParseHttpJsonMsgId(HTTPS_Output* output, const Json::Value& root) { return ParseTextAnswer(output, root, "msgId"); }

int ParseHttpJsonDDSConfigInfo(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  HTTPS_DDSConfigInfo* info = HTTPS_DDSConfigInfo_New();
  if (!info) return 1;
  // The record is attached before it is filled, so the early returns below leave it with the
  // output and need no cleanup of their own.
  AttachResult(output, info);
  ReadFields(info, {WH_FIELD(HTTPS_DDSConfigInfo, "code", Text, code), WH_FIELD(HTTPS_DDSConfigInfo, "msg", Text, msg)},
             root);
  const Json::Value& value = Member(root, "value");
  // An answer without a "value" object is still accepted: code and msg have been read by now and
  // tell the caller what the service said.
  if (!value.isObject()) return 0;
  ReadFields(info,
             {WH_FIELD(HTTPS_DDSConfigInfo, "ddsUrl", Text, ddsUrl),
              WH_FIELD(HTTPS_DDSConfigInfo, "dayTimes", UInt32, dayTimes),
              WH_FIELD(HTTPS_DDSConfigInfo, "randomTime", UInt32, randomTime)},
             value);
  const Json::Value& week = Member(value, "week");
  if (week.isArray() && !week.empty()) {
    // Joins the days into one text: ["1","3","5"] first becomes "1,3,5," and then loses its
    // trailing comma. Days that give no text are passed over.
    std::u16string days;
    for (const Json::Value& day : week) {
      WCHAR* text = JsonValueOSStringDup(day);
      if (!text) continue;
      days += text;
      days += u',';
      // The duplicate belongs to this loop, and its text has already been copied into "days".
      TrackedFree(text);
    }
    while (!days.empty() && days.back() == u',') days.pop_back();
    info->week = DupTextW(days);
  }
  // The names "time" and "tabIndex" recur in "first", "second" and "custom", so each object is
  // read separately into its own group of fields.
  ReadFields(info,
             {WH_FIELD(HTTPS_DDSConfigInfo, "time", Text, firstTime),
              WH_FIELD(HTTPS_DDSConfigInfo, "tabIndex", Text, firstTabIndex)},
             Member(value, "first"));
  ReadFields(info,
             {WH_FIELD(HTTPS_DDSConfigInfo, "firstLimit", Text, secondFirstLimit),
              WH_FIELD(HTTPS_DDSConfigInfo, "time", Text, secondTime),
              WH_FIELD(HTTPS_DDSConfigInfo, "between", Text, secondBetween),
              WH_FIELD(HTTPS_DDSConfigInfo, "tabIndex", Text, secondTabIndex)},
             Member(value, "second"));
  ReadFields(info,
             {WH_FIELD(HTTPS_DDSConfigInfo, "am", Text, customAm), WH_FIELD(HTTPS_DDSConfigInfo, "pm", Text, customPm),
              WH_FIELD(HTTPS_DDSConfigInfo, "loginTimes", Text, customLoginTimes),
              WH_FIELD(HTTPS_DDSConfigInfo, "tabIndex", Text, customTabIndex)},
             Member(value, "custom"));
  return 0;
}

// The "value" member is Base64 text that holds a second JSON document, and that inner document
// fills the record. A missing value, a failed decode and a failed inner parse all return 1.
int ParseHttpJsonBusinessData(HTTPS_Output* output, const Json::Value& root) {
  if (!output) {
    WH_LOG("unkown_error", "dstOutput is null");
    return 1;
  }
  NWOS_BusinessDataInfo* record = NWOS_BusinessDataInfo_New(1);
  if (!record) return 1;
  // A record of the messaging library: the output frees it with that library's operation.
  AttachResult(output, nullptr);
  // From here the output owns the record, which is why the failing returns below do not free it.
  // The result and its release callback belong together: this record comes from another library,
  // and the cast only fits it into the field.
  output->result = reinterpret_cast<HTTPS_RecordHead*>(record);
  output->resultRelease = ReleaseBusinessData;
  const std::string value = JsonValueToString(Member(root, "value"));
  if (value.empty()) return 1;
  INT length = 0;
  BYTE* decoded = nullptr;
  if (PALA_Base64Decode1(value.c_str(), &length, &decoded) != 0 || !decoded) {
    PALA_FreeMemory(decoded);
    return 1;
  }
  // The copy is made with the decoded length, so the buffer needs no terminator, and it can be
  // freed before the parsing starts.
  const std::string json(reinterpret_cast<const char*>(decoded), static_cast<size_t>(length));
  PALA_FreeMemory(decoded);
  return ParseJsonBusinessData(json.c_str(), record) == 0 ? 0 : 1;
}

int ParseHttpJsonGroupQR(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  HTTPS_GroupQR* qr = HTTPS_GroupQR_New();
  if (!qr) return 1;
  AttachResult(output, qr);
  // A code that is not a 32-bit integer counts as a failure like any nonzero code.
  const Json::Value& code = Member(root, "code");
  // A missing code passes as success, while a code of 1 or the text "0" fails. On failure the
  // record stays attached with its fields unread.
  if (!code.isNull() && (!code.isInt() || code.asInt() != 0)) return 1;
  const Json::Value& value = Member(root, "value");
  qr->qrCode = JsonValueOSStringDup(Member(value, "qrCode"));
  qr->timeline = JsonValueToInt64(Member(value, "timeline"));
  // The group id is not read from the answer but from the output's userData, which must therefore
  // be a PayloadStringW whenever it is set for this kind of request.
  if (auto* group = reinterpret_cast<PayloadStringW*>(output->userData)) qr->groupId = DupTextW(group->text);
  return 0;
}

int ParseHttpJsonSwitchInfo(HTTPS_Output* output, const Json::Value& root) {
  if (!output) {
    WH_LOG("unkown_error", "dstOutput is null");
    return 1;
  }
  SSwitchConfigInfo* config = SSwitchConfigInfo_New();
  if (!config) return 1;
  AttachResult(output, config);
  const Json::Value& modules = Member(root, "modules");
  // "modules" may be an array or an object, since iterating a jsoncpp object visits its member
  // values. Anything else leaves an empty configuration and still counts as success.
  if (!modules.isArray() && !modules.isObject()) return 0;
  for (const Json::Value& module : modules) {
    // Only the advert module has a record to go into.
    if (JsonValueToString(Member(module, "key")) != "ad") continue;
    SAdvertSwitchInfo* advert = SAdvertSwitchInfo_New();
    if (!advert) continue;
    // When several modules carry the key "ad", the last one wins. The new record is allocated
    // first, so a failed allocation keeps the earlier one.
    ReleaseRecord(config->advert);
    config->advert = advert;
    advert->key = JsonValueOSStringDup(Member(module, "key"));
    const Json::Value& value = Member(module, "value");
    if (value.isMember("ver")) advert->ver = JsonValueOSStringDup(value["ver"]);
    const Json::Value& flags = Member(value, "flagArr");
    if (!flags.isArray() || flags.empty()) continue;
    advert->switches = NewPointerArray<SSwitchInfo>(flags.size());
    if (!advert->switches) continue;
    for (Json::ArrayIndex i = 0; i < flags.size(); ++i) {
      // Counted before the entry is checked, so the count matches the array's length and not the
      // number of readable flags. Three flags with a bare number in the middle give a count of 3
      // and a null in slot 1; readers must test each slot.
      ++advert->switchCount;
      const Json::Value& flag = flags[i];
      if (!flag.isObject() || flag.empty()) continue;
      SSwitchInfo* entry = SSwitchInfo_New();
      if (!entry) continue;
      ReadFields(entry, {WH_FIELD(SSwitchInfo, "name", Text, name), WH_FIELD(SSwitchInfo, "flag", UInt32, flag)}, flag);
      advert->switches[i] = entry;
    }
  }
  return 0;
}

int ParseHttpJsonQuorvelHelper(HTTPS_Output* output, const Json::Value& root) {
  if (!output) {
    WH_LOG("unkown_error", "dstOutput is null");
    return 1;
  }
  SQuorvelHelperInfo* helper = SQuorvelHelperInfo_New();
  if (!helper) return 1;
  AttachResult(output, helper);
  helper->version = JsonValueOSStringDup(Member(root, "version"));
  // The whole answer is kept as compact text next to the parsed fields, even when "configList" is
  // missing or empty. A line feed at the end of the written text is dropped.
  std::string whole = WriteJsonCompact(root);
  if (!whole.empty() && whole.back() == '\n') whole.pop_back();
  if (!whole.empty()) helper->answer = DupTextW(Wide(whole.c_str()));
  const Json::Value& configs = Member(root, "configList");
  if (!configs.isArray() || configs.empty()) return 0;
  helper->configs = NewPointerArray<SQuorvelHelperConfig>(configs.size());
  if (!helper->configs) return 0;
  // Set only once the array exists, so a nonzero count never goes with a null array. Slots whose
  // allocation fails stay null but are counted.
  helper->configCount = static_cast<int32_t>(configs.size());
  for (Json::ArrayIndex i = 0; i < configs.size(); ++i) {
    SQuorvelHelperConfig* config = SQuorvelHelperConfig_New();
    if (!config) continue;
    helper->configs[i] = config;
    const Json::Value& entry = configs[i];
    // This may be null for a malformed entry; its children are read all the same.
    config->info = ReadHelperEntry(entry);
    const Json::Value& children = Member(entry, "childrenList");
    if (!children.isArray() || children.empty()) continue;
    config->children = NewPointerArray<SQuorvelHelperSingleInfo>(children.size());
    if (!config->children) continue;
    config->childCount = static_cast<int32_t>(children.size());
    // Children are read one level deep: a "childrenList" inside a child is ignored. A malformed
    // child leaves a null slot that childCount still includes.
    for (Json::ArrayIndex j = 0; j < children.size(); ++j) config->children[j] = ReadHelperEntry(children[j]);
  }
  return 0;
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API LONG WINAPI HTTPS_MSG_Portal_Browse(const WCHAR* pageUrl) {
  // Exceptions must not cross the C interface, so whatever is thrown while the request is built
  // ends as -1.
  try {
    // Without an address there is no page view to report, so this returns 0 and not an error.
    if (IsEmptyText(pageUrl)) return 0;
    Json::Value body(Json::objectValue);
    PutText(body, "url", pageUrl);
    return Queue(BuildDiskRequest(DISK_KIND(MSG_PORTAL_BROWSE), u"103", u"/eg/msg/addMessageView.do", &body,
                                  Alloc_StringW(pageUrl)));
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_GetDDSConfig() {
  try {
    static const char kBody[] = "api=dds.config.pc";
    CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_POST);
    if (!service) return -1;
    // The size of the array includes the terminating zero; taking one off sends the 17 characters
    // of text alone.
    service->SetBody(kBody, sizeof kBody - 1, 0);
    AddClientHeaders(service);
    AddTimeHeader(service, RecordhubCurrentTime());
    auto* request = new CEMHttpRequest(DISK_KIND(DDS_CONFIG_INFO), service);
    request->SetNeedToken(true);
    request->SetTokenAsHeader(true);
    request->SetWebservoName(u"dds_config_info");
    request->SetSubUrl(u"");
    request->SetResponseHandler(OnHttpReceive);
    return Queue(request);
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_GetBusinessData(const WCHAR* url) {
  return Guarded([&]() -> CEMHttpRequest* {
    if (!url) {
      WH_LOG("unkown_error", "pszURL is null. ");
      return nullptr;
    }
    CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_GET);
    if (!service) return nullptr;
    service->SetBody("", 0, 1);
    // The clock is read once, for both the signature and the x-ts header. Two readings could
    // differ, and the signature would then not match the time sent with it.
    const int64_t now = RecordhubCurrentTime();
    const std::string sign =
        Sha1Text(std::string(WebhallSignSalt()) + "GET" + SignedUrlPart(url) + std::to_string(now));
    AddClientHeaders(service);
    service->AddHeader("x-source: client");
    AddTimeHeader(service, now);
    AddHttpHeader(service, Wide(sign.c_str()).c_str(), "x-sign: %s");
    auto* request = new CEMHttpRequest(DISK_KIND(HTTP_BUSINESS_TO_IM), service);
    request->SetWebservoName(u"app_to_im");
    request->SetUrl(url);
    request->SetNeedToken(true);
    request->SetTokenAsHeader(true);
    request->SetResponseHandler(OnHttpReceive);
    return request;
  });
}

WEBHALL_API LONG WINAPI HTTPS_GetGroupQR(const WCHAR* groupId) {
  try {
    // Only null is turned away, with 0; an empty id still leads to a request, unlike an empty
    // address in HTTPS_MSG_Portal_Browse.
    if (!groupId) return 0;
    Json::Value body(Json::objectValue);
    body["type"] = "group_vcard";
    PutText(body, "groupId", groupId);
    return Queue(
        BuildDiskRequest(DISK_KIND(HTTP_GROUP_QR), u"group_qr", u"/qr/generate.json", &body, Alloc_StringW(groupId)));
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_GetSwitchInfo(const WCHAR* advertSwitchVersion) {
  try {
    char os[128] = {};
    PALA_GetOSVersion(os, sizeof os);
    // Stays 0 when no version is given or the conversion fails. strtoll reads leading digits only,
    // so "12a" gives 12 and "a" gives 0.
    long long version = 0;
    if (advertSwitchVersion) {
      char* narrow = nullptr;
      if (PALA_WC2MBEx(advertSwitchVersion, &narrow) == 0 && narrow)
        version = std::strtoll(narrow, nullptr, 10);
      else
        WH_LOG("client_debug", "can not convert wchar to char");
      // Reached on both branches, so the converted text is freed whether or not it was used.
      PALA_FreeMemory(narrow);
    }
    Json::Value module(Json::objectValue);
    module["key"] = "ad";
    // The cast picks jsoncpp's 64-bit constructor; a plain long long can be ambiguous where
    // Json::Int64 is a different type.
    module["ver"] = static_cast<Json::Int64>(version);
    Json::Value body(Json::objectValue);
    body["osName"] = "Windows";
    body["osVersion"] = os;
    body["manufacturers"] = "MicroSoft";
    body["deviceModel"] = "PC";
    body["configuration"] = "release";
    body["channelId"] = "";
    // Appending to the still missing "modules" member turns it into an array. Its key "ad" is the
    // one ParseHttpJsonSwitchInfo looks for.
    body["modules"].append(module);
    CEMHttpRequest* request = BuildDiskRequest(DISK_KIND(HTTP_SWITCH_INFO), u"switch_info", u"", &body, nullptr);
    // Checked here and not left to Queue, because the request is used before it gets there.
    if (!request) return -1;
    request->SetUrl(ServiceUrlWithQuery(u"switch_info", false).c_str());
    // The session ids travel in the query instead, so the request does not have to wait for a
    // token.
    request->SetNeedToken(false);
    return Queue(request);
  } catch (...) {
    return -1;
  }
}

WEBHALL_API LONG WINAPI HTTPS_QuorvelHelper() {
  try {
    CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_GET);
    if (!service) return -1;
    service->SetBody("", 0, 1);
    auto* request = new CEMHttpRequest(DISK_KIND(HTTP_QUORVEL_HELPER), service);
    // The ids are read while the URL is built, so a later change of session does not alter a
    // request already made.
    request->SetUrl(ServiceUrlWithQuery(u"quorvel_helper", true).c_str());
    request->SetNeedToken(false);
    request->SetResponseHandler(OnHttpReceive);
    return Queue(request);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
