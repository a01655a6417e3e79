/*
 * Carries file uploads and downloads over a TCP connection to a relay. Both directions connect,
 * pass the same SOCKS5-like handshake and announce themselves through the task's network object
 * before raw file bytes flow. An upload uses two threads: one sends blocks, the other reads the
 * relay's acknowledgements, and they share the acknowledged count, the stop flag and a mark that
 * the result was reported. A download uses one thread, which writes the file, then checks its
 * hash. Stop wakes the threads by closing the connection; StopAndRelease also joins them, and must
 * come before a finished object can start again.
 */
#include "filetrans/FTFileTcp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "core/http/CurlRequest.h"
#include "core/http/SideLibraries.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/tcp/TcpClient.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTFileTcpRecver.h"
#include "filetrans/FTFileTcpSender.h"
#include "filetrans/FTSettings.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTaskRecv.h"
#include "records/runtime/LocalRecord.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "core/util/TurnWait.h"

namespace wirelane {
namespace {

// The client's half of the TLS decision, shared by all transfers of the process and read from
// their threads, hence atomic.
std::atomic<bool> g_clientFileEncrypt{true};

constexpr int32_t kHandshakeSeconds = 5;
constexpr int32_t kReceiveSeconds = 300;
constexpr int32_t kSendSeconds = 60;
// The sender runs at most this far ahead of the relay's acknowledged count.
constexpr int64_t kAckWindow = 0x5000;
// The acknowledgement reader looks this often whether the upload was sent whole meanwhile.
constexpr int32_t kAckSliceMs = 1000;

using Clock = std::chrono::steady_clock;

// The client of a transfer's connection, made once; false when none could be made.
bool MakeClient(std::mutex& lock, CTcpClient*& client, const char* owner) {
  // Stop closes the client under this same lock, so it finds either no client or a finished one.
  std::lock_guard<std::mutex> hold(lock);
  if (!client) client = CTcpClient::Create(owner);
  return client != nullptr;
}

// Connects the client to the relay with the library's proxy settings.
bool ConnectRelay(CTcpClient* client, const NWOS_FileHostInfo& relay) {
  NWOS_ProxyInfo proxy = {};
  NWOS_AuthInfo auth = {};
  NWO_OptionGetProxyInfo(&proxy, &auth);
  // Just the low 16 bits of the port count, and a proxy type of 0 connects directly.
  return client->Connect(relay.szHost, static_cast<uint16_t>(relay.nPort & 0xffff),
                         proxy.nProxyType != 0 ? &proxy : nullptr) == 1;
}

// Without a current user the id is empty, which FT_RelayHandshake refuses.
std::u16string UserIdOf(CFTTask* task) {
  const NWOS_UserInfo* user = task ? task->GetCurrentUser() : nullptr;
  return user ? task->proc->UserId() : std::u16string();
}

}  // namespace

bool FT_ClientEncrypt() { return g_clientFileEncrypt.load(); }
void FT_SetClientEncrypt(bool on) { g_clientFileEncrypt = on; }
// The server's setting is the one the company configuration answer stores.
bool FT_ServerEncrypt() { return NWO_IsServerFileEncrypt(); }
void FT_SetServerEncrypt(bool on) { NWO_SetServerFileEncrypt(on); }
// One switch that is off is enough for the greeting to offer method 0 instead of TLS.
bool FT_RelayWantsTls() { return FT_ClientEncrypt() && FT_ServerEncrypt(); }

// Hashes the session id followed directly by the user id; the order is part of what the relay
// gets. The library allocates the text, which is copied and freed here. If it gives none, the
// result is empty and the handshake fails on its length check.
std::string FT_RelayDigest(const std::u16string& sid, const std::u16string& userId) {
  const std::u16string joined = sid + userId;
  char* digest = nullptr;
  std::string out;
  PALA_Sha1W(joined.c_str(), &digest);
  if (digest) out = digest;
  if (digest) PALA_FreeMemory(digest);
  return out;
}

// Runs the exchange on a connected client: a greeting, the relay's choice of method, TLS if
// chosen, then a 47-byte request naming the transfer by digest. On false the connection is left
// open for the caller's stop or release to close.
bool FT_RelayHandshake(CTcpClient* client, const std::u16string& sid, const std::u16string& userId, bool receiver,
                       const char* category) {
  // Failures are logged for an upload; for a download the lambda does nothing.
  auto log = [&](const char* text, int value = 0) {
    if (!receiver) LOGA_logA("Wirelane", "FTFileTcpSender", __LINE__, __func__, "nontrace", category, 0, text, value);
  };
  // Version 5, one method offered: 1 for TLS, 0 for none.
  const unsigned char greeting[3] = {0x05, 0x01, static_cast<unsigned char>(FT_RelayWantsTls() ? 0x01 : 0x00)};
  if (client->Send(greeting, 3) != TCP_SEND_DONE) {
    log("socket5 send 3 bytes fail");
    return false;
  }
  unsigned char answer[64] = {};
  const int32_t got = client->RecvTimeout(answer, sizeof answer, kHandshakeSeconds);
  if (got < 2 || answer[0] != 0x05) {
    log("socket 5 recv 2 bytes fail. recvLen = %d", got);
    return false;
  }
  // The relay's answer decides, not the offer. TLS starts before the request is sent, so the
  // digest and the file data after it travel inside it.
  if (answer[1] == 0x01 && client->StartTLS() != 0) {
    log("socket5 SSL connect fail");
    return false;
  }
  if (userId.empty()) {
    log("currentUser is null");
    return false;
  }
  const std::string digest = FT_RelayDigest(sid, userId);
  // The request has a fixed layout with room for exactly 40 characters, the length of a SHA-1
  // digest in hex.
  if (digest.size() != 40) return false;
  // 0x28 is 40, the digest's length. The digest fills bytes 5 to 44, byte 45 gives the direction
  // (1 for the receiver) and byte 46 stays 0, which makes 47 bytes.
  unsigned char request[47] = {0x05, 0x01, 0x00, 0x01, 0x28};
  std::memcpy(request + 5, digest.data(), 40);
  request[45] = receiver ? 0x01 : 0x00;
  request[46] = 0x00;
  if (client->Send(request, 47) != TCP_SEND_DONE) {
    log("socket5 send data 47 bytes");
    return false;
  }
  unsigned char reply[64] = {};
  const int32_t replied = client->RecvTimeout(reply, sizeof reply, kHandshakeSeconds);
  // Fewer than two bytes, silence included, count as accepted.
  if (replied >= 2 && reply[1] != 0x00) {
    log("socket5 recv len != 47 bytes");
    return false;
  }
  return true;
}

// Takes the complete messages off the front of held: two bytes of type, two of length, both high
// byte first, then the payload. An incomplete rest stays for the next call, since TCP may split a
// message anywhere. True means that an acknowledgement was read, even if it didn't raise the
// count.
bool FT_TakeAcknowledgements(std::string& held, int64_t* acknowledged) {
  bool any = false;
  while (held.size() >= 4) {
    // The step through unsigned char keeps a byte such as 0xFF from widening to 0xFFFFFFFF where
    // char is signed.
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(held[i])); };
    const uint32_t type = byte(0) << 8 | byte(1);
    const uint32_t length = byte(2) << 8 | byte(3);
    if (held.size() < 4 + static_cast<size_t>(length)) break;
    if (type == 1 && length == 4) {
      const uint32_t value = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
      // The count on the wire is 32 bits: it is the low half of a count close to the last.
      const int64_t last = *acknowledged;
      // Puts the upper half of the last count on the value, and adds 2^32 if that lands more than
      // 2^31 behind. With last at 0xFFFFF000 and a value of 0x1000, the first result 0x1000 is far
      // too low and becomes 0x100001000.
      int64_t count = (last & ~int64_t{0xffffffff}) | value;
      if (count + (int64_t{1} << 31) < last) count += int64_t{1} << 32;
      // The count only grows; a repeated or smaller one changes nothing.
      if (count > last) *acknowledged = count;
      any = true;
    }
    // Messages of other types are skipped by their length, so they don't block the ones behind
    // them.
    held.erase(0, 4 + length);
  }
  return any;
}

