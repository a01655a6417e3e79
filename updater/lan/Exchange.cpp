/*
 * Shares files between machines on a LAN: a multicast query gathers UDP answers from peers for
 * five seconds, then a TCP connection fetches the missing bytes, and the same entry can serve them
 * onward while they arrive. The public calls create entries and queries; group, UDP, timer, TCP
 * and command threads answer, collect, start receivers, accept peers and remove finished ones.
 * They meet in one State object with separate locks for its lists. An entry's layer counts its
 * steps from a complete copy, and a receiver with a layer takes data only from lower ones, so that
 * peers do not wait on each other in a ring.
 */
#include "updater/lan/Exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "updater/common/Helpers.h"
#include "updater/common/Log.h"
#include "updater/lan/Packets.h"

namespace rnv::lan {

namespace {

// Counted per entry and checked when a query is answered, not when a connection arrives: an entry
// with five serving connections stays silent, and the asker picks among the other peers.
constexpr int kMaxServing = 5;
// Retry counts before it compares, so calls one to five ask the network again and the sixth
// reports the failure. The count is never lowered within one receiver; only a new RecvStatus
// starts again from zero.
constexpr int kMaxRetries = 6;
// The receiver waits for the window to end instead of taking the first answer, because the answers
// are sorted by layer before one is tried.
constexpr uint64_t kWindowMs = 5000;
constexpr uint64_t kHeartMs = 10000;
constexpr int kSocketWaitMs = 5000;

// Steady clock, so setting the machine's time neither ends a window early nor stretches a
// heartbeat limit. The values are good only for differences.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Addresses and ports are kept in host byte order here and converted where a socket address is
// filled in. Both ends of each port range are included.
struct Config {
  uint32_t group = 0xEEA80101;  // 238.168.1.1
  uint16_t groupPort = 34980;
  uint16_t udpFirst = 34101, udpLast = 34999;
  uint16_t tcpFirst = 35101, tcpLast = 39999;
};

// All or nothing: the defaults stay unless the text holds two numbers with 0 < first <= last <
// 65536. "35101-35110" replaces both ends, while "35101" alone or "9-3" changes neither.
void ReadRange(const char* name, uint16_t* first, uint16_t* last) {
  const char* text = std::getenv(name);
  unsigned a = 0, b = 0;
  if (text && std::sscanf(text, "%u-%u", &a, &b) == 2 && a > 0 && a <= b && b < 65536) {
    *first = static_cast<uint16_t>(a);
    *last = static_cast<uint16_t>(b);
  }
}

Config ReadConfig() {
  Config config;
  if (const char* group = std::getenv("QV_LAN_GROUP"); group && *group) config.group = AddressFromText(group);
  if (const char* port = std::getenv("QV_LAN_GROUP_PORT"); port && *port)
    config.groupPort = static_cast<uint16_t>(std::atoi(port));
  ReadRange("QV_LAN_UDP_PORTS", &config.udpFirst, &config.udpLast);
  ReadRange("QV_LAN_TCP_PORTS", &config.tcpFirst, &config.tcpLast);
  return config;
}

// An auto-reset event, created signalled.
class DataEvent {
 public:
  // The flag stays up until a wait takes it, so a Set that comes before the wait is not lost;
  // several in a row count as one.
  void Set() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = true;
    c_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = false;
  }
  // True when the event was set within ms (and takes it), false after ms without it.
  bool WaitFor(int ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (!c_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; })) return false;
    set_ = false;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  // Starts set so that a serving thread makes its first read at once; a complete file may never
  // get a wake from a receiver.
  bool set_ = true;
};

class RecvStatus;
class RecverData;

// One file on the exchange list, its fields guarded by listLock. The entry owns its receiver and
// serving connections through shared pointers, and they point back weakly, so dropping the entry
// is not held up by a cycle.
struct Entry {
  int32_t id = 0;
  // 0 until a source is known, 1 for a file added as known or fully received, otherwise the
  // source's layer plus one. With 0 the entry is not offered to peers.
  int32_t layer = 0;
  // Goes out as the pt value of the retry queries. On the answering side, an entry is offered to
  // someone who asked for a different file only when this is 2.
  uint8_t mode = 2;
  FileId file;
  std::string path;
  std::vector<std::shared_ptr<RecverData>> serving;
  // Present for local files too, where no transfer ever runs: its state is what tells whether the
  // entry is complete.
  std::shared_ptr<RecvStatus> receiver;
};

// One peer's answer to a query. The offered file may differ from the one asked for, and is empty
// when the peer answered without naming one.
struct Response {
  int32_t layer = 0;
  uint32_t tcpIp = 0;
  uint16_t tcpPort = 0;
  uint32_t udpIp = 0;
  uint16_t udpPort = 0;
  std::optional<FileId> offered;
  // Not symmetric: the offers are compared only when the right-hand one is filled in. UdpThread
  // searches with the new answer on the right, so a new answer without a usable offer counts as a
  // repeat of an earlier one with the same layer and addresses, whatever that one offered.
  bool operator==(const Response& o) const {
    if (layer != o.layer || tcpIp != o.tcpIp || tcpPort != o.tcpPort || udpIp != o.udpIp || udpPort != o.udpPort)
      return false;
    if (o.offered && !o.offered->name.empty() && !o.offered->hash.empty() && o.offered->size != 0)
      return offered && *offered == *o.offered;
    return true;
  }
};

// The time in start has a meaning only while waiting is true. When the window ends the query stays
// listed with its answers, because the receiver reads them from here.
struct Query {
  FileId file;
  uint8_t mode = 2;
  std::vector<Response> responses;
  bool waiting = false;
  uint64_t start = 0;
};

// Threads are stopped without holding listLock: the lists are first copied or swapped out, because
// the threads being waited for take that lock themselves.
struct State {
  std::mutex callbackLock;
  SwitchCallback callback = nullptr;
  void* context = nullptr;

  std::mutex queryLock;
  std::vector<Query> queries;

  std::recursive_mutex listLock;
  std::vector<std::shared_ptr<Entry>> entries;
  int32_t nextId = 0;

  // Guards only the queue and is held briefly. It has to be separate from passLock: a pass waits
  // for a serving thread to end, and that thread queues its own removal as its last step, which
  // would deadlock on a shared lock.
  std::mutex commandLock;
  std::mutex passLock;
  // Entry id and transfer key; together they name one serving connection to remove.
  std::vector<std::pair<int32_t, std::string>> commands;

  CEMThread commandThread, groupThread, udpThread, tcpThread, timerThread;
  int groupSocket = -1;
  int udpSocket = -1;
  std::unique_ptr<CEMTcpSocket> listener;
  std::atomic<uint16_t> udpPort{0};
  std::atomic<uint16_t> tcpPort{0};
  std::mutex acceptedLock;
  // Connections that have not yet named a file. ReadRequest moves one to its entry's serving list
  // once the file is known.
  std::vector<std::shared_ptr<RecverData>> accepted;
  Config config;
  bool started = false;
};

State& S() {
  static State* state = new State;  // lives as long as the process
  return *state;
}

// The callback and its context are copied as a pair under the lock and called after it is
// released, so the callback can itself change the registration. It runs on the thread that raised
// the event, and the record lies on that thread's stack: the pointer is good only until the
// callback returns.
void Raise(int32_t code, void* record, const char* text) {
  WriteLog("%s", text);
  SwitchCallback callback;
  void* context;
  {
    std::lock_guard<std::mutex> lock(S().callbackLock);
    callback = S().callback;
    context = S().context;
  }
  if (callback) callback(context, code, record);
}

void RaiseId(int32_t code, int32_t id) {
  int32_t record = id;
  Raise(code, &record, code == kEventRecvFail ? "CallbackRecvFileFail::recv file fail"
                                              : "CallbackRecvFileSuc::recv file success");
}

void ClearExchange();
// The lists are emptied before the event is raised, so the callback already sees an exchange
// without entries. Codes 0 and 1 come from the group socket, 2 and 3 from the UDP socket, 4 to 6
// from the TCP listener's bind, listen and accept. The other threads keep running.
void InitFail(int32_t code) {
  ClearExchange();
  InitFailRecord record{code, 0};
  Raise(kEventInitFail, &record, "CallbackRecvFileConnect::switch init fail");
}

// Query list (all under queryLock).

Query* FindQueryLocked(const FileId& file) {
  // The result points into the vector, so it is good only while queryLock is held and until the
  // next insertion or removal.
  for (Query& q : S().queries)
    if (q.file == file) return &q;
  return nullptr;
}

