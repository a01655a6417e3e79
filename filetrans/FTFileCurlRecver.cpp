#include "filetrans/FTFileCurlRecver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "basewell/basewell.h"
#include "core/http/EngineSettings.h"
#include "core/kit/TextConvert.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/TestSwitches.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTHttpEngine.h"
#include "filetrans/FTTaskRecv.h"
#include "filetrans/FileServerProtocol.h"
#include "filetrans/HttpDNS.h"
#include "records/runtime/LocalRecord.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "core/util/TurnWait.h"

namespace wirelane {
namespace {

constexpr char kJsonAnswerType[] = "application/json;charset=UTF-8";
// What the partial file is handed at a time (see CFTFileRecver::GatherWrites). Larger
// blocks keep the receiving thread from reading the socket for too long at a time: with
// 1 MiB a download from the test kit's server (which sends from this process) was slower
// than with 16 KiB.
constexpr int64_t kWriteBlock = 256 * 1024;

// The sender's domain: what follows the first at sign, cut at the first '/'.
std::string SenderDomain(const std::u16string& address) {
  const size_t at = address.find(u'@');
  if (at == std::u16string::npos) return {};
  std::u16string domain = address.substr(at + 1);
  const size_t slash = domain.find(u'/');
  if (slash != std::u16string::npos) domain.resize(slash);
  return qv::Utf16ToUtf8(domain);
}

}  // namespace

// ---- sink ----

int32_t CFTFileCurlRecver::CURLRecvFileStream::Release() {
  const int32_t left = m_refs.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

void CFTFileCurlRecver::CURLRecvFileStream::Stop() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_stopped = true;
}

void CFTFileCurlRecver::CURLRecvFileStream::Begin(CFTTask* task, int64_t offset) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_task = task;
  m_requestOffset = m_attemptPosition = m_total = offset;
  m_size = task ? task->fileSize.load() : 0;
  m_stopped = false;
  m_full = false;
  m_meter.Start();
}

void CFTFileCurlRecver::CURLRecvFileStream::NewAttempt() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_attemptPosition = m_requestOffset;
}

int64_t CFTFileCurlRecver::CURLRecvFileStream::total() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_total;
}

CFTSpeedMeter CFTFileCurlRecver::CURLRecvFileStream::meter() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_meter;
}

int32_t CFTFileCurlRecver::CURLRecvFileStream::OnRecvData(const uint8_t* data, int32_t count) {
  CFTTask* task = nullptr;
  int64_t total = 0;
  bool beyond = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopped || !m_owner) return 0;
    // A second try of the download asks again from the first request's offset: the bytes
    // the partial file already holds are not written twice.
    int64_t skip = m_total - m_attemptPosition;
    if (skip < 0) skip = 0;
    m_attemptPosition += count;
    if (skip >= count) return count;
    const uint8_t* fresh = data + skip;
    int64_t left = count - skip;
    // Bytes beyond the file's size are not the file's: they end the download.
    beyond = m_size > 0 && m_total + left > m_size;
    if (beyond) left = m_size - m_total;
    if (left > 0 && !m_owner->WriteAll(fresh, left)) return 0;
    m_total += left;
    if (m_size > 0 && m_total >= m_size) m_full = true;
    if (m_task) m_task->SetTransferredSize(m_total);
    m_meter.AddBytes(left);
    if (m_owner->IsStopped()) return 0;
    task = m_task;
    total = m_total;
  }
  // Reported outside the lock: the application may stop the transfer from its callback.
  if (task) task->OutputTaskProgress(total);
  return m_stopped || beyond ? 0 : count;
}

// ---- receiver ----

CFTFileCurlRecver::CFTFileCurlRecver() : CFTFileRecver(4), m_sink(new CURLRecvFileStream(this)) {}

CFTFileCurlRecver::~CFTFileCurlRecver() {
  StopAndRelease();
  m_sink->Release();
}

