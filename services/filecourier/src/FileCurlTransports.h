// The libcurl transports.
#pragma once

#include <curl/curl.h>

#include "FileTransmit.h"

namespace filecourier {

class CFileCurlSend : public CFileSend {
 public:
  ~CFileCurlSend() override;
  int QueryFile(const char* queryUrl) override;
  int SendFile(const char* uploadUrl) override;
  const char* GetBoundary() const override { return "F89CD24A-CC9D-4977-BEAD-E2F39FC0726E"; }

 protected:
  bool CanStart() override;

 private:
  // One POST of `body` with the header lines; the reply is parsed. False when it failed.
  bool Post(const char* url, const std::string& body, const std::vector<std::string>& headers);
  bool SendRange(int64_t position, int64_t* sent);
  CURL* m_curl = nullptr;
  std::string m_uploadUrl;
};

class CFileCurlRecv : public CFileRecvBase {
 public:
  CFileCurlRecv() { SetError(0, ""); }
  ~CFileCurlRecv() override;
  int Download(const char* path, int64_t size, int64_t offset, const char* url) override;

 private:
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  int Transfer(const char* path, int64_t size, int64_t offset, const char* url);
  CURL* m_curl = nullptr;
  size_t m_refusalBytes = 0;
};

// The settings both directions share; the transport's cancel callback is asked while the
// transfer runs.
void ApplyCommonOptions(CURL* curl, const char* url, CFileTransmit& transport, const std::string& proxyHost,
                        uint16_t proxyPort, const std::string& proxyUser, const std::string& proxyPassword);

}  // namespace filecourier