void RemoveQuery(const FileId& file) {
  std::lock_guard<std::mutex> lock(S().queryLock);
  auto& qs = S().queries;
  qs.erase(std::remove_if(qs.begin(), qs.end(), [&](const Query& q) { return q.file == file; }), qs.end());
}

// Adds (or finds) a query and opens its window; false when the file has no name or hash.
bool OpenQueryWindow(const FileId& file, uint8_t mode, bool clearResponses) {
  if (file.name.empty() || file.hash.empty()) return false;
  std::lock_guard<std::mutex> lock(S().queryLock);
  Query* query = FindQueryLocked(file);
  if (!query) {
    S().queries.push_back(Query{file, mode, {}, false, 0});
    query = &S().queries.back();
  }
  // A retry wants fresh answers. A plain request keeps those already collected, and in both cases
  // the full window starts again from now.
  if (clearResponses) query->responses.clear();
  query->waiting = true;
  query->start = NowMs();
  return true;
}

// Shared-file list helpers (under listLock).

std::shared_ptr<Entry> FindEntryLocked(const FileId& file) {
  for (auto& e : S().entries)
    if (e->file == file) return e;
  return nullptr;
}

// The shared pointer keeps the entry usable after the lock is released, even if another thread
// takes it off the list meanwhile; a caller may thus hold an entry that is no longer listed.
std::shared_ptr<Entry> EntryById(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(S().listLock);
  for (auto& e : S().entries)
    if (e->id == id) return e;
  return nullptr;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// 0 stands for a missing file, a folder and an empty file alike. Where that matters the caller
// also asks Exists.
int64_t DiskSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
}

// The group socket sends queries and responses.
int SendDatagram(int socket, uint32_t ip, uint16_t port, const Packet& packet) {
  // Address and port come in host byte order. The group and a single peer are reached the same
  // way; only the destination differs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ip);
  return static_cast<int>(
      ::sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address));
}

// Multicast queries come back to their sender, and answering them would make this host its own
// source. For its own address the ports must match as well, so a second process on this host with
// other ports still counts as a peer. Loopback addresses count as self because no other machine
// can reach them.
bool IsSelf(uint32_t udpIp, uint16_t udpPort, uint32_t tcpIp, uint16_t tcpPort) {
  const std::string own = LocalAddress();
  if (AddressText(udpIp) == "127.0.0.1" || AddressText(tcpIp) == "127.0.0.1" || own == "127.0.0.1") return true;
  const uint32_t ownIp = AddressFromText(own);
  return udpIp == ownIp && udpPort == S().udpPort && tcpIp == ownIp && tcpPort == S().tcpPort;
}

// Returns -1 with nothing sent when the group socket is not open or the host has only its loopback
// address. The callers do not look at it: the window then simply closes without answers. The query
// leaves through the group socket but names the separate UDP port, which is where the answers
// arrive.
int SendQuery(int32_t layer, const FileId& file, uint8_t pt) {
  State& s = S();
  const std::string own = LocalAddress();
  if (s.groupThread.StopRequested() || own == "127.0.0.1" || s.groupSocket < 0) return -1;
  QueryPayload query;
  query.layer = layer;
  query.udpIp = query.tcpIp = AddressFromText(own);
  query.udpPort = s.udpPort;
  query.tcpPort = s.tcpPort;
  query.file = file;
  SendDatagram(s.groupSocket, s.config.group, s.config.groupPort, BuildQuery(query, pt));
  return 0;
}

// ---------------------------------------------------------------------------------------
// Receiving a file from a peer.

class RecvStatus : public std::enable_shared_from_this<RecvStatus> {
 public:
  explicit RecvStatus(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
  ~RecvStatus() { Stop(); }

  // 0 waits for a first source, 1 has a source or is being filled, 2 is complete, 3 has lost its
  // source. Peers are offered the file in states 1 and 2; 3 together with the full retry count
  // means given up.
  std::atomic<int32_t> state{0};
  std::atomic<int32_t> retries{0};

  // Called again for each attempt on the same object. The thread's function holds a shared pointer
  // to the receiver, which therefore survives being replaced or dropped by its entry during a run.
  // Returns -1 while the previous run is still going.
  int StartThread() {
    if (thread_.Running()) return -1;
    thread_.Stop();
    auto self = shared_from_this();
    return thread_.Start([self] { self->ThreadProc(); });
  }
  // The thread goes first, since it uses the connection without a lock; the file and the
  // connection are released only after it.
  void Stop() {
    thread_.Stop();
    CloseFile();
    connection_.reset();
  }
  bool StopRequested() const { return thread_.StopRequested(); }

  void Retry();

 private:
  void ThreadProc();
  bool Connect();
  bool SendRequest();
  void ReceiveLoop();
  int HandlePacket(bool* wrote, bool* acknowledged);
  bool WriteData(const std::string& data);
  void Finish();
  void CloseFile() {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  void WakeServing();
  bool HashMatches(const std::shared_ptr<Entry>& entry);

  std::weak_ptr<Entry> entry_;
  CEMThread thread_;
  std::unique_ptr<CEMTcpSocket> connection_;
  std::mutex fileLock_;
  FILE* file_ = nullptr;
  std::string key_;
  // begin_ and end_ are offsets in the whole file, received_ counts from begin_. With 400 of 1000
  // bytes already on disk they are 400 and 1000, and the transfer is complete when received_
  // reaches 600.
  int64_t begin_ = 0, end_ = 0, received_ = 0, lastReported_ = 0;
  uint64_t lastFlush_ = 0;
};

// ---------------------------------------------------------------------------------------
// Serving a file to a peer.

class RecverData : public std::enable_shared_from_this<RecverData> {
 public:
  explicit RecverData(std::unique_ptr<CEMTcpSocket> connection) : connection_(std::move(connection)) {}
  ~RecverData() { Delete(); }

  // Kept apart from the constructor because shared_from_this needs the object to be owned by a
  // shared pointer already.
  void Start() {
    auto self = shared_from_this();
    thread_.Start([self] { self->ThreadProc(); });
  }
  // Never on this object's own thread.
  void Delete() {
    // The request comes before the event, so a thread woken from its wait for data finds the stop
    // request instead of going on to read. The file is closed once the thread no longer uses it.
    thread_.RequestStop();
    event_.Set();
    thread_.Stop();
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (connection_) connection_->Close();
  }
  void Wake() { event_.Set(); }
  const std::string& Key() const { return key_; }

 private:
  void ThreadProc();
  bool ReadRequest();
  bool SendLoop();
  int HandlePacket(bool* heartbeat);

  std::unique_ptr<CEMTcpSocket> connection_;
  CEMThread thread_;
  DataEvent event_;
  std::weak_ptr<Entry> entry_;
  std::string key_;
  int64_t begin_ = 0, end_ = 0, sent_ = 0;
  FILE* file_ = nullptr;
};

// Reads one packet (header and payload) from a TCP connection: 1 read, 0 closed, -1 error,
// -2 bad header.
int ReadPacket(CEMTcpSocket& connection, Header* header, std::vector<uint8_t>* payload) {
  uint8_t bytes[kHeaderSize];
  const int got = connection.ReceiveExactly(bytes, kHeaderSize);
  if (got <= 0) return got == 0 ? 0 : -1;
  if (!ParseHeader(bytes, kHeaderSize, header)) return -2;
  // Checked before the buffer is sized, so the length in a header cannot ask for more memory than
  // one payload may take.
  if (header->length > kMaxPayload) return -2;
  payload->resize(header->length);
  // A connection that closes in the middle of a payload counts as an error, not as an orderly
  // close.
  if (header->length > 0 && connection.ReceiveExactly(payload->data(), static_cast<int>(header->length)) !=
                                static_cast<int>(header->length))
    return -1;
  return 1;
}

void RecverData::ThreadProc() {
  WriteLog("CEMSwitchRecverData::ThisSendThreadProc recver ip = %s, port = %d",
           AddressText(connection_->Peer().ip).c_str(), connection_->Peer().port);
  bool requested = false;
  const uint64_t connected = NowMs();
  while (!thread_.StopRequested()) {
    // A peer that connects and never asks must not hold this thread for ever.
    if (NowMs() - connected > kHeartMs) {
      WriteLog("CEMSwitchRecverData::RecvRequest recv data fail");
      break;
    }
    const int ready = connection_->Wait(50, true, false);
    if (ready < 0) {
      WriteLog("CEMSwitchRecverData::RecvRequest recv data fail");
      break;
    }
    if (ready & 1) {
      requested = ReadRequest();
      break;
    }
  }
  if (requested) SendLoop();
  connection_->Shutdown();
  connection_->Close();
  // entry_ is set only when ReadRequest succeeds, so a connection that never registered queues
  // nothing. A registered one cannot remove itself, as that would mean waiting for its own thread;
  // it leaves its id and key for a command pass on another thread.
  if (auto entry = entry_.lock()) {
    std::lock_guard<std::mutex> lock(S().commandLock);
    auto& commands = S().commands;
    const std::pair<int32_t, std::string> command{entry->id, key_};
    if (std::find(commands.begin(), commands.end(), command) == commands.end()) commands.push_back(command);
  }
}

void RunCommandPass();

// Takes the one request that opens a connection, fills in the range and moves this object from the
// accepted list to the entry's serving list. The file must match an entry in name, size and hash.
bool RecverData::ReadRequest() {
  Header header;
  std::vector<uint8_t> payload;
  const int read = ReadPacket(*connection_, &header, &payload);
  if (read == -2) {
    WriteLog("CEMSwitchRecverData::RecvQuestPacket get packet header fail");
    return false;
  }
  if (read <= 0) {
    WriteLog("CEMSwitchRecverData::RecvQuestPacket recv data fail");
    return false;
  }
  if (header.version != 1 || header.pt != 1 || header.type != kRequestSendFile) {
    WriteLog("CEMSwitchRecverData::RecvQuestPacket packet version fail");
    return false;
  }
  RequestPayload request;
  if (!ParseRequestSendFile(payload.data(), payload.size(), &request)) {
    WriteLog("CEMSwitchRecverData::RecvQuestPacket packet file data fail");
    return false;
  }
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    entry = FindEntryLocked(request.file);
  }
  if (!entry) return false;
  // Clears connections that have already ended, so that their keys are not taken for duplicates
  // below. A pass is possible on this thread only because the object is not in a serving list yet:
  // the pass could otherwise pick it and wait for the thread it runs on.
  RunCommandPass();
  bool duplicate = false;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    for (auto& serving : entry->serving)
      if (serving->Key() == request.key) duplicate = true;
  }
  // Removal commands find a connection by its key, so two with one key could not be told apart.
  // The older one is removed and its thread ended before this one takes the key.
  if (duplicate) {
    {
      std::lock_guard<std::mutex> lock(S().commandLock);
      S().commands.push_back({entry->id, request.key});
    }
    RunCommandPass();
  }
  key_ = request.key;
  begin_ = request.begin;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    // An end of 0 asks for everything up to the end of the file: begin 400 and end 0 on a file of
    // 1000 bytes gives the range 400 to 1000.
    end_ = request.end == 0 ? entry->file.size : request.end;
  }
  auto self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(S().acceptedLock);
    auto& accepted = S().accepted;
    accepted.erase(std::remove(accepted.begin(), accepted.end(), self), accepted.end());
  }
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    entry->serving.push_back(self);
  }
  entry_ = entry;
  return true;
}

