// The document requests: lists and searches of the documents shared in the company, their
// attributes, preview and download addresses, their hand-over and their saving into the disk.
// They run one at a time on the single processor.
#include <cstring>

#include "common/AnswerParsers.h"
#include "DiskAnswers.h"
#include "transfer/DiskRequests.h"
#include "webhall/webhall.h"

namespace webhall {
namespace {

constexpr const WCHAR* kDocService = u"105";

// Runs a builder and queues its request outside the pool. A null request and an exception both
// become -1, so a C++ exception from building or queueing does not cross the C interface.
template <class Fn>
LONG GuardedDoc(Fn build) {
  try {
    CEMHttpRequest* request = build();
    return request ? QueueDiskRequest(request, false) : -1;
  } catch (...) {
    return -1;
  }
}

// Serves both the list and the search, which differ in the request type alone. Null texts are sent
// as empty strings, and the request keeps a copy of `list` as its user data.
CEMHttpRequest* CreateRequestDocList(int type, const char* name, const HTTPS_GetDocList* list) {
  if (!list) return nullptr;
  Json::Value body(Json::objectValue);
  PutInt64(body, "start_count", list->startCount);
  body["page_max"] = list->pageMax;
  PutText(body, "key", list->key);
  PutFlag(body, "is_title", list->isTitle);
  PutText(body, "from", list->from);
  PutFlag(body, "is_all", list->isAll);
  PutText(body, "module", list->module);
  return BuildDiskRequest(type, name, kDocService, u"/api/v1/searchdoc/list.cjson", &body, HTTPS_GetDocList_Dup(list));
}

// The id is not tested here: a null one is sent as an empty string, whereas CreateRequestDocUrl
// refuses it.
CEMHttpRequest* CreateRequestDocAttribute(int type, const char* name, const WCHAR* id, bool hasRecord) {
  Json::Value body(Json::objectValue);
  PutText(body, "id", id);
  body["has_record"] = hasRecord;
  return BuildDiskRequest(type, name, kDocService, u"/api/v1/common/getfileattribute.cjson", &body,
                          Alloc_StringW(id));
}

// The preview and download addresses are asked for with the same body, so the type and the path
// are what tell them apart. An empty id gives null, which GuardedDoc reports as -1.
CEMHttpRequest* CreateRequestDocUrl(int type, const char* name, const WCHAR* path, const WCHAR* id) {
  if (IsEmptyText(id)) return nullptr;
  Json::Value body(Json::objectValue);
  PutText(body, "id", id);
  return BuildDiskRequest(type, name, kDocService, path, &body, Alloc_StringW(id));
}

// Handles one key per call, because the walk over a document's members in ParseHttpJsonDocGetList
// hands them over singly.
void ReadDocInfoField(HTTPS_DocInfo* doc, const std::string& key, const Json::Value& value) {
  ReadField(doc,
            {WH_FIELD(HTTPS_DocInfo, "filename", Text, filename), WH_FIELD(HTTPS_DocInfo, "size", Int64, size),
             WH_FIELD(HTTPS_DocInfo, "id", Text, id), WH_FIELD(HTTPS_DocInfo, "create_time", Int64, createTime),
             WH_FIELD(HTTPS_DocInfo, "jid", Text, jid),
             WH_FIELD(HTTPS_DocInfo, "create_username", Text, createUsername),
             WH_FIELD(HTTPS_DocInfo, "downurl", Text, downurl), WH_FIELD(HTTPS_DocInfo, "type", Text, type)},
            key, value);
}

}  // namespace

int ParseHttpJsonDocGetList(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(output, root, HTTPS_DocList_New,
                         [](HTTPS_DocList* list, const std::string& key, const Json::Value& value) {
                           // "files" fills two members, the array and its count, which a single
                           // field rule cannot describe, so it is read apart and returns before
                           // the rules below.
                           if (key == "files") {
                             ReadRecordArray(value, &list->files, &list->fileCount, HTTPS_DocInfo_New,
                                             [](HTTPS_DocInfo* doc, const Json::Value& element) {
                                               WalkMembers(element, [&](const std::string& k, const Json::Value& v) {
                                                 ReadDocInfoField(doc, k, v);
                                               });
                                             }, false);
                             return;
                           }
                           ReadField(list,
                                     {WH_FIELD(HTTPS_DocList, "total", Int64, total),
                                      WH_FIELD(HTTPS_DocList, "next_start", Int64, nextStart)},
                                     key, value);
                         });
}

int ParseHttpJsonDocGetAttribute(HTTPS_Output* output, const Json::Value& root) {
  return ParseDiskRecord(
      output, root, HTTPS_DocAttribute_New, [](HTTPS_DocAttribute* doc, const std::string& key, const Json::Value& value) {
        // ReadDocReadRecords returns nothing; the `return` just ends the handling of this key
        // before the rules below are tried.
        if (key == "records") return ReadDocReadRecords(value, &doc->records, &doc->recordCount);
        if (key == "receiver_users") {
          ReadRecordArray(value, &doc->receivers, &doc->receiverCount, HTTPS_User_New,
                          [](HTTPS_User* user, const Json::Value& element) {
                            // The receivers use key names of their own for a plain user record:
                            // {"receiver_jid":"u1","receiver_username":"n1"} gives a user with jid
                            // "u1" and name "n1".
                            ReadFields(user,
                                       {WH_FIELD(HTTPS_User, "receiver_jid", Text, jid),
                                        WH_FIELD(HTTPS_User, "receiver_username", Text, name)},
                                       element);
                          }, false);
          return;
        }
        ReadField(doc,
                  {WH_FIELD(HTTPS_DocAttribute, "filename", Text, filename),
                   WH_FIELD(HTTPS_DocAttribute, "size", Int64, size), WH_FIELD(HTTPS_DocAttribute, "id", Text, id),
                   WH_FIELD(HTTPS_DocAttribute, "create_time", Int64, createTime),
                   WH_FIELD(HTTPS_DocAttribute, "jid", Text, jid),
                   WH_FIELD(HTTPS_DocAttribute, "create_username", Text, createUsername),
                   WH_FIELD(HTTPS_DocAttribute, "type", Text, type),
                   WH_FIELD(HTTPS_DocAttribute, "hashcode", Text, hashcode),
                   WH_FIELD(HTTPS_DocAttribute, "downurl", Text, downurl),
                   WH_FIELD(HTTPS_DocAttribute, "preurl", Text, preurl)},
                  key, value);
      });
}

// Attaches an empty text before reading, so an answer without "url" still leaves a payload on the
// output. When that payload cannot be allocated, the status is still read and the result is still
// 0.
int ParseHttpJsonUrl(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  PayloadStringW* payload = Alloc_StringW(nullptr);
  if (payload) AttachResult(output, payload);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    // The order matters: ReadOutputStatus has to see each key first, so that the status reaches
    // the output even when there is no payload to fill.
    if (ReadOutputStatus(output, key, value) || key != "url" || !payload) return;
    // The payload is already attached and is filled in place, so its earlier text is freed before
    // the pointer is overwritten.
    TrackedFree(payload->text);
    payload->text = JsonValueOSStringDup(value);
  });
  return 0;
}