// ---- sender ----

CFTFileTcpSender::~CFTFileTcpSender() { StopAndRelease(); }

int32_t CFTFileTcpSender::Start(const NWOS_FileHostInfo* relay, CFTTask* task) {
  if (!task || task->TextEmpty(CFTTask::Sid) || !relay) return 0;
  m_stop = false;
  m_relay = *relay;
  m_pFTTask = task;
  if (!m_sendThread) {
    // Made here, on the caller's thread, so that the transfer's threads never take the
    // object's lock, which a stop holds while it joins them.
    if (!MakeClient(m_objectLock, m_client, "CFTFileTcpSender")) return 0;
    // Raised before the thread exists, so that the thread's own reset can't be overwritten by it.
    m_sendRunning = true;
    m_sendThread = std::make_unique<std::thread>([this] { SendThreadProc(); });
  }
  return 1;
}

// Takes the offset to send from. The offset and the completion flag are stored before m_active,
// because m_active ends the wait in SendThreadProc, which then reads both.
int32_t CFTFileTcpSender::SetActiveInfo(const NWOS_FS_ActiveInfo* info) {
  CFTTask* task = m_pFTTask;
  if (m_stop || !task || !m_connected || !info) return 0;
  task->SetTransferredSize(info->llOffset);
  m_complete = info->nComplete;
  m_active = true;
  return 1;
}

