// The download over libcurl: one GET of the file from the task's transferred count, its
// bytes appended to the partial file by a sink that the download writes into.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/http/CurlAsync.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/FileServerProtocol.h"
#include "filetrans/FTStatistics.h"

namespace wirelane {

class CFTFileCurlRecver : public CFTFileRecver {
 public:
  CFTFileCurlRecver();
  ~CFTFileCurlRecver() override;

  int32_t Start(CFTTask* task, const NWOS_FR_StartInfo* info) override;
  int32_t Active() override;
  void Stop() override;
  void StopAndRelease() override;

  // The sink the download writes into. The download keeps it alive while it runs.
  class CURLRecvFileStream final : public ICURLDownloadStream {
   public:
    explicit CURLRecvFileStream(CFTFileCurlRecver* owner) : m_owner(owner) {}
    int32_t AddRef() override { return m_refs.fetch_add(1) + 1; }
    int32_t Release() override;
    int32_t OnRecvData(const uint8_t* data, int32_t count) override;
    // Also true once the file's bytes are all here: what a server sends beyond them ends
    // the download instead of reaching the file.
    bool IsStopped() override { return m_stopped.load() || m_full.load(); }
    bool WasStopped() const { return m_stopped.load(); }
    bool IsFull() const { return m_full.load(); }
    void Stop();
    // Sets where the request starts and the bytes the partial file already holds.
    void Begin(CFTTask* task, int64_t offset);
    // A new try asks again from the request's offset.
    void NewAttempt();
    int64_t total();
    CFTSpeedMeter meter();
    const std::atomic<bool>* stopFlag() const { return &m_stopped; }

   private:
    ~CURLRecvFileStream() = default;
    CFTFileCurlRecver* m_owner;
    CFTTask* m_task = nullptr;
    int64_t m_requestOffset = 0;
    int64_t m_attemptPosition = 0;
    int64_t m_total = 0;
    int64_t m_size = 0;  // the file's size; 0 when the task does not know it
    std::atomic<int32_t> m_refs{1};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_full{false};
    std::mutex m_lock;
    CFTSpeedMeter m_meter;
  };

 private:
  void RecverThreadProc();
  int32_t RecvFile(int64_t offset);
  int64_t AlignCountWithFile(CFTTask* task);
  void ReportFailure(int32_t error);
  // A failure report with its statistics entry ("Fail to recv file by HTTP").
  void ReportFailureAndLog(int32_t error, int32_t systemError);
  static void OnDownloadDone(const char* url, const char* host, int32_t port, int32_t result, int32_t reserved,
                             void* self);

  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_active{false};
  std::string m_host;
  // The download's request; its base is found on the thread (HTTP DNS) before it starts.
  FileServerRequest m_request;
  CURLRecvFileStream* m_sink;
};

}  // namespace wirelane
