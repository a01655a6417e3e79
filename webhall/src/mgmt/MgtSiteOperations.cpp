// The work-log reads, to-do pages, channel images, attendance, the merged poll and the
// cloud-message history requests.
#include <string>

#include "common/AnswerParsers.h"
#include "basewell/basewell.h"
#include "mgmt/MgtOperations.h"
#include "mgmt/MgtParse.h"
#include "webhall/webpa.h"

using namespace webhall;

namespace {

constexpr const WCHAR* kAttendanceService = u"126";

// The form gets the action first, then the caller's values, then the zone. `more` may be empty and
// is then skipped. The lambdas capture by reference, so they are valid only while this call lasts.
int WorkLogRead(int type, const char* typeName, const char* action, const std::function<void(CKTWebservo*)>& more) {
  return Guarded([&] {
    return BuildMgtRequest({type, typeName, REQUEST_POST, u"118", u"/devizodedador"}, [&](CKTWebservo* service) {
      AddTypeAction(service, "workLog", action);
      if (more) more(service);
      AddZone(service);
    });
  });
}

// The image path as the sub-path: as given after "/" or "?", else behind a "/".
int ChannelImage(int type, const char* typeName, const WCHAR* serviceId, const WCHAR* path) {
  // Tested first, because a string cannot be built from a null pointer. Empty text is accepted.
  if (!path) return 0;
  std::u16string subPath = path;
  // "a.png" becomes "/a.png", "?id=1" stays as it is, and empty text becomes "/".
  if (subPath.empty() || (subPath[0] != u'/' && subPath[0] != u'?')) subPath = u"/" + subPath;
  return Guarded([&] { return BuildMgtRequest({type, typeName, REQUEST_POST, serviceId, subPath}, {}); });
}

// The action stands in the address here, and the callers put it into the form as well through
// AddTypeAction, so both have to name the same one. The sub-path already contains a "?", which
// makes CommonQuery continue with "&".
int AttendanceRequest(int type, const char* typeName, const std::u16string& action,
                      const std::function<void(CKTWebservo*)>& values, void* payload = nullptr) {
  return Guarded([&] {
    return BuildMgtRequest({type, typeName, REQUEST_POST, kAttendanceService,
                            u"/Attend/attendServlet?type=attendance&action=" + action},
                           values, payload);
  });
}

// Seconds (up to the last second of 2500) become milliseconds; larger values already are.
int64_t CloudTime(int64_t time) { return time <= 16756732799LL ? time * 1000 : time; }

// Asks for one stretch of a conversation, bounded on one side only: a positive `from` wins and
// `to` is then not sent. With `to` 1700000000, `from` 0 and length 20 the query is
// "to=1700000000000&length=20"; with `from` 1600000000 it is "from=1600000000000&length=20".
int CloudMessages(int type, const char* typeName, const char16_t* prefix, const std::u16string& key, int64_t to,
                  int64_t from, int length) {
  // 16756732799 is the last value taken as seconds; 16756732800 passes unchanged as milliseconds.
  // Zero stays zero, so an unset `from` still reads as unset after the conversion.
  const int64_t toMs = CloudTime(to);
  const int64_t fromMs = CloudTime(from);
  const std::string range = fromMs > 0 ? "from=" + std::to_string(fromMs) : "to=" + std::to_string(toMs);
  const std::u16string extraQuery = Wide((range + "&length=" + std::to_string(length)).c_str());
  return Guarded([&] {
    // The prefix goes into the sub-path alone. The bare key also travels as extra info and as a
    // payload copy, so it can be matched without cutting the prefix off.
    MgtRequestForm form{type, typeName, REQUEST_GET, u"msg_cloud", prefix + key};
    form.extraQuery = extraQuery;
    form.extraInfo = key;
    return BuildMgtRequest(form, {}, Alloc_StringW(key.c_str()));
  });
}

}  // namespace

// The action of a check kind; a kind the site does not know checks in.
std::u16string AttendanceActionName(int kind) {
  // Kind 1 has no case of its own and takes the default. StoreAttendanceCheck groups its kinds in
  // the same way, 1 and 2 as check-in, 3 and 4 as check-out, so a new kind needs a place in both.
  switch (kind) {
    case 2: return u"force_checkin";
    case 3: return u"checkout";
    case 4: return u"update_checkout";
    default: return u"checkin_pre";
  }
}

