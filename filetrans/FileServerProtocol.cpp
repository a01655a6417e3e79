/*
 * Builds the addresses and multipart framing for the file servers, turns their JSON replies into
 * transfer states, and picks the size of the next range. A transport makes its base address first,
 * then the query or upload address, wraps a range's bytes between form head and tail, and hands
 * the reply to the parser of its kind. The curl parser reports progress through its return value
 * and an offset, while the WinInet one writes it into the task. The functions keep no state
 * between calls, so the current range size and offset belong to the caller.
 */
#include "filetrans/FileServerProtocol.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "win32/textconv.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTTask.h"
#include "filetrans/SimpleJSON.h"

namespace wirelane {

const char kFTCurlBoundary[] = "66E9A481-896F-49CE-B4D2-429C74D02CB9";

namespace {

// Both range rules share this floor of 65536 bytes, so a slow connection still moves a useful
// amount with each request.
constexpr int64_t kMinRange = 0x10000;
constexpr int64_t kMaxCurlRange = 0x200000;
// The WinInet range grows without a limit of its own; this keeps it a positive size.
constexpr int64_t kMaxNativeRange = 0x40000000;

std::string Common(const FileServerRequest& r, const char* action) {
  return r.base + "/serv/" + r.serviceId + "?action=" + action;
}

}  // namespace

std::string FT_Utf8(const char16_t* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

std::string FT_TextEncoded(const std::u16string& text) {
  char* encoded = nullptr;
  // The result is copied before the library's buffer is released. A failed encoding gives an empty
  // text, and a buffer that was set despite the failure is still freed.
  std::string out;
  if (PALA_TextEncode2(text.c_str(), &encoded) && encoded) out = encoded;
  if (encoded) PALA_FreeMemory(encoded);
  return out;
}

std::string FT_BaseAddress(const std::string& host) {
  if (PALA_GetURLTypeA(host.c_str()) != 0) {
    std::string base = host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return "https://" + host;
}

std::string FT_DownloadUrl(const FileServerRequest& r) {
  return Common(r, "download") + "&filename=" + r.fileName + "&token=" + r.token + "&client=win&puse=win&cid=" +
         r.companyId + "&uid=" + r.userId;
}

std::string FT_QueryUrl(const FileServerRequest& r) {
  return Common(r, "querytask") + "&token=" + r.token + "&client=win&puse=win&cid=" + r.companyId + "&uid=" +
         r.userId + "&hash=" + r.hash + "&size=" + std::to_string(r.size);
}

std::string FT_UploadUrl(const FileServerRequest& r) {
  return Common(r, "upload") + "&token=" + r.token + "&client=win&puse=win&cid=" + r.companyId + "&uid=" + r.userId +
         "&hash=" + r.hash + "&size=" + std::to_string(r.size);
}

// A multipart delimiter is two dashes and then the declared boundary. With four dashes written
// here, the request's Content-Type header has to declare the boundary as two dashes followed by
// this text, or the server will not find the parts. The tail must be given the same boundary.
std::string FT_FormHead(const std::string& boundary, const std::string& encodedName, const std::string& contentType) {
  return "----" + boundary + "\r\nContent-Disposition: form-data; name=\"httpfile\"; filename=\"" + encodedName +
         "\"\r\nContent-Type: " + contentType + "\r\n\r\n";
}

std::string FT_FormTail(const std::string& boundary) { return "\r\n----" + boundary + "--\r\n"; }

// Both parsers map through this table but differ in the fallback: the curl one passes the reply's
// own code, the WinInet one FT_ERROR_UNKNOWN.
int32_t FT_MapServerError(int64_t errorCode, int32_t fallback) {
  switch (errorCode) {
    case 1010: return FT_ERROR_TASKNOTEXIST;
    case 1011: return FT_ERROR_STORAGEEXHAUSTED;
    case 1012: return FT_ERROR_FILEEXCEEDSIZE;
    case 100: return FT_ERROR_HTTPERROR;
    default: return fallback;
  }
}

int32_t FT_ParseCurlReply(const char* reply, int64_t* offset) {
  if (!reply || !*reply) return -1;
  CSimpleJSON json(reply);
  const int32_t code = json.GetInt("code");
  // The code decides before result is looked at. Code 5 with error_code 1011 gives
  // FT_ERROR_STORAGEEXHAUSTED; with an unmapped error_code it gives 5. *offset is not written in
  // either case.
  if (code != 0) return FT_MapServerError(json.GetInt("error_code"), code);
  // A reply without a text result is taken as not complete.
  const char* result = json.GetString("result");
  if (result && std::strcmp(result, "complete") == 0) return 1;
  if (offset) *offset = json.GetInt64("offset");
  return 0;
}

int32_t FT_ParseNativeReply(const std::string& reply, CFTTask* task, int32_t* serverError) {
  if (serverError) *serverError = 0;
  if (reply.empty()) return 3;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Valid JSON that is not an object, such as a list, also counts as 4, because the loop below
  // asks for member names.
  if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors) || !root.isObject()) return 4;
  int64_t code = 0, errorCode = 0, offset = 0;
  std::string result;
  bool hasResult = false;
  // A number with a fraction is cut (12.7 becomes 12), and a value that is not a number counts as
  // 0.
  auto asInt = [](const Json::Value& v) -> int64_t {
    if (v.isIntegral()) return v.asInt64();
    if (v.isDouble()) return static_cast<int64_t>(v.asDouble());
    return 0;
  };
  // The loop only collects values and the task is changed afterwards, so the order of the members
  // in the reply does not matter.
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& value = root[name];
    if (name == "error_code") errorCode = asInt(value);
    else if (name == "code") code = asInt(value);
    else if (name == "result" && value.isString()) {
      result = value.asString();
      hasResult = true;
    } else if (name == "offset") offset = asInt(value);
  }
  if (serverError) *serverError = static_cast<int32_t>(errorCode);
  if (code != 0) {
    // The server no longer knows the task, so the bytes counted so far are worthless and the count
    // goes back to 0.
    if (errorCode == 1010 && task) task->SetTransferredSize(0);
    const int32_t mapped = FT_MapServerError(errorCode, FT_ERROR_UNKNOWN);
    WL_LOG("client_debug", "HTTP Result is : %s", reply.c_str());
    return mapped;
  }
  // Any other result text, or none, leaves the task's count as it was although the call returns 0.
  if (task && hasResult) {
    if (result == "complete") task->SetTransferredSize(task->fileSize.load());
    else if (result == "incomplete") task->SetTransferredSize(offset);
  }
  return 0;
}

