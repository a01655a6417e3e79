// The libcurl transports.
#pragma once

#include <curl/curl.h>

#include <chrono>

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
  bool Post(const char* url, const std::string& body, const std::vector<std::string>& headers, bool range);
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

// One libcurl transfer's watch, asked about once a second by its progress callback: the
// transport's cancel, and the no-byte rule (StalledSeconds without a byte, or fewer than a
// byte a second over them). A range whose body has gone out whole waits kAnswerWaitStalls
// times as long for the first byte of its answer, while the file server stores it.
class CCurlWatch {
 public:
  CCurlWatch(CFileTransmit& transport, bool range);
  // Nonzero ends the transfer (libcurl then reports an abort).
  int Check(curl_off_t received, curl_off_t toSend, curl_off_t sent);

 private:
  using Clock = std::chrono::steady_clock;
  CFileTransmit& m_transport;
  const long m_seconds;
  const long m_answerSeconds;
  curl_off_t m_moved = 0;
  Clock::time_point m_movedAt = Clock::now();
  curl_off_t m_windowBytes = 0;
  Clock::time_point m_windowAt = m_movedAt;
  bool m_awaitingAnswer = false;
};

// The settings both directions share; the watch is asked while the transfer runs.
void ApplyCommonOptions(CURL* curl, const char* url, CCurlWatch& watch, const std::string& proxyHost,
                        uint16_t proxyPort, const std::string& proxyUser, const std::string& proxyPassword);

}  // namespace filecourier
