/*
 * Uploads a file to the file server over HTTP on its own thread, and holds the connect step shared
 * by both WinInet transfers. Start builds the upload and query URLs from the task and launches the
 * thread, which connects, asks the server about a restarted task, then posts the file range by
 * range as a multipart form. The calling thread shares the stop flag and the client's handles with
 * it: a stop sets the flag, then closes the handles, and the upload thread leaves without
 * reporting. Another run needs StopAndRelease first, since Start makes no second thread while the
 * old one is held.
 */
#include "filetrans/FTFileHttpSender.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "basewell/basewell.h"
#include "core/net/TestSwitches.h"
#include "heapwell/heapwell.h"
#include "core/http/HttpClient.h"
#include "core/net/EIMNetworkProc.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTTask.h"
#include "filetrans/FileServerProtocol.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "win32/windows.h"

namespace wirelane {
namespace {

// The MIME type of a file name's extension.
std::string ContentTypeByExt(const std::u16string& name) {
  // The buffer starts zeroed, so a lookup that writes nothing gives an empty type.
  WCHAR type[1024] = {};
  NWO_GetContentTypeByExt(name.c_str(), type);
  return FT_Utf8(type);
}

void SetOption(HINTERNET handle, DWORD option, DWORD value) {
  if (handle) InternetSetOptionA(handle, option, &value, sizeof value);
}

}  // namespace

bool FT_SplitUrl(const std::string& url, FTUrlParts* parts) {
  return CHttpClient::SplitUrl(url, &parts->scheme, &parts->host, &parts->path, &parts->port);
}

bool FT_ConnectFileServer(std::unique_ptr<CHttpClient>& client, const FTUrlParts& parts, std::atomic<bool>& lastAddress,
                          const std::atomic<bool>& stop, FTTimeouts timeouts, const std::function<void()>& open,
                          const std::function<void(const std::string&)>& log) {
  // Runs twice at most. With lastAddress false, the first pass goes by name; its failure sets the
  // flag and the second pass brings the known address. A caller that enters with the flag set gets
  // the address pass alone, which HttpRangedSend relies on.
  for (;;) {
    try {
      // Opening closes the handles of an earlier try.
      if (!client) client = std::make_unique<CHttpClient>(true);
      const std::string address = lastAddress ? CHttpClient::KnownAddress(parts.host) : std::string();
      if (!CHttpClient::ConnectWithProxy(parts.host.c_str(), client.get(), parts.port, parts.scheme == 4,
                                         address.c_str()))
        throw CHttpClientException("http connect failed");
      HINTERNET connect = client->connectHandle();
      // One connect attempt of 1000 ms keeps an unreachable server from holding up the try by
      // address. WinInet requests take these options from the connection handle, so they are set
      // before a request is opened on it.
      SetOption(connect, INTERNET_OPTION_CONNECT_TIMEOUT, 1000);
      SetOption(connect, INTERNET_OPTION_CONNECT_BACKOFF, 1000);
      SetOption(connect, INTERNET_OPTION_CONNECT_RETRIES, 1);
      for (const auto& [option, value] : timeouts) SetOption(connect, option, value);
      open();
      return true;
    } catch (const std::exception& failure) {
      log(failure.what());
    } catch (...) {
      log("connect file server failed");
    }
    if (lastAddress || stop) return false;
    lastAddress = true;
    WL_LOG("client_debug", "use last ip reset");
  }
}

// The thread uses this object's members, so it has to be joined before they are destroyed.
CFTFileHttpSender::~CFTFileHttpSender() { StopAndRelease(); }

int32_t CFTFileHttpSender::Start(CFTTask* task, const char16_t* host, const char16_t* token) {
  if (!task || task->TextEmpty(CFTTask::Sid) || !host || !*host || !token || !*token) return 0;
  const NWOS_UserInfo* user = task->GetCurrentUser();
  if (!user) return 0;
  m_lastAddress = false;
  m_stop = false;
  m_pFTTask = task;
  const FileServerRequest request =
      FT_UploadRequest(*task, task->proc->GetUserNames(), token, FT_BaseAddress(FT_Utf8(host)));
  m_url = FT_UploadUrl(request);
  const std::string query = FT_QueryUrl(request);
  WL_LOG("client_debug", "HTTP Upload request file: %s", m_url.c_str());
  WL_LOG("client_debug", "HTTP Upload qury file: %s", query.c_str());
  BDFT_HttpSendStart(task);
  FTUrlParts queryParts;
  if (!FT_SplitUrl(m_url, &m_upload) || !FT_SplitUrl(query, &queryParts)) return 0;
  // The path is enough: both URLs come from the same request, so the query goes out on the
  // connection made for m_upload.
  m_queryPath = queryParts.path;
  if (!m_thread) {
    // Set before the thread exists, so that the thread's own reset to 0 comes last even when it
    // ends at once.
    m_running = 1;
    m_thread = std::make_unique<std::thread>([this] { SenderThreadProc(); });
  }
  return 1;
}

// The flag has no effect here. The upload doesn't wait for this call either, as SenderThreadProc
// sets m_active itself.
int32_t CFTFileHttpSender::Active(int32_t) { return ActivateRequest(); }

// The flag goes up before the handles close: the thread's pending call then fails with m_stop
// already set, and the failure is neither logged nor taken for a lost connection.
void CFTFileHttpSender::Stop() {
  m_stop = true;
  m_lastAddress = false;
  CloseConnection();
}

void CFTFileHttpSender::StopAndRelease() {
  Stop();
  JoinAndRelease();
}

int32_t CFTFileHttpSender::ProConntect() {
  CFTTask* task = m_pFTTask;
  if (m_stop || !task || task->TextEmpty(CFTTask::Sid) || m_url.empty()) return 0;
  // 30 minutes in milliseconds. The bound that OpenRequest arms for a request runs independently
  // of these waits.
  constexpr DWORD kWait = 1800000;
  return ConnectStep(m_upload,
                     {{INTERNET_OPTION_SEND_TIMEOUT, kWait}, {INTERNET_OPTION_RECEIVE_TIMEOUT, kWait},
                      {INTERNET_OPTION_DATA_SEND_TIMEOUT, kWait}, {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, kWait}},
                     [] {});
}

void CFTFileHttpSender::SenderThreadProc() {
  struct Running {
    std::atomic<int32_t>& flag;
    ~Running() { flag = 0; }
  } running{m_running};
  CFTTask* task = m_pFTTask;
  if (!task) return;
  if (const int32_t wait = NWO_TestFileSendWaiting(); wait >= 1) {
    LOGA_logA("Wirelane", "NWO_file_send_waiting", __LINE__, __func__, "nontrace", "client_debug", 0,
              "File send waiting for %d seconds", wait);
    // Waits in steps of 100 ms so that a stop is noticed quickly; a setting of 3 gives 30 steps.
    for (int32_t i = 0; i < wait * 10 && !m_stop; ++i) Sleep(100);
  }
  if (!ProConntect()) {
    if (m_stop) return;
    Fail(FT_ERROR_CONNECTFAILED);
    return;
  }
  auto* send = dynamic_cast<CFTTaskSend*>(task);
  if (send && send->restartFlag) {
    const int32_t answer = HttpQueryTask();
    // A failed query doesn't end the upload: it is recorded, and sending goes on from the count
    // the task holds. Exhausted storage is the one answer that ends it here.
    if (answer != 0) BDFT_HttpResendFailed(task, answer);
    if (answer == FT_ERROR_STORAGEEXHAUSTED) {
      task->SetTransferredSize(0);
      task->SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_STORAGEEXHAUSTED);
      task->active = false;
      FT_ReportResult(task, KIND_FT_SENDFILE_RES, FT_ERROR_STORAGEEXHAUSTED, FT_STATUS_SEND_FAILED);
      return;
    }
  }
  // Nothing is left to send. An empty file also ends here, as 0 equals 0.
  if (task->transferred.load() == task->fileSize.load()) {
    if (task->proc) task->proc->FileSendComplated(task);
    return;
  }
  m_active = true;
  HttpRangedSend();
}