// Returns 1 when the peer reports that it is done, 0 to carry on, -1 to end the connection. A
// heartbeat is answered here at once, and the flag lets SendLoop renew its time limit.
int RecverData::HandlePacket(bool* heartbeat) {
  Header header;
  std::vector<uint8_t> payload;
  const int read = ReadPacket(*connection_, &header, &payload);
  if (read == -2) {
    WriteLog("CEMSwitchRecverData::RecvPacketDeal get packet header fail");
    return -1;
  }
  if (read <= 0) {
    WriteLog("CEMSwitchRecverData::RecvPacketDeal recv data fail");
    return -1;
  }
  if (header.version != 1 || header.pt != 1) {
    WriteLog("CEMSwitchRecverData::RecvPacketDeal packet version fail");
    return -1;
  }
  if (header.type == kFileStatus) {
    std::string key;
    uint32_t status = 0;
    if (!ParseFileStatus(payload.data(), payload.size(), &key, &status)) {
      WriteLog("CEMSwitchRecverData::RecvPacketDeal get packet file status fail");
      return -1;
    }
    // The status value plays no part in the result. An empty key is accepted, a key of another
    // transfer is not.
    return key.empty() || key == key_ ? 1 : -1;
  }
  if (header.type == kHeart) {
    WriteLog("CEMSwitchRecverData::RecvPacketDeal recv heart packet");
    uint32_t value = 0;
    if (!ParseHeart(payload.data(), payload.size(), &value)) {
      WriteLog("CEMSwitchRecverData::RecvPacketDeal get packet heart status fail");
      return -1;
    }
    const Packet heart = BuildHeart();
    if (connection_->SendAll(heart.data(), static_cast<int>(heart.size())) != static_cast<int>(heart.size())) {
      WriteLog("CEMSwitchRecverData::SendHeartPacket send heart packet fail");
      return -1;
    }
    WriteLog("CEMSwitchRecverData::SendHeartPacket send heart packet suc");
    *heartbeat = true;
    return 0;
  }
  WriteLog("CEMSwitchRecverData::RecvPacketDeal recv exception packet");
  return -1;
}

// Reading and sending share this one thread, with reading first, so that a heartbeat or a final
// status is seen between two blocks of data.
bool RecverData::SendLoop() {
  std::vector<char> buffer(kMaxData);
  uint64_t lastHeart = NowMs();
  bool ok = false;
  while (!thread_.StopRequested()) {
    // Only a heartbeat from the peer moves this limit; data sent to it does not.
    if (NowMs() - lastHeart > kHeartMs) {
      WriteLog("CEMSwitchRecverData::SendFileProc recv heart packet fail, recv socket disconnect");
      break;
    }
    // Once the range is sent the loop stops asking for writability, which would be reported
    // without pause, and waits only for the peer's status or heartbeat.
    const bool allSent = sent_ >= end_ - begin_;
    const int ready = connection_->Wait(50, true, !allSent);
    if (ready < 0) {
      WriteLog("CEMSwitchRecverData::SendFileProc recv data fail");
      break;
    }
    if (ready == 0) continue;
    if (ready & 1) {
      bool heartbeat = false;
      const int handled = HandlePacket(&heartbeat);
      if (handled < 0) break;
      if (handled == 1) {
        ok = true;
        break;
      }
      if (heartbeat) lastHeart = NowMs();
      continue;
    }
    if (!(ready & 2)) continue;
    if (allSent) {
      if (file_) std::fclose(file_);
      file_ = nullptr;
      continue;
    }
    // Data of a file that is still arriving: wait in short steps, so heartbeats are still
    // read and a peer gone quiet ends the transfer at the heartbeat limit above.
    if (!event_.WaitFor(200)) continue;
    if (thread_.StopRequested()) break;
    std::shared_ptr<Entry> entry = entry_.lock();
    if (!entry) break;
    std::string path;
    {
      std::lock_guard<std::recursive_mutex> lock(S().listLock);
      path = entry->path;
    }
    if (!file_) file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
      WriteLog("CEMSwitchRecverData::OpenFile fail");
      event_.Set();
      break;
    }
    // The peer may hold more of the file than this host does. If it asks from 600 and only 400
    // bytes are on disk here, nothing is sent until the receiver's wake shows that the file has
    // grown.
    if (sent_ == 0) {
      if (DiskSize(path) < begin_) {
        event_.Reset();
        continue;
      }
    }
    // The position is worked out from what was sent, not from where the last read stopped, so a
    // block that was cut to the range below does no harm.
    std::fseek(file_, static_cast<long>(begin_ + sent_), SEEK_SET);
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file_);
    if (std::ferror(file_)) {
      event_.Set();
      break;
    }
    // The end of what is on disk so far, not necessarily of the file. clearerr drops the
    // end-of-file mark so that bytes appended later are read. If this entry's own receiver has
    // given up, no more will come and the connection ends; otherwise the thread sleeps until the
    // next wake.
    if (n == 0) {
      std::clearerr(file_);
      if (entry->receiver && entry->receiver->state == 3 && entry->receiver->retries >= kMaxRetries) {
        WriteLog("readFile data = 0 and recv thread recv file data fail, so delete recver");
        event_.Set();
        break;
      }
      event_.Reset();
      continue;
    }
    // The wait above took the event. Since this read found data there may be more, so the next
    // round must not wait for a wake.
    event_.Set();
    // The file can hold more than the range asked for: a read of 500 bytes with 300 still owed
    // sends 300.
    const size_t owed = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - begin_ - sent_));
    const Packet packet = BuildFileData(key_, buffer.data(), owed);
    if (connection_->SendAll(packet.data(), static_cast<int>(packet.size())) != static_cast<int>(packet.size())) {
      WriteLog("CEMSwitchRecverData::SendFileProc send data fail");
      break;
    }
    sent_ += static_cast<int64_t>(owed);
    if (sent_ == end_ - begin_) WriteLog("CEMSwitchRecverData::SendFileProc send file success");
  }
  if (file_) std::fclose(file_);
  file_ = nullptr;
  return ok;
}

