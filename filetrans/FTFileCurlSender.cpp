/*
 * Uploads a task's file over HTTP on a thread of its own, as multipart POSTs that each carry the
 * next range. Start stores the task and request and launches SenderThreadProc, which resolves the
 * host, opens the file, asks the server where a restarted task stands, and passes an engine to
 * HttpRangedSend. That loops over SendRange until the server or the byte count says the file is
 * complete. m_stop is the shared signal: Stop raises it and closes the file, and StopAndRelease
 * also joins the thread.
 */
#include "filetrans/FTFileCurlSender.h"

#include <chrono>

#include "basewell/basewell.h"
#include "core/net/TestSwitches.h"
#include "heapwell/heapwell.h"
#include "core/http/CurlAsync.h"
#include "core/net/EIMNetworkProc.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTHttpEngine.h"
#include "filetrans/FTTask.h"
#include "filetrans/FileServerProtocol.h"
#include "filetrans/HttpDNS.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "core/util/TurnWait.h"

namespace wirelane {
namespace {

}  // namespace

CFTFileCurlSender::~CFTFileCurlSender() { StopAndRelease(); }

// Returns 1 when a send thread exists afterwards. The argument checks come before the first member
// is written, so a call they refuse leaves the earlier setup as it was.
int32_t CFTFileCurlSender::Start(CFTTask* task, const char16_t* host, const char16_t* token) {
  if (NWO_TestHttpSendDisabled()) {
    WL_LOG("client_debug", "FS: HTTP Disabled");
    return 0;
  }
  if (!task) {
    WL_LOG("client_debug", "task is null");
    return 0;
  }
  if (task->TextEmpty(CFTTask::FSid)) {
    WL_LOG("client_debug", "task fsid is null");
    return 0;
  }
  if (!host || !*host) {
    WL_LOG("client_debug", "url is null");
    return 0;
  }
  if (!token || !*token) {
    WL_LOG("client_debug", "pszChallenge is null");
    return 0;
  }
  const NWOS_UserInfo* user = task->GetCurrentUser();
  if (!user) return 0;
  m_host = FT_Utf8(host);
  m_request = FT_UploadRequest(*task, task->proc->GetUserNames(), token, FT_BaseAddress(m_host));
  m_pFTTask = task;
  m_fileSize = task->fileSize;
  m_stop = false;
  // m_thread stays set after its procedure has returned. StopAndRelease is what resets it, so that
  // must run before another Start can launch a new thread.
  if (m_thread) {
    WL_LOG("client_debug", "Send thread already created");
    return 1;
  }
  try {
    // Set before the thread exists: a thread that ends at once clears the flag itself, and a later
    // store of 1 would mark it as still running.
    m_running = 1;
    m_thread = std::make_unique<std::thread>([this] { SenderThreadProc(); });
  } catch (...) {
    m_running = 0;
    WL_LOG("client_debug", "Create send file thread failed");
    Stop();
    return 0;
  }
  return 1;
}

void CFTFileCurlSender::Stop() {
  // The flag goes up before the file is closed, so a read cut short by the close is taken by
  // SendRange as a stop and not as a read error. The thread may still be running when this
  // returns.
  m_stop = true;
  CloseFile();
}

void CFTFileCurlSender::StopAndRelease() {
  m_stop = true;
  if (m_thread) {
    // Joined before the reset, because destroying a joinable std::thread terminates the process,
    // and before m_pFTTask is cleared, because the thread's work and its callback read it.
    NetJoinEngineThread(*m_thread);
    m_thread.reset();
  }
  CloseFile();
  m_pFTTask = nullptr;
}

// Ends a restarted task when the query answers that the server already has the whole file, so no
// range is posted.
void CFTFileCurlSender::Complete() {
  CFTTask* task = m_pFTTask;
  task->SetStatus(FT_STATUS_SEND_DONE, 0);
  task->active = false;
  WL_LOG("client_debug", "http send file success optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
         task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
  if (task->proc) task->proc->FileSendComplated(task);
  BDFT_HttpSendSucceeded(m_meter, task);
}

void CFTFileCurlSender::SenderThreadProc() {
  CFTTask* task = m_pFTTask;
  struct Running {
    std::atomic<int32_t>& flag;
    ~Running() { flag = 0; }
  } running{m_running};
  if (!task) return;
  // Looked up here, not in the start, which runs under the transmitter's lock.
  const std::string address = CHttpDNS::GetInstance().GetIpByHost(m_host.c_str(), &m_stop);
  // Without an address the base stays the one Start made from the host text. m_host is not
  // changed, as the Host header is still built from it.
  if (!address.empty()) m_request.base = FT_BaseAddress(address);
  m_url = FT_UploadUrl(m_request);
  m_queryUrl = FT_QueryUrl(m_request);
  WL_LOG("client_debug", "Upload url: %s", m_url.c_str());
  WL_LOG("client_debug", "Querytask url: %s", m_queryUrl.c_str());
  FileSendLogBy(nullptr, nullptr, 0, "Start to send file by HTTP", task, 0, 1, nullptr, nullptr);
  const std::u16string path = task->Text(CFTTask::LocalPath);
  if (PALA_FileExist(path.c_str()) != 0) {
    WL_LOG("client_debug", "File not existing :%s", qv::Utf16ToUtf8(path).c_str());
    Fail(FT_ERROR_FILENOTEXISTS);
    return;
  }
  int32_t error = 0;
  if (!OpenFile(path.c_str(), &error)) {
    Fail(error);
    return;
  }
  m_restartOffset = 0;
  auto* send = dynamic_cast<CFTTaskSend*>(task);
  if (send && send->restartFlag) {
    int64_t offset = 0;
    const int32_t answer = queryRestartInfo(&offset);
    // Answer 0 with a positive offset continues the file from there. With offset 0, or -1 from a
    // failed query, the last branch records the failed resume and the upload goes on from byte 0.
    if (answer == 0 && offset > 0) {
      if (Seek(offset) != 0) {
        CloseFile();
        Fail(FT_ERROR_READERROR);
        return;
      }
      m_restartOffset = offset;
    } else if (answer == 1) {
      CloseFile();
      Complete();
      return;
    } else if (answer == FT_ERROR_STORAGEEXHAUSTED) {
      CloseFile();
      // Exhausted storage is final: the count returns to 0 and the task fails here, without trying
      // the whole file again.
      task->SetTransferredSize(0);
      task->SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_STORAGEEXHAUSTED);
      task->active = false;
      FT_ReportResult(task, KIND_FT_SENDFILE_RES, FT_ERROR_STORAGEEXHAUSTED, FT_STATUS_SEND_FAILED);
      return;
    } else {
      BDFT_HttpResendFailed(task, answer);
    }
  }
  if (task->GetStatus() == FT_STATUS_SEND_QUEUED || task->GetStatus() == FT_STATUS_SEND_REQUESTED)
    task->SetStatus(FT_STATUS_SENDING, 0);
  std::unique_ptr<CFTHttpDelegate> engine;
  if (NWO_UseNativeHttpForFileSend())
    engine = std::make_unique<CFTHttpNative>();
  else
    engine = std::make_unique<CFTHttpCURL>();
  // The engine holds this object as an untyped pointer and the address of m_stop, so both must
  // outlive it. They do, as the engine is local to the thread that the destructor joins.
  engine->SetCallback(&CFTFileCurlSender::OnRequestDone, this);
  engine->SetAbortFlag(&m_stop);
  engine->SetUrl(m_url.c_str());
  engine->SetHost(CHttpDNS::GetHostFromUrl(m_host.c_str()).c_str());
  HttpRangedSend(engine.get());
}

// Gives -1 for a stop or a failed transfer. Otherwise the parsed reply is the answer: 0 with the
// server's offset, 1 for a complete file, or another code.
int32_t CFTFileCurlSender::queryRestartInfo(int64_t* offset) {
  CRefPtr<CCURLGetAsync> query = CRefPtr<CCURLGetAsync>::Adopt(new CCURLGetAsync());
  query->extraHeader.assign(("Host:" + CHttpDNS::GetHostFromUrl(m_host.c_str())).c_str());
  query->connectTimeoutMs = static_cast<int32_t>(NWO_FileConnectSeconds() * 1000);
  query->Get(m_queryUrl.c_str());
  if (!query->WaitDone(m_stop)) return -1;
  if (m_stop) return -1;
  if (query->result() != 0) {
    WL_LOG("client_debug", "post result code is %d", query->result());
    return -1;
  }
  return FT_ParseCurlReply(query->reply().c_str(), offset);
}

int32_t CFTFileCurlSender::HttpRangedSend(CFTHttpDelegate* engine) {
  CFTTask* task = m_pFTTask;
  task->OutputTaskStatus(FT_STATUS_SENDING, 0);
  const std::string name = FT_TextEncoded(task->Text(CFTTask::LocalPath));
  m_formHead = FT_FormHead(kFTCurlBoundary, name, "application/octet-stream");
  m_formTail = FT_FormTail(kFTCurlBoundary);
  m_meter.Start();
  int64_t offset = m_restartOffset;
  int32_t result = 0;
  if (m_stop) result = FT_ERROR_STOPED;
  while (result == 0) {
    int64_t sent = 0;
    const int32_t answer = SendRange(engine, offset, &sent);
    if (answer == 1) {
      // The server holds the whole file with this range: it counts as sent.
      offset += sent;
      task->OutputTaskProgress(offset);
      m_meter.AddBytes(sent);
      break;
    }
    if (answer != 0) {
      // A stop can surface as a plain failure of the POST, such as -1, so m_stop decides which
      // error is kept.
      result = m_stop ? FT_ERROR_STOPED : answer;
      break;
    }
    offset += sent;
    task->OutputTaskProgress(offset);
    m_meter.AddBytes(sent);
    // Tested before the stop, so a stop that arrives after the last range still ends in success.
    // An empty file leaves here too: one POST without file bytes, then offset 0 has reached size
    // 0.
    if (offset >= m_fileSize || m_fileSize == m_restartOffset) break;
    if (m_stop) result = FT_ERROR_STOPED;
  }
  CloseFile();
  if (result != 0) {
    if (!m_stop) {
      std::string errorLog;
      const std::string text = engine->GetErrorText();
      if (!text.empty()) errorLog = "URL: " + m_url + "\n" + text;
      FileSendLogBy(nullptr, nullptr, result, "Fail to send file by HTTP", task, engine->GetLastResult(), 1, nullptr,
                    errorLog.empty() ? nullptr : errorLog.c_str());
    }
    FT_ReportResult(task, KIND_FT_SENDFILE_RES, m_stop ? FT_ERROR_STOPED : result, FT_STATUS_SEND_FAILED);
    task->SetStatus(FT_STATUS_SEND_FAILED, result);
    task->active = false;
    return result;
  }
  task->OutputTaskStatus(FT_STATUS_SEND_DONE, 0);
  m_meter.Finish(m_restartOffset, offset);
  FileSendLogBy(&m_meter.minSpeed, &m_meter.maxSpeed, 0, "Succeed to send file by HTTP", task, 0, 1, &m_meter.avgSpeed,
                nullptr);
  WL_LOG("client_debug", "http send file success optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
         task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
  if (task->proc) task->proc->FileSendComplated(task);
  FT_ReportResult(task, KIND_FT_SENDFILE_RES, 0, FT_STATUS_SEND_DONE);
  task->SetStatus(FT_STATUS_SEND_DONE, 0);
  task->active = false;
  return 0;
}

int32_t CFTFileCurlSender::SendRange(CFTHttpDelegate* engine, int64_t offset, int64_t* sent) {
  *sent = 0;
  const std::string host = CHttpDNS::GetHostFromUrl(m_host.c_str());
  engine->ClearHeaders();
  engine->AddHeader("Accept: */*");
  engine->AddHeader((std::string("Content-Type: multipart/form-data; boundary=--") + kFTCurlBoundary).c_str());
  engine->AddHeader(("Content-Range: " + std::to_string(offset) + "-" + std::to_string(m_fileSize) + "/" +
                     std::to_string(m_fileSize))
                        .c_str());
  engine->AddHeader(("Host:" + host).c_str());
  // The last range is cut to what remains: with the initial size of 65536, a 100000-byte file
  // sends 65536 bytes first and then at most 34464.
  const int64_t length = std::min<int64_t>(m_fileSize - offset, m_nextRangeSize);
  std::string body = m_formHead;
  body.reserve(m_formHead.size() + static_cast<size_t>(length) + m_formTail.size());
  char piece[5120];
  int64_t got = 0;
  while (got < length && !m_stop) {
    const int64_t n = Read(piece, std::min<int64_t>(sizeof piece, length - got));
    if (n <= 0) break;
    body.append(piece, static_cast<size_t>(n));
    got += n;
  }
  if (m_stop) return FT_ERROR_STOPED;
  // A file that shrank under the upload cannot be sent as it was announced.
  if (got < length) return FT_ERROR_READERROR;
  body += m_formTail;
  const int64_t before = PALA_GetMicroSec();
  const int32_t status = engine->Post(body.data(), static_cast<int32_t>(body.size()));
  if (status != 200) return -1;
  const char* reply = engine->GetResponse();
  if (!reply || !*reply) return -1;
  int64_t ignored = 0;
  const int32_t result = FT_ParseCurlReply(reply, &ignored);
  if (result == 0 || result == 1) {
    *sent = length;
    // The next size follows from this range's length and the time since just before the POST,
    // which leaves out reading the file. A refused range keeps the old size.
    m_nextRangeSize = FT_NextCurlRangeSize(length, PALA_GetMicroSec() - before);
  }
  return result;
}

// The engine calls this with the pointer given to SetCallback. A success needs no action; a
// failure is recorded and the host is cleared from CHttpDNS.
void CFTFileCurlSender::OnRequestDone(const char* url, const char* host, int32_t, int32_t result, int32_t, void* self) {
  auto* sender = static_cast<CFTFileCurlSender*>(self);
  if (result == 0 || !sender) return;
  const std::string log = std::string("URL failed: ") + (url ? url : "");
  BDFT_SendFailedBy(host, log.c_str(), sender->m_pFTTask, result);
  CHttpDNS::GetInstance().ClearHost(host);
}

}  // namespace wirelane
