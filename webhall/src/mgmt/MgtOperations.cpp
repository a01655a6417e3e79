/*
 * Builds and queues web requests for mail, adverts and file sharing. An export checks its
 * arguments, then inside Guarded gives BuildMgtRequest a form and a lambda that writes the named
 * values; the file-share exports leave both to FileShareRequest. BuildMgtRequest makes the
 * service, lets the lambda fill it, wraps it in a CEMWebRequest and queues that, returning the new
 * id. The pending merged poll links one call to the next: while it is out, a poll it covers gets
 * its id back and nothing new is queued.
 */
#include "mgmt/MgtOperations.h"

#include "common/AnswerParsers.h"
#include "basewell/basewell.h"
#include "mgmt/MgtDelivery.h"
#include "mgmt/MgtParse.h"
#include "webhall/webpa.h"

namespace webhall {

void AddEncodedValue(CKTWebservo* service, const char* name, const WCHAR* text) {
  if (!service || !text || !*text) return;
  char* encoded = URLEncode(text);
  // When the encoding fails the value is left out and the request still goes ahead without it.
  if (!encoded) return;
  service->AddTextValue(name, encoded);
  // The buffer is released as soon as AddTextValue returns, so this relies on the service not
  // holding on to the pointer.
  TrackedFree(encoded);
}

void AddZone(CKTWebservo* service) { service->AddTextValue("timeZone", std::to_string(PALA_GetTimeZone()).c_str()); }

// Reverses the conversion the mail answers get: 1700028800 local with an offset of 28800 is sent
// as 1700000000000. The int64_t parameter keeps the whole calculation in 64 bits, which the
// milliseconds need.
void AddLocalTime(CKTWebservo* service, const char* name, int64_t time) {
  service->AddTextValue(name, std::to_string((time - PALA_GetTimeZone()) * 1000).c_str());
}

void AddTypeAction(CKTWebservo* service, const char* type, const char* action) {
  service->AddTextValue("type", type);
  service->AddTextValue("action", action);
}

// Takes over the caller's reference to payload on each return path: it is released when a pending
// poll stands in, when no service can be made, and once the request holds its own reference. A
// caller must not use or release payload afterwards.
LONG BuildMgtRequest(const MgtRequestForm& form, const std::function<void(CKTWebservo*)>& values, void* payload) {
  // A second merged poll is folded into the pending one as well, not just the polls it covers.
  // This comes before any service is made, so the caller's values are not written in that case; it
  // simply receives the id of the request already under way.
  if (IsMergedPollPart(form.type) || form.type == GET_COLLECTION_INFO) {
    if (const LONG pending = PendingMergedPoll()) {
      ReleaseRecord(payload);
      return pending;
    }
  }
  // Runs for each request that gets this far, so it has to bear repeated calls.
  RegisterMgtHandlers();
  CKTWebservo* service = CKTWebservo::NewInstance(form.kind);
  if (!service) {
    ReleaseRecord(payload);
    return 0;
  }
  // The values are written here and now, before the request is built and queued. That is why the
  // exports' lambdas may capture their arguments by reference: nothing calls them after this
  // function has returned.
  if (values) values(service);
  auto* request = new CEMWebRequest(form.typeName, form.type, service);
  request->SetServiceId(form.serviceId);
  request->SetSubPath(form.subPath.c_str());
  request->SetNeedToken(true);
  if (!form.extraQuery.empty()) request->SetExtraQuery(form.extraQuery.c_str());
  // Unlike the sub path and the extra query, which are passed as pointers into the form, this text
  // is handed over as a duplicate of its own.
  if (!form.extraInfo.empty()) request->SetExtraInfo(DupTextW(form.extraInfo.c_str()));
  if (payload) {
    request->SetUserData(payload);
    ReleaseRecord(payload);  // the request holds its own reference
  }
  const LONG id = QueueWebRequest(request);
  // Until its answer, the merged poll stands in for the polls it covers.
  if (form.type == GET_COLLECTION_INFO && id != 0) SetPendingMergedPoll(id);
  return id;
}

}  // namespace webhall

using namespace webhall;