// Lets the upload go on from the count the task already has, where SetActiveInfo replaces it. A
// nonzero flag means there is nothing to send.
int32_t CFTFileTcpSender::Active(int32_t flag) {
  if (m_stop || !m_pFTTask || !m_connected) return 0;
  m_active = true;
  m_complete = flag;
  return 1;
}

// m_stop is set before the connection closes, so a thread woken by the close sees a stop and
// reports no failure. The client is closed but not released, as the threads may still be using it.
void CFTFileTcpSender::Stop() {
  m_complete = 0;
  m_active = false;
  m_stop = true;
  {
    std::lock_guard<std::mutex> hold(m_objectLock);
    if (m_client) m_client->Close(false);
  }
  CloseFile();
}

void CFTFileTcpSender::StopAndRelease() {
  Stop();
  CloseFile();
  // The send thread first, since it starts the acknowledgement thread.
  for (auto* thread : {&m_sendThread, &m_ackThread}) {
    if (*thread) NetJoinEngineThread(**thread);
    thread->reset();
  }
  // Both threads have ended by now, so nothing uses the client any more and it can be released.
  std::lock_guard<std::mutex> hold(m_objectLock);
  if (m_client) {
    m_client->Close(true);
    m_client->Release();
    m_client = nullptr;
  }
  m_connected = false;
  m_acknowledged = 0;
  m_ackSeen = false;
  m_pFTTask = nullptr;
  m_relay = NWOS_FileHostInfo{};
}