// Collects the answer until Response returns 0. False means a stop, not a failed read.
bool CFTFileHttpSender::ReadReply(std::string* reply) {
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  for (;;) {
    if (m_stop) return false;
    // One byte is kept free, so a read needs two. After 1048575 bytes in the first 1048576 only
    // one is left; without growing, the next read would ask for 0 bytes and look like the end of
    // the answer.
    if (buffer.size() - used < 2) buffer.resize(buffer.size() + (1 << 20));
    const uint32_t n = m_client->Response(buffer.data() + used, static_cast<uint32_t>(buffer.size() - used - 1));
    if (n == 0) break;
    used += n;
  }
  reply->assign(buffer.data(), used);
  return true;
}

// Returns the parser's code for the server's answer, 4 for an empty one, and -1 when there was no
// usable exchange or a stop came.
int32_t CFTFileHttpSender::HttpQueryTask() {
  const RequestEnd ended{*this};
  CFTTask* task = m_pFTTask;
  if (!m_client || !task || !task->active) return -1;
  try {
    if (!OpenRequest(m_queryPath, HTTP_METHOD_GET))
      throw CHttpClientException("query file task failed, open request failed");
    m_client->AddRequestHeaders("Accept: */*\r\n");
    m_client->RequestGet();
    WL_LOG("client_debug", m_lastAddress ? "use last ip connect succeed" : "auto connect succeed");
    const int32_t status = m_client->QueryResult();
    if (status != 200) {
      char text[96];
      std::snprintf(text, sizeof text, "query file task failed, post range header error code-%ld",
                    static_cast<long>(status));
      throw CHttpClientException(text);
    }
    std::string reply;
    if (!ReadReply(&reply)) return -1;
    WL_LOG("client_debug", "%s", reply.c_str());
    if (reply.empty()) return 4;
    return FT_ParseNativeReply(reply, task, &m_lastServerError);
  } catch (const std::exception& failure) {
    WriterErrorLog(failure.what());
  } catch (...) {
    WriterErrorLog("query file task failed");
  }
  return -1;
}