namespace {

constexpr const WCHAR* kFileShare = u"file_share";
// FileShareRequest completes this with the kind and the action, so WEBPA_FSStart(1) ends up with
// /fileShare/share.do?type=config&action=start.
const std::u16string kShareDo = u"/fileShare/share.do?type=";

// A file-share request whose values are (type, action) and encoded texts in order.
int FileShareRequest(int type, const char* typeName, const char* kind, const char* action,
                     std::initializer_list<std::pair<const char*, const WCHAR*>> texts,
                     const std::function<void(CKTWebservo*)>& more = {}, bool writeValues = true) {
  // Copies the pairs but not the texts they point to, which have to stay valid until the call
  // returns.
  std::vector<std::pair<const char*, const WCHAR*>> list(texts);
  return Guarded([&] {
    return BuildMgtRequest({type, typeName, REQUEST_POST, kFileShare,
                            kShareDo + Wide(kind) + u"&action=" + Wide(action)},
                           [&](CKTWebservo* service) {
                             // A list request without entries sends no values at all.
                             if (!writeValues) return;
                             // The kind and action go out twice, in the sub path above and again
                             // as named values.
                             AddTypeAction(service, kind, action);
                             // Null or empty texts add nothing, so the exports can pass optional
                             // arguments straight through without testing them.
                             for (const auto& [name, text] : list) AddEncodedValue(service, name, text);
                             // Runs after the texts, so list entries follow the node and share_dir
                             // values they belong to.
                             if (more) more(service);
                           });
  });
}

// The file or folder entries of types 99 to 104: name, size, date, share time, path.
void AddEntries(CKTWebservo* service, const char* nameValue, const WEBPS_FS_FileEntry* entries, int count) {
  // Dates arrive as local seconds and leave as seconds without the offset, not as milliseconds
  // like in AddLocalTime: 1700028800 with an offset of 28800 is sent as 1700000000.
  const LONG zone = PALA_GetTimeZone();
  // Each entry adds the same value names again, so only their order ties a size or a path to its
  // name. Keep the five calls together and in this sequence.
  for (int i = 0; i < count; ++i) {
    const WEBPS_FS_FileEntry& entry = entries[i];
    AddEncodedValue(service, nameValue, entry.name);
    service->AddIntValue("size", entry.size);
    service->AddIntValue("date", entry.date - zone);
    service->AddIntValue("share_time", entry.shareTime - zone);
    AddEncodedValue(service, "path", entry.path);
  }
}

void AddNames(CKTWebservo* service, const char* nameValue, const WCHAR* const* names, int count) {
  // Repeats one value name for each array element; null or empty elements are skipped by
  // AddEncodedValue, so the array may have gaps.
  for (int i = 0; i < count; ++i) AddEncodedValue(service, nameValue, names[i]);
}

}  // namespace

