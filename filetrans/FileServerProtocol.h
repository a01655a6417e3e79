// What goes on the wire to the file servers under "/serv/<service id>": the download, the
// task query and the ranged multipart upload, and how their JSON replies are read.
#pragma once

#include <cstdint>
#include <string>

namespace wirelane {

class CFTTask;

// The multipart boundary of the curl transports.
extern const char kFTCurlBoundary[];

struct FileServerRequest {
  std::string base;       // scheme and host (and port), no trailing '/'
  std::string serviceId;
  std::string token;
  std::string companyId;
  std::string userId;
  std::string hash;
  int64_t size = 0;
  std::string fileName;   // already encoded for the URL
};

// UTF-8 of a wide text ("" for null), and its XML-escaped UTF-8 form (the encoded file
// name of an upload's form head).
std::string FT_Utf8(const char16_t* text);
std::string FT_TextEncoded(const std::u16string& text);

// The host text as a base address: unchanged when it has a URL scheme, else "https://"
// in front.
std::string FT_BaseAddress(const std::string& host);
std::string FT_DownloadUrl(const FileServerRequest& request);
std::string FT_QueryUrl(const FileServerRequest& request);
std::string FT_UploadUrl(const FileServerRequest& request);

// The multipart head and tail around a range's bytes.
std::string FT_FormHead(const std::string& boundary, const std::string& encodedName, const std::string& contentType);
std::string FT_FormTail(const std::string& boundary);

// The curl transports' reading of a reply: -1 empty; 1 complete; 0 more to send (offset
// in *offset); else the mapped server error or the reply's own code.
int32_t FT_ParseCurlReply(const char* reply, int64_t* offset);
// The WinInet transports' reading: 3 empty, 4 not JSON, 0 success (the task's transferred
// count set from "complete"/"incomplete"), else the mapped server error or 0x7fffffff.
// The reply's error_code goes to *serverError.
int32_t FT_ParseNativeReply(const std::string& reply, CFTTask* task, int32_t* serverError);
// Maps the file server's error_code; `fallback` for an unmapped one.
int32_t FT_MapServerError(int64_t errorCode, int32_t fallback);

// The next range size after an accepted range of `length` bytes that took `elapsedUs`
// microseconds (curl rule: the speed, within 64 KiB and 2 MiB).
int64_t FT_NextCurlRangeSize(int64_t length, int64_t elapsedUs);
// The WinInet rule, over milliseconds: grows by the speed below 2 s, three times the speed
// (at least 64 KiB) above 3 s, else unchanged; kept within a positive 32-bit size.
int32_t FT_NextNativeRangeSize(int32_t current, int64_t length, int64_t elapsedMs);

}  // namespace wirelane