// The command queue: removals of serving connections, never on their own threads.
void RunCommandPass() {
  // One pass at a time, run by the command thread and at the start of most public calls, so that
  // they see lists without connections that have ended. An id or key that is gone by now is
  // skipped.
  std::lock_guard<std::mutex> pass(S().passLock);
  std::vector<std::pair<int32_t, std::string>> commands;
  {
    std::lock_guard<std::mutex> lock(S().commandLock);
    commands.swap(S().commands);
  }
  for (auto& [id, key] : commands) {
    std::shared_ptr<RecverData> removed;
    if (auto entry = EntryById(id)) {
      std::lock_guard<std::recursive_mutex> lock(S().listLock);
      auto& serving = entry->serving;
      for (auto it = serving.begin(); it != serving.end(); ++it)
        if ((*it)->Key() == key) {
          removed = *it;
          serving.erase(it);
          break;
        }
    }
    // Outside listLock, because the serving thread being waited for may need that lock to finish
    // its current step.
    if (removed) removed->Delete();
  }
}

// ---------------------------------------------------------------------------------------

void RecvStatus::WakeServing() {
  // Called after a flush, at the end of a transfer and on giving up, so that serving threads
  // sleeping at the end of the partial file look again at the data and at the receiver's state.
  auto entry = entry_.lock();
  if (!entry) return;
  std::vector<std::shared_ptr<RecverData>> serving;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    serving = entry->serving;
  }
  for (auto& s : serving) s->Wake();
}

bool RecvStatus::HashMatches(const std::shared_ptr<Entry>& entry) {
  // Path and hash are copied out so that listLock is not held while the whole file is read for its
  // MD5.
  std::string path, hash;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    path = entry->path;
    hash = entry->file.hash;
  }
  return FileMd5(path) == hash;
}

// Does not reconnect by itself: it opens a new query window, and the timer thread starts the
// receiver again when that ends with answers. Runs on the receiver's own thread after a failed
// connection or transfer, and on the timer thread when nobody answered.
void RecvStatus::Retry() {
  auto entry = entry_.lock();
  if (!entry) return;
  // Set first, so that AnswerQuery stops offering a file whose source is gone.
  state = 3;
  CloseFile();
  FileId file;
  int32_t layer;
  uint8_t mode;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    file = entry->file;
    layer = entry->layer;
    mode = entry->mode;
  }
  if (++retries >= kMaxRetries) {
    WriteLog("CEMSwitchRecvStatus::RetryRecvFile retry recv file exceed max count");
    RemoveQuery(file);
    // The serving threads may be waiting for data that will not come. Once awake they find state 3
    // with the count at its limit and end.
    WakeServing();
    RaiseId(kEventRecvFail, entry->id);
    return;
  }
  WriteLog("CEMSwitchRecvStatus::RetryRecvFile retry recv file");
  if (!OpenQueryWindow(file, mode, true)) return;
  // The entry's current layer goes along, so a receiver that stood at layer 3 gets answers only
  // from layers 1 and 2.
  SendQuery(layer, file, mode);
}

void RecvStatus::ThreadProc() {
  WriteLog("CEMSwitchRecvStatus::ThisRecvThreadProc");
  if (Connect() && SendRequest()) ReceiveLoop();
  if (connection_) {
    connection_->Shutdown();
    connection_->Close();
  }
}

// Tries the collected answers in order until one peer accepts a connection, and calls Retry when
// none does. An accepted offer may change which file the entry stands for.
bool RecvStatus::Connect() {
  auto entry = entry_.lock();
  if (!entry) return false;
  FileId file;
  int32_t entryLayer;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    file = entry->file;
    entryLayer = entry->layer;
  }
  std::vector<Response> responses;
  {
    std::lock_guard<std::mutex> lock(S().queryLock);
    Query* query = FindQueryLocked(file);
    if (!query || query->responses.empty()) return false;
    // Lower layers first; among equals an exact offer of the asked-for file first.
    std::stable_sort(query->responses.begin(), query->responses.end(), [&](const Response& a, const Response& b) {
      if (a.layer != b.layer) return a.layer < b.layer;
      const bool exactA = a.offered && *a.offered == file;
      const bool exactB = b.offered && *b.offered == file;
      return exactA && !exactB;
    });
    WriteLog("request query file info:filename = %s size = %lld hash = %s", file.name.c_str(),
             static_cast<long long>(file.size), file.hash.c_str());
    WriteLog("sort response info as follow:");
    for (const Response& r : query->responses) {
      if (r.offered && !r.offered->name.empty() && !r.offered->hash.empty())
        WriteLog("get query file response info:tcpIp = %s, tcpPort = %d, udpIP = %s, udpPort = %d, peerLayer = %d "
                 "filename = %s size = %lld hash = %s",
                 AddressText(r.tcpIp).c_str(), r.tcpPort, AddressText(r.udpIp).c_str(), r.udpPort, r.layer,
                 r.offered->name.c_str(), static_cast<long long>(r.offered->size), r.offered->hash.c_str());
      else
        WriteLog("get query file response info:filename or hash equal null");
    }
    // Worked on as a copy, because the loop below can block on connecting and on the callback, and
    // the UDP thread needs queryLock meanwhile.
    responses = query->responses;
  }
  connection_ = std::make_unique<CEMTcpSocket>();
  connection_->SetReceiveTimeout(kSocketWaitMs);
  connection_->SetSendTimeout(kSocketWaitMs);
  bool connected = false;
  for (const Response& r : responses) {
    if (thread_.StopRequested()) break;
    if (r.layer <= 0) continue;
    // A peer at this entry's layer or above may be getting its data from here, directly or through
    // others. With layer 3, peers at 1 and 2 are tried; with layer 0 no peer is ruled out by this.
    if (entryLayer > 0 && r.layer >= entryLayer) continue;
    // A peer may propose another file than the one asked for. The callback decides: unless it sets
    // accept and gives a new path, the peer is passed over. Otherwise the entry takes on the
    // offered name, size, hash and path before connecting, and the steps that follow use those.
    if (r.offered && !(*r.offered == file)) {
      OfferRecord offer{entry->id, file.name, file.size, file.hash, r.offered->name, r.offered->size, r.offered->hash,
                        0, {}};
      Raise(kEventOffer, &offer, "CallbackRecvFileConnect::recv file request connect");
      if (!offer.accept || offer.newPath.empty()) continue;
      std::lock_guard<std::recursive_mutex> lock(S().listLock);
      entry->file = *r.offered;
      entry->path = offer.newPath;
    }
    std::string name;
    {
      std::lock_guard<std::recursive_mutex> lock(S().listLock);
      name = entry->file.name;
    }
    if (connection_->Connect({r.tcpPort, r.tcpIp}) == 0) {
      WriteLog("CEMSwitchRecvStatus::Connect suc:ip = %s, port = %d, peerLayer = %d, myLayder = %d filename=%s",
               AddressText(r.tcpIp).c_str(), r.tcpPort, r.layer, entryLayer, name.c_str());
      {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        // One step further from the complete copy than its source: connected to a layer 1 peer,
        // this becomes 2. Together with state 1 below, this lets the partial file be offered to
        // others.
        entry->layer = r.layer + 1;
      }
      state = 1;
      connected = true;
      break;
    }
    WriteLog("CEMSwitchRecvStatus::Connect fail:ip = %s, port = %d, peerLayer = %d, myLayder = %d filename=%s",
             AddressText(r.tcpIp).c_str(), r.tcpPort, r.layer, entryLayer, name.c_str());
    // The next peer needs a fresh socket, and the time limits belong to the socket, so they are
    // set again.
    connection_->Recreate();
    connection_->SetReceiveTimeout(kSocketWaitMs);
    connection_->SetSendTimeout(kSocketWaitMs);
  }
  // Uses the identity read at the start, not the entry's present one, because the query was stored
  // under it even if an offer was accepted since.
  RemoveQuery(file);
  // No retry when stopping: it would open a new window for an entry that is being removed.
  if (thread_.StopRequested()) return false;
  if (connected) return true;
  WriteLog("CEMSwitchRecvStatus::Connect fail");
  Retry();
  return false;
}