extern "C" {

WEBHALL_API int WINAPI WEBPA_WorklogGetTimeRule() {
  return WorkLogRead(WORKLOG_SCET_GET, "WORKLOG_SCET_GET", "rule", {});
}

WEBHALL_API int WINAPI WEBPA_WorklogGetList(const WEBPS_Req_WorkLogList* query) {
  // Refused before anything is built, since the lambda below reads through this pointer.
  if (!query) return 0;
  return WorkLogRead(WORKLOG_GET, "WORKLOG_GET", "list", [&](CKTWebservo* service) {
    service->AddTextValue("scope", std::to_string(query->scope).c_str());
    service->AddIntValue("pageMax", query->pageMax);
    service->AddIntValue("curr", query->curr);
    service->AddIntValue("contentMax", query->contentMax);
  });
}

WEBHALL_API int WINAPI WEBPA_WorklogGetContent(int64_t id) {
  return WorkLogRead(WORKLOG_GET_CONTENT, "WORKLOG_GET_CONTENT", "view",
                     [&](CKTWebservo* service) { service->AddIntValue("id", id); });
}

// Sends the filter and paging values, with a copy of the whole query as the payload. StoreToDoList
// later sets the current page from the query held in its record.
WEBHALL_API int WINAPI WEBPA_GetTDListList(const WEBPS_Req_TDListList* query) {
  if (!query) return 0;
  return Guarded([&] {
    return BuildMgtRequest({TDLIST_GETLISTINFO, "TDLIST_GETLISTINFO", REQUEST_POST, u"118", u"/devizodedador"},
                           [&](CKTWebservo* service) {
                             AddTypeAction(service, "tdlist", "list");
                             AddLocalTime(service, "begin", query->begin);
                             AddLocalTime(service, "end", query->end);
                             service->AddIntValue("label", query->label);
                             service->AddIntValue("category", query->category);
                             service->AddIntValue("status", query->status);
                             service->AddIntValue("pageMax", query->pageMax);
                             service->AddIntValue("curr", query->curr);
                           },
                           Alloc_TDQuery(*query));
  });
}

// Uses the same request type as WEBPA_GetTDListList, with the action "poll" and no payload.
// WEBPA_IsRequesting goes by type, so it cannot tell the two apart.
WEBHALL_API int WINAPI WEBPA_GetTDList(const WCHAR* ids) {
  if (!ids) return 0;
  return Guarded([&] {
    return BuildMgtRequest({TDLIST_GETLISTINFO, "TDLIST_GETLISTINFO", REQUEST_POST, u"118", u"/devizodedador"},
                           [&](CKTWebservo* service) {
                             AddTypeAction(service, "tdlist", "poll");
                             AddEncodedValue(service, "ids", ids);
                           });
  });
}

WEBHALL_API int WINAPI WEBPA_GetDynamicChannelImage(const WCHAR* path) {
  return ChannelImage(CHANNEL_IMAGE, "CHANNEL_IMAGE", u"channel", path);
}

WEBHALL_API int WINAPI WEBPA_GetDynamicChannelImageThird(const WCHAR* path) {
  return ChannelImage(CHANNEL_IMAGE_THIRD, "CHANNEL_IMAGE_THIRD", u"open_app", path);
}

WEBHALL_API int WINAPI WEBPA_GetAttendanceInfo() {
  return AttendanceRequest(ATTENDANCE_INFO, "ATTENDANCE_INFO", u"poll", [](CKTWebservo* service) {
    AddTypeAction(service, "attendance", "poll");
    service->AddTextValue("version", "2");
  });
}

WEBHALL_API int WINAPI WEBPA_CheckAttendance(int kind, const WCHAR* section) {
  // Only null is refused; an empty section is sent on as an empty value.
  if (!section) return 0;
  // Worked out once and used for both the address and the form, which keeps the two in step. The
  // lambda refers to this local, so it has to outlive the call below.
  const std::u16string action = AttendanceActionName(kind);
  return AttendanceRequest(ATTENDANCE_CHECK, "ATTENDANCE_CHECK", action, [&](CKTWebservo* service) {
    AddTypeAction(service, "attendance", Narrow(action.c_str()).c_str());
    AddEncodedValue(service, "section", section);
  });
}

// An empty comment is refused like a null one, so a remark cannot be cleared this way. The copy
// passed as payload reaches the parser through the output record, which keeps the sent text at
// hand when the answer arrives.
WEBHALL_API int WINAPI WEBPA_EditAttendanceRemark(const WCHAR* comment) {
  if (!comment || !*comment) return 0;
  return AttendanceRequest(
      ATTENDANCE_EDIT_REMARK, "ATTENDANCE_EDIT_REMARK", u"edit",
      [&](CKTWebservo* service) {
        AddTypeAction(service, "attendance", "edit");
        AddEncodedValue(service, "comment", comment);
      },
      Alloc_StringW(comment));
}

WEBHALL_API int WINAPI WEBPA_SetAttendanceRemind(int on) {
  return AttendanceRequest(ATTENDANCE_SET_REMIND, "ATTENDANCE_SET_REMIND", u"awoke", [&](CKTWebservo* service) {
    AddTypeAction(service, "attendance", "awoke");
    // Any nonzero `on` sends "-1"; zero sends "0".
    service->AddTextValue("awoke_role", on ? "-1" : "0");
  });
}

WEBHALL_API int WINAPI WEBPA_GetCollectionInfo(const WCHAR* fromVer, const WCHAR* upVer, const WCHAR* upSrc,
                                               const WCHAR* upType) {
  return Guarded([&] {
    return BuildMgtRequest({GET_COLLECTION_INFO, "GET_COLLECTION_INFO", REQUEST_POST, u"merged",
                            u"/client/mergedProtocol.do?type=general&action=poll"},
                           [&](CKTWebservo* service) {
                             AddTypeAction(service, "general", "poll");
                             // The adjacent literals join into one comma-separated value, so a
                             // line that has another after it must end in a comma.
                             AddEncodedValue(service, "data",
                                             u"attendance,workLog_rule,winChannel2_version,share_config_status,"
                                             u"share_users_list,share_node_list");
                             AddEncodedValue(service, "from_ver", fromVer);
                             AddEncodedValue(service, "up_ver", upVer);
                             AddEncodedValue(service, "up_src", upSrc);
                             AddEncodedValue(service, "up_type", upType);
                           });
  });
}

WEBHALL_API int WINAPI WEBPA_GetSUCCloudMessage(const WCHAR* userA, const WCHAR* userB, int64_t to, int64_t from,
                                                int length) {
  if (!userA || !userB) return 0;
  // One key per pair, whichever side asks: the smaller number first.
  const int64_t a = std::strtoll(Narrow(userA).c_str(), nullptr, 10);
  // Compared as numbers because text order would put "10" before "9". Text without leading digits
  // counts as 0.
  const int64_t b = std::strtoll(Narrow(userB).c_str(), nullptr, 10);
  // For users "10" and "9" the key is "9_10" from either side, giving the sub-path "/chat/9_10".
  // The original texts are joined, not the parsed numbers, so leading zeros survive. On a tie
  // userA stays first.
  const std::u16string first = b < a ? userB : userA;
  const std::u16string second = b < a ? userA : userB;
  return CloudMessages(CM_GET_SUC_MESSAGE, "CM_GET_SUC_MESSAGE", u"/chat/", first + u"_" + second, to, from, length);
}

WEBHALL_API int WINAPI WEBPA_GetMUCCloudMessage(const WCHAR* room, int64_t to, int64_t from, int length) {
  if (!room) return 0;
  // The room text is the whole key and goes into the sub-path as given, behind "/muc/".
  return CloudMessages(CM_GET_MUC_MESSAGE, "CM_GET_MUC_MESSAGE", u"/muc/", room, to, from, length);
}

WEBHALL_API int WINAPI WEBPA_GetGroupCloudMessage(const WCHAR* group, int64_t to, int64_t from, int length) {
  if (!group) return 0;
  return CloudMessages(CM_GET_GROUP_MESSAGE, "CM_GET_GROUP_MESSAGE", u"/group/", group, to, from, length);
}
}
