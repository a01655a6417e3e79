// The work-log, to-do and channel requests.
#include <string>

#include "common/AnswerParsers.h"
#include "basewell/basewell.h"
#include "mgmt/MgtOperations.h"
#include "webhall/webpa.h"

using namespace webhall;

namespace {

// Shared by the work-log and to-do requests; the channel requests bring sub-paths of their own.
constexpr const WCHAR* kDevizodedador = u"/devizodedador";

// Supplies the service id and sub-path that these requests have in common; the caller adds only
// its type, method and form values. The callers' lambdas capture their parameters by reference, so
// `values` may run only until this call returns and must not be stored for later.
int WorkRequest(int type, const char* typeName, REQUEST_TYPE kind, const std::function<void(CKTWebservo*)>& values) {
  return Guarded([&] { return BuildMgtRequest({type, typeName, kind, u"118", kDevizodedador}, values); });
}

// Channel contents: what to send back ("all", "text", "image") and the ids, "0" for none.
int ChannelContent(int type, const char* typeName, const WCHAR* serviceId, const char16_t* subPath,
                   const char* kindName, const WCHAR* ids, int kind) {
  // Null and empty differ: null ids send no request and return 0, while an empty text is a valid
  // call that goes out with "0".
  if (!ids) return 0;
  return Guarded([&] {
    return BuildMgtRequest({type, typeName, REQUEST_POST, serviceId, subPath},
                           [&](CKTWebservo* service) {
                             // The type and action stand here and in the query of the caller's
                             // subPath as well, so a change to one has to be made in both.
                             AddTypeAction(service, kindName, "poll");
                             service->AddTextValue("image_spec", "normal");
                             static const char* const kData[] = {"all", "text", "image"};
                             // kind indexes kData, so 1 sends "text". A value outside 0 to 2 adds
                             // no "data" at all, yet the request still goes out and its buffer
                             // still carries that kind.
                             if (kind >= 0 && kind <= 2) service->AddTextValue("data", kData[kind]);
                             if (*ids)
                               AddEncodedValue(service, "ids", ids);
                             else
                               service->AddTextValue("ids", "0");
                           },
                           Alloc_IntBuffer(kind));
  });
}

int ChannelVersion(int type, const char* typeName, const WCHAR* serviceId, const char16_t* subPath,
                   const char* kindName) {
  // No ids, kind or buffer go along: the version request consists of its type and action.
  return Guarded([&] {
    return BuildMgtRequest({type, typeName, REQUEST_POST, serviceId, subPath},
                           [&](CKTWebservo* service) { AddTypeAction(service, kindName, "version"); });
  });
}

}  // namespace

extern "C" {

// Goes out as REQUEST_UPLOAD even when there is no attachment, so the request kind doesn't tell
// whether a file is included.
WEBHALL_API int WINAPI WEBPA_WorklogAddContent(const WEBPS_Req_WorkLogAdd* content) {
  if (!content) return 0;
  return WorkRequest(WORKLOG_ADD, "WORKLOG_ADD", REQUEST_UPLOAD, [&](CKTWebservo* service) {
    AddTypeAction(service, "workLog", "add");
    AddEncodedValue(service, "newContent", content->content);
    // A null path and an empty one both mean a log without a file.
    if (content->attachmentPath && *content->attachmentPath) {
      // For "/tmp/a/plan.txt" the last separator is at 6, so the name is what starts at 7,
      // "plan.txt". A path with no separator is used whole.
      const std::u16string path = content->attachmentPath;
      // The file's name after its folder (either separator: paths are native here).
      const size_t slash = path.find_last_of(u"\\/");
      const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
      // The encoded text belongs to this block, which frees it once the file value is added. If
      // encoding gives null, the file is still added, with an empty name.
      char* encoded = URLEncode(name.c_str());
      service->AddFileValue("attachment", encoded ? encoded : "", content->attachmentPath);
      TrackedFree(encoded);
    }
    AddZone(service);
  });
}

WEBHALL_API int WINAPI WEBPA_WorklogEditContent(const WEBPS_Req_WorkLogEdit* edit) {
  if (!edit) return 0;
  return WorkRequest(WORKLOG_EDIT, "WORKLOG_EDIT", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "workLog", "editSegment");
    service->AddIntValue("contentType", edit->contentType);
    service->AddIntValue("id", edit->id);
    // The "content" value is sent in either case, so clearing a segment's text reaches the server
    // as an explicit empty value rather than a missing one.
    if (edit->content && *edit->content)
      AddEncodedValue(service, "content", edit->content);
    else
      service->AddTextValue("content", "");
    AddZone(service);
  });
}

// Takes the attachment's id alone; the log it belongs to is not sent.
WEBHALL_API int WINAPI WEBPA_WorklogDeleteAttachment(int64_t attachmentId) {
  return WorkRequest(WORKLOG_DELETE_ACCE, "WORKLOG_DELETE_ACCE", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "workLog", "removeAttachment");
    service->AddIntValue("id", attachmentId);
  });
}