int32_t CFTFileTcpSender::ProConntect() {
  CFTTask* task = m_pFTTask;
  if (m_stop || !task || task->TextEmpty(CFTTask::Sid) || !m_relay.szId[0]) return 0;
  // An activation left from an earlier run must not let this one pass the wait in SendThreadProc.
  m_active = false;
  m_complete = 0;
  if (!m_client) return 0;
  if (!ConnectRelay(m_client, m_relay)) {
    LOGA_logA("Wirelane", "FTFileTcpSender", __LINE__, __func__, "nontrace", "TcpConnect", 0, "TcpConnect IP fail");
    return 0;
  }
  if (!FT_RelayHandshake(m_client, task->Text(CFTTask::Sid), UserIdOf(task), false, "TcpConnect") || m_stop) {
    LOGA_logA("Wirelane", "FTFileTcpSender", __LINE__, __func__, "nontrace", "TcpConnect", 0, "create socket5 fail");
    return 0;
  }
  if (!task->proc || !task->proc->authenticated) return 0;
  // Has to be true before the request goes out: the answer may come at once on another thread, and
  // Active and SetActiveInfo refuse it while this is false.
  m_connected = true;
  const int32_t id = task->proc->SendFileActive(task, m_relay.szId);
  if (id == 0 || id == -1) return 0;
  task->SetRequestID(id);
  return 1;
}

// With setStatus false, as after a failed send loop, the task's stored status is left alone; the
// failure is still reported and the task made inactive.
void CFTFileTcpSender::Fail(int32_t error, bool setStatus) {
  CFTTask* task = m_pFTTask;
  if (!task) return;
  if (setStatus) task->SetStatus(FT_STATUS_SEND_FAILED, error);
  task->active = false;
  BDFT_TcpSendFailed(task, error);
  FT_ReportResult(task, KIND_FT_SENDFILE_RES, error, FT_STATUS_SEND_FAILED);
}

void CFTFileTcpSender::SendThreadProc() {
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{m_sendRunning};
  CFTTask* task = m_pFTTask;
  FileSendLogBy(nullptr, nullptr, 0, "Start to send file by TCP", task, 0, 2, nullptr, nullptr);
  if (!ProConntect()) {
    if (!m_stop) Fail(FT_ERROR_CONNECTFAILED, true);
    return;
  }
  while (!m_active && !m_stop && m_pFTTask) Sleep(50);
  // The wait above has no time limit of its own: it ends by an activation, a stop or a cleared
  // task, and only an activation leads on to sending.
  if (m_stop || !m_pFTTask) return;
  // The activation said that the file is already complete, so it is reported as sent without a
  // byte going out.
  if (m_complete) {
    FT_ReportResult(task, KIND_FT_SENDFILE_RES, 0, FT_STATUS_SEND_DONE);
    task->SetStatus(FT_STATUS_SEND_DONE, 0);
    task->active = false;
    return;
  }
  // Started before the first block, so that acknowledgements are read from the beginning and
  // SendFile can switch to its window.
  if (!m_ackThread) {
    m_ackRunning = true;
    m_ackThread = std::make_unique<std::thread>([this] { RecvThreadProc(); });
  }
  SendFile();
}

