// The small HTTP engine through which the curl file sender posts the ranges of an upload,
// so that the transport under it can be exchanged: CFTHttpCURL over the kit's curl POST,
// CFTHttpNative (chosen with native HTTP for uploads), which sends nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/http/CurlRequest.h"

namespace wirelane {

class CFTHttpDelegate {
 public:
  virtual ~CFTHttpDelegate() = default;
  virtual bool SetCallback(CURLCompletionCallback callback, void* context) = 0;
  virtual void SetUrl(const char* url) = 0;
  virtual void SetHost(const char* host) = 0;
  virtual void ClearHeaders() = 0;
  virtual void AddHeader(const char* line) = 0;
  virtual int32_t Post(const char* data, int32_t length) = 0;
  virtual const char* GetResponse() = 0;
  virtual int32_t GetLastResult() = 0;
  virtual std::string GetErrorText() = 0;
  // A transfer in progress ends soon after the flag is set.
  virtual void SetAbortFlag(const std::atomic<bool>*) {}
};

class CFTHttpCURL : public CFTHttpDelegate {
 public:
  CFTHttpCURL();
  ~CFTHttpCURL() override;
  bool SetCallback(CURLCompletionCallback callback, void* context) override;
  void SetUrl(const char* url) override;
  void SetHost(const char* host) override;
  void ClearHeaders() override;
  void AddHeader(const char* line) override;
  int32_t Post(const char* data, int32_t length) override;
  const char* GetResponse() override;
  int32_t GetLastResult() override { return m_lastResult; }
  std::string GetErrorText() override;
  void SetAbortFlag(const std::atomic<bool>* flag) override;

 private:
  class CurlPost;
  std::unique_ptr<CurlPost> m_post;
  int32_t m_lastResult = 0;
  std::string m_response;
};

class CFTHttpNative : public CFTHttpDelegate {
 public:
  bool SetCallback(CURLCompletionCallback, void*) override { return false; }
  void SetUrl(const char*) override {}
  void SetHost(const char*) override {}
  void ClearHeaders() override {}
  void AddHeader(const char*) override {}
  int32_t Post(const char*, int32_t) override { return 0; }
  const char* GetResponse() override { return nullptr; }
  int32_t GetLastResult() override { return -1; }
  std::string GetErrorText() override { return {}; }
};

// Makes libcurl end a transfer of the handle once the flag is set.
void FT_CurlAbortOn(CURL* handle, const std::atomic<bool>* flag);

}  // namespace wirelane