bool RecvStatus::SendRequest() {
  auto entry = entry_.lock();
  if (!entry) return false;
  CloseFile();
  FileId file;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    file = entry->file;
    path = entry->path;
  }
  // A new GUID for each connection lets HandlePacket tell this transfer's data from that of an
  // earlier attempt.
  key_ = file.name + "_" + GuidText();
  // What is already on disk is kept and only the rest is requested, so a retry goes on where the
  // last attempt stopped.
  begin_ = DiskSize(path);
  end_ = file.size;
  received_ = lastReported_ = 0;
  // Nothing is left to fetch, so the hash alone decides which event is raised. Either way the
  // false result makes ThreadProc skip the receive loop.
  if (begin_ == end_) {
    WriteLog("CEMSwitchRecvStatus::CreateRequestSendFilePacket file is exist filename=%s, size=%lld, hash=%s,"
             "beginpos=%lld,endpos=%lld,savePath=%s",
             file.name.c_str(), static_cast<long long>(file.size), file.hash.c_str(), static_cast<long long>(begin_),
             static_cast<long long>(end_), path.c_str());
    if (HashMatches(entry)) {
      state = 2;
      {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        entry->layer = 1;
      }
      RaiseId(kEventRecvDone, entry->id);
    } else {
      RaiseId(kEventRecvFail, entry->id);
    }
    return false;
  }
  WriteLog("CEMSwitchRecvStatus::CreateRequestSendFilePacket begin download filename=%s, size=%lld, hash=%s,"
           "beginpos=%lld,endpos=%lld,savePath=%s",
           file.name.c_str(), static_cast<long long>(file.size), file.hash.c_str(), static_cast<long long>(begin_),
           static_cast<long long>(end_), path.c_str());
  StartRecord start{entry->id, begin_, end_};
  Raise(kEventStart, &start, "CallbackRecvFileStart::start recv file");
  const Packet request = BuildRequestSendFile({file, key_, begin_, end_});
  return connection_->SendAll(request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
}

// The file is opened with the first data instead of at the request, so a peer that sends nothing
// leaves the disk untouched. Starting from 0 replaces the old content, a resumed transfer appends
// to it.
bool RecvStatus::WriteData(const std::string& data) {
  auto entry = entry_.lock();
  if (!entry) return false;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    path = entry->path;
  }
  std::lock_guard<std::mutex> lock(fileLock_);
  if (!file_) {
    file_ = std::fopen(path.c_str(), begin_ == 0 ? "wb" : "ab");
    lastFlush_ = NowMs();
    if (!file_) {
      WriteLog("CEMSwitchRecvStatus::OpenFile fail");
      return false;
    }
  }
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return false;
  received_ += static_cast<int64_t>(data.size());
  // At most about once a second, and at the last byte. The flush has to come before WakeServing:
  // serving threads read through their own file handle and cannot see bytes still in this one's
  // buffer.
  if (NowMs() - lastFlush_ > 1000 || begin_ + received_ == end_) {
    WriteLog("CEMSwitchRecvStatus::WriteRecvDataToFile flush file");
    std::fflush(file_);
    ProgressRecord progress{entry->id, begin_, end_, received_, lastReported_};
    Raise(kEventProgress, &progress, "CallbackRecvFileProcess::recv file process");
    // Updated after the event, so that its record carries both the new total and the one reported
    // before, from which a listener can work out the difference.
    lastReported_ = received_;
    lastFlush_ = NowMs();
    WakeServing();
  }
  return true;
}

// Sets the flags only to true, so the caller must clear them first. On -1 the loop calls Retry,
// which drops this connection and asks for a source again.
int RecvStatus::HandlePacket(bool* wrote, bool* acknowledged) {
  Header header;
  std::vector<uint8_t> payload;
  const int read = ReadPacket(*connection_, &header, &payload);
  if (read == -2) {
    WriteLog("CEMSwitchRecvStatus::RecvFile get packet header fail");
    return -1;
  }
  if (read <= 0) {
    WriteLog("CEMSwitchRecvStatus::RecvFile recv data fail");
    return -1;
  }
  if (header.version != 1 || header.pt != 1) {
    WriteLog("CEMSwitchRecvStatus::RecvFile packet version fail");
    return -1;
  }
  if (header.type == kFileData) {
    DataPayload data;
    if (!ParseFileData(payload.data(), payload.size(), &data)) {
      WriteLog("CEMSwitchRecvStatus::RecvFile get packet file data fail");
      return -1;
    }
    if (data.key != key_) return -1;
    // More than the range asked for would overrun the file's size.
    if (static_cast<int64_t>(data.data.size()) > end_ - begin_ - received_) return -1;
    if (!WriteData(data.data)) return -1;
    *wrote = true;
    return 0;
  }
  if (header.type == kHeart) {
    WriteLog("CEMSwitchRecverData::RecvFile recv heart ack packet");
    uint32_t value = 0;
    if (!ParseHeart(payload.data(), payload.size(), &value)) {
      WriteLog("CEMSwitchRecverData::RecvFile get packet heart status fail");
      return -1;
    }
    *acknowledged = true;
    return 0;
  }
  WriteLog("CEMSwitchRecvStatus::RecvFile recv exception packet");
  return -1;
}

// The receiving side drives the heartbeat: it sends one as soon as the connection is writable with
// nothing to read, and another more than ten seconds later, with never more than one unanswered. A
// failure inside the loop leads to Retry; a stop request just ends it.
void RecvStatus::ReceiveLoop() {
  bool awaiting = false;
  uint64_t heartSent = 0;
  while (!thread_.StopRequested()) {
    const int ready = connection_->Wait(50, true, true);
    // Tested ahead of the readiness result, so incoming data does not hide a missing heartbeat
    // answer.
    if (awaiting && NowMs() - heartSent > kHeartMs) {
      WriteLog("CEMSwitchRecvStatus::RecvFileProc recv heart packet fail, sender socket disconnect");
      Retry();
      break;
    }
    if (ready < 0) {
      WriteLog("CEMSwitchRecvStatus::RecvFileProc recv data fail");
      Retry();
      break;
    }
    if (ready == 0) continue;
    if (ready & 1) {
      bool wrote = false, acknowledged = false;
      if (HandlePacket(&wrote, &acknowledged) < 0) {
        Retry();
        break;
      }
      if (acknowledged) awaiting = false;
      // Completion is judged by position: with begin 400 and end 1000, the packet that brings
      // received_ to 600 ends the loop.
      if (wrote && begin_ + received_ == end_) {
        Finish();
        break;
      }
      continue;
    }
    if ((ready & 2) && !awaiting && (heartSent == 0 || NowMs() - heartSent > kHeartMs)) {
      const Packet heart = BuildHeart();
      if (connection_->SendAll(heart.data(), static_cast<int>(heart.size())) != static_cast<int>(heart.size())) {
        WriteLog("CEMSwitchRecvStatus::RecvHeartDeal send heart packet fail");
        Retry();
        break;
      }
      WriteLog("CEMSwitchRecvStatus::RecvHeartDeal send heart packet suc");
      heartSent = NowMs();
      awaiting = true;
    } else {
      SleepMs(10);  // writable all the time: do not spin
    }
  }
  CloseFile();
}

// Tells the peer first, so that it can end its side of the connection; the result is not checked,
// since the bytes have all arrived. The file is closed before hashing so that the MD5 covers what
// was still buffered.
void RecvStatus::Finish() {
  const Packet status = BuildFileStatus(key_);
  connection_->SendAll(status.data(), static_cast<int>(status.size()));
  CloseFile();
  auto entry = entry_.lock();
  if (!entry) return;
  if (HashMatches(entry)) {
    state = 2;
    {
      std::lock_guard<std::recursive_mutex> lock(S().listLock);
      // A complete copy is a source in its own right, so its distance no longer depends on where
      // it came from.
      entry->layer = 1;
    }
    RaiseId(kEventRecvDone, entry->id);
  } else {
    RaiseId(kEventRecvFail, entry->id);
  }
  WakeServing();
}

// ---------------------------------------------------------------------------------------
// Shared-file list.