// Streams the file from the resume offset, held back by the relay's acknowledgements, and reports
// the outcome unless a stop came. A file with no bytes left skips the loop and counts as sent.
void CFTFileTcpSender::SendFile() {
  CFTTask* task = m_pFTTask;
  if (!m_client || !task || !task->active) return;
  int32_t error = 0;
  const std::u16string path = task->Text(CFTTask::LocalPath);
  const int64_t size = task->fileSize;
  int64_t offset = 0;
  // The resume offset is the base for the window and for widening the relay's 32-bit counts. After
  // a resume at 0x140000000, a value of 0x40005000 is read as 0x140005000; from a base of 0 it
  // would stay 0x40005000.
  m_acknowledged = task->transferred.load();
  if (PALA_FileExist(path.c_str()) != 0) {
    error = FT_ERROR_FILENOTEXISTS;
  } else if (!OpenFile(path.c_str(), &error)) {
  } else if (task->ranged && task->transferred.load() > 0) {
    offset = task->transferred;
    if (Seek(offset) != 0) error = FT_ERROR_READERROR;
  }
  if (error == 0) {
    if (task->GetStatus() == FT_STATUS_SEND_QUEUED || task->GetStatus() == FT_STATUS_SEND_REQUESTED)
      task->SetStatus(FT_STATUS_SENDING, 0);
    m_meter.Start();
    const int64_t start = offset;
    char block[10240];
    // A relay that stops acknowledging holds the upload at the window's end: once neither a
    // block went out nor the count moved for the stall time, the relay counts as lost.
    const auto stallLimit = std::chrono::seconds(NWO_TransferStallSeconds());
    int64_t lastAcknowledged = m_acknowledged.load();
    auto moved = Clock::now();
    while (!m_stop && offset < size) {
      if (m_ackSeen) {
        const int64_t acknowledged = m_acknowledged.load();
        if (acknowledged != lastAcknowledged) {
          lastAcknowledged = acknowledged;
          moved = Clock::now();
        }
        // 0x5000 is 20480, two full blocks. Starting at 0 with nothing acknowledged, the blocks at
        // 0 and 10240 go out and the third waits.
        if (offset - acknowledged >= kAckWindow) {
          if (Clock::now() - moved >= stallLimit) {
            LOGA_logA("Wirelane", "FTFileTcpSender", __LINE__, __func__, "nontrace", "FileTcpSend", 0,
                      "relay acknowledged nothing for %d s", static_cast<int>(stallLimit.count()));
            error = FT_ERROR_NETCLOSE;
            break;
          }
          Sleep(5);
          continue;
        }
      } else {
        // Until the first acknowledgement there is no count to hold the window against, so the
        // pause sets the pace: 10240 bytes per 10 ms at most, about 1 MB a second.
        Sleep(10);
      }
      const int64_t n = Read(block, std::min<int64_t>(sizeof block, size - offset));
      // A file that ends before its recorded size leaves the loop the same way as a block that
      // couldn't be sent within kSendSeconds.
      if (n <= 0 || m_client->SendTimeout(block, static_cast<int32_t>(n), kSendSeconds) != TCP_SEND_DONE) {
        error = FT_ERROR_NETCLOSE;
        break;
      }
      moved = Clock::now();
      offset += n;
      // The acknowledgement thread reads this count. Once it reaches the file's size, that thread
      // takes a closed connection for success instead of a loss.
      task->SetTransferredSize(offset);
      task->OutputTaskProgress(offset);
      m_meter.AddBytes(n);
    }
    if (error == 0) {
      CloseFile();
      if (m_stop) return;
      m_meter.Finish(start, offset);
      if (task->proc) task->proc->FileSendComplated(task);
      else WL_LOG("client_debug", "Proc is null");
      FileSendLogBy(&m_meter.minSpeed, &m_meter.maxSpeed, 0, "Succeed to send file by TCP", task, 0, 2,
                    &m_meter.avgSpeed, nullptr);
      // Both threads can find the upload complete; the exchange lets the first one report it and
      // keeps the second quiet.
      if (!m_reported.exchange(true)) FT_ReportResult(task, KIND_FT_SENDFILE_RES, 0, FT_STATUS_SEND_DONE);
      task->SetStatus(FT_STATUS_SEND_DONE, 0);
      task->active = false;
      return;
    }
  }
  CloseFile();
  if (m_stop) return;
  // Set before the close, so that the acknowledgement thread leaves silently and the failure is
  // reported once, from here.
  m_stop = true;
  // The acknowledgement reader ends with the connection.
  m_client->Close(false);
  Fail(error, false);
}