// Aims at about one second per range: 524288 bytes in 1000000 microseconds give 524288 next, while
// 100000 bytes in two seconds give 50000, raised to 65536. The limits are compared as doubles,
// before the conversion to an integer.
int64_t FT_NextCurlRangeSize(int64_t length, int64_t elapsedUs) {
  if (elapsedUs <= 0) elapsedUs = 1;
  const double speed = static_cast<double>(length) * 1000000.0 / static_cast<double>(elapsedUs);
  if (speed < static_cast<double>(kMinRange)) return kMinRange;
  if (speed > static_cast<double>(kMaxCurlRange)) return kMaxCurlRange;
  return static_cast<int64_t>(speed);
}

// From 65536, a range of 65536 bytes in 500 ms means 131072 bytes a second, so the next is 196608.
// A range of 400000 bytes in 4000 ms means 100000 a second, so the next is 300000. From 2000 to
// 3000 ms the size stays.
int32_t FT_NextNativeRangeSize(int32_t current, int64_t length, int64_t elapsedMs) {
  if (elapsedMs <= 1) elapsedMs = 1;
  const int64_t speed = length * 1000 / elapsedMs;
  int64_t next = current;
  if (elapsedMs < 2000) next = current + speed;
  else if (elapsedMs > 3000) next = std::max<int64_t>(speed * 3, kMinRange);
  // The sum is made and limited in 64 bits, so narrowing it cannot turn a large size negative.
  return static_cast<int32_t>(std::clamp<int64_t>(next, kMinRange, kMaxNativeRange));
}

}  // namespace wirelane