std::shared_ptr<Entry> NewEntryLocked(const FileId& file, const std::string& path, int32_t layer, int32_t state) {
  auto entry = std::make_shared<Entry>();
  // Ids start at 1 and are not used again while the process runs, so a late command for a deleted
  // entry cannot hit a newer one.
  entry->id = ++S().nextId;
  entry->layer = layer;
  entry->file = file;
  entry->path = path;
  entry->receiver = std::make_shared<RecvStatus>(entry);
  entry->receiver->state = state;
  S().entries.push_back(entry);
  return entry;
}

// Expects an entry already taken off the list. The connections are swapped out under the lock and
// ended after it, since their threads also take listLock.
void DeleteEntry(const std::shared_ptr<Entry>& entry) {
  std::vector<std::shared_ptr<RecverData>> serving;
  std::shared_ptr<RecvStatus> receiver;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    serving.swap(entry->serving);
    receiver = entry->receiver;
  }
  for (auto& s : serving) s->Delete();
  if (receiver) receiver->Stop();
}

void RemoveEntry(int32_t id) {
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    auto& entries = S().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if ((*it)->id == id) {
        removed = *it;
        entries.erase(it);
        break;
      }
  }
  if (removed) DeleteEntry(removed);
}

void RemoveAllEntries() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    entries.swap(S().entries);
  }
  for (auto& e : entries) DeleteEntry(e);
}

void ClearExchange() {
  {
    std::lock_guard<std::mutex> lock(S().queryLock);
    S().queries.clear();
  }
  // A failing socket thread may be one that an entry's work runs beside; the entries'
  // own threads are stopped here, never the calling one.
  RemoveAllEntries();
}

// Returns the position in the list or -1; the callers use only the sign. If the file is already
// listed, its id is given back and the entry keeps its old path.
int AddKnownFile(const FileId& file, const std::string& path, int32_t* id) {
  if (file.name.empty() || file.hash.empty()) return -1;
  std::lock_guard<std::recursive_mutex> lock(S().listLock);
  if (auto existing = FindEntryLocked(file)) {
    WriteLog("CEMSwitchFileList::AddItem request add path = %s, but list had item exist: %s", path.c_str(),
             existing->path.c_str());
    if (id) *id = existing->id;
    return static_cast<int>(std::find(S().entries.begin(), S().entries.end(), existing) - S().entries.begin());
  }
  if (IsFolder(path)) return -1;
  // Only the size is compared here. A file not yet at its full size is entered in state 1, which
  // lets it be served while the caller fills it and announces the progress through
  // Switch_FileDataArrived.
  auto entry = NewEntryLocked(file, path, 1, DiskSize(path) == file.size ? 2 : 1);
  if (id) *id = entry->id;
  return static_cast<int>(S().entries.size() - 1);
}

// ---------------------------------------------------------------------------------------
// Sockets and threads.