int32_t CFTFileCurlRecver::Start(CFTTask* task, const NWOS_FR_StartInfo* info) {
  if (NWO_TestHttpRecvDisabled()) {
    WL_LOG("client_debug", "FT SEND: HTTP disabled");
    return 0;
  }
  if (!task) {
    WL_LOG("client_debug", "CFTTaskRecv is null");
    return 0;
  }
  if (!info) {
    WL_LOG("client_debug", "The NWOS_FR_StartInfo is null");
    return 0;
  }
  const NWOS_UserInfo* user = task->GetCurrentUser();
  if (!user) {
    WL_LOG("client_debug", "currentUser is null");
    return 0;
  }
  const std::u16string sender = task->Text(CFTTask::SenderAddress);
  if (sender.empty()) {
    WL_LOG("client_debug", "sendJID is empty");
    return 0;
  }
  if (!info->szHost[0] || !info->szToken[0] || !info->szFSid[0]) {
    WL_LOG("client_debug", "The sendjid is empty");
    return 0;
  }
  const std::string companyId = SenderDomain(sender);
  if (companyId.empty()) {
    WL_LOG("client_debug", "cid is null");
    return 0;
  }
  m_host = FT_Utf8(info->szHost);
  FileServerRequest request;
  request.serviceId = FT_Utf8(info->szFSid);
  request.token = FT_Utf8(info->szToken);
  request.companyId = companyId;
  request.userId = FT_Utf8(task->proc->UserId().c_str());
  const std::u16string name = task->Text(CFTTask::FileName);
  request.fileName = url_encode_w(name.c_str()).c_str();
  m_request = std::move(request);
  m_stop = false;
  m_active = false;
  m_pFTTask = task;
  BDFT_HttpRecvStart(task);
  if (m_thread) {
    WL_LOG("client_debug", "Send thread already created");
    return 1;
  }
  try {
    m_running = true;
    m_thread = std::make_unique<std::thread>([this] { RecverThreadProc(); });
  } catch (...) {
    m_running = false;
    WL_LOG("client_debug", "Create send file thread failed");
    Stop();
    return 0;
  }
  return 1;
}

int32_t CFTFileCurlRecver::Active() {
  if (!m_stop && m_pFTTask && !m_running) m_active = true;
  return m_active ? 1 : 0;
}

void CFTFileCurlRecver::Stop() {
  m_active = false;
  m_stop = true;
  m_sink->Stop();
  CloseFile();
}

void CFTFileCurlRecver::StopAndRelease() {
  Stop();
  if (m_thread) {
    NetJoinEngineThread(*m_thread);
    m_thread.reset();
  }
  CloseFile();
  m_pFTTask = nullptr;
  m_url.clear();
}

void CFTFileCurlRecver::RecverThreadProc() {
  const RunningMark running{m_running};
  CFTTask* task = m_pFTTask;
  // Looked up here, not in the start, which runs under the transmitter's lock.
  const std::string address = CHttpDNS::GetInstance().GetIpByHost(m_host.c_str(), &m_stop);
  m_request.base = FT_BaseAddress(address.empty() ? m_host : address);
  m_url = FT_DownloadUrl(m_request);
  // What the task learns when its file cannot be made: the failure report, as for the
  // other ways a download fails.
  if (const int32_t error = PrepareFile(); error != 0) {
    WL_LOG("client_debug", "FR HTTP: PrepareFile failed, taskid = %s", task->TextUtf8(CFTTask::TaskId).c_str());
    ReportFailure(error);
    return;
  }
  GatherWrites(kWriteBlock);
  const int64_t offset = AlignCountWithFile(task);
  FollowHash();
  RecvFile(offset);
}

int64_t CFTFileCurlRecver::AlignCountWithFile(CFTTask* task) {
  // The partial file is appended to, so a count that disagrees with it would leave a gap or
  // a doubled piece in the finished file: after a stop whose last gathered block the file
  // refused, or a process that ended before its file took every byte it had counted. The
  // download goes on from what the file holds; bytes beyond the count are cut, as a longer
  // partial file is overwritten from the count by the other receiver. A download from the
  // start empties a file left at its path, which would otherwise stand in front of it.
  const int64_t count = std::max<int64_t>(task->transferred, 0);
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!m_file) return count;
  struct stat info {};
  if (fstat(fileno(m_file), &info) != 0) return count;
  const auto held = static_cast<int64_t>(info.st_size);
  if (held > count) {
    if (ftruncate(fileno(m_file), static_cast<off_t>(count)) != 0) return count;
  } else if (held < count) {
    WL_LOG("client_debug", "FR HTTP: partial file holds %lld of %lld counted bytes, taskid = %s",
           static_cast<long long>(held), static_cast<long long>(count), task->TextUtf8(CFTTask::TaskId).c_str());
    task->SetTransferredSize(held);
    return held;
  }
  return count;
}

