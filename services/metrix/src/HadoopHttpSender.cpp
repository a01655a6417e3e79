/*
 * Uploads stored usage records to the statistics URL from a background thread. Prepare starts
 * UploadLoop on a CUtilThread; once the interval has passed it runs HttpRangedSend, which takes
 * records from the store through ReadPacket, where PacketBuffer compresses and frames them, and
 * posts each packet with HttpSendEx. EndPacket removes records only after IsConfirmed accepted the
 * answer, so a failed upload can be tried again on a later pass. Stop and the loop share m_stop,
 * the m_wake event and m_service, through which a wait or a running send is cut short.
 */
#include "HadoopHttpSender.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

#include "StatRecord.h"
#include "basewell/basewell.h"
#include "TestSettings.h"
#include "journo/journo.h"
#include "metrix/metrix.h"
#include "option/option.h"
#include "win32/clock.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/thread.h"

namespace metrix {
namespace {

constexpr DWORD kDefaultInterval = 600000;
constexpr DWORD kLookEvery = 1000;
constexpr DWORD kPauseBetweenPackets = 100;
// Bytes per pass (1048576), checked after a packet went out, so the last packet may carry the
// total past it.
constexpr unsigned kPassLimit = 0x100000;
constexpr DWORD kStopWait = 40000;
constexpr int kUploadTimeout = 1800000;
// A service that does not take the connection, or stops taking or answering, ends the send
// long before the total does.
constexpr int kConnectTimeout = 20000;
constexpr int kStallTimeout = 30000;
constexpr INT kSchemeHttps = 4;

#define METRIX_LOG(category, ...) \
  LOGA_logA("Metrix", __FILE__, __LINE__, __func__, "nontrace", category, 0, __VA_ARGS__)

// High byte first whatever the host's order: 300 becomes 00 00 01 2C.
void PutBigEndian(char* at, uint32_t value) {
  at[0] = static_cast<char>(value >> 24);
  at[1] = static_cast<char>(value >> 16);
  at[2] = static_cast<char>(value >> 8);
  at[3] = static_cast<char>(value);
}

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text ? text : "");
}

}  // namespace

// --- CUtilThread ------------------------------------------------------------------------

CUtilThread::~CUtilThread() {
  if (m_thread) Stop(100);
  m_callback = nullptr;
  m_user = nullptr;
}

unsigned CUtilThread::Run() { return m_callback ? m_callback(m_user) : 0; }

unsigned __stdcall CUtilThread::Entry(void* self) { return static_cast<CUtilThread*>(self)->Run(); }

