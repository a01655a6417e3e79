// The network-disk and document requests: every builder makes one JSON POST to the disk service ("129") or
// the common document service ("105") with the common query and the web token in the URL.
#pragma once

#include <string>

#include "common/HttpRequest.h"

namespace webhall {

// The body value conventions of the family.
// Text, always: a null text is sent as the empty string.
void PutText(Json::Value& body, const char* key, const WCHAR* text);
// Text, if non-empty: the key is left out for a null or empty text.
void PutTextIfAny(Json::Value& body, const char* key, const WCHAR* text);
// Comma list, if non-empty: the pieces between ',' as an array of strings, each cut to
// `itemBytes` bytes (on a character boundary); a trailing empty piece is dropped.
void PutCommaList(Json::Value& body, const char* key, const WCHAR* text, size_t itemBytes = 126);
// 64-bit values travel as JSON reals.
inline void PutInt64(Json::Value& body, const char* key, int64_t value) { body[key] = static_cast<double>(value); }
inline void PutFlag(Json::Value& body, const char* key, int32_t value) { body[key] = value != 0; }
inline bool IsEmptyText(const WCHAR* text) { return !text || !text[0]; }

// Builds a request of the family. `body` null: no body. `payload` is the builder's reference
// to the user data (may be null); the request takes it over.
CEMHttpRequest* BuildDiskRequest(int type, const char* typeName, const WCHAR* serviceId, const WCHAR* path,
                                 const Json::Value* body, void* payload);
// Queues a built request on the pool processor (or the single one): the request id, or -1.
LONG QueueDiskRequest(CEMHttpRequest* request, bool pool = true);
// An export's body: builds with `build` and queues on the pool; -1 when the builder refused
// (null) or threw.
template <class Fn>
LONG Guarded(Fn build) {
  try {
    CEMHttpRequest* request = build();
    return request ? QueueDiskRequest(request) : -1;
  } catch (...) {
    return -1;
  }
}
// The body of a hand-over of files: the lists' items are cut to `listBytes` bytes ("users" to
// `usersBytes`).
void PutTransferBody(Json::Value& body, const HTTPS_DocTransfer* transfer, size_t listBytes, size_t usersBytes);
// The hand-over request of a service, with that body and a copy of the transfer as user data;
// null without items.
CEMHttpRequest* TransferRequest(int type, const char* typeName, const WCHAR* serviceId,
                                const HTTPS_DocTransfer* transfer, size_t listBytes, size_t usersBytes);

// The token requests of the disk transfer (null when the record is null).
IHttpRequestIntf* CreateDiskUploadTokenRequest(const HTTPS_FT_UploadFile* upload);
IHttpRequestIntf* CreateDiskDownloadTokenRequest(const HTTPS_FT_DownloadFile* download);

}  // namespace webhall

// Name and number of a request type of the table.
#define DISK_KIND(name) name, #name
