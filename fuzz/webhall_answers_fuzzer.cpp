// Webhall's answers as the web services send them, with the request type as part of the
// input: the first byte picks the reading (JSON families or management-site XML), the next
// one the request type, the rest is the body as the HTTP layer hands it over. Results are
// made, read and freed (no user is online, so nothing is handed to a window).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/AnswerParsers.h"
#include "fuzz/FuzzCheck.h"
#include "mgmt/MgtParse.h"
#include "webhall/webhall.h"
#include "webservo/webservo.h"

using namespace webhall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool xml = data[0] & 1;
  const int type = data[1];
  // The image answers are archives written to disk, fuzzed with the archive readers.
  if (xml && (type == CHANNEL_IMAGE || type == CHANNEL_IMAGE_THIRD)) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  HTTPS_Output* output = HTTPS_Output_New();
  FUZZ_CHECK(output);
  output->requestType = type;
  output->requestId = 7;
  if (xml) {
    WebResponseParse(body.c_str(), static_cast<int>(body.size()), output);
  } else if (type == HTTP_URL_DOWNLOAD) {
    OnHttpDownloadReceive(body.data(), static_cast<int>(body.size()), output);
  } else {
    OnHttpReceive(body.data(), static_cast<int>(body.size()), output);
  }
  output->head.release(output);
  return 0;
}
