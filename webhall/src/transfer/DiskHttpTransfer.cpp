// The network-disk transfer's own path: the library speaks to the file server itself over
// WinInet (the network core's client, built in here) when Filecourier is switched off or
// missing. Uploads ask the task query for the server's offset and send multipart ranges;
// downloads ask the MD5 query, then read the file from the offset the temporary file holds.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/AnswerParsers.h"
#include "common/HttpRequest.h"
#include "basewell/basewell.h"
#include "core/http/CurlRequest.h"
#include "core/http/HttpClient.h"
#include "transfer/DiskTransfer.h"
#include "urlatlas/urlatlas.h"
#include "win32/deadlinewatch.h"
#include "win32/error.h"
#include "win32/windows.h"

namespace webhall {
namespace {

using wirelane::CHttpClient;
using wirelane::CHttpClientException;

constexpr char kBoundary[] = "MULTI-PARTS-FORM-DATA-BOUNDARY";
constexpr size_t kPiece = 5120;
constexpr size_t kAnswerStep = 1024 * 1024;

void SetOption(HINTERNET handle, DWORD option, DWORD value) { InternetSetOptionA(handle, option, &value, sizeof value); }

// "&client=win&puse=win&cid=..&uid=..&hash=..&size=.." of an upload, empty without a file name.
std::string UploadParameters(CFTTask* task) {
  if (task->FileName().empty()) return {};
  std::u16string cid, uid;
  SessionIds(&cid, &uid);
  return "&client=win&puse=win&cid=" + Narrow(cid.c_str()) + "&uid=" + Narrow(uid.c_str()) +
         "&hash=" + Narrow(task->Hash().c_str()) + "&size=" + std::to_string(task->FileSize());
}

std::string Utf8(const std::u16string& text) { return Narrow(text.c_str()); }

// WinInet's time-outs bound only each read's silence: a server that trickles would hold a try
// for as long as it trickles. A query, an upload's range, and a download until its body starts
// each end within kTryTotal; a download's body must bring kLeastBytesPerWindow every
// kBodyWindow. eimtest.ini's [TEST] disk_try_seconds shortens both for tests.
constexpr std::chrono::milliseconds kTryTotal{300000};
constexpr std::chrono::milliseconds kBodyWindow{30000};
constexpr int64_t kLeastBytesPerWindow = 4096;

std::chrono::milliseconds TryBound(std::chrono::milliseconds bound) {
  return ShortenedForTests("disk_try_seconds", bound, std::chrono::seconds(1));
}

// Beside one try, on a thread of its own: once its bound passes before the try ends (or
// extends it), `cut` closes the try's handles and the blocked call returns.
class CTryWatch : public qv::DeadlineWatch {
 public:
  CTryWatch(std::chrono::milliseconds bound, std::function<void()> cut)
      : DeadlineWatch(bound, [cut = std::move(cut)] {
          WH_LOG("client_debug", "[NetDisk] a try went past its bound: its handles are closed");
          cut();
        }) {}
};

}  // namespace

int ParseHttpJsonTask(const std::string& reply, CFTTask* task) {
  Json::Value root;
  if (!ParseJsonText(reply.c_str(), &root) || !root.isObject()) return kFtBadAnswer;
  const Json::Value& code = root["code"];
  if (code.isNull()) return kFtBadAnswer;
  const int value = JsonValueToInt32(code);
  if (value != 0) {
    switch (JsonValueToInt32(root["error_code"])) {
      case 1010:
        // The server holds nothing of the file: it starts again from the beginning.
        task->SetTransferredSize(0);
        return 0;
      case 1011: return kFtStorageFull;
      case 1012: return kFtTooLarge;
      default: return value;
    }
  }
  const std::string result = JsonValueToString(root["result"]);
  if (result == "complete") task->SetTransferredSize(task->FileSize());
  else if (result == "incomplete") task->SetTransferredSize(JsonValueToInt64(root["offset"]));
  return 0;
}

// ---------------------------------------------------------------- shared pieces

bool CFTTransferThread::SplitUrl(const std::string& url, UrlParts* parts) {
  int32_t scheme = 0;
  if (!CHttpClient::SplitUrl(url, &scheme, &parts->host, &parts->path, &parts->port)) return false;
  parts->scheme = scheme;
  return true;
}

CHttpClient* CFTTransferThread::Client() {
  std::lock_guard<std::mutex> lock(m_clientLock);
  if (!m_client) m_client = std::make_unique<CHttpClient>();
  return m_client.get();
}

void CFTTransferThread::CloseClient() {
  std::lock_guard<std::mutex> lock(m_clientLock);
  if (m_client) m_client->CloseHandles();
}

void CFTTransferThread::Connect(const UrlParts* parts, bool sending) {
  if (m_stop) throw CHttpClientException("stopped");
  // By the address the connection goes there; the request and the certificate check keep
  // the host's name.
  std::string address;
  if (ADDRA_IsUseIPConnect() != 0 || m_useAddress) {
    address = CHttpClient::KnownAddress(parts->host);
    m_useAddress = true;
  }
  CHttpClient* client = Client();
  client->CloseHandles();
  if (!CHttpClient::ConnectWithProxy(parts->host.c_str(), client, parts->port, parts->scheme == 4, address.c_str()))
    throw CHttpClientException("http connect failed");
  HINTERNET connection = client->connectHandle();
  SetOption(connection, INTERNET_OPTION_CONNECT_TIMEOUT, 1000);
  SetOption(connection, INTERNET_OPTION_CONNECT_BACKOFF, 1000);
  SetOption(connection, INTERNET_OPTION_CONNECT_RETRIES, 1);
  const DWORD timeout = sending ? 1800000 : 300000;
  if (sending) {
    SetOption(connection, INTERNET_OPTION_SEND_TIMEOUT, timeout);
    SetOption(connection, INTERNET_OPTION_DATA_SEND_TIMEOUT, timeout);
  }
  SetOption(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, timeout);
  SetOption(connection, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, timeout);
}

template <class Exchange>
bool CFTTransferThread::ConnectAndRetryByAddress(UrlParts parts, bool sending, Exchange exchange) {
  for (;;) {
    const bool byAddress = m_useAddress;
    try {
      Connect(&parts, sending);
      exchange();
      return true;
    } catch (const std::exception& failure) {
      WH_LOG("client_debug", "[NetDisk] connect %s failed: %s", parts.host.c_str(), failure.what());
    }
    // WinInet connects when the first request goes out: a failure there is a failed
    // connection, tried once more by the host's address.
    if (m_stop || byAddress || CHttpClient::KnownAddress(parts.host).empty()) return false;
    m_useAddress = true;
  }
}

std::string CFTTransferThread::ReadWholeAnswer() {
  std::string answer;
  std::string buffer(kAnswerStep + 1, '\0');
  CHttpClient* client = Client();
  for (;;) {
    const uint32_t read = client->Response(buffer.data(), static_cast<uint32_t>(kAnswerStep));
    if (read == 0) break;
    // The query's answers are short JSON texts: an endless one fails the query.
    if (read > wirelane::kMaxPostReply - answer.size())
      throw CHttpClientException("answer longer than " + std::to_string(wirelane::kMaxPostReply >> 20) + " MiB");
    answer.append(buffer.data(), read);
  }
  return answer;
}

std::string CFTTransferThread::QueryJson(const std::string& url) {
  WriteHttpLog(url.c_str(), "HttpSend", 32);
  UrlParts parts;
  if (!SplitUrl(url, &parts)) throw CHttpClientException("http connect failed");
  CTryWatch watch(TryBound(kTryTotal), [this] { CloseClient(); });
  Connect(&parts, false);
  CHttpClient* client = Client();
  if (!client->OpenRequest(parts.path.c_str(), wirelane::HTTP_METHOD_POST))
    throw CHttpClientException("open request failed");
  client->RequestPost(nullptr, 0);
  const int32_t status = client->QueryResult();
  if (status != 200) {
    char text[64];
    std::snprintf(text, sizeof text, "post range header error code-%ld", static_cast<long>(status));
    throw CHttpClientException(text);
  }
  std::string answer = ReadWholeAnswer();
  // The cut ends the read as an end of the answer would: what came is only part of it.
  if (watch.Expired()) throw CHttpClientException("the query went past its bound");
  WriteHttpLog(answer.c_str(), "HttpReceive", 64);
  client->CloseHandles();
  return answer;
}

bool CFTTransferThread::OpenFile(const std::u16string& path, const char* mode, int* error) {
  std::lock_guard<std::mutex> lock(m_fileLock);
  if (m_stop || path.empty()) return false;
  if (m_file) std::fclose(m_file);
  m_file = std::fopen(NativePath(path).c_str(), mode);
  if (!m_file && error) *error = errno;
  return m_file != nullptr;
}

void CFTTransferThread::CloseFile() {
  std::lock_guard<std::mutex> lock(m_fileLock);
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

bool CFTTransferThread::SeekFile(int64_t position) {
  std::lock_guard<std::mutex> lock(m_fileLock);
  return m_file && fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
}

int64_t CFTTransferThread::ReadFile(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(m_fileLock);
  if (m_stop || !m_file) return -1;
  return static_cast<int64_t>(std::fread(buffer, 1, size, m_file));
}

bool CFTTransferThread::WriteFile(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(m_fileLock);
  if (m_stop || !m_file) return false;
  return std::fwrite(data, 1, size, m_file) == size && std::fflush(m_file) == 0;
}

// ---------------------------------------------------------------- upload

void CFTHttpSender::Fail(CFTSendTask* task, int error) {
  CloseFile();
  if (m_stop) return;
  task->SetAndReport(kUpFailed, error);
  task->SetActive(false);
}

void CFTHttpSender::RunOwn(CFTSendTask* task) {
  int error = 0;
  if (!OpenFile(task->FilePath(), "rb", &error)) {
    // Another process holding the file is the one failure worth its own code.
    Fail(task, error == EBUSY || error == ETXTBSY ? kFtFileInUse : kFtOpenFailed);
    return;
  }
  if (!QueryTask(task)) {
    Fail(task, kFtNoConnection);
    return;
  }
  m_upload = UrlParts();
  const std::string url = Utf8(m_uploadUrl) + UploadParameters(task);
  if (m_stop || task->Sid().empty() || !SplitUrl(url, &m_upload)) {
    Fail(task, kFtNoConnection);
    return;
  }
  WriteHttpLog(url.c_str(), "HttpSend", 32);
  SendFile(task);
}

bool CFTHttpSender::QueryTask(CFTSendTask* task) {
  if (m_stop || m_queryUrl.empty()) return false;
  int result = 0;
  try {
    const std::string answer = QueryJson(Utf8(m_queryUrl) + UploadParameters(task));
    result = answer.empty() ? kFtBadAnswer : ParseHttpJsonTask(answer, task);
  } catch (const std::exception& failure) {
    WH_LOG("client_debug", "[NetDisk Upload] query failed: %s", failure.what());
    CloseClient();
    return false;
  }
  if (result == 0) return true;
  if (!m_stop) task->SetAndReport(kUpFailed, result);
  return false;
}

void CFTHttpSender::SendFile(CFTSendTask* task) {
  if (!IsFile(task->FilePath())) return Fail(task, kFtNoLocalFile);
  int64_t position = 0;
  const int64_t held = task->TransferredSize();
  if (task->Resume() && held > 0) {
    if (!SeekFile(held)) return Fail(task, kFtSeekFailed);
    position = held;
  }
  if (task->Status() == kUpQueued || task->Status() == kUpWaitToken) task->SetAndReport(kUpSending, 0);
  char* encoded = nullptr;
  std::string name;
  if (PALA_TextEncode2(task->FileName().c_str(), &encoded) && encoded) name = encoded;
  PALA_FreeMemory(encoded);
  m_formHead = std::string("----") + kBoundary +
               "\r\nContent-Disposition: form-data; name=\"httpfile\"; filename=\"" + name +
               "\"\r\nContent-Type: \r\n\r\n";
  m_rangeSize = 65536;
  bool connected = false;
  // A range that is accepted moves the position; a query that found the file complete still
  // sends one range of length 0, whose accepted reply completes the upload.
  while (!m_stop) {
    int64_t length = 0;
    int result = 0;
    if (!connected) {
      connected = ConnectAndRetryByAddress(m_upload, true, [&] {
        result = SendRange(task, position, &length);
        if (result == kFtHttpError && !m_connected) throw CHttpClientException("no connection");
      });
      if (!connected) result = kFtNoConnection;
    } else {
      result = SendRange(task, position, &length);
    }
    if (result != 0) return Fail(task, result == 10 ? kFtNoConnection : result);
    position += length;
    task->SetTransferredSize(position);
    task->OutputTaskProgress(position);
    if (position >= task->FileSize()) {
      CloseFile();
      if (m_stop) return;
      task->SetAndReport(kUpComplete, 0);
      task->SetActive(false);
      return;
    }
  }
  CloseFile();
}

int CFTHttpSender::SendRange(CFTSendTask* task, int64_t start, int64_t* length) {
  int result = kFtHttpError;
  CHttpClient* client = Client();
  if (m_stop || !task->Active()) return result;
  CTryWatch watch(TryBound(kTryTotal), [this] { CloseClient(); });
  try {
    const int64_t size = task->FileSize();
    const int64_t count = std::min<int64_t>(size - start, m_rangeSize);
    static const std::string tail = std::string("\r\n----") + kBoundary + "--\r\n";
    m_connected = false;
    if (!client->OpenRequest(m_upload.path.c_str(), wirelane::HTTP_METHOD_POST_MULTIPART))
      throw CHttpClientException("open request failed");
    if (m_stop) return 111;
    char range[128];
    std::snprintf(range, sizeof range, "Content-Range: %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", start, start + count,
                  size);
    client->AddRequestHeaders(range);
    client->SendRequestEx(static_cast<uint64_t>(m_formHead.size() + tail.size() + count));
    m_connected = true;
    const auto began = std::chrono::steady_clock::now();
    client->Write(reinterpret_cast<const uint8_t*>(m_formHead.data()), static_cast<uint32_t>(m_formHead.size()));
    if (!SeekFile(start)) return kFtSeekFailed;
    char piece[kPiece];
    for (int64_t written = 0; written < count && !m_stop;) {
      const int64_t read = ReadFile(piece, static_cast<size_t>(std::min<int64_t>(kPiece, count - written)));
      if (read <= 0) break;
      client->Write(reinterpret_cast<const uint8_t*>(piece), static_cast<uint32_t>(read));
      written += read;
    }
    client->Write(reinterpret_cast<const uint8_t*>(tail.data()), static_cast<uint32_t>(tail.size()));
    client->EndRequest();
    const int32_t status = client->QueryResult();
    if (status != 200) {
      char text[64];
      std::snprintf(text, sizeof text, "request error [%ld]", static_cast<long>(status));
      throw CHttpClientException(text);
    }
    char reply[5120];
    const uint32_t read = client->Response(reply, sizeof reply - 1);
    if (watch.Expired()) throw CHttpClientException("the range went past its bound");
    const std::string answer(reply, read);
    WriteHttpLog(answer.c_str(), "HttpReceive", 64);
    if (answer.empty()) return kFtHttpError;
    result = ParseHttpJsonTask(answer, task);
    if (result != 0) return result;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began).count();
    m_rangeSize = NextRangeSize(m_rangeSize, count, elapsed);
    *length = count;
    return 0;
  } catch (const std::exception& failure) {
    WH_LOG("client_debug", "[NetDisk Upload] range failed: %s", failure.what());
    return result;
  }
}

// ---------------------------------------------------------------- download

void CFTHttpRecver::Fail(CFTRecvTask* task, int error) {
  CloseFile();
  if (m_stop) return;
  task->SetAndReport(kDownFailed, error);
  task->SetActive(false);
}

bool CFTHttpRecver::RequestMD5(CFTRecvTask* task) {
  if (m_stop) return false;
  if (m_md5Url.empty()) return true;
  std::string url = Utf8(m_md5Url);
  if (!task->FileName().empty()) {
    std::u16string cid, uid;
    SessionIds(&cid, &uid);
    url += "&client=win&puse=win&cid=" + Utf8(cid) + "&uid=" + Utf8(uid);
  }
  std::string answer;
  try {
    answer = QueryJson(url);
  } catch (const std::exception& failure) {
    WH_LOG("client_debug", "[NetDisk Download] MD5 query failed: %s", failure.what());
  }
  CloseClient();
  Json::Value root;
  if (!answer.empty() && ParseJsonText(answer.c_str(), &root) && root.isObject() && root.isMember("code") &&
      JsonValueToInt32(root["code"]) == 0) {
    WCHAR* md5 = JsonValueOSStringDup(root["md5"]);
    task->SetHash(md5);
    TrackedFree(md5);
    return true;
  }
  // Without the server's hash the file could not be checked: the download ends here.
  Fail(task, kFtBadAnswer);
  return false;
}

void CFTHttpRecver::RecvFile(CFTRecvTask* task) {
  UrlParts parts;
  std::string url = Utf8(m_downloadUrl);
  if (!task->FileName().empty()) {
    char* name = URLEncode(task->FileName().c_str());
    std::u16string cid, uid;
    SessionIds(&cid, &uid);
    url += std::string("&client=win&puse=win&filename=") + (name ? name : "") + "&cid=" + Utf8(cid) + "&uid=" +
           Utf8(uid);
    TrackedFree(name);
  }
  if (!SplitUrl(url, &parts)) return Fail(task, kFtNoConnection);
  WriteHttpLog(url.c_str(), "HttpSend", 32);

  for (bool again = true; again && !m_stop;) {
    again = false;
    // The partial file continues where it ends; one that is shorter than the task was told,
    // or longer than the whole file, starts again from nothing.
    int error = 0;
    const std::u16string temp = task->TempFilePath();
    if (!OpenFile(temp, "ab", &error)) return Fail(task, kFtTempFileFailed);
    int64_t done = task->TransferredSize();
    if (done > 0 && task->Resume()) {
      const int64_t held = SizeOf(temp);
      if (held < done || held > task->FileSize()) {
        CloseFile();
        std::error_code removed;
        std::filesystem::remove(NativePath(temp), removed);
        task->SetTransferredSize(0);
        again = true;
        continue;
      }
      // Appending writes at the end: bytes past what the task was told go first.
      if (held > done) {
        CloseFile();
        std::error_code cut;
        std::filesystem::resize_file(NativePath(temp), static_cast<uintmax_t>(done), cut);
        if (cut || !OpenFile(temp, "ab", &error)) return Fail(task, kFtTempSeekFailed);
      }
    } else {
      done = 0;
    }

    if (task->Status() == kDownQueued || task->Status() == kDownWaitToken) task->SetAndReport(kDownReceiving, 0);
    CHttpClient* client = Client();
    std::optional<CTryWatch> watch;
    watch.emplace(TryBound(kTryTotal), [this] { CloseClient(); });
    const bool connected = ConnectAndRetryByAddress(parts, false, [&] {
      m_connected = false;
      if (!client->OpenRequest(parts.path.c_str(), wirelane::HTTP_METHOD_POST_MULTIPART))
        throw CHttpClientException("open request failed");
      char range[64];
      std::snprintf(range, sizeof range, "RANGE:bytes=%" PRId64 "-\r\n", done);
      client->AddRequestHeaders(range);
      client->RequestPost(nullptr, 0);
      m_connected = true;
    });
    if (!connected) return Fail(task, kFtNoConnection);

    bool started = false;
    try {
      const int32_t status = client->QueryResult();
      if (status != 200) {
        char text[64];
        std::snprintf(text, sizeof text, "post range header error code-%ld", static_cast<long>(status));
        throw CHttpClientException(text);
      }
      char md5[5121] = "md5";
      DWORD size = sizeof md5 - 1;
      if (HttpQueryInfoA(client->requestHandle(), HTTP_QUERY_CUSTOM, md5, &size, nullptr) && md5[0]) {
        task->SetHash(Wide(md5).c_str());
        CloseFile();
        // The check of the files is no part of the try, and a stop does not wait for it.
        watch.reset();
        int held = CFTRecvTask::kNoneHeld;
        if (!RunAside(task->StartCheck(), &held) || task->CompleteExisting(held)) return;
        watch.emplace(TryBound(kTryTotal), [this] { CloseClient(); });
        if (!OpenFile(temp, "ab", &error)) return Fail(task, kFtTempFileFailed);
      }
      started = true;
      const std::chrono::milliseconds window = TryBound(kBodyWindow);
      watch->Extend(window);
      int64_t sinceRenewal = 0;
      char piece[kPiece + 1];
      while (!m_stop && done < task->FileSize()) {
        const uint32_t read = client->Response(piece, kPiece);
        if (read == 0) throw CHttpClientException("response buffer len = 0");
        sinceRenewal += read;
        if (sinceRenewal >= kLeastBytesPerWindow) {
          watch->Extend(window);
          sinceRenewal = 0;
        }
        if (!WriteFile(piece, read)) {
          if (m_stop) break;
          WH_LOG("client_debug", "[NetDisk Download] the temporary file took no more bytes: %s", std::strerror(errno));
          return Fail(task, kFtTempFileFailed);
        }
        done += read;
        if (task->SetTransferredSize(done)) task->OutputTaskProgress(done);
      }
    } catch (const std::exception& failure) {
      WH_LOG("client_debug", "[NetDisk Download] receive failed: %s", failure.what());
      return Fail(task, started ? kFtConnectionBroken : kFtNoConnection);
    }
    // The check of the file below is no part of the try.
    watch.reset();
    CloseFile();
    if (m_stop || !FinishDownload(task) || task->Status() != kDownComplete) return;
    // The address reached the server where the name did not: the whole client goes by it.
    if (m_useAddress && ADDRA_IsUseIPConnect() == 0) ADDRA_SetUseIPConnect(1);
  }
}

}  // namespace webhall