// The item's id is not sent, as the server's answer brings one back. Its time goes under "typeId",
// the name by which the list parser reads it again.
WEBHALL_API int WINAPI WEBPA_NewTDList(const WEBPS_Req_TDList* item) {
  if (!item) return 0;
  return WorkRequest(TDLIST_ADD, "TDLIST_ADD", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "tdlist", "addTdlist");
    AddEncodedValue(service, "content", item->content);
    service->AddIntValue("label", item->label);
    service->AddIntValue("category", item->category);
    service->AddIntValue("status", item->status);
    AddLocalTime(service, "typeId", item->time);
  });
}

// Shares its structure with WEBPA_NewTDList but sends no label or status: values set there are
// ignored, and changing them takes WEBPA_ModifyTDListStatus or WEBPA_ModifyTDListLabel.
WEBHALL_API int WINAPI WEBPA_EditTDList(const WEBPS_Req_TDList* item) {
  if (!item) return 0;
  return WorkRequest(TDLIST_EDIT, "TDLIST_EDIT", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "tdlist", "editTdlist");
    AddEncodedValue(service, "content", item->content);
    service->AddIntValue("category", item->category);
    service->AddIntValue("id", item->id);
    AddLocalTime(service, "typeId", item->time);
  });
}

// One status applies to the whole ids text, which is encoded and passed on without being split or
// checked here, so its format is the caller's duty.
WEBHALL_API int WINAPI WEBPA_ModifyTDListStatus(const WEBPS_Req_TDListStatus* change) {
  if (!change) return 0;
  return WorkRequest(TDLIST_EDIT_STATUS, "TDLIST_EDIT_STATUS", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "tdlist", "updateTdlistStatus");
    service->AddIntValue("status", change->status);
    AddEncodedValue(service, "ids", change->ids);
  });
}

// Works as the status change does, with one label for the whole ids text.
WEBHALL_API int WINAPI WEBPA_ModifyTDListLabel(const WEBPS_Req_TDListLabel* change) {
  if (!change) return 0;
  return WorkRequest(TDLIST_EDIT_LABEL, "TDLIST_EDIT_LABEL", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "tdlist", "updateTdlistLabel");
    service->AddIntValue("label", change->label);
    AddEncodedValue(service, "ids", change->ids);
  });
}

// Takes a single numeric id, unlike the status and label changes with their text of ids; several
// items need several calls.
WEBHALL_API int WINAPI WEBPA_DeleteTDList(int64_t id) {
  return WorkRequest(TDLIST_DELETE, "TDLIST_DELETE", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "tdlist", "deleteTdlist");
    service->AddIntValue("id", id);
  });
}

WEBHALL_API int WINAPI WEBPA_TransferTDList(const WEBPS_Req_TDListTransfer* transfer) {
  if (!transfer) return 0;
  return WorkRequest(TDLIST_TRANSFER, "TDLIST_TRANSFER", REQUEST_POST, [&](CKTWebservo* service) {
    AddTypeAction(service, "tdlist", "transferTdlist");
    service->AddIntValue("id", transfer->id);
    // The value is named "delete" on the wire; the field is `del` because the word is reserved in
    // C++.
    service->AddIntValue("delete", transfer->del);
    AddLocalTime(service, "moveTime", transfer->moveTime);
  });
}

// Carries no channel ids: it asks for the version only, and contents are fetched separately
// through WEBPA_GetDynamicChannel.
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelVersion() {
  return ChannelVersion(CHANNEL_VER, "CHANNEL_VER", u"channel",
                        u"/channel/winChannel2/poll.w?type=winChannel2&action=version", "winChannel2");
}

// ids may be empty but not null, and kind is 0 for all, 1 for text or 2 for images.
WEBHALL_API int WINAPI WEBPA_GetDynamicChannel(const WCHAR* ids, int kind) {
  return ChannelContent(CHANNEL_CONTENT, "CHANNEL_CONTENT", u"channel",
                        u"/channel/winChannel2/poll.w?type=winChannel2&action=poll", "winChannel2", ids, kind);
}

// The same exchange as WEBPA_GetDynamicChannelVersion against another service; its own request
// type keeps the two answers distinguishable.
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelVersionThird() {
  return ChannelVersion(CHANNEL_VER_THIRD, "CHANNEL_VER_THIRD", u"open_app",
                        u"/openapp/winOpenApp2/poll.w?type=winOpenApp2&action=version", "winOpenApp2");
}

// Follows the same rules for ids and kind as WEBPA_GetDynamicChannel, since both go through
// ChannelContent.
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelThird(const WCHAR* ids, int kind) {
  return ChannelContent(CHANNEL_CONTENT_THIRD, "CHANNEL_CONTENT_THIRD", u"open_app",
                        u"/openapp/winOpenApp2/poll.w?type=winOpenApp2&action=poll", "winOpenApp2", ids, kind);
}
}