void CFTFileCurlRecver::ReportFailure(int32_t error) {
  CloseFile();
  CFTTask* task = m_pFTTask;
  if (m_stop || !task) return;
  task->failureCounts[4] += 1;
  task->active = false;
  FT_ReportResult(task, KIND_FT_RECVFILE_RES, error, FT_STATUS_RECV_FAILED);
}

int32_t CFTFileCurlRecver::RecvFile(int64_t offset) {
  CFTTask* task = m_pFTTask;
  if (task->GetStatus() == FT_STATUS_RECV_QUEUED || task->GetStatus() == FT_STATUS_RECV_REQUESTED)
    task->SetStatus(FT_STATUS_RECEIVING, 0);
  CCURLDownload* download = new CCURLDownload();
  std::string url = m_url;
  for (char& c : url)
    if (c == ' ') c = '+';
  m_sink->Begin(task, offset);
  int32_t result = 0;
  if (!download->Open(false, &CFTFileCurlRecver::OnDownloadDone, this)) {
    WL_LOG("client_debug", "Receive file using curl open failed: %s", url.c_str());
    CloseFile();
    ReportFailure(FT_ERROR_CONNECTFAILED);
    FileRecvLogBy(FT_ERROR_CONNECTFAILED, nullptr, "Fail to recv file by HTTP", task, 0, 1, nullptr, nullptr);
    download->Release();
    return FT_ERROR_CONNECTFAILED;
  }
  WCHAR agentText[256] = {};
  NWO_ReadTestString(u"FT", u"http_fr_agent", agentText, 256);
  const std::string agent = FT_Utf8(agentText);
  download->SetURL(url.c_str(), agent.empty() ? "QuorvelWindowsHttpFR" : agent.c_str());
  const std::string host = CHttpDNS::GetHostFromUrl(m_host.c_str());
  download->setHost(host.c_str());
  const std::string name = url_encode_w(task->Text(CFTTask::FileName).c_str()).c_str();
  download->AddHeader("----MULTI-PARTS-FORM-DATA-BOUNDARY");
  download->AddHeader(("Content-Disposition: form-data; name=\"httpfile\"; filename=\"" + name + "\"").c_str());
  download->AddHeader((std::string("Content-Type: multipart/form-data; boundary=--") + kFTCurlBoundary).c_str());
  download->AddHeader(("Host:" + host).c_str());
  const std::string range = "RANGE:bytes=" + std::to_string(offset) + "-\r\n";
  if (offset > 0) {
    download->AddHeader(range.c_str());
    download->SetRangeStart(offset);
  }
  if (NWO_ReadTestInt(u"FT", u"recv_logcurl", 0) != 0) {
    char traceName[64];
    std::snprintf(traceName, sizeof traceName, "curl_download_%08x.log",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xffffffffu));
    const std::u16string wide = qv::Utf8ToUtf16(traceName);
    if (FILE* trace = PALA_OpenFileInQuorvelDir(u"log\\curl", wide.c_str(), "w")) {
      std::fprintf(trace, "URL: %s\n", url.c_str());
      download->SetDebugLog(trace);
    }
  }
  WL_LOG("client_debug", "%s", range.c_str());
  WL_LOG("client_debug", "Start download file for %s", url.c_str());
  FT_CurlAbortOn(download->handle(), m_sink->stopFlag());
  download->Start(m_sink);
  // The download ends soon after a stop (its transfer is aborted); it is waited for so
  // that its completion never runs after this receiver is gone.
  download->WaitEnd();
  // The last gathered block that the file does not take fails the download as a write
  // refused during the transfer does.
  int32_t downloadResult = download->result();
  const bool stopped = m_sink->WasStopped() || m_stop;
  if (!stopped) FlushFile();
  int32_t systemError = 0;
  const int32_t writeFailure = stopped ? 0 : WriteFailure(&systemError);
  // A download that ended with an error after the file's bytes had all arrived (a server
  // that sends more than the file, or declares more than it sends) is judged by those bytes.
  if (downloadResult != 0 && m_sink->IsFull()) downloadResult = 0;
  if (stopped) {
    result = FT_ERROR_STOPED;
  } else if (writeFailure != 0) {
    WL_LOG("client_debug", "Receive file using curl: the file took no more bytes (%d) %s", systemError, url.c_str());
    // The file keeps what it took; the count says so, for a resume.
    if (const int64_t held = HeldBytes(); held >= 0) task->SetTransferredSize(held);
    result = writeFailure;
    ReportFailureAndLog(result, systemError);
  } else if (downloadResult != 0) {
    long status = 0;
    if (download->handle()) curl_easy_getinfo(download->handle(), CURLINFO_RESPONSE_CODE, &status);
    WL_LOG("client_debug", "Receive file using curl is failed : [%d] %s", downloadResult, url.c_str());
    CloseFile();
    result = status == 401 ? FT_ERROR_UNAUTHORIZED : FT_ERROR_CONNECTFAILED;
    ReportFailure(result);
    FileRecvLogBy(FT_ERROR_CONNECTFAILED, nullptr, "Fail to recv file by HTTP", task, downloadResult, 1, nullptr,
                  nullptr);
  } else {
    CloseFile();
    const char* type = download->GetContentType();
    if (m_stop) {
      WL_LOG("client_debug", "Stop download file for %s", url.c_str());
      result = FT_ERROR_STOPED;
    } else if (!type) {
      WL_LOG("client_debug", "CURL Download has not contenttype : %s", url.c_str());
      result = FT_ERROR_CONNECTFAILED;
      ReportFailure(result);
    } else if (std::strcmp(type, kJsonAnswerType) == 0) {
      const std::string answer(download->reply().data() ? download->reply().text() : "", download->reply().length());
      WL_LOG("client_debug", "Failed CURL Download : url = %s  contentType = %s", url.c_str(), type);
      WL_LOG("client_debug", "Failed CURL Download : url = %s  response = %s", url.c_str(), answer.c_str());
      result = FT_ERROR_CONNECTFAILED;
      ReportFailure(result);
    } else if (task->fileSize.load() > 0 && m_sink->total() < task->fileSize.load()) {
      // The answer ended before the file did; the partial file is kept for a resume.
      WL_LOG("client_debug", "CURL Download ended at %lld of %lld bytes : %s", static_cast<long long>(m_sink->total()),
             static_cast<long long>(task->fileSize.load()), url.c_str());
      result = FT_ERROR_NETCLOSE;
      ReportFailureAndLog(result, 0);
    } else {
      WL_LOG("client_debug", "CURL Download content for %s is %s", url.c_str(), type);
      records::LocalRecord<NWOS_FT_TransStatus> record;
      int32_t error = 0;
      VerifyHash(&error, record.get());
      WL_LOG("client_debug", "Finished download file for %s", url.c_str());
      CFTSpeedMeter meter = m_sink->meter();
      meter.Finish(offset, m_sink->total());
      APF_CallbackHandler(task->proc, KIND_FT_RECVFILE_RES, error, nullptr, record.get(), nullptr);
      if (record->nStatus != FT_STATUS_RECV_DONE)
        BDFT_HttpRecvFailed(0, task, error);
      else
        BDFT_HttpRecvSucceeded(meter, task);
      task->SetStatus(record->nStatus, error);
      task->active = false;
      result = error;
    }
  }
  download->Release();
  return result;
}

void CFTFileCurlRecver::ReportFailureAndLog(int32_t error, int32_t systemError) {
  CFTTask* task = m_pFTTask;
  ReportFailure(error);
  if (!m_stop && task)
    FileRecvLogBy(error, nullptr, "Fail to recv file by HTTP", task, systemError, 1, nullptr, nullptr);
}

void CFTFileCurlRecver::OnDownloadDone(const char* url, const char* host, int32_t, int32_t result, int32_t,
                                       void* self) {
  auto* receiver = static_cast<CFTFileCurlRecver*>(self);
  if (!receiver) return;
  receiver->m_sink->NewAttempt();
  (void)url;
  // A download ended because the file's bytes had all come is no failure of the host.
  if (result == 0 || receiver->m_stop || receiver->m_sink->IsFull()) return;
  BDFT_RecvFailedBy(host, receiver->m_pFTTask, result);
  CHttpDNS::GetInstance().ClearHost(host);
}

}  // namespace wirelane
