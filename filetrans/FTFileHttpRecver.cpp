/*
 * Downloads a task's file over HTTP on a thread of its own, continuing a partial file where the
 * task allows ranges, and checks the hash at the end. Start builds the URL and launches
 * RecverThreadProc, which connects through ProConntect, waits for m_active and runs RecvFile.
 * RecvFile either settles the task or sets m_depth to ask the thread for another round. The task's
 * transferred count links the rounds and later resumes, so it has to match what the file really
 * holds.
 */
#include "filetrans/FTFileHttpRecver.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "basewell/basewell.h"
#include "core/net/TestSwitches.h"
#include "heapwell/heapwell.h"
#include "core/http/HttpClient.h"
#include "core/net/EIMNetworkProc.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTFileHttpSender.h"
#include "filetrans/FTStatistics.h"
#include "filetrans/FTTask.h"
#include "filetrans/FileServerProtocol.h"
#include "records/runtime/LocalRecord.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "win32/windows.h"

namespace wirelane {
CFTFileHttpRecver::~CFTFileHttpRecver() { StopAndRelease(); }

int32_t CFTFileHttpRecver::Start(CFTTask* task, const NWOS_FR_StartInfo* info) {
  // The refusals here and below come before any member is written, so a refused call changes
  // nothing.
  if (NWO_TestHttpRecvDisabled() || !task || !info || task->TextEmpty(CFTTask::Sid)) return 0;
  if (!info->szHost[0] || !info->szToken[0] || !info->szFSid[0]) return 0;
  const std::string companyId = qv::Utf16ToUtf8(task->GetSenderName());
  const NWOS_UserInfo* user = task->GetCurrentUser();
  if (companyId.empty() || !user) return 0;
  m_lastAddress = false;
  m_stop = false;
  m_pFTTask = task;
  FileServerRequest request;
  request.base = FT_BaseAddress(FT_Utf8(info->szHost));
  request.serviceId = FT_Utf8(info->szFSid);
  request.token = FT_Utf8(info->szToken);
  request.companyId = companyId;
  request.userId = FT_Utf8(task->proc->UserId().c_str());
  WCHAR* encoded = nullptr;
  const std::u16string name = task->Text(CFTTask::FileName);
  PALA_EncodeUrlHeader2(name.c_str(), &encoded);
  // Without a buffer from the encoder the request keeps an empty file name. A buffer it did give
  // is released here with PALA_FreeMemory.
  if (encoded) request.fileName = FT_Utf8(encoded);
  if (encoded) PALA_FreeMemory(encoded);
  m_url = FT_DownloadUrl(request);
  WL_LOG("client_debug", "HTTP Request file: %s", m_url.c_str());
  if (!m_thread) {
    BDFT_HttpRecvStart(task);
    m_running = true;
    m_thread = std::make_unique<std::thread>([this] { RecverThreadProc(); });
  }
  return 1;
}

int32_t CFTFileHttpRecver::Active() { return ActivateRequest(); }

// The flags change before the connection is closed, so when the thread sees its exchange break it
// finds m_stop set and leaves without marking the task as failed. This does not wait for the
// thread.
void CFTFileHttpRecver::Stop() {
  m_active = false;
  m_stop = true;
  CloseConnection();
}

void CFTFileHttpRecver::StopAndRelease() {
  Stop();
  JoinAndRelease();
  m_lastAddress = false;
}

// Returns 0 for a stop as well as for a failure, and the caller tells them apart by m_stop.
// m_active goes up only once the request is open, which is what the thread waits for before
// RecvFile.
int32_t CFTFileHttpRecver::ProConntect() {
  CFTTask* task = m_pFTTask;
  if (m_stop || !task || task->TextEmpty(CFTTask::Sid) || m_url.empty()) return 0;
  m_active = false;
  FTUrlParts parts;
  if (!FT_SplitUrl(m_url, &parts)) return 0;
  const auto open = [&] {
    if (!OpenRequest(parts.path, HTTP_METHOD_POST_MULTIPART))
      throw CHttpClientException("open request failed");
    m_active = true;
  };
  // Both timeouts are in milliseconds, so 300000 is five minutes.
  return ConnectStep(parts, {{INTERNET_OPTION_RECEIVE_TIMEOUT, 300000}, {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, 300000}},
                     open);
}

void CFTFileHttpRecver::RecverThreadProc() {
  const RunningMark running{m_running};
  // Reconnections run the procedure again; each goes round this loop once.
  for (int32_t round = 0; round < 3; ++round) {
    // RecvFile sets this to 1 to ask for another round. It can do so twice at most: once for a
    // partial file shorter than the count, which zeroes the count, and once to switch to the last
    // address. The third round is therefore the deciding one.
    m_depth = 0;
    CFTTask* task = m_pFTTask;
    if (!task) return;
    if (!ProConntect()) {
      if (m_stop) return;
      WL_LOG("client_debug", "http recv file fail optime = %d taskid = %s sid = %s \n", static_cast<int>(GetTickCount()),
             task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
      task->SetStatus(FT_STATUS_RECV_FAILED, FT_ERROR_CONNECTFAILED);
      task->active = false;
      FileRecvLogBy(FT_ERROR_CONNECTFAILED, nullptr, "Fail to recv file by HTTP", task,
                    m_client ? m_client->lastError().code : 0, 1, nullptr, nullptr);
      FT_ReportResult(task, KIND_FT_RECVFILE_RES, FT_ERROR_CONNECTFAILED, FT_STATUS_RECV_FAILED);
      return;
    }
    while (!m_active && !m_stop && m_pFTTask) Sleep(50);
    if (!m_active || m_stop || !m_pFTTask) return;
    RecvFile();
    if (m_depth == 0) return;
  }
}

void CFTFileHttpRecver::Reconnect() {
  m_active = false;
  DisarmRequest();
  if (m_client) m_client->CloseHandles();
  m_client.reset();
  m_depth = 1;
}

bool CFTFileHttpRecver::PartFrom(int64_t start) {
  // A server that honours the range answers 206 with "bytes <first>-<last>/<size>"; its
  // bytes continue the partial file only when they begin where it ends.
  char range[128] = "Content-Range";
  // The buffer works both ways: it names the wanted header and then receives its value, with one
  // byte kept for the terminator. For start 5000, "bytes 5000-9999/10000" passes and "bytes
  // 0-9999/10000" does not; a missing or unreadable header fails too.
  DWORD size = sizeof range - 1;
  if (!HttpQueryInfoA(m_client->requestHandle(), HTTP_QUERY_CUSTOM, range, &size, nullptr)) return false;
  range[size < sizeof range ? size : sizeof range - 1] = 0;
  long long first = -1;
  return std::sscanf(range, "bytes %lld-", &first) == 1 && first == start;
}

void CFTFileHttpRecver::RecvFile() {
  const RequestEnd ended{*this};
  CFTTask* task = m_pFTTask;
  const std::u16string path = task->Text(CFTTask::LocalPath);
  int32_t error = 0;
  int32_t writeError = 0;  // the system error of a write the file refused
  bool requestAccepted = false;
  CFTSpeedMeter meter;
  int64_t start = 0;
  const size_t cut = path.find_last_of(u"/\\");
  if (cut == std::u16string::npos || PALA_CreateDir(path.substr(0, cut).c_str()) != 0 || !OpenFile(path.c_str())) {
    error = FT_ERROR_CREATEFILEERROR;
  }
  if (error == 0 && task->transferred.load() > 0 && task->ranged) {
    std::error_code failed;
    const auto partial = std::filesystem::file_size(qv::Utf16ToUtf8(path), failed);
    const int64_t count = task->transferred;
    // With a count of 8000 and a file of 6000 bytes, continuing at 8000 would leave 2000 bytes
    // missing. The file is removed and the next round begins at 0.
    if (failed || static_cast<int64_t>(partial) < count) {
      CloseFile();
      std::filesystem::remove(qv::Utf16ToUtf8(path), failed);
      task->SetTransferredSize(0);
      Reconnect();
      return;
    }
    // A longer partial file is continued at the count; the bytes beyond it are replaced.
    if (static_cast<int64_t>(partial) > count) {
      std::filesystem::resize_file(qv::Utf16ToUtf8(path), static_cast<uintmax_t>(count), failed);
      if (failed) error = FT_ERROR_WIRTEERROR;
    }
  } else if (error == 0 && (task->transferred.load() > 0 || HeldBytes() > 0)) {
    // Without ranges, or from the start, the server sends the whole file: what the file held
    // before would stand in front of it.
    CloseFile();
    std::error_code failed;
    std::filesystem::resize_file(qv::Utf16ToUtf8(path), 0, failed);
    task->SetTransferredSize(0);
    if (!OpenFile(path.c_str())) error = FT_ERROR_CREATEFILEERROR;
  }
  if (error == 0) {
    if (task->GetStatus() == FT_STATUS_RECV_QUEUED || task->GetStatus() == FT_STATUS_RECV_REQUESTED)
      task->SetStatus(FT_STATUS_RECEIVING, 0);
    // Read only now, because the branches above may have set the count back to 0. The range
    // header, PartFrom and the meter all work from this value.
    start = task->transferred;
    meter.Start();
    try {
      char line[64];
      std::snprintf(line, sizeof line, "RANGE:bytes=%" PRId64 "-\r\n", start);
      m_client->AddRequestHeaders("Accept: */*\r\n");
      m_client->AddRequestHeaders(line);
      // The download is a POST with an empty body.
      m_client->RequestPost(reinterpret_cast<const uint8_t*>(""), 0);
      const int32_t status = m_client->QueryResult();
      // A 206 that begins elsewhere is thrown like a bad status. As requestAccepted is still false
      // then, the retry with the last address remains open.
      if (status != 200 && !(status == 206 && PartFrom(start))) {
        std::snprintf(line, sizeof line, "post range header error code-%ld", static_cast<long>(status));
        throw CHttpClientException(line);
      }
      requestAccepted = true;
      WL_LOG("client_debug", m_lastAddress ? "use last ip connect succeed" : "auto connect succeed");
      const int64_t size = task->fileSize;
      char buffer[5121];
      while (!m_stop && !NWO_TestHttpRecvDisabled() && task->transferred.load() < size) {
        const uint32_t n = m_client->Response(buffer, 5120);
        // The loop runs only while bytes are still due, so an empty read means the connection
        // ended early and not that the file is complete.
        if (n == 0) throw CHttpClientException("response buffer len = 0");
        // Bytes a server sends beyond the file's size are not the file's.
        const int64_t take = std::min<int64_t>(n, size - task->transferred.load());
        // At 9000 of 10000 bytes, a read of 5120 is cut to a take of 1000. The count moves only
        // after the write, so it does not claim bytes the file refused.
        if (!WriteAll(buffer, take)) {
          // The file keeps what it took; the count says so, for a resume.
          error = WriteFailure(&writeError);
          task->SetTransferredSize(std::max<int64_t>(HeldBytes(), start));
          break;
        }
        const int64_t count = task->transferred.load() + take;
        task->SetTransferredSize(count);
        meter.AddBytes(take);
        task->OutputTaskProgress(count);
      }
      // The switch can end the loop without an exception. Unless an error were set here, an
      // unfinished file would go on to the hash check.
      if (error == 0 && !m_stop && NWO_TestHttpRecvDisabled()) error = FT_ERROR_CONNECTFAILED;
    } catch (const std::exception& failure) {
      error = FT_ERROR_NETCLOSE;
      WriterErrorLog(failure.what());
    } catch (...) {
      error = FT_ERROR_NETCLOSE;
      WriterErrorLog("recv file failed");
    }
  }
  // The exchange is over: the file's check that follows is not the request's.
  DisarmRequest();
  if (error == 0 && !m_stop) {
    // Closed first, so that the check runs on a file this object has finished writing. A failed
    // check sets error and falls through to the failure path below.
    CloseFile();
    records::LocalRecord<NWOS_FT_TransStatus> verified;
    VerifyHash(&error, verified.get());
    if (error == 0) {
      LOGA_logA("Wirelane", "FTFileHttpRecver", __LINE__, __func__, "nontrace", "FileHttpRecver", 0,
                "http recv file success optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
                task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
      FT_ReportResult(task, KIND_FT_RECVFILE_RES, 0, FT_STATUS_RECV_DONE);
      if (m_lastAddress && !ADDRA_IsUseIPConnect()) ADDRA_SetUseIPConnect(1);
      meter.Finish(start, task->transferred);
      BDFT_HttpRecvSucceeded(meter, task);
      task->SetStatus(FT_STATUS_RECV_DONE, 0);
      task->active = false;
      return;
    }
  }
  CloseFile();
  // A stopped download reports no result and keeps its status, and the transferred count stays for
  // a resume.
  if (m_stop) return;
  WL_LOG("client_debug", "http recv file fail optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
         task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
  // A request that was never accepted gets one more round with the last address, unless the local
  // file could not be created. m_lastAddress stays true, so a second such failure goes on to the
  // final report.
  if (!requestAccepted && error != FT_ERROR_CREATEFILEERROR && error != FT_ERROR_HASHERROR) {
    if (!m_lastAddress) {
      m_lastAddress = true;
      WL_LOG("client_debug", "use last ip reset");
      m_active = false;
      if (m_client) m_client->CloseHandles();
      m_depth = 1;
      return;
    }
    // No request was accepted at either attempt, so the task reports a failed connection and not a
    // broken one.
    if (error == FT_ERROR_NETCLOSE) error = FT_ERROR_CONNECTFAILED;
  }
  task->SetStatus(FT_STATUS_RECV_FAILED, error);
  task->active = false;
  // A refused write logs its own system error; other failures log the client's last one, or 0 when
  // there is no client.
  FileRecvLogBy(error, nullptr, "Fail to recv file by HTTP", task,
                writeError != 0 ? writeError : m_client ? m_client->lastError().code : 0, 1, nullptr, nullptr);
  FT_ReportResult(task, KIND_FT_RECVFILE_RES, error, FT_STATUS_RECV_FAILED);
}

}  // namespace wirelane