// Reads acknowledgements until the relay closes or stays silent too long, then judges the upload
// by the counts: all sent or all acknowledged is success, anything less a lost connection.
void CFTFileTcpSender::RecvThreadProc() {
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{m_ackRunning};
  CFTTask* task = m_pFTTask;
  if (m_stop || !task) return;
  std::string held;
  int32_t error = 0;
  char buffer[1024];
  // Silence of the relay is bounded: for the socket's receive time while the upload goes
  // on, and once the file was sent whole for the stall time that the relay has to confirm
  // it by closing (the send thread reported the upload already).
  auto heard = Clock::now();
  for (;;) {
    const bool sentWhole = task->transferred.load() >= task->fileSize.load();
    const auto limit =
        sentWhole ? std::chrono::seconds(NWO_TransferStallSeconds()) : std::chrono::seconds(kReceiveSeconds);
    // What remains of the allowed silence. After 290 of 300 seconds it is 10000 ms, of which one
    // read waits 1000, so the limit is chosen afresh about once a second.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(heard + limit - Clock::now()).count();
    bool timedOut = left <= 0;
    const int32_t n = timedOut ? 0
                               : m_client->RecvWithin(buffer, sizeof buffer,
                                                      static_cast<int32_t>(std::min<int64_t>(left, kAckSliceMs)),
                                                      &timedOut);
    if (m_stop) return;
    // Just a slice ran out, not the whole limit. A 0 without a timeout goes on to the judgement
    // below.
    if (n == 0 && timedOut && left > 0) continue;
    if (n > 0) {
      heard = Clock::now();
      held.append(buffer, static_cast<size_t>(n));
      int64_t acknowledged = m_acknowledged.load();
      if (FT_TakeAcknowledgements(held, &acknowledged)) {
        // Switches SendFile from its fixed pause to the window.
        m_ackSeen = true;
        m_acknowledged = acknowledged;
      }
      // A message that can never complete is dropped with what follows it.
      if (held.size() > 0x10000) held.clear();
      continue;
    }
    // The relay may close (or, over TLS, cut) the connection as soon as it holds the
    // file, before the send thread counted its last block: its acknowledgement of the
    // whole file counts as well. A relay silent for too long ends the reader the same way.
    if (task->transferred.load() >= task->fileSize.load() || m_acknowledged.load() >= task->fileSize.load()) {
      WL_LOG("client_debug", "tcp send file success optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
             task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
      if (!m_reported.exchange(true)) FT_ReportResult(task, KIND_FT_SENDFILE_RES, 0, FT_STATUS_SEND_DONE);
      task->SetStatus(FT_STATUS_SEND_DONE, 0);
      return;
    }
    error = FT_ERROR_NETCLOSE;
    break;
  }
  if (m_stop) return;
  LOGA_logA("Wirelane", "FTFileTcpSender", __LINE__, __func__, "nontrace", "FileTcpSend", 0,
            "tcp send file fail time = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
            task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
  // Ends the send loop, which then returns without a report of its own, so the failure is reported
  // once.
  m_stop = true;
  Fail(error, true);
}

// ---- receiver ----

CFTFileTcpRecver::~CFTFileTcpRecver() { StopAndRelease(); }

int32_t CFTFileTcpRecver::Start(const NWOS_FileHostInfo* relay, CFTTask* task) {
  if (!task || task->TextEmpty(CFTTask::Sid) || !relay) return 0;
  m_stop = false;
  m_relay = *relay;
  m_pFTTask = task;
  if (!m_thread) {
    FileRecvLogBy(0, nullptr, "Start to recv file by TCP", task, 0, 2, nullptr, nullptr);
    // As for the sender: the thread never takes the object's lock.
    if (!MakeClient(m_objectLock, m_client, "CFTFileTcpRecver")) return 0;
    m_running = true;
    m_thread = std::make_unique<std::thread>([this] { RecverThreadProc(); });
  }
  return 1;
}

// The download doesn't depend on this call, as ProConntect sets m_active itself.
int32_t CFTFileTcpRecver::Active() {
  if (m_stop || !m_pFTTask || !m_connected) return 0;
  m_active = true;
  return 1;
}

// Closing the connection ends a read that may otherwise wait up to kReceiveSeconds; m_stop, set
// first, keeps that from being reported as a network error.
void CFTFileTcpRecver::Stop() {
  m_active = false;
  m_stop = true;
  {
    std::lock_guard<std::mutex> hold(m_objectLock);
    if (m_client) m_client->Close(false);
  }
  CloseFile();
}

void CFTFileTcpRecver::StopAndRelease() {
  Stop();
  CloseFile();
  // The thread uses the client without the lock, so it is joined before the client is released.
  if (m_thread) {
    NetJoinEngineThread(*m_thread);
    m_thread.reset();
  }
  std::lock_guard<std::mutex> hold(m_objectLock);
  if (m_client) {
    m_client->Close(true);
    m_client->Release();
    m_client = nullptr;
  }
  m_connected = false;
  m_pFTTask = nullptr;
  m_relay = NWOS_FileHostInfo{};
}

// Connects and asks for the file from the resume offset. The result is that of RecvFileActive, or
// 0 when it wasn't reached; the caller takes 0 and -1 as failure.
int32_t CFTFileTcpRecver::ProConntect() {
  CFTTask* task = m_pFTTask;
  if (m_stop || !task || task->TextEmpty(CFTTask::Sid) || !m_relay.szId[0]) return 0;
  m_active = false;
  if (!m_client || !ConnectRelay(m_client, m_relay)) return 0;
  if (!FT_RelayHandshake(m_client, task->Text(CFTTask::Sid), UserIdOf(task), true, "TcpConnect")) return 0;
  if (!task->proc || !task->proc->authenticated) return 0;
  // Both flags are set before the request, so the wait in RecverThreadProc is over at once unless
  // a stop clears m_active.
  m_connected = true;
  m_active = true;
  // The cast is unchecked: a task given to this class must be a CFTTaskRecv.
  auto* recv = static_cast<CFTTaskRecv*>(task);
  // RecvFile works out the same offset again and cuts the partial file to it; the two must agree
  // or the bytes land in the wrong place.
  const int64_t offset = task->ranged ? task->transferred.load() : 0;
  const std::u16string id = task->Text(CFTTask::TaskId), sid = task->Text(CFTTask::Sid),
                       group = task->Text(CFTTask::Peer);
  return task->proc->RecvFileActive(recv->groupFlag, id.c_str(), sid.c_str(), group.c_str(), m_relay.szId, offset);
}

// Closes the file in any case, but leaves the task untouched after a stop. The system error goes
// to the log alone.
void CFTFileTcpRecver::ReportFailure(int32_t error, int32_t systemError) {
  CloseFile();
  CFTTask* task = m_pFTTask;
  if (m_stop || !task) return;
  task->failureCounts[2] += 1;
  task->SetStatus(FT_STATUS_RECV_FAILED, error);
  task->active = false;
  FT_ReportResult(task, KIND_FT_RECVFILE_RES, error, FT_STATUS_RECV_FAILED);
  FileRecvLogBy(error, nullptr, "Fail to recv file by TCP", task, systemError, 2, nullptr, nullptr);
}

void CFTFileTcpRecver::RecverThreadProc() {
  const RunningMark running{m_running};
  CFTTask* task = m_pFTTask;
  // The file is prepared before the relay is contacted, so a local failure costs no connection.
  if (const int32_t error = PrepareFile(); error != 0) {
    WL_LOG("client_debug", "FR TCP: PrepareFile failed, taskid = %s sid = %s", task->TextUtf8(CFTTask::TaskId).c_str(),
           task->TextUtf8(CFTTask::Sid).c_str());
    // The task learns of it as of any other failed download.
    ReportFailure(error);
    return;
  }
  const int32_t connected = ProConntect();
  if (connected == 0 || connected == -1) {
    if (m_stop) return;
    WL_LOG("client_debug", "tcp recv file fail optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
           task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
    // PrepareFile has opened the file by now, so this path must close it.
    CloseFile();
    task->SetStatus(FT_STATUS_RECV_FAILED, FT_ERROR_CONNECTFAILED);
    task->active = false;
    FileRecvLogBy(FT_ERROR_CONNECTFAILED, nullptr, "Fail to recv file by TCP", task, 0, 2, nullptr, nullptr);
    FT_ReportResult(task, KIND_FT_RECVFILE_RES, FT_ERROR_CONNECTFAILED, FT_STATUS_RECV_FAILED);
    return;
  }
  while (!m_active && !m_stop && m_pFTTask) Sleep(50);
  if (m_stop) return;
  if (!m_pFTTask) {
    WL_LOG("client_debug", "FR TCP: m_pFTTask is null");
    return;
  }
  RecvFile();
}

void CFTFileTcpRecver::RecvFile() {
  CFTTask* task = m_pFTTask;
  if (task->GetStatus() == FT_STATUS_RECV_QUEUED || task->GetStatus() == FT_STATUS_RECV_REQUESTED)
    task->SetStatus(FT_STATUS_RECEIVING, 0);
  // What the partial file holds beyond the announced offset is replaced.
  const int64_t start = task->ranged ? task->transferred.load() : 0;
  // Without ranges the relay sends the whole file again, so the count starts over.
  if (!task->ranged) task->SetTransferredSize(0);
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // With a count of 1000 and 1500 bytes in the file, the last 500 are cut off, because the relay
    // sends from byte 1000.
    if (m_file && HeldBytes() != start && ftruncate(fileno(m_file), static_cast<off_t>(start)) != 0) {
      ReportFailure(FT_ERROR_WIRTEERROR);
      return;
    }
  }
  CFTSpeedMeter meter;
  meter.Start();
  const int64_t size = task->fileSize;
  char buffer[5120];
  while (!m_stop && task->transferred.load() < size) {
    const int32_t n = m_client->RecvTimeout(buffer, sizeof buffer, kReceiveSeconds);
    // Silence for kReceiveSeconds, a closed connection and a read error all count as a lost
    // connection.
    if (n <= 0) {
      if (m_stop) break;
      LOGA_logA("Wirelane", "FTFileTcpRecver", __LINE__, __func__, "nontrace", "TcpRecvFile", 0, "network error");
      ReportFailure(FT_ERROR_NETCLOSE);
      return;
    }
    // Bytes a relay sends beyond the file's size are not the file's.
    const int64_t take = std::min<int64_t>(n, size - task->transferred.load());
    // With 2000 bytes missing and 5120 received, take is 2000 and the rest is dropped.
    if (!WriteAll(buffer, take)) {
      int32_t systemError = 0;
      const int32_t error = WriteFailure(&systemError);
      // The file keeps what it took; the count says so, for a resume.
      task->SetTransferredSize(std::max<int64_t>(HeldBytes(), start));
      ReportFailure(error, systemError);
      return;
    }
    const int64_t count = task->transferred.load() + take;
    // Raised after the write, so the count doesn't run ahead of what the file was given and a
    // resume can start from it.
    task->SetTransferredSize(count);
    meter.AddBytes(take);
    task->OutputTaskProgress(count);
  }
  // Closing flushes the stream's buffer, so the hash is taken over the complete file.
  CloseFile();
  if (m_stop) return;
  records::LocalRecord<NWOS_FT_TransStatus> record;
  int32_t error = 0;
  // Fills in the record, whose nStatus decides below between success and failure; receiving all
  // bytes is not enough.
  VerifyHash(&error, record.get());
  APF_CallbackHandler(task->proc, KIND_FT_RECVFILE_RES, error, nullptr, record.get(), nullptr);
  if (record->nStatus == FT_STATUS_RECV_DONE) {
    meter.Finish(start, task->transferred);
    FileRecvLogBy(0, &meter.minSpeed, "Succeed to recv file by TCP", task, 0, 2, &meter.maxSpeed, &meter.avgSpeed);
  } else {
    FileRecvLogBy(error, nullptr, "Fail to recv file by TCP", task, 0, 2, nullptr, nullptr);
  }
  task->SetStatus(record->nStatus, error);
  task->active = false;
}

}  // namespace wirelane
