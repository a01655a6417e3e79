/*
 * Reads the answers to management requests and carries their records to the result callbacks.
 * WebResponseParse sends H5 cookie and image bodies to readers of their own and the rest through
 * the XML parser, whose callback finds the type's row in kRows, checks the root name and calls the
 * row's readAndTransfer. That makes a record, seeds it from the request's payload, reads the XML
 * into it and passes a duplicate to the result window. The row's step function later turns the
 * record into a status and notifies.
 */
#include "mgmt/MgtParse.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "common/ResultWindow.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtCloud.h"
#include "mgmt/MgtDelivery.h"
#include "mgmt/MgtRequest.h"
#include "shared/WebCommon.h"

namespace webhall {
namespace {

// The record functions of each type, by type.
template <class T>
struct RecordFns;
// Pasting T##_New needs a bare type name, which a template cannot do, so a macro writes one
// specialization for each record type. Free takes a void pointer to fit the free member of
// MgtTypeRow.
#define MGT_RECORD_FNS(T)                                           \
  template <>                                                       \
  struct RecordFns<T> {                                             \
    static T* New(int n) { return T##_New(n); }                     \
    static T* Dup(const T* record) { return T##_Dup(record); }      \
    static void Free(void* record) { T##_Free(static_cast<T*>(record)); } \
  };
// The three types after this line are not part of the shared list; a type named in both would be
// specialized twice and fail to compile.
WEBPS_MGT_RECORD_TYPES(MGT_RECORD_FNS)
MGT_RECORD_FNS(WEBPS_CloudMessageSUCInfo)
MGT_RECORD_FNS(WEBPS_CloudMessageMUCInfo)
MGT_RECORD_FNS(WEBPS_CloudMessageGroupInfo)
#undef MGT_RECORD_FNS

struct AnswerContext {
  // Becomes the return value of WebResponseParse; nonzero means a reader accepted the root
  // element.
  int result;
  bool delivered;  // the root element was read and its outcome given
  int requestId;
  int requestType;
  // Borrowed from the request's output and not released here.
  HTTPS_RecordHead* payload;
};

// Fills the Prepare slot for types whose record takes nothing from the request.
void NoPayload(void*, HTTPS_RecordHead*) {}

// The payload's 32-bit value into a member of the record.
template <class R, int32_t R::*Member>
void PayloadIntTo(void* record, HTTPS_RecordHead* payload) {
  // The cast takes the payload for a PayloadInt, so the code that builds the request and the
  // type's row have to agree on the payload's kind.
  if (payload) static_cast<R*>(record)->*Member = reinterpret_cast<PayloadInt*>(payload)->value;
}

// The payload's text, when not empty, duplicated into an owned member of the record.
template <class R, WCHAR* R::*Member>
void PayloadTextTo(void* record, HTTPS_RecordHead* payload) {
  if (!payload) return;
  const WCHAR* text = reinterpret_cast<PayloadStringW*>(payload)->text;
  if (!text || !*text) return;
  size_t n = TextLengthW(text);
  // The extra character is the terminator, so "ab" takes three WCHARs. If the allocation fails the
  // member stays as it was and the answer is still read.
  auto* copy = static_cast<WCHAR*>(PALA_MallocMemory((n + 1) * sizeof(WCHAR)));
  if (!copy) return;
  std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  static_cast<R*>(record)->*Member = copy;
}

// The query of a to-do page into the record.
void PayloadQuery(void* record, HTTPS_RecordHead* payload) {
  if (payload) static_cast<WEBPS_TDList_ListInfo*>(record)->query = reinterpret_cast<PayloadTDQuery*>(payload)->query;
}

// Atomic, so that holders on different threads can take a reference at the same time.
void HoldTDQuery(void* record) { __atomic_add_fetch(&static_cast<PayloadTDQuery*>(record)->refCount, 1, __ATOMIC_SEQ_CST); }

// An accepted record goes to the window as a duplicate (offline: status 20 without it).
template <class R>
void HandOver(const MgtTypeRow& row, int requestId, const R* record) {
  // Online but without a result window nothing is sent at all. Otherwise TransferRecord receives
  // the duplicate together with the function that frees it.
  if (!CurrentUserOnline())
    NotifyWebResult(nullptr, nullptr, row.type, requestId, 20);
  else if (ResultWindow())
    TransferRecord(row.message, 0, row.type, requestId, RecordFns<R>::Dup(record), RecordFns<R>::Free);
}

// Prepare runs before the reader, so the payload's values are already in the record when the XML
// is read. The local record is freed whether or not it was accepted, which is why HandOver has to
// pass on a duplicate.
template <class R, int (*Reader)(XmlNode*, R*), void (*Prepare)(void*, HTTPS_RecordHead*)>
int ReadAndTransfer(XmlNode* root, const MgtTypeRow& row, int requestId, HTTPS_RecordHead* payload) {
  R* record = RecordFns<R>::New(1);
  if (!record) return 0;
  Prepare(record, payload);
  const int result = Reader(root, record);
  if (result) HandOver(row, requestId, record);
  RecordFns<R>::Free(record);
  return result;
}

// The common result step: offline 20, nothing usable 4, else the mapped return code; the data
// are stored only on success, the record reaches the callbacks either way.
template <class R, int (*Store)(void*)>
void CommonStep(void* record, int type, WPARAM wParam, int requestId) {
  if (!CurrentUserOnline()) return NotifyWebResult(nullptr, nullptr, type, requestId, 20);
  if (wParam != 0 || !record) return NotifyWebResult(nullptr, nullptr, type, requestId, 4);
  int status = MapWebReturnCode(static_cast<R*>(record)->ret, type);
  // The status of Store replaces the mapped 0, so a good answer that could not be stored is
  // reported with the store's own code.
  if (status == 0) status = Store(record);
  NotifyWebResult(record, nullptr, type, requestId, status);
}

// MgtTypes.def is expanded into rows here: MGT_TYPE wraps its Store function in CommonStep, while
// MGT_TYPE_STEP names its step directly. The trailing arguments are the Prepare function, taken as
// variadic because a template such as PayloadIntTo contains a comma that the preprocessor would
// split. Lookups return the first match, so each type and message should occur once.
const MgtTypeRow kRows[] = {
#define MGT_TYPE(type, message, root, Record, Reader, Store, ...) \
  {type, message, root, ReadAndTransfer<Record, Reader, __VA_ARGS__>, CommonStep<Record, Store>, RecordFns<Record>::Free},
#define MGT_TYPE_STEP(type, message, root, Record, Reader, Step, ...) \
  {type, message, root, ReadAndTransfer<Record, Reader, __VA_ARGS__>, Step, RecordFns<Record>::Free},
#include "mgmt/MgtTypes.def"
#undef MGT_TYPE
#undef MGT_TYPE_STEP
    // Answers that are not XML: their readers take the body itself.
    {HTTP_GET_H5_COOKIE_AUTH_INFO, 2168, nullptr, nullptr, H5CookieStep, RecordFns<WEBPS_GetH5CookieAuthInfo>::Free},
    {CHANNEL_IMAGE, 2157, nullptr, nullptr, DirectStep, RecordFns<WEBPS_Channel_Image>::Free},
    {CHANNEL_IMAGE_THIRD, 2158, nullptr, nullptr, DirectStep, RecordFns<WEBPS_Channel_Image>::Free},
};

// The image answers are archives, read from the body itself.
int ReadImageAnswer(const char* body, int length, const HTTPS_Output& output) {
  WEBPS_Channel_Image* record = WEBPS_Channel_Image_New(1);
  if (!record) return 0;
  const int result = output.requestType == CHANNEL_IMAGE ? ParseDynamicChannel_GetImage(body, length, record)
                                                         : ParseDynamicChannel_GetImageThird(body, length, record);
  // The lookup's result is used directly, so both image types have to keep their rows in kRows.
  if (result) HandOver(*MgtRowOf(output.requestType), output.requestId, record);
  WEBPS_Channel_Image_Free(record);
  return result;
}

// The H5 cookie answer: the step number comes from the payload, the status starts at 0.
int ReadH5Answer(const char* body, int length, const HTTPS_Output& output) {
  WEBPS_GetH5CookieAuthInfo* record = WEBPS_GetH5CookieAuthInfo_New(1);
  if (!record) return 0;
  // Without a payload the step keeps the value the new record came with.
  if (output.userData) record->step = static_cast<int32_t>(reinterpret_cast<PayloadLongLong*>(output.userData)->low);
  record->status = 0;
  const int result = ParseGetH5WebCookieAuthInfo(body, length, record);
  if (result) HandOver(*MgtRowOf(HTTP_GET_H5_COOKIE_AUTH_INFO), output.requestId, record);
  WEBPS_GetH5CookieAuthInfo_Free(record);
  return result;
}

// Parser callback that settles the result for the root element. A nameless element, a type without
// a row or a root of the wrong name sets the result to 0 and leaves delivered untouched.
void Xml_ParseMgtRequestData(XmlNode* element, void* user) {
  auto* context = static_cast<AnswerContext*>(user);
  if (!element || !context) return;
  if (!element->name) {
    context->result = 0;
    return;
  }
  const MgtTypeRow* row = MgtRowOf(context->requestType);
  if (!row) {
    LOGA_logA("HttpProtocol", __FILE__, __LINE__, "Xml_ParseMgtRequestData", "nontrace", "client_debug", 0,
              "Invalid type");
    context->result = 0;
    return;
  }
  // The name is compared without regard to case. Rows of non-XML answers have a null root and are
  // turned away here, which also keeps the call below from going through their null
  // readAndTransfer.
  if (!row->root || strcasecmp(element->name, row->root) != 0) {
    context->result = 0;
    return;
  }
  context->result = row->readAndTransfer(element, *row, context->requestId, context->payload);
  // Set on acceptance only; WebResponseParse consults it when the parser fails later in the same
  // body.
  context->delivered = context->result != 0;
}

}  // namespace

// Also finds the rows of the non-XML answers, so a caller has to expect a null root and a null
// readAndTransfer.
const MgtTypeRow* MgtRowOf(int type) {
  for (const MgtTypeRow& row : kRows)
    if (row.type == type) return &row;
  return nullptr;
}

const MgtTypeRow* MgtRowOfMessage(UINT message) {
  for (const MgtTypeRow& row : kRows)
    if (row.message == message) return &row;
  return nullptr;
}

// Starts with a count of 1, which is the caller's own reference; null when the allocation fails.
PayloadTDQuery* Alloc_TDQuery(const WEBPS_Req_TDListList& query) {
  auto* record = static_cast<PayloadTDQuery*>(WH_ALLOC(sizeof(PayloadTDQuery)));
  if (record) *record = {1, HoldTDQuery, Release_Memory, query};
  return record;
}

// The step for answers without a return code to map or data to store: a record that arrives counts
// as success with status 0.
void DirectStep(void* record, int type, WPARAM wParam, int requestId) {
  if (!CurrentUserOnline()) return NotifyWebResult(nullptr, nullptr, type, requestId, 20);
  if (wParam != 0 || !record) return NotifyWebResult(nullptr, nullptr, type, requestId, 4);
  NotifyWebResult(record, nullptr, type, requestId, 0);
}

void CollectionStep(void* data, int type, WPARAM wParam, int requestId) {
  // Comes before the early returns, because BuildMgtRequest would otherwise go on handing out the
  // id of this finished request for the polls it covers.
  ClearPendingMergedPoll(requestId);
  if (!CurrentUserOnline()) return NotifyWebResult(nullptr, nullptr, type, requestId, 20);
  auto* record = static_cast<WEBPS_CollectionInfo*>(data);
  // A merged poll that failed reports nothing: the polls it covered are simply free again.
  if (wParam != 0 || !record || MapWebReturnCode(record->ret, type) != 0) return;
  const std::pair<int, void*> parts[] = {
      {ATTENDANCE_INFO, record->attendance}, {WORKLOG_SCET_GET, record->workLogRule},
      {CHANNEL_VER_THIRD, record->openAppVersion}, {CHANNEL_VER, record->channelVersion},
      {FS_GETSTATE, record->shareState}, {FS_GET_USERNODE, record->nodeList},
      {FS_GET_USERALLDIR, record->userBindList}};
  // Each part runs through the step of its own type with the merged request's id, the same id the
  // callers of the covered polls were given. A part that is null is passed over without a
  // notification.
  for (const auto& [partType, part] : parts)
    if (part)
      if (const MgtTypeRow* row = MgtRowOf(partType)) row->step(part, partType, 0, requestId);
}

// BuildMgtRequest queues nothing for these types while a merged poll is pending, so a type added
// here also needs an entry in the parts of CollectionStep, or its caller would get no result.
bool IsMergedPollPart(int type) {
  switch (type) {
    case WORKLOG_SCET_GET: case CHANNEL_VER: case CHANNEL_VER_THIRD: case FS_GETSTATE: case FS_GET_USERNODE:
    case FS_GET_USERALLDIR:
      return true;
    default:
      return false;
  }
}

int WebResponseParse(const char* body, int length, HTTPS_Output* output) {
  if (!output || !body) return 0;
  // This reader gets the length as it came, while the other paths first turn a negative length
  // into the body's strlen.
  if (output->requestType == HTTP_GET_H5_COOKIE_AUTH_INFO) return ReadH5Answer(body, length, *output);
  if (output->requestType == CHANNEL_IMAGE || output->requestType == CHANNEL_IMAGE_THIRD)
    return ReadImageAnswer(body, length < 0 ? static_cast<int>(std::strlen(body)) : length, *output);
  AnswerContext context{0, false, output->requestId, output->requestType, output->userData};
  CXMLParse parser;
  if (!parser.Create()) return 0;
  parser.SetCallback(1, 0, Xml_ParseMgtRequestData, &context);
  const int size = length < 0 ? static_cast<int>(std::strlen(body)) : length;
  if (!parser.Parse(body, size, true)) {
    LogMgtReceive(("xmlParse failed:\r\n" + std::string(body, static_cast<size_t>(size))).c_str());
    // Junk after a root element that was already read and delivered must not also report
    // the request as failed: one request gets one outcome.
    if (!context.delivered) context.result = 0;
  }
  return context.result;
}

}  // namespace webhall
