// The transports of Filecourier: one object per try, over libcurl or WinInet, running on the
// caller's thread. They speak the file server's protocol: a query for the offset the server
// holds, ranged multipart uploads with JSON replies, and ranged downloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filecourier/filecourier.h"
#include "journo/journo.h"

namespace filecourier {

inline constexpr const char* kModule = "Filecourier";
inline constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; )";
inline constexpr int kPieceSize = 5120;
inline constexpr int kFirstChunkSize = 65536;
// A file server's reply (a short JSON text) is kept up to this size, the cap the engine puts
// on its own HTTP answers; a longer one fails the try instead of taking the memory.
inline constexpr size_t kMaxReplyBytes = size_t{32} << 20;
// A libcurl transfer whose bytes stop moving this long fails (the engine's stalled-send bound),
// and one that has not connected after this long.
inline constexpr long kStalledSeconds = 30;
inline constexpr long kConnectSeconds = 20;
// Once a range's whole body has gone out, the file server stores it before it answers: the
// wait for the answer is this many stall times (300 s, as long as the WinInet path waits in
// silence).
inline constexpr long kAnswerWaitStalls = 10;
// One request over WinInet as a whole (its send, the answer and its reading) may take as long
// as a libcurl transfer (its CURLOPT_TIMEOUT).
inline constexpr long kRequestSeconds = 2000;
// kRequestSeconds, unless [TEST] file_request_seconds of eimtest.ini shortens it for tests.
long RequestSeconds();

// kStalledSeconds, unless [TEST] stall_seconds of eimtest.ini shortens it for tests (as the
// engine's own transfers read it).
long StalledSeconds();

#define FC_LOG(...) LOGA_logA(kModule, __FILE__, __LINE__, __func__, "", "client_debug", 0, __VA_ARGS__)

// [TEST] file_curl_enable of eimtest.ini in the application folder (default 1).
bool IsCurlEnabled();

class CFileTransmit {
 public:
  CFileTransmit() = default;
  CFileTransmit(const CFileTransmit&) = delete;
  CFileTransmit& operator=(const CFileTransmit&) = delete;
  virtual ~CFileTransmit();

  virtual int Upload(const char* path, int64_t size, const char* uploadUrl, const char* queryUrl);
  virtual int Download(const char* path, int64_t size, int64_t offset, const char* url);
  int SetProxy(const char* host, uint16_t port, const char* user, const char* password);
  void SetPostString(const char* text, int flag);
  void SetRequestMethod(int method) { m_requestMethod = method; }
  int SetCancelCallback(FilecourierCancelCallback callback, void* user);
  int SetNotifyCallback(FilecourierNotifyCallback callback, void* user);
  int AddProgressCallback(FilecourierProgressCallback callback, void* context);
  float GetSpeed() const { return m_speedValid ? m_averageSpeed : 0.0f; }

  int ErrorCode() const { return m_errorCode; }
  const std::string& ErrorText() const { return m_errorText; }
  // Asks the caller's cancel callback; also asked, while a transfer waits on the network, by
  // the transport's own means of ending that wait (libcurl's progress callback, a watch that
  // closes the WinInet handles).
  bool Cancelled() { return m_cancel && m_cancel(m_cancelUser); }

 protected:
  void SetError(int code, const std::string& text) {
    m_errorCode = code;
    m_errorText = text;
  }
  void Notify(int event) {
    if (m_notify) m_notify(event, m_notifyUser);
  }
  void Progress(int64_t position);
  void ResetSpeed();
  void AddSpeedSample(int64_t bytes);
  void FinishSpeed();
  // Waits (polling every 50 ms) until no transfer runs in this object.
  void WaitIdle() const;
  void CloseFile();
  bool HasProxy() const { return !m_proxyHost.empty(); }