int BindUdp(uint16_t port, bool reuse) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return -1;
  // Shared for the group port, so several processes on one host can listen to the same group. The
  // private UDP port is bound without it, so that a taken port fails and Switch_Start moves on to
  // the next.
  if (reuse) {
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Waits up to 200 ms and reads one datagram of at most kMaxDatagram bytes into `buffer` (of
// that size): >0 bytes, 0 nothing yet (or a datagram that was dropped), -1 failure of the
// socket.
int ReceiveDatagram(int socket, uint8_t* buffer, sockaddr_in* from) {
  // The short wait is what lets the calling loops notice a stop request on a silent network.
  pollfd entry{socket, POLLIN, 0};
  const int r = ::poll(&entry, 1, 200);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  socklen_t length = sizeof *from;
  // MSG_TRUNC makes recvfrom return the datagram's real length even when it did not fit, which is
  // how the size test below can notice an oversized one.
  const ssize_t n = ::recvfrom(socket, buffer, kMaxDatagram, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &length);
  if (n < 0) return errno == EINTR ? 0 : -1;
  // Anyone on the network can send a datagram: one that is too large is no packet of ours and
  // is dropped alone, never taken as the socket failing (which would clear the whole exchange).
  if (n == 0 || static_cast<size_t>(n) > kMaxDatagram) {
    WriteLog("LAN exchange: dropped a datagram of %lld bytes from %s", static_cast<long long>(n),
             AddressText(ntohl(from->sin_addr.s_addr)).c_str());
    return 0;
  }
  return static_cast<int>(n);
}

// Answers in up to two stages. An entry for exactly the asked file is tried first and, if it can
// serve, is the only answer; otherwise a query with pt 2 is offered the other files this host can
// serve, one datagram for each.
void AnswerQuery(const QueryPayload& query, uint8_t pt) {
  State& s = S();
  const std::string own = LocalAddress();
  QueryPayload answer;
  answer.udpIp = answer.tcpIp = AddressFromText(own);
  answer.udpPort = s.udpPort;
  answer.tcpPort = s.tcpPort;
  // The asked-for file is sent back unchanged, because the asker finds its query by it; what this
  // host proposes travels separately in offered.
  answer.file = query.file;
  auto send = [&](int32_t layer, const std::optional<FileId>& offered) {
    if (s.groupThread.StopRequested()) return;
    answer.layer = layer;
    answer.offered = offered;
    SendDatagram(s.groupSocket, query.udpIp, query.udpPort, BuildQueryResponse(answer, pt));
    if (offered)
      WriteLog("CEMSwitchGroupSocket::SendQeryResponsePacket:myinfo:layer = %d filename = %s size = %lld hash = %s "
               "pt = %d perrinfo:udpip = %s, port = %d filename = %s size = %lld hash = %s",
               layer, query.file.name.c_str(), static_cast<long long>(query.file.size), query.file.hash.c_str(), pt,
               AddressText(query.udpIp).c_str(), query.udpPort, offered->name.c_str(),
               static_cast<long long>(offered->size), offered->hash.c_str());
    else
      WriteLog("CEMSwitchGroupSocket::SendQeryResponsePacket:filename or hash equal null");
  };
  struct Candidate {
    FileId file;
    int32_t layer;
    std::string path;
    int32_t state;
    size_t serving;
    uint8_t mode;
  };
  std::vector<Candidate> candidates;
  std::optional<Candidate> exact;
  {
    // Copied under the lock so that the disk checks and sends below run without it.
    std::lock_guard<std::recursive_mutex> lock(s.listLock);
    for (auto& e : s.entries) {
      Candidate c{e->file, e->layer, e->path, e->receiver->state.load(), e->serving.size(), e->mode};
      if (e->file == query.file) exact = c;
      candidates.push_back(c);
    }
  }
  const int32_t lq = query.layer;
  if (exact) {
    const Candidate& c = *exact;
    if (c.serving >= kMaxServing)
      WriteLog("exceed one file max send people limit(%d) and not to response query file packet filename = %s",
               kMaxServing, c.file.name.c_str());
    // The entry needs a known source, a layer below the asker's, a usable state and a free place.
    // An asker at layer 3 is answered by layers 1 and 2, one at layer 0 by any known layer.
    bool answer_ = c.layer > 0 && (lq <= 0 || c.layer < lq) && c.state != 0 && c.state != 3 &&
                   c.serving < kMaxServing;
    // The file may have been changed or deleted since it was entered, so a complete entry is
    // measured again before it is promised.
    if (answer_ && c.state == 2 && DiskSize(c.path) != c.file.size) {
      if (DiskSize(c.path) == 0)
        WriteLog("CEMSwitchGroupSocket::ThisGruopThreadProc file(%s) is not exist", c.path.c_str());
      answer_ = false;
    }
    if (answer_) {
      send(c.layer, pt == 2 ? std::optional<FileId>(c.file) : std::nullopt);
      return;
    }
  }
  if (pt != 2) return;
  for (const Candidate& c : candidates) {
    if (c.mode != 2) continue;
    if (c.serving >= kMaxServing) {
      WriteLog("exceed one file max send people limit(%d) and not to response query file packet filename = %s",
               kMaxServing, c.file.name.c_str());
      continue;
    }
    if (c.layer <= 0 || !(lq <= 0 || c.layer < lq)) continue;
    if (c.state == 2 && DiskSize(c.path) == 0) {
      WriteLog("CEMSwitchGroupSocket::ThisGruopThreadProc file(%s) is not exist", c.path.c_str());
      continue;
    }
    if (c.state != 1 && c.state != 2) continue;
    send(c.layer, c.file);
  }
}

// Joins the group before any thread runs, so a query sent the moment the exchange has
// started is heard.
void JoinGroup(State& s) {
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(s.config.group);
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  ::setsockopt(s.groupSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
  // The default for multicast is 1, which keeps packets on the local network segment; a higher
  // value lets routers that forward multicast pass the queries on.
  int ttl = 128;
  ::setsockopt(s.groupSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Queries leave through the interface of this host's address, so peers on it (and this
  // host itself) hear them.
  in_addr own{};
  own.s_addr = htonl(AddressFromText(LocalAddress()));
  if (own.s_addr != 0) ::setsockopt(s.groupSocket, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
}

// A malformed packet is skipped, but a failing socket ends the thread and empties the exchange
// through InitFail.
void GroupThread() {
  State& s = S();
  if (s.groupSocket < 0) {
    WriteLog("CEMSwitchGroupSocket::ThisGruopThreadProc bind fail");
    InitFail(0);
    return;
  }
  uint8_t buffer[kMaxDatagram];
  while (!s.groupThread.StopRequested()) {
    sockaddr_in from{};
    const int n = ReceiveDatagram(s.groupSocket, buffer, &from);
    if (n == 0) continue;
    if (n < 0) {
      WriteLog("CallbackRecvFileConnect::switch init fail");
      InitFail(1);
      break;
    }
    Header header;
    // The length is tested first, so that taking the header size off n further down cannot go
    // below zero.
    if (n < static_cast<int>(kHeaderSize) || !ParseHeader(buffer, static_cast<size_t>(n), &header)) {
      WriteLog("CEMSwitchGroupSocket::ThisGruopThreadProc get packet header fail");
      continue;
    }
    if (header.version != 1 || (header.pt != 1 && header.pt != 2) || header.type != kQuery) {
      WriteLog("CEMSwitchGroupSocket::ThisGruopThreadProc packet version fail");
      continue;
    }
    QueryPayload query;
    // The smaller of what the header claims and what arrived: a claimed 300 with only 120 bytes
    // after the header gives 120 to the parser.
    const size_t payload = std::min<size_t>(header.length, static_cast<size_t>(n) - kHeaderSize);
    if (!ParseQuery(buffer + kHeaderSize, payload, header.pt, &query)) {
      WriteLog("CEMSwitchGroupSocket::ThisGruopThreadProc packet file data fail");
      continue;
    }
    if (IsSelf(query.udpIp, query.udpPort, query.tcpIp, query.tcpPort)) continue;
    AnswerQuery(query, header.pt);
  }
}

void UdpThread() {
  State& s = S();
  if (s.udpSocket < 0) {
    WriteLog("CEMSwitchUdpSocket::ThisUdpThreadProc bind fail");
    InitFail(2);
    return;
  }
  uint8_t buffer[kMaxDatagram];
  while (!s.udpThread.StopRequested()) {
    sockaddr_in from{};
    const int n = ReceiveDatagram(s.udpSocket, buffer, &from);
    if (n == 0) continue;
    if (n < 0) {
      InitFail(3);
      break;
    }
    Header header;
    if (!ParseHeader(buffer, static_cast<size_t>(n), &header) || header.version != 1 ||
        (header.pt != 1 && header.pt != 2) || header.type != kQueryResponse)
      continue;
    QueryPayload response;
    const size_t payload = std::min<size_t>(header.length, static_cast<size_t>(n) - kHeaderSize);
    if (!ParseQuery(buffer + kHeaderSize, payload, header.pt, &response)) continue;
    // Held from the lookup to the insertion, since the query pointer is good only that long. An
    // answer that arrives after the window has closed is dropped.
    std::lock_guard<std::mutex> lock(s.queryLock);
    Query* query = FindQueryLocked(response.file);
    if (!query || !query->waiting) continue;
    if (header.pt == 2 && response.offered)
      WriteLog("recved query file response packet:myRequestInfo:filename = %s size = %lld hash = %s, peerInfo:tcpIp = "
               "%s, tcpPort = %d, udpIP = %s, udpPort = %d, peerLayer = %d filename = %s size = %lld hash = %s pt=2",
               response.file.name.c_str(), static_cast<long long>(response.file.size), response.file.hash.c_str(),
               AddressText(response.tcpIp).c_str(), response.tcpPort, AddressText(response.udpIp).c_str(),
               response.udpPort, response.layer, response.offered->name.c_str(),
               static_cast<long long>(response.offered->size), response.offered->hash.c_str());
    else
      WriteLog("recved query file response packet:peerInfo:tcpIp = %s, tcpPort = %d, udpIP = %s, udpPort = %d, "
               "peerLayer = %d filename = %s size = %lld hash = %s pt=1",
               AddressText(response.tcpIp).c_str(), response.tcpPort, AddressText(response.udpIp).c_str(),
               response.udpPort, response.layer, response.file.name.c_str(),
               static_cast<long long>(response.file.size), response.file.hash.c_str());
    Response r{response.layer, response.tcpIp, response.tcpPort, response.udpIp, response.udpPort, response.offered};
    // Asking again within one window makes the same peers answer again, and a repeat would only
    // mean trying the same peer twice.
    if (std::find(query->responses.begin(), query->responses.end(), r) == query->responses.end())
      query->responses.push_back(r);
  }
}

// The listener was bound in Switch_Start but starts listening only here. A failed wait or accept
// ends the thread; connections still on the accepted list are ended with it.
void TcpThread() {
  State& s = S();
  if (!s.listener || s.tcpPort == 0) {
    WriteLog("CEMSwitchTcpSocket::ThisTcpThreadProc bind fail");
    InitFail(4);
    return;
  }
  if (::listen(s.listener->Handle(), SOMAXCONN) != 0) {
    s.listener->Close();
    InitFail(5);
    return;
  }
  while (!s.tcpThread.StopRequested()) {
    const int ready = s.listener->Wait(200, true, false);
    if (ready == 0) continue;
    std::unique_ptr<CEMTcpSocket> connection = ready > 0 ? s.listener->Accept() : nullptr;
    if (!connection) {
      InitFail(6);
      break;
    }
    // A peer that stops mid-packet, or stops reading what is sent to it, fails the blocking
    // read or send after this limit instead of holding the serving thread.
    connection->SetReceiveTimeout(kSocketWaitMs);
    connection->SetSendTimeout(kSocketWaitMs);
    auto serving = std::make_shared<RecverData>(std::move(connection));
    {
      std::lock_guard<std::mutex> lock(s.acceptedLock);
      // Listed before its thread starts, because ReadRequest takes the object off this list; in
      // the other order the removal could come before the insertion.
      s.accepted.push_back(serving);
    }
    serving->Start();
  }
  s.listener->Close();
  std::vector<std::shared_ptr<RecverData>> accepted;
  {
    std::lock_guard<std::mutex> lock(s.acceptedLock);
    accepted.swap(s.accepted);
  }
  for (auto& a : accepted) a->Delete();
}

// Handles one due query a round and then pauses for about a second, so windows that close together
// start their receivers one after another. The pause is cut into 200 ms steps to keep stopping
// quick.
void TimerThread() {
  State& s = S();
  while (!s.timerThread.StopRequested()) {
    std::optional<Query> due;
    {
      std::lock_guard<std::mutex> lock(s.queryLock);
      for (Query& q : s.queries)
        if (q.waiting && NowMs() - q.start > kWindowMs - 1) {
          // Closes the window but leaves the query listed: Connect takes its answers from there
          // and removes it.
          q.waiting = false;
          q.start = 0;
          due = q;
          break;
        }
    }
    if (!due) {
      for (int i = 0; i < 5 && !s.timerThread.StopRequested(); ++i) SleepMs(200);
      continue;
    }
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::recursive_mutex> lock(s.listLock);
      entry = FindEntryLocked(due->file);
    }
    if (entry) {
      if (due->responses.empty()) {
        WriteLog("CEMSwitchQueryFileList::QueryResponseTimerProc query file fail");
        // With no answer at all there is no peer to try again, so the count is set to its limit
        // and Retry reports the failure at once. The repeated attempts are thus for peers that
        // answered and then failed.
        entry->receiver->retries = kMaxRetries;
        entry->receiver->Retry();
      } else {
        WriteLog("CEMSwitchQueryFileList::QueryResponseTimerProc query file suc");
        entry->receiver->StartThread();
      }
    }
    for (int i = 0; i < 5 && !s.timerThread.StopRequested(); ++i) SleepMs(200);
  }
}

// Sees to it that ended connections are removed even when no public call comes along to run a
// pass.
void CommandThread() {
  while (!S().commandThread.StopRequested()) {
    RunCommandPass();
    SleepMs(200);
  }
}

}  // namespace

void Switch_SetEventCallback(SwitchCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(S().callbackLock);
  S().callback = callback;
  S().context = context;
}

// Returns 0 even if no port could be bound: the threads find that out and raise kEventInitFail, so
// the callback should be set beforehand. The started flag has no lock, so Start and Stop must not
// run at the same time.
int Switch_Start() {
  State& s = S();
  if (s.started) return 0;
  s.started = true;
  s.config = ReadConfig();
  s.commandThread.Start(CommandThread);
  s.groupSocket = BindUdp(s.config.groupPort, true);
  if (s.groupSocket >= 0) JoinGroup(s);
  // The counter is wider than a port so that a range ending at 65535 ends the loop instead of
  // wrapping to 0.
  for (uint32_t port = s.config.udpFirst; port <= s.config.udpLast && s.udpSocket < 0; ++port) {
    s.udpSocket = BindUdp(static_cast<uint16_t>(port), false);
    if (s.udpSocket >= 0) s.udpPort = static_cast<uint16_t>(port);
  }
  s.listener = std::make_unique<CEMTcpSocket>();
  s.tcpPort = 0;
  for (uint32_t port = s.config.tcpFirst; port <= s.config.tcpLast; ++port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.listener->Handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      s.tcpPort = static_cast<uint16_t>(port);
      break;
    }
  }
  // Started after the binding, so the threads find the sockets and port numbers settled.
  s.groupThread.Start(GroupThread);
  s.udpThread.Start(UdpThread);
  s.tcpThread.Start(TcpThread);
  s.timerThread.Start(TimerThread);
  return 0;
}

// Entries and their threads go first, then the timer that could start receivers again, then the
// socket threads, and only after those the sockets they use. The callback is cleared too, so it
// has to be set again before another start.
int Switch_Stop() {
  State& s = S();
  if (!s.started) return 0;
  RemoveAllEntries();
  s.timerThread.Stop();
  {
    std::lock_guard<std::mutex> lock(s.queryLock);
    s.queries.clear();
  }
  s.groupThread.Stop();
  s.udpThread.Stop();
  s.tcpThread.Stop();
  if (s.groupSocket >= 0) ::close(s.groupSocket);
  if (s.udpSocket >= 0) ::close(s.udpSocket);
  s.groupSocket = s.udpSocket = -1;
  s.listener.reset();
  s.udpPort = 0;
  s.tcpPort = 0;
  s.commandThread.Stop();
  // Serving threads that ended during the shutdown may have queued commands after the command
  // thread's last pass.
  RunCommandPass();
  Switch_SetEventCallback(nullptr, nullptr);
  s.started = false;
  return 0;
}

int Switch_AddLocalFile(const std::string& path, int32_t* id) {
  RunCommandPass();
  if (path.empty()) return -1;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    // Looked up by path first, because the identity further down costs a full read of the file for
    // its MD5, on the caller's thread.
    for (size_t i = 0; i < S().entries.size(); ++i)
      if (S().entries[i]->path == path) {
        WriteLog("CEMSwitchFileList::AddItem request add path = %s, but list had item exist: %s", path.c_str(),
                 S().entries[i]->path.c_str());
        if (id) *id = S().entries[i]->id;
        return 0;
      }
  }
  if (!Exists(path) || IsFolder(path)) return -1;
  const FileId file{FileNameOfPath(path), DiskSize(path), FileMd5(path)};
  return AddKnownFile(file, path, id) >= 0 ? 0 : -1;
}

int Switch_AddFile(const std::string& name, int64_t size, const std::string& hash, const std::string& path,
                   int32_t* id) {
  RunCommandPass();
  return AddKnownFile({name, size, hash}, path, id) >= 0 ? 0 : -1;
}

// A result of 0 means that the request is under way or the file is already there; the outcome of a
// transfer comes through events. Depending on the entry found, the call joins a running request,
// restarts one that gave up, copies a complete file or creates a new entry.
int Switch_GetSwitchFile(const std::string& target, int32_t* id, const std::string& name, int64_t size,
                         const std::string& hash) {
  RunCommandPass();
  const FileId file{name, size, hash};
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    entry = FindEntryLocked(file);
  }
  int32_t layer = 0;
  if (entry && entry->receiver->state != 2) {
    if (id) *id = entry->id;
    // Still working or still retrying: the caller gets the id of the running request and no second
    // query is sent.
    if (entry->receiver->state != 3 || entry->receiver->retries < kMaxRetries) return 0;
    RemoveQuery(file);
    std::shared_ptr<RecvStatus> old;
    {
      std::lock_guard<std::recursive_mutex> lock(S().listLock);
      old = entry->receiver;
      // A request that gave up gets a new receiver, whose state and retry count start at 0, while
      // the entry keeps its id and layer. The old receiver is stopped after the lock is released.
      entry->receiver = std::make_shared<RecvStatus>(entry);
      entry->path = target;
      layer = entry->layer;
    }
    old->Stop();
  } else if (entry) {
    std::string path;
    {
      std::lock_guard<std::recursive_mutex> lock(S().listLock);
      path = entry->path;
    }
    if (DiskSize(path) == size) {
      WriteLog("Switch_GetSwitchFile file(%s) is exist", path.c_str());
      if (!target.empty() && target != path) {
        std::error_code error;
        // With this option an existing target is not overwritten.
        std::filesystem::copy_file(path, target, std::filesystem::copy_options::none, error);
        if (error == std::errc::permission_denied)
          WriteLog("Switch_GetSwitchFile MoveFileEx from %s to %s fail", path.c_str(), target.c_str());
      }
      return 0;
    }
    // The entry says complete but the size on disk no longer fits, so it is dropped and the file
    // is fetched like one never seen.
    Switch_DelFileById(entry->id);
    entry.reset();
  }
  if (!entry) {
    if (file.name.empty() || file.hash.empty() || IsFolder(target)) return -1;
    // DiskSize gives 0 for a missing file too, so when an empty file is wanted only Exists shows
    // whether it is there. No entry is created in this case and the id is left as it was.
    if (DiskSize(target) == size && Exists(target)) {
      WriteLog("CEMSwitchFileList::AddUnknowLayerItem file(%s) is exist", target.c_str());
      return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    // Layer 0 and state 0 keep the entry from being offered to peers until it has connected to a
    // source.
    entry = NewEntryLocked(file, target, 0, 0);
    if (id) *id = entry->id;
  }
  if (!OpenQueryWindow(file, 2, false)) return -1;
  SendQuery(layer, file, 2);
  return 0;
}

int Switch_DelFile(const std::string& name, int64_t size, const std::string& hash) {
  RunCommandPass();
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    entry = FindEntryLocked({name, size, hash});
  }
  if (entry) Switch_DelFileById(entry->id);
  return 0;
}

