/*
 * Builds the query string shared by the requests, percent-encodes text, and turns a received HTTP
 * body into a record on the output. A JSON body passes through OnHttpReceive, which logs and
 * parses it, and then through ParseHttpJsonByType, which picks the parser by the output's request
 * type. A download body skips JSON and is copied byte for byte.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "common/AnswerParsers.h"
#include "basewell/basewell.h"
#include "kelda/kelda.h"
#include "webhall/webhall.h"

namespace webhall {

const char kModuleName[] = "Webhall";

// `buffer` must hold 512 characters: the text is cut at 511 and the terminating zero follows.
WCHAR* FillCommonQuery(WCHAR* buffer) {
  WCHAR uid[128] = {};
  WCHAR cid[128] = {};
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) == 0 && session) {
    session->GetUID(uid, 128);
    session->GetCID(cid, 128);
  }
  std::u16string query = u"?client=win&puse=win";
  // Both ids must be present; with either one empty the query keeps the short form.
  if (uid[0] && cid[0]) query = u"?cid=" + std::u16string(cid) + u"&uid=" + uid + u"&client=win&puse=win";
  const size_t n = std::min<size_t>(query.size(), 511);
  std::memcpy(buffer, query.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  return buffer;
}

char* URLEncode(const WCHAR* text) {
  if (!text) return nullptr;
  // One encoder with the management-site requests: it takes surrogate pairs as one character,
  // so a name outside the basic plane (an emoji) becomes valid UTF-8.
  WCHAR* encoded = nullptr;
  PALA_EncodeUrlHeader3(text, u"\"<>%\\^[]`+$,@:;/!#?=& ", &encoded);
  const std::string out = encoded ? Narrow(encoded) : std::string();
  if (encoded) PALA_FreeMemory(encoded);
  // The caller owns this block. It is null when the allocation fails and an empty string when the
  // encoder gave nothing.
  auto* copy = static_cast<char*>(WH_ALLOC(out.size() + 1));
  if (copy) std::memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

int OnHttpReceive(const char* body, int length, HTTPS_Output* output) {
  if (!body || length <= 0 || !output) return 1;
  // The body is a text up to its first zero byte (and never past its length).
  const std::string text(body, strnlen(body, static_cast<size_t>(length)));
  WriteHttpLog(text.c_str(), "HttpReceive", 64);
  Json::Value root;
  if (!ParseJsonText(text.c_str(), &root)) {
    output->status = 4;
    return 2;
  }
  return ParseHttpJsonByType(output, root);
}

int ParseHttpJsonByType(HTTPS_Output* output, const Json::Value& root) {
  const int type = output->requestType;
// Each row of the table becomes a range test, and the first range that holds the type wins. A row
// with `ownResult` false reports 0 whatever its parser returned.
#define HTTP_PARSER(first, last, parser, ownResult) \
  if (type >= (first) && type <= (last)) {          \
    const int result = parser(output, root);        \
    return (ownResult) ? result : 0;                \
  }
#include "common/AnswerParsers.def"
#undef HTTP_PARSER
  return 0;
}

int OnHttpDownloadReceive(const char* body, int length, HTTPS_Output* output) {
  if (!body || length <= 0 || !output || output->requestType != HTTP_URL_DOWNLOAD) return 1;
  return ParseHttpFormUrlDownloadData(output, length, body);
}

int ParseHttpFormUrlDownloadData(HTTPS_Output* output, int length, const char* body) {
  SUrlDownloadOutputInfo* info = SUrlDownloadOutputInfo_New();
  if (!info) return 1;
  // Attached before the bytes are allocated, so a failure below returns 1 with the record already
  // on the output.
  AttachResult(output, info);
  info->data = static_cast<BYTE*>(WH_ALLOC(static_cast<size_t>(length)));
  if (!info->data) return 1;
  std::memcpy(info->data, body, static_cast<size_t>(length));
  info->length = length;
  return 0;
}

}  // namespace webhall
