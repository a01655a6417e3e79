/*
 * Sends file-server POSTs through one CurlPost, to which CFTHttpCURL forwards nearly everything.
 * SetCallback comes first, since it opens the handle that the error buffer and connect timeout are
 * set on. URL, host and headers follow, then Post sends the bytes, and GetResponse and
 * GetErrorText read what it left.
 */
#include "filetrans/FTHttpEngine.h"

#include <cstdio>

#include "basewell/basewell.h"
#include "core/http/CurlAsync.h"
#include "core/http/EngineSettings.h"

namespace wirelane {

void FT_CurlAbortOn(CURL* handle, const std::atomic<bool>* flag) { NWO_CurlAbortOn(handle, flag); }

// The kit's POST with its header list reachable, so that a range can replace its lines.
class CFTHttpCURL::CurlPost : public CCURLPost {
 public:
  void ClearHeaders() {
    // libcurl keeps only a pointer to the list, so freeing it must go together with resetting the
    // option below, or the handle would still point at freed memory.
    if (m_headers) curl_slist_free_all(m_headers);
    m_headers = nullptr;
    if (m_curl) curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
  }
  void KeepErrorText() {
    // libcurl writes into this buffer by address during a transfer, so it is a member and not a
    // local.
    if (m_curl) curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errorBuffer);
  }
  std::string LastError() const { return m_errorBuffer; }

 private:
  char m_errorBuffer[CURL_ERROR_SIZE] = {};
};

CFTHttpCURL::CFTHttpCURL() : m_post(std::make_unique<CurlPost>()) {}

// Defined here because unique_ptr can delete CurlPost only where that type is complete.
CFTHttpCURL::~CFTHttpCURL() = default;

bool CFTHttpCURL::SetCallback(CURLCompletionCallback callback, void* context) {
  if (NWO_ReadTestInt(u"FT", u"send_logcurl", 0) != 0) {
    char name[64];
    // The low 32 bits of the object's address name the trace: an object at 0x7f12a0b4c8d0 writes
    // curl_upload_a0b4c8d0.log.
    std::snprintf(name, sizeof name, "curl_upload_%08x.log",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xffffffffu));
    std::u16string wide;
    for (const char* p = name; *p; ++p) wide.push_back(static_cast<char16_t>(*p));
    if (FILE* trace = PALA_OpenFileInQuorvelDir(u"log\\curl", wide.c_str(), "w")) m_post->SetDebugLog(trace);
  }
  const bool opened = m_post->Open(false, callback, context);
  m_post->KeepErrorText();
  // A file server answers a range once it has stored it.
  m_post->AllowSlowAnswer();
  if (m_post->handle()) curl_easy_setopt(m_post->handle(), CURLOPT_CONNECTTIMEOUT, NWO_FileConnectSeconds());
  return opened;
}

void CFTHttpCURL::SetUrl(const char* url) { m_post->SetURL(url, kCurlUserAgent); }

void CFTHttpCURL::SetHost(const char* host) {
  if (host && *host) m_post->setHost(host);
}

void CFTHttpCURL::ClearHeaders() { m_post->ClearHeaders(); }

void CFTHttpCURL::AddHeader(const char* line) { m_post->AddHeader(line); }

int32_t CFTHttpCURL::Post(const char* data, int32_t length) {
  m_lastResult = m_post->PostBufferEx(data, length, -1);
  return m_lastResult;
}

const char* CFTHttpCURL::GetResponse() {
  const CStreamBuffer& reply = m_post->reply();
  // The copy keeps the returned pointer valid until the next GetResponse call or this object's
  // end; a reply without data gives an empty string.
  m_response.assign(reply.data() ? reply.text() : "", reply.data() ? reply.length() : 0);
  return m_response.c_str();
}

std::string CFTHttpCURL::GetErrorText() { return m_post->LastError(); }

// The POST installs its own progress callback, which watches this flag too.
void CFTHttpCURL::SetAbortFlag(const std::atomic<bool>* flag) { m_post->AbortOn(flag); }

}  // namespace wirelane