  std::string m_proxyHost;
  uint16_t m_proxyPort = 0;
  std::string m_proxyUser;
  std::string m_proxyPassword;
  std::string m_postText;
  int m_postFlag = 0;
  int m_requestMethod = 2;
  FilecourierCancelCallback m_cancel = nullptr;
  void* m_cancelUser = nullptr;
  FilecourierNotifyCallback m_notify = nullptr;
  void* m_notifyUser = nullptr;
  std::vector<std::pair<FilecourierProgressCallback, void*>> m_progress;
  FILE* m_file = nullptr;
  std::atomic<bool> m_busy{false};
  int m_errorCode = FILECOURIER_ERROR_UNSPECIFIED;
  std::string m_errorText;

 private:
  bool m_speedValid = false;
  int64_t m_speedStart = 0;
  int64_t m_speedLast = 0;
  float m_speedSum = 0;
  float m_minSpeed = 1048576000.0f;
  float m_maxSpeed = 0;
  float m_averageSpeed = 0;
};

// The upload: the query of the server's offset, then the chunks from there.
class CFileSend : public CFileTransmit {
 public:
  int Upload(const char* path, int64_t size, const char* uploadUrl, const char* queryUrl) override;
  virtual int QueryFile(const char* queryUrl) = 0;
  virtual int SendFile(const char* uploadUrl) = 0;
  virtual const char* GetBoundary() const = 0;

 protected:
  // False (and the code set) when the transport cannot run at all; no event then.
  virtual bool CanStart() { return true; }
  // Reads a file server's JSON reply into the server offset; false when rejected.
  bool ParseReply(const char* reply, size_t length);
  bool BuildFormHead();
  void BuildFormTail();
  // Opens the file and moves to the server's offset; false with the code set.
  bool OpenAtServerOffset(int seekErrorCode, const char* seekErrorText);
  // Reads up to `length` bytes of the file at the current position into `out`.
  int64_t ReadChunk(int64_t length, std::string* out);
  // The chunks from the server offset until the server or the position reaches the size.
  // `sendChunk(position, &sent)` sends one; false when it failed.
  template <class SendChunk>
  int ChunkLoop(SendChunk sendChunk);
  std::string ContentTypeLine() const;
  std::string ContentRangeLine(int64_t start, int64_t length) const;

  std::string m_path;
  int64_t m_size = 0;
  int64_t m_serverOffset = 0;
  std::string m_formHead;
  std::string m_formTail;
  int64_t m_chunkSize = kFirstChunkSize;
};

template <class SendChunk>
int CFileSend::ChunkLoop(SendChunk sendChunk) {
  FC_LOG("Uploading...");
  ResetSpeed();
  int64_t position = m_serverOffset;
  if (!m_busy) return -1;
  for (;;) {
    if (Cancelled()) return -1;
    int64_t sent = 0;
    if (!sendChunk(position, &sent)) {
      Notify(FILECOURIER_EVENT_FAILED);
      return -1;
    }
    position += sent;
    AddSpeedSample(sent);
    Progress(position);
    if (m_serverOffset == m_size || position >= m_size) break;
    if (!m_busy) return -1;
  }
  FinishSpeed();
  Progress(m_size);
  Notify(FILECOURIER_EVENT_COMPLETE);
  return 0;
}

// The download's local file: the resume position, the folder and the file opened there.
class CFileRecvBase : public CFileTransmit {
 protected:
  // Prepares the local file for a download from `offset`: true with the file open at the
  // position; false with the code set (-1 before any code for a path without a folder).
  bool OpenLocalFile(const char* path, int64_t size, int64_t offset, bool canResume);
  // Of `length` bytes that arrived, how many belong to the file: none beyond its size, when
  // the size is known.
  size_t FileShare(size_t length) const;
  // Writes bytes of the file at the position; false with the local-file code and the
  // system's error text when the file does not take them all (a full disk).
  bool WriteLocal(const char* data, size_t length);
  // Closes the file; false with the local-file code when its last bytes could not be written.
  bool CloseLocalFile();
  std::string m_path;
  int64_t m_size = 0;
  int64_t m_position = 0;
};

// Text of an HTTP status that the transports report.
std::string ServerError(long status);
// Text of a reply cut at kMaxReplyBytes.
std::string ReplyTooLong();

}  // namespace filecourier