bool CUtilThread::Start(Callback callback, void* user) {
  if (m_thread) {
    if (WaitForSingleObject(m_thread, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
  // Set before the thread exists, since Run may read both at once.
  m_callback = callback;
  m_user = user;
  m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Entry, this, 0, &m_threadId));
  return m_thread != nullptr;
}

// True means no thread is left. After a timeout the handle and callback stay, so a later Stop or
// Start can still check the same thread.
bool CUtilThread::Stop(DWORD milliseconds) {
  if (!m_thread) return true;
  if (WaitForSingleObject(m_thread, milliseconds) != WAIT_OBJECT_0) {
    // The thread cannot be ended from outside: it keeps its handle and finishes by itself.
    METRIX_LOG("client_debug", "CUtilThread - thread left running");
    return false;
  }
  CloseHandle(m_thread);
  m_thread = nullptr;
  m_callback = nullptr;
  m_user = nullptr;
  m_threadId = 0;
  return true;
}

// --- packets ------------------------------------------------------------------------------

int PacketBuffer(const std::string& type, const std::string& content, char** packet) {
  // The packet is a 4-byte topic length, the topic, a 4-byte data length and the gzip data. Type
  // "run" gives the 16-character topic {'topic': 'run'}; with 100 compressed bytes the result is
  // 16 + 100 + 8 = 124. The caller owns *packet and frees it with delete[]; a return of 0 leaves
  // it null.
  if (!packet) return 0;
  *packet = nullptr;
  const int contentLength = static_cast<int>(content.size());
  if (contentLength <= 0) return 0;
  const int capacity = contentLength + 1024;
  std::unique_ptr<char[]> compressed(new char[capacity]);
  WCHAR tempFolder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, tempFolder);
  const std::string tempPath = qv::Utf16ToUtf8(qv::WideView(tempFolder)) + "quorvel_hadoop_temp.gz";

  HMODULE cratepack = LoadLibraryW(u"Cratepack.dll");
  if (!cratepack) return 0;
  auto compress = reinterpret_cast<int(WINAPI*)(const char*, const char*, int, char*, int*)>(
      GetProcAddress(cratepack, "GZIPA_CompressBuffer"));
  // The whole buffer is offered: a record that gzip cannot shrink must still fit, or it would
  // block every later upload.
  int compressedLength = capacity;
  const int rc = compress ? compress(tempPath.c_str(), content.data(), contentLength, compressed.get(),
                                     &compressedLength)
                          : -1;
  FreeLibrary(cratepack);
  if (rc != 0 || compressedLength < 0) return 0;

  char topic[128];
  std::snprintf(topic, sizeof topic, "{'topic': '%s'}", type.c_str());
  // Measured on the buffer, not taken from snprintf's result, so a topic cut to 127 characters
  // still gets a matching length.
  const int topicLength = static_cast<int>(std::strlen(topic));
  char* out = new char[compressedLength + topicLength + 8];
  int at = 0;
  if (topicLength > 0) {
    PutBigEndian(out, static_cast<uint32_t>(topicLength));
    std::memcpy(out + 4, topic, topicLength);
    at = 4 + topicLength;
  }
  PutBigEndian(out + at, static_cast<uint32_t>(compressedLength));
  at += 4;
  if (compressedLength > 0) std::memcpy(out + at, compressed.get(), compressedLength);
  *packet = out;
  return topicLength + compressedLength + 8;
}

// A y in either case anywhere in the member's text confirms: "Y" and "yes" do, "N" does not. Text
// that does not parse, a non-object or a missing member counts as refused, which keeps the
// records.
bool IsConfirmed(const char* answer, int length) {
  if (!answer || length <= 0) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(answer, answer + length, &root, nullptr) || !root.isObject()) return false;
  for (const std::string& name : root.getMemberNames()) {
    if (name != "isSuccessed") continue;
    const std::string text = ValueAsText(root[name]);
    return text.find('Y') != std::string::npos || text.find('y') != std::string::npos;
  }
  return false;
}

// --- datasource ---------------------------------------------------------------------------

CHadoopDatasourceInterface::~CHadoopDatasourceInterface() {
  if (m_array) m_array->Release();
}

// The batch stays in m_array after the return, because EndPacket needs the same array to tell the
// store what to remove. A result of 0 means there is nothing to send or no packet could be made.
int CHadoopDatasourceInterface::ReadPacket(char** packet, int* length) {
  if (m_array) {
    m_array->Release();
    m_array = nullptr;
  }
  auto read = StoreFunction<int (*)(CIPtrArray<IDBMetrix_CacheInfo>**, void*)>("DB_Sync_Metrix_ReadOnceMetrixInfo");
  if (!read) return 0;
  read(&m_array, nullptr);
  if (!m_array || m_array->GetCount() == 0) return 0;
  IDBMetrix_CacheInfo* record = nullptr;
  for (uint32_t i = 0; i < m_array->GetCount() && !record; ++i) {
    IDBMetrix_CacheInfo* item = m_array->GetAt(i);
    if (item && item->GetContent()) record = item;
  }
  if (!record || !record->GetType()) return 0;
  std::string content = qv::Utf16ToUtf8(qv::WideView(record->GetContent()));
  if (!content.empty() && content.back() == '\n') content.pop_back();
  const std::string type = qv::Utf16ToUtf8(qv::WideView(record->GetType()));
  const int n = PacketBuffer(type, content, packet);
  if (length) *length = n;
  return n;
}