int Switch_DelFileById(int32_t id) {
  RunCommandPass();
  if (auto entry = EntryById(id)) {
    // The query goes first, so that its window cannot end and start the receiver of an entry being
    // removed.
    RemoveQuery(entry->file);
    RemoveEntry(id);
  }
  return 0;
}

int Switch_ClearAll() {
  RunCommandPass();
  ClearExchange();
  return 0;
}

// For files the caller writes itself. The hash is computed only once the size fits, so calling
// this after each piece costs little; the serving threads are woken either way to send what is
// new.
int Switch_FileDataArrived(int32_t id) {
  RunCommandPass();
  auto entry = EntryById(id);
  if (!entry) return 0;
  std::string path;
  FileId file;
  std::vector<std::shared_ptr<RecverData>> serving;
  {
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    path = entry->path;
    file = entry->file;
    serving = entry->serving;
  }
  if (DiskSize(path) == file.size && FileMd5(path) == file.hash) entry->receiver->state = 2;
  for (auto& s : serving) s->Wake();
  return 0;
}

// A copy taken under listLock; for an unknown id the view is returned with its initial values.
EntryView Switch_Inspect(int32_t id) {
  EntryView view;
  auto entry = EntryById(id);
  if (!entry) return view;
  std::lock_guard<std::recursive_mutex> lock(S().listLock);
  view.found = true;
  view.layer = entry->layer;
  view.state = entry->receiver->state;
  view.retries = entry->receiver->retries;
  view.serving = static_cast<int32_t>(entry->serving.size());
  view.path = entry->path;
  return view;
}

// Both ports read 0 before a successful bind and again after Switch_Stop.
uint16_t Switch_UdpPort() { return S().udpPort; }
uint16_t Switch_TcpPort() { return S().tcpPort; }

}  // namespace rnv::lan