// Joins the "ids" array into one comma-separated text: ["7","","9"] becomes "7,9". Unlike
// ParseHttpJsonUrl it attaches its payload while reading, so an answer whose "ids" is absent,
// empty or no array leaves the output without one.
int ParseHttpJsonTransferIds(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (ReadOutputStatus(output, key, value) || key != "ids" || !value.isArray() || value.empty()) return;
    std::u16string ids;
    for (const Json::Value& element : value) {
      WCHAR id[256];
      JsonValueOSStringCpy(element, id);
      // Skipped before the comma is added, so an empty id leaves no doubled separator.
      if (!id[0]) continue;
      if (!ids.empty()) ids += u',';
      ids += id;
    }
    PayloadStringW* payload = Alloc_StringW(ids.c_str());
    if (payload) AttachResult(output, payload);
  });
  return 0;
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocList(const HTTPS_GetDocList* list) {
  return GuardedDoc([&] { return CreateRequestDocList(DISK_KIND(DOC_GETLIST), list); });
}

WEBHALL_API LONG WINAPI HTTPS_Doc_DocSearchList(const HTTPS_GetDocList* list) {
  // Same body and address as HTTPS_Doc_GetDocList; the type alone marks the answer as that of a
  // search.
  return GuardedDoc([&] { return CreateRequestDocList(DISK_KIND(DOC_SEARCHLIST), list); });
}

WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocPreviewUrl(const WCHAR* id) {
  return GuardedDoc([&] {
    return CreateRequestDocUrl(DISK_KIND(DOC_GETFILEPREVIEWURL), u"/api/v1/common/getpreviewurl.cjson", id);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocDownloadUrl(const WCHAR* id) {
  return GuardedDoc([&] {
    return CreateRequestDocUrl(DISK_KIND(DOC_GETDOWNLOADURL), u"/api/v1/common/getdownlaodurl.cjson", id);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocAttribute(const HTTPS_GetDocAttribute* query) {
  return GuardedDoc([&]() -> CEMHttpRequest* {
    // Tested here because the id is read from `query` before the builder is entered.
    if (!query) return nullptr;
    return CreateRequestDocAttribute(DISK_KIND(DOC_GETFILEATTRIBUTE), query->id, query->hasRecord != 0);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocAccessRecord(const HTTPS_GetDocAttribute* query) {
  return GuardedDoc([&]() -> CEMHttpRequest* {
    if (!query) return nullptr;
    // Asks for the records whatever `hasRecord` says; HTTPS_Doc_GetDocAttribute is the call that
    // follows that member.
    return CreateRequestDocAttribute(DISK_KIND(DOC_GETFILEACCESSRECORD), query->id, true);
  });
}

WEBHALL_API LONG WINAPI HTTPS_Doc_TransferFiles(const HTTPS_DocTransfer* transfer) {
  // The same builder as HTTPS_Disk_TransferFiles, with its own request type and a limit of 127
  // bytes for each kind of list item.
  return GuardedDoc([&] { return TransferRequest(DISK_KIND(DOC_FILETRANSFER), kDocService, transfer, 127, 127); });
}

// Saves a shared document into the disk. The request carries a disk type and goes to a disk
// address, yet it is queued through GuardedDoc and so takes its turn with the document requests.
// Null texts are sent as empty strings; a null `save` is the one argument refused.
WEBHALL_API LONG WINAPI HTTPS_Doc_ToDisk(const HTTPS_DocToDisk* save) {
  return GuardedDoc([&]() -> CEMHttpRequest* {
    if (!save) return nullptr;
    Json::Value body(Json::objectValue);
    PutText(body, "target_id", save->targetId);
    PutText(body, "target_type", save->targetType);
    PutText(body, "attach_id", save->attachId);
    PutText(body, "attach_type", save->attachType);
    PutFlag(body, "force_replace", save->forceReplace);
    return BuildDiskRequest(DISK_KIND(DISK_FILE_SAVE_FROM_DOC), u"129", u"/api/disk/v1/folder/shifttodisk.cjson", &body,
                            HTTPS_DocToDisk_Dup(save));
  });
}

}  // extern "C"