// With remove false the batch is only let go, without asking the store to remove it; with no batch
// held the call does nothing.
void CHadoopDatasourceInterface::EndPacket(bool remove) {
  if (!m_array) return;
  if (remove) {
    if (auto removeRecords =
            StoreFunction<int (*)(CIPtrArray<IDBMetrix_CacheInfo>*, void*)>("DB_Sync_Metrix_RemoveMetrixInfo"))
      removeRecords(m_array, nullptr);
  }
  m_array->Release();
  m_array = nullptr;
}

// --- sender -------------------------------------------------------------------------------

CHadoopHttpSender::CHadoopHttpSender() : m_wake(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CHadoopHttpSender::~CHadoopHttpSender() {
  Stop();
  if (m_wake) CloseHandle(m_wake);
}

void CHadoopHttpSender::Prepare() {
  m_stop = false;
  // The event is manual-reset and stays set after a stop; without the reset the loop's waits would
  // return at once and it would spin.
  if (m_wake) ResetEvent(m_wake);
  if (!m_datasource) m_datasource = std::make_unique<CHadoopDatasourceInterface>();
  // A thread still running after 5 ms is left in place and no second one is started beside it.
  if (m_thread.HasThread() && !m_thread.Stop(5)) return;
  // Counting from now puts the first pass a full interval after the start.
  m_last = GetTickCount();
  if (!m_thread.Start(UploadLoop, this)) Stop();
}

void CHadoopHttpSender::SetUrl(const char* url) {
  if (!url) return;
  {
    std::lock_guard<std::mutex> lock(m_urlLock);
    CopyText(m_url, url);
  }
  METRIX_LOG("client_debug", "Metrix:SetURL[%d:%s]", 0, url);
}

std::string CHadoopHttpSender::Url() {
  std::lock_guard<std::mutex> lock(m_urlLock);
  return m_url;
}

void CHadoopHttpSender::RequestStop() {
  // The flag goes up before m_serviceLock is taken. HttpSendEx checks it under that lock after
  // making its service, so a send either sees the flag or has its service cancelled here.
  m_stop = true;
  if (m_wake) SetEvent(m_wake);
  // The send under way ends within about a second instead of at its bounds.
  std::lock_guard<std::mutex> lock(m_serviceLock);
  if (m_service) m_service->Cancel();
}

bool CHadoopHttpSender::Stop() {
  RequestStop();
  std::lock_guard<std::mutex> stopping(m_stopLock);
  const bool ended = m_thread.Stop(kStopWait);
  // A thread that outlasts the wait may still use the service and the datasource, so both are
  // freed only once it has ended.
  if (ended) {
    {
      std::lock_guard<std::mutex> lock(m_serviceLock);
      CKTWebservo::FreeInstance(m_service);
      m_service = nullptr;
    }
    m_datasource.reset();
  }
  {
    // Cleared in either case: a thread left behind that starts another send finds an empty URL,
    // and HttpSendEx gives up before connecting.
    std::lock_guard<std::mutex> lock(m_urlLock);
    m_url[0] = '\0';
  }
  METRIX_LOG("client_debug", "Metrix:Stop");
  return ended;
}

unsigned CHadoopHttpSender::UploadLoop(void* self) {
  auto* sender = static_cast<CHadoopHttpSender*>(self);
  while (!sender->m_stop) {
    const DWORD now = GetTickCount();
    long configured = ReadMetrixSetting(u"upload_time_space");
    const DWORD interval = configured ? static_cast<DWORD>(configured) : kDefaultInterval;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 is
    // 512 ms.
    if (now - sender->m_last > interval) {
      sender->HttpRangedSend();
      // Set after a failed pass too, so a service that refuses is not tried again before the next
      // interval is over.
      sender->m_last = now;
    }
    WaitForSingleObject(sender->m_wake, kLookEvery);
  }
  return 0;
}

void CHadoopHttpSender::HttpRangedSend() {
  if (m_stop) {
    METRIX_LOG("unkown_error", "Metrix: sender is Stop");
    return;
  }
  if (!m_datasource) {
    METRIX_LOG("unkown_error", "Metrix: m_pDatasource is null");
    return;
  }
  unsigned total = 0;
  do {
    m_datasource->EndPacket(false);
    char* packet = nullptr;
    int length = 0;
    const int n = m_datasource->ReadPacket(&packet, &length);
    std::unique_ptr<char[]> owned(packet);
    if (n == 0) break;
    const bool sent = HttpSendEx(packet, length) == 0;
    m_datasource->EndPacket(sent);
    // One failure ends the pass, as the record was kept and going on could just read it again.
    if (!sent) break;
    total += static_cast<unsigned>(n);
    if (m_stop) break;
    WaitForSingleObject(m_wake, kPauseBetweenPackets);
  } while (total < kPassLimit);
}

int CHadoopHttpSender::HttpSendEx(const char* packet, int length) {
  {
    // RequestStop may cancel m_service from another thread, so the object is replaced under the
    // lock. The later calls here go without it, because Stop frees the object only after this
    // thread has ended.
    std::lock_guard<std::mutex> lock(m_serviceLock);
    CKTWebservo::FreeInstance(m_service);
    m_service = CKTWebservo::NewInstance(REQUEST_POST);
    if (!m_service) return -1;
    // A stop that came before this object existed could not cut it.
    if (m_stop) m_service->Cancel();
  }
  const std::string url = Url();
  if (url.empty()) return -1;

  INT scheme = 0;
  char host[2085] = {};
  WORD port = 0;
  PALA_ParseURLA(url.c_str(), &scheme, host, sizeof host, m_path, sizeof m_path, &port);
  m_service->SetServer(host, port, m_path);

  if (HMODULE options = LoadLibraryW(u"Option.dll")) {
    OPNA_ProxyInfo proxy{};
    OPNA_AuthInfo credentials{};
    if (auto getProxy = reinterpret_cast<int (*)(void*, void*)>(
            GetProcAddress(options, "OPNA_GetProxyInfo")))
      getProxy(&proxy, &credentials);
    FreeLibrary(options);
    if (proxy.nProxyType != 0) {
      const std::string host = qv::Utf16ToUtf8(qv::WideView(proxy.szAddress[0] ? proxy.szAddress : proxy.szHost));
      m_service->SetProxy(host.c_str(), proxy.nPort, qv::Utf16ToUtf8(qv::WideView(proxy.szUser)).c_str(),
                          qv::Utf16ToUtf8(qv::WideView(proxy.szPassword)).c_str());
    }
  }

  m_service->SetTimeout(kUploadTimeout);
  m_service->SetConnectTimeout(kConnectTimeout);
  // The test setting can only shorten the bound: 5 gives 5000 ms, while 60 or 0 leaves 30000.
  const long stallSeconds = ReadTestSetting(u"webservo_stall_seconds");
  m_service->SetStallTimeout(stallSeconds > 0 && stallSeconds * 1000 < kStallTimeout ? static_cast<int>(stallSeconds * 1000)
                                                                                      : kStallTimeout);
  m_service->SetBody(packet, length, 1);
  bool confirmed = false;
  if (m_service->Execute(2, scheme == kSchemeHttps ? WEBSERVO_SCHEME_HTTPS : WEBSERVO_SCHEME_HTTP, -1) == 0) {
    char* answer = nullptr;
    const int answerLength = m_service->ReadAnswer(&answer);
    if (answerLength > 0) confirmed = IsConfirmed(answer, answerLength);
    m_service->FreeAnswer(answer);
    // A completed exchange is not enough: the answer must confirm the records and the error level
    // must be at most 1.
    if (confirmed && m_service->GetErrorLevel() <= 1) return 0;
  }
  char* error = m_service->GetErrorText();
  METRIX_LOG("client_debug", "Recv response url: %s, error: %s", url.c_str(), error ? error : "");
  METRIXA_RunLogEx(error ? error : "");
  m_service->FreeErrorText(error);
  return -1;
}

}  // namespace metrix

// This file's own macros end with it (a unity build compiles the next file after it).
#undef METRIX_LOG