// Sends from the resume offset to the end of the file and settles the task's final state. Returns
// 0, FT_ERROR_STOPED after a stop, which is not reported, or the error handed to Fail.
int32_t CFTFileHttpSender::HttpRangedSend() {
  CFTTask* task = m_pFTTask;
  int32_t result = 0;
  int64_t offset = 0;
  const std::u16string path = task->Text(CFTTask::LocalPath);
  const int64_t size = task->fileSize;
  bool accepted = false;
  if (!task->proc) {
    result = FT_ERROR_UNKNOWN;
  } else if (PALA_FileExist(path.c_str()) != 0) {
    result = FT_ERROR_FILENOTEXISTS;
  } else if (int32_t error = 0; !OpenFile(path.c_str(), &error)) {
    result = error;
  } else if (task->ranged && task->transferred.load() > 0) {
    offset = task->transferred;
    if (Seek(offset) != 0) result = FT_ERROR_READERROR;
  }
  if (result == 0) {
    if (task->GetStatus() == FT_STATUS_SEND_QUEUED || task->GetStatus() == FT_STATUS_SEND_REQUESTED)
      task->SetStatus(FT_STATUS_SENDING, 0);
    // HttpSendFile picks the boundary for the form's tail by the same rule; the two must agree or
    // the server can't find the end of the part.
    m_formHead = FT_FormHead(m_client->hasBoundary() ? m_client->boundary() : "MULTI-PARTS-FORM-DATA-BOUNDARY",
                             FT_TextEncoded(task->Text(CFTTask::FileName)), ContentTypeByExt(task->Text(CFTTask::FileName)));
    m_meter.Start();
    const int64_t start = offset;
    bool done = false;
    while (!done && result == 0) {
      if (NWO_TestHttpSendDisabled()) {
        result = FT_ERROR_CONNECTFAILED;
        break;
      }
      int32_t status = 0;
      int64_t length = 0;
      int32_t answer = HttpSendFile(&status, offset, &length);
      // One more chance by the known address, as long as no range was accepted and that address is
      // still untried. Setting m_lastAddress before ProConntect makes it skip the pass by name.
      if (answer != 0 && !accepted && !m_lastAddress && !m_stop) {
        m_lastAddress = true;
        WL_LOG("client_debug", "use last ip reset");
        if (!ProConntect()) {
          result = FT_ERROR_CONNECTFAILED;
          break;
        }
        // The failed try may have read part of the range, so the file goes back to the range's
        // start.
        if (Seek(offset) != 0) {
          result = FT_ERROR_READERROR;
          break;
        }
        answer = HttpSendFile(&status, offset, &length);
      }
      if (answer != 0) {
        // With status 200 the answer is the server's own code, such as 3 for an empty reply.
        // Otherwise, say after a 500, the result is the general HTTP error.
        result = status == 200 ? answer : FT_ERROR_HTTPERROR;
        break;
      }
      accepted = true;
      offset += length;
      m_meter.AddBytes(length);
      // Two counts can end the loop: the task's, which the reply parser is given access to, and
      // the local offset, which places the next range.
      if (task->transferred.load() == size) {
        task->OutputTaskProgress(size);
        done = true;
      } else {
        task->OutputTaskProgress(offset);
        if (offset >= size || m_stop) done = true;
      }
    }
    if (result == 0 && !m_stop) {
      CloseFile();
      m_meter.Finish(start, offset);
      BDFT_HttpSendSucceeded(m_meter, task);
      LOGA_logA("Wirelane", "FTFileHttpSender", __LINE__, __func__, "nontrace", "FileHttpSend", 0,
                "http send file success optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
                task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
      task->proc->FileSendComplated(task);
      task->SetStatus(FT_STATUS_SEND_DONE, 0);
      task->active = false;
      // Reached only after a whole upload that needed the known address.
      if (m_lastAddress && !ADDRA_IsUseIPConnect()) ADDRA_SetUseIPConnect(1);
      return 0;
    }
  }
  CloseFile();
  if (m_stop) return FT_ERROR_STOPED;
  Fail(result);
  return result;
}

// Posts one range and returns 0 once the server accepted it. *status stays untouched when no HTTP
// answer came; *length is set as soon as the code is 200, before the reply is judged.
int32_t CFTFileHttpSender::HttpSendFile(int32_t* status, int64_t offset, int64_t* length) {
  const RequestEnd ended{*this};
  CFTTask* task = m_pFTTask;
  if (m_stop || !m_client || !task || !task->active) return FT_ERROR_UNKNOWN;
  int32_t answer = FT_ERROR_CONNECTFAILED;
  const int64_t size = task->fileSize;
  const int64_t range = std::min<int64_t>(size - offset, m_nextRangeSize);
  try {
    if (!OpenRequest(m_upload.path, HTTP_METHOD_POST_MULTIPART))
      throw CHttpClientException("open request failed");
    if (m_stop) return FT_ERROR_STOPED;
    m_client->AddRequestHeaders("Accept: */*\r\n");
    char line[128];
    std::snprintf(line, sizeof line, "Content-Range: %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", offset, offset + range,
                  size);
    m_client->AddRequestHeaders(line);
    const std::string tail = FT_FormTail(m_client->hasBoundary() ? m_client->boundary() : "MULTI-PARTS-FORM-DATA-BOUNDARY");
    // The body is streamed, so its exact length is announced first. A short read therefore has to
    // fail the request, as the server would go on waiting for the missing bytes.
    m_client->SendRequestEx(static_cast<uint64_t>(m_formHead.size()) + static_cast<uint64_t>(range) + tail.size());
    const uint64_t started = GetTickCount64();
    m_client->Write(reinterpret_cast<const uint8_t*>(m_formHead.data()), static_cast<uint32_t>(m_formHead.size()));
    char piece[5120];
    int64_t written = 0;
    // A range of 65536 bytes goes out as twelve pieces of 5120 and one of 4096.
    while (written < range && !m_stop) {
      const int64_t n = Read(piece, std::min<int64_t>(sizeof piece, range - written));
      if (n <= 0) break;
      m_client->Write(reinterpret_cast<const uint8_t*>(piece), static_cast<uint32_t>(n));
      written += n;
    }
    // A stop closes the file too, so a short read may mean just that; it is asked about first.
    if (m_stop) return FT_ERROR_STOPED;
    if (written < range) throw CHttpClientException("read file failed");
    m_client->Write(reinterpret_cast<const uint8_t*>(tail.data()), static_cast<uint32_t>(tail.size()));
    m_client->EndRequest();
    const int32_t code = m_client->QueryResult();
    if (code != 200) {
      *status = code;
      char text[64];
      std::snprintf(text, sizeof text, "request error [%ld]", static_cast<long>(code));
      WriterErrorLog(text);
      return code;
    }
    *status = 200;
    *length = range;
    answer = 200;
    std::string reply;
    // ReadReply fails only on a stop, and the caller then returns FT_ERROR_STOPED whatever comes
    // back here.
    if (!ReadReply(&reply)) return 200;
    WL_LOG("client_debug", "%s", reply.c_str());
    const int32_t result = reply.empty() ? 3 : FT_ParseNativeReply(reply, task, &m_lastServerError);
    if (result != 0) return result;
    const int64_t elapsed = static_cast<int64_t>(GetTickCount64() - started);
    const int32_t previous = m_nextRangeSize;
    m_nextRangeSize = FT_NextNativeRangeSize(previous, range, elapsed);
    // 65536 bytes in 200 ms are logged as 320 KB/s. The lower bound of 1 ms avoids a division by
    // zero when the tick count didn't move.
    WL_LOG("client_debug", "Send size: %lld KB, next size: %d KB, speed: %d KB/s, %d elapsed",
           static_cast<long long>(range / 1024), m_nextRangeSize / 1024,
           static_cast<int>(range * 1000 / std::max<int64_t>(elapsed, 1) / 1024), static_cast<int>(elapsed));
    return 0;
  } catch (const std::exception& failure) {
    WriterErrorLog(failure.what());
  } catch (...) {
    WriterErrorLog("send file failed");
  }
  return answer;
}

}  // namespace wirelane
