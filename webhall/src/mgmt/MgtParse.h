// The answer parser of every management-site request and the per-type dispatch: the root
// element's name, the record, its reader, the window message and the result step.
#pragma once

#include "common/XmlLookup.h"
#include "webhall/webpa.h"

namespace webhall {

struct MgtTypeRow {
  int type;
  UINT message;
  const char* root;
  // Makes the record, reads it and hands a duplicate to the window; the reader's result.
  int (*readAndTransfer)(XmlNode* root, const MgtTypeRow& row, int requestId, HTTPS_RecordHead* payload);
  // The result step on the window's thread: (record, type, wParam, request id).
  void (*step)(void* record, int type, WPARAM wParam, int requestId);
  void (*free)(void* record);
};

// The row of a type, null when the type has no XML answer.
const MgtTypeRow* MgtRowOf(int type);
// The row whose message is `message`, null when none.
const MgtTypeRow* MgtRowOfMessage(UINT message);

// (output, body, length) -> nonzero when accepted; installed as every request's parser.
int WebResponseParse(const char* body, int length, HTTPS_Output* output);

// The payload of a to-do page query: a copy of the query, which its answer carries back.
struct PayloadTDQuery {
  LONG refCount;
  HTTPS_HoldFunction hold;
  HTTPS_ReleaseFunction release;
  WEBPS_Req_TDListList query;
};
PayloadTDQuery* Alloc_TDQuery(const WEBPS_Req_TDListList& query);

// The types whose polls a pending merged poll covers.
bool IsMergedPollPart(int type);

}  // namespace webhall