extern "C" {

// The ids go out as one encoded text, neither split nor checked here; a null or empty list returns
// 0 before any request is made.
WEBHALL_API int WINAPI WEBPA_GetMailPreview(const WCHAR* ids) {
  if (!ids || !*ids) return 0;
  return Guarded([&] {
    return BuildMgtRequest({MAIL_GETPREVIEW, "MAIL_GETPREVIEW", REQUEST_POST, u"108",
                            u"/devizodedador?type=mail&action=poll"},
                           [&](CKTWebservo* service) {
                             AddTypeAction(service, "mail", "poll");
                             AddEncodedValue(service, "ids", ids);
                           });
  });
}

// The state is sent as a value and also kept with the request as its payload, because the answer
// parser reads nothing but the envelope and could not tell which state had been asked for.
// BuildMgtRequest takes over the payload's reference.
WEBHALL_API int WINAPI WEBPA_SetMailState(const WCHAR* ids, int state) {
  if (!ids || !*ids) return 0;
  return Guarded([&] {
    return BuildMgtRequest({MAIL_SETSTATE, "MAIL_SETSTATE", REQUEST_POST, u"108",
                            u"/devizodedador?type=mail&action=updateState"},
                           [&](CKTWebservo* service) {
                             AddTypeAction(service, "mail", "updateState");
                             service->AddIntValue("state", state);
                             AddEncodedValue(service, "ids", ids);
                           },
                           Alloc_IntBuffer(state));
  });
}

WEBHALL_API int WINAPI WEBPA_GetAdvert() {
  return Guarded([&] {
    return BuildMgtRequest({ADVERT_GET, "ADVERT_GET", REQUEST_POST, u"advert", u"/devizodedador?type=adlist&action=poll"},
                           [](CKTWebservo* service) { AddTypeAction(service, "adlist", "poll"); });
  });
}

// Builds two parallel texts before the request is made. Adverts a1 and b2 with record ids 7 and 8,
// viewed at 1700000000 and 1700000060, the second with source tray, give the viewStat
// "a1,1700000000000,win_chat;b2,1700000060000,tray" and the payload "7,8". An entry without an
// advert id is left out of both, so the two stay in step.
WEBHALL_API int WINAPI WEBPA_ReportAdvertView(const WEBPS_AdvertViewEntry* entries, int count) {
  if (!entries || count < 1) return 0;
  return Guarded([&] {
    // "id,time,source" per advert, ";" between adverts; the record ids travel with the request
    // so that the answer names what was reported.
    constexpr size_t kLimit = 1024000;
    std::string viewStat;
    std::u16string ids;
    size_t counter = 0;
    bool first = true;
    // The limit is tested before an entry is added, so the text may run past it by one entry.
    // Entries after that point are dropped from viewStat and from the ids alike, and the answer
    // then names just those that were sent.
    for (int i = 0; i < count && counter <= kLimit; ++i) {
      const WEBPS_AdvertViewEntry& entry = entries[i];
      if (!entry.advertId || !*entry.advertId) continue;
      // A flag decides on the separators and not the index, because skipped entries at the front
      // would otherwise leave a leading comma and semicolon.
      if (!first) {
        ids += u",";
        viewStat += ";";
        ++counter;
      }
      first = false;
      const std::string advert = Narrow(entry.advertId);
      // Seconds become milliseconds with no shift by the time zone, unlike in AddLocalTime.
      const std::string time = std::to_string(entry.viewTime * 1000);
      // The fallback keeps three fields in each report even when no source is given.
      const std::string source = entry.source && *entry.source ? Narrow(entry.source) : "win_chat";
      viewStat += advert + "," + time + "," + source;
      // Keeps counter equal to the length of viewStat: a1 with a 13-digit time and win_chat adds 2
      // + 1 + 13 + 8 + 1 = 25, the two ones being the commas. The semicolon is counted where it is
      // added.
      counter += advert.size() + 1 + time.size() + source.size() + 1;
      ids += Wide(std::to_string(entry.recordId).c_str());
    }
    return BuildMgtRequest({ADVERT_REPORTVIEW, "ADVERT_REPORTVIEW", REQUEST_POST, u"advert",
                            u"/adlist/setStat?type=adlist&action=report"},
                           [&](CKTWebservo* service) {
                             AddTypeAction(service, "adlist", "report");
                             service->AddTextValue("viewStat", viewStat.c_str());
                           },
                           Alloc_StringW(ids.c_str()));
  });
}

// Any nonzero start asks for "start" and 0 for "stop". Both use the type FS_START and no payload,
// so the type alone does not tell a caller which of the two was answered.
WEBHALL_API int WINAPI WEBPA_FSStart(int start) {
  return FileShareRequest(FS_START, "FS_START", "config", start ? "start" : "stop", {});
}
// One of the polls a merged poll covers: while one is pending its id is returned here, and the
// state is then reported from the merged answer by CollectionStep.
WEBHALL_API int WINAPI WEBPA_FSGetState() { return FileShareRequest(FS_GETSTATE, "FS_GETSTATE", "config", "status", {}); }
// The guard rejects a null id alone. A null or empty host is accepted and simply not sent.
WEBHALL_API int WINAPI WEBPA_FSBindNode(const WCHAR* id, const WCHAR* host) {
  if (!id) return 0;
  return FileShareRequest(FS_BINDNODE, "FS_BINDNODE", "node", "binding", {{"id", id}, {"host", host}});
}
WEBHALL_API int WINAPI WEBPA_FSAlterNode(const WCHAR* target, const WCHAR* host) {
  if (!target) return 0;
  return FileShareRequest(FS_ALTERNODE, "FS_ALTERNODE", "node", "modify", {{"target", target}, {"host", host}});
}
WEBHALL_API int WINAPI WEBPA_FSClearNode(const WCHAR* id) {
  if (!id) return 0;
  return FileShareRequest(FS_CLEARNODE, "FS_CLEARNODE", "node", "clear", {{"id", id}});
}
WEBHALL_API int WINAPI WEBPA_FSDelNode(const WCHAR* id) {
  if (!id) return 0;
  return FileShareRequest(FS_DELNODE, "FS_DELNODE", "node", "delete", {{"id", id}});
}
WEBHALL_API int WINAPI WEBPA_FSRestoreNode(const WCHAR* id) {
  if (!id) return 0;
  return FileShareRequest(FS_RESTORENODE, "FS_RESTORENODE", "node", "restore", {{"id", id}});
}
// Just the node is required; a missing name or missing rights are left out of the request.
WEBHALL_API int WINAPI WEBPA_FSAddDir(const WCHAR* node, const WCHAR* name, const WCHAR* userRights) {
  if (!node) return 0;
  return FileShareRequest(FS_ADDDIR, "FS_ADDDIR", "share_dir", "add",
                          {{"node", node}, {"name", name}, {"user_r", userRights}});
}
// Sends the values of WEBPA_FSAddDir plus the host, under a kind and a type of its own, so its
// answer is dispatched separately.
WEBHALL_API int WINAPI WEBPA_FSAddDirAndBindNode(const WCHAR* node, const WCHAR* name, const WCHAR* userRights,
                                                 const WCHAR* host) {
  if (!node) return 0;
  return FileShareRequest(FS_ADDDIRANDBINDNODE, "FS_ADDDIRANDBINDNODE", "node_share_dir", "add",
                          {{"node", node}, {"name", name}, {"user_r", userRights}, {"host", host}});
}
WEBHALL_API int WINAPI WEBPA_FSDelDir(const WCHAR* node, const WCHAR* name) {
  if (!node) return 0;
  return FileShareRequest(FS_DELDIR, "FS_DELDIR", "share_dir", "delete", {{"node", node}, {"name", name}});
}
// Only node is tested for null; target, name and rights are sent as far as they hold text.
WEBHALL_API int WINAPI WEBPA_FSAlterDir(const WCHAR* node, const WCHAR* target, const WCHAR* name,
                                        const WCHAR* userRights) {
  if (!node) return 0;
  return FileShareRequest(FS_ALTERDIR, "FS_ALTERDIR", "share_dir", "modify",
                          {{"node", node}, {"target", target}, {"name", name}, {"user_r", userRights}});
}
WEBHALL_API int WINAPI WEBPA_FSAddFile(const WCHAR* node, const WCHAR* shareDir, const WEBPS_FS_FileEntry* files,
                                       int count) {
  if (!node) return 0;
  // With no entries the request is still queued, but without any values, not even node and
  // share_dir; the kind and action remain in the sub path. The lambda then returns before
  // AddEntries, so a null array is never read.
  const bool any = files && count >= 1;
  return FileShareRequest(FS_ADDFILE, "FS_ADDFILE", "files", "add",
                          {{"node", node}, {"share_dir", shareDir}},
                          [&](CKTWebservo* service) { AddEntries(service, "file", files, count); }, any);
}
// The rights and the host are written by the same lambda as the entries and come after them, so an
// empty list leaves them out too.
WEBHALL_API int WINAPI WEBPA_FSAddFileAndBindNode(const WCHAR* node, const WCHAR* shareDir, const WCHAR* dirUserRights,
                                                  const WEBPS_FS_FileEntry* files, int count, const WCHAR* host) {
  if (!node) return 0;
  const bool any = files && count >= 1;
  return FileShareRequest(FS_ADDFILEANDBINDNODE, "FS_ADDFILEANDBINDNODE", "node_dir_files", "add",
                          {{"node", node}, {"share_dir", shareDir}},
                          [&](CKTWebservo* service) {
                            AddEntries(service, "file", files, count);
                            AddEncodedValue(service, "dir_user_r", dirUserRights);
                            AddEncodedValue(service, "host", host);
                          },
                          any);
}
// Deleting takes plain names, not full entries, as nothing but the "file" value is sent for each.
WEBHALL_API int WINAPI WEBPA_FSDelFile(const WCHAR* node, const WCHAR* shareDir, const WCHAR* const* names, int count) {
  if (!node) return 0;
  const bool any = names && count >= 1;
  return FileShareRequest(FS_DELFILE, "FS_DELFILE", "files", "delete",
                          {{"node", node}, {"share_dir", shareDir}},
                          [&](CKTWebservo* service) { AddNames(service, "file", names, count); }, any);
}
// Follows WEBPA_FSAddFile; the type, the kind "folders" and the value name "folder" are what
// differ, and the entry layout is shared through AddEntries.
WEBHALL_API int WINAPI WEBPA_FSAddFloder(const WCHAR* node, const WCHAR* shareDir, const WEBPS_FS_FileEntry* folders,
                                         int count) {
  if (!node) return 0;
  const bool any = folders && count >= 1;
  return FileShareRequest(FS_ADDFLODER, "FS_ADDFLODER", "folders", "add",
                          {{"node", node}, {"share_dir", shareDir}},
                          [&](CKTWebservo* service) { AddEntries(service, "folder", folders, count); }, any);
}
WEBHALL_API int WINAPI WEBPA_FSAddFloderAndBindNode(const WCHAR* node, const WCHAR* shareDir,
                                                    const WCHAR* dirUserRights, const WEBPS_FS_FileEntry* folders,
                                                    int count, const WCHAR* host) {
  if (!node) return 0;
  // As with the file variants, this one flag decides about everything: node, share_dir, entries,
  // rights and host are sent together or not at all.
  const bool any = folders && count >= 1;
  return FileShareRequest(FS_ADDFLODERANDBINDNODE, "FS_ADDFLODERANDBINDNODE", "node_dir_folders", "add",
                          {{"node", node}, {"share_dir", shareDir}},
                          [&](CKTWebservo* service) {
                            AddEntries(service, "folder", folders, count);
                            AddEncodedValue(service, "dir_user_r", dirUserRights);
                            AddEncodedValue(service, "host", host);
                          },
                          any);
}
WEBHALL_API int WINAPI WEBPA_FSDelFloder(const WCHAR* node, const WCHAR* shareDir, const WCHAR* const* names,
                                         int count) {
  if (!node) return 0;
  const bool any = names && count >= 1;
  return FileShareRequest(FS_DELFLODER, "FS_DELFLODER", "folders", "delete",
                          {{"node", node}, {"share_dir", shareDir}},
                          [&](CKTWebservo* service) { AddNames(service, "folder", names, count); }, any);
}
WEBHALL_API int WINAPI WEBPA_FSGetUserList() { return FileShareRequest(FS_GET_USERLIST, "FS_GET_USERLIST", "users", "list", {}); }
// Covered by the merged poll like WEBPA_FSGetState: while one is pending its id is returned and
// user is not sent.
WEBHALL_API int WINAPI WEBPA_FSGetUserNode(const WCHAR* user) {
  return FileShareRequest(FS_GET_USERNODE, "FS_GET_USERNODE", "node", "list", {{"user", user}});
}
// Also covered by the merged poll, so the id returned may belong to a request of type
// GET_COLLECTION_INFO.
WEBHALL_API int WINAPI WEBPA_FSGetUserAllDir() {
  return FileShareRequest(FS_GET_USERALLDIR, "FS_GET_USERALLDIR", "share_dir", "cur_user_bind", {});
}
WEBHALL_API int WINAPI WEBPA_FSGetUserDir(const WCHAR* user, const WCHAR* node) {
  return FileShareRequest(FS_GET_USERDIR, "FS_GET_USERDIR", "share_dir", "list", {{"user", user}, {"node", node}});
}
// Any of the three texts may be null and is then omitted. The two paging numbers are sent as
// given, zero and negative values included.
WEBHALL_API int WINAPI WEBPA_FSGetUserFile(const WCHAR* user, const WCHAR* node, const WCHAR* shareDir, int pageMax,
                                           int curr) {
  return FileShareRequest(FS_GET_USERFILE, "FS_GET_USERFILE", "files", "list",
                          {{"user", user}, {"node", node}, {"share_dir", shareDir}}, [&](CKTWebservo* service) {
                            service->AddIntValue("pageMax", pageMax);
                            service->AddIntValue("curr", curr);
                          });
}
WEBHALL_API int WINAPI WEBPA_FSGetAllFile(int pageMax, int curr, const WCHAR* org) {
  return FileShareRequest(FS_GET_ALLFILE, "FS_GET_ALLFILE", "files", "get_all", {}, [&](CKTWebservo* service) {
    service->AddIntValue("pageMax", pageMax);
    service->AddIntValue("curr", curr);
    // A null or empty org adds no value, so the request then carries just the paging numbers
    // beside its type and action.
    AddEncodedValue(service, "org", org);
  });
}
}
