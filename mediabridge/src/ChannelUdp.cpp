/*
 * Worker threads send binding requests in timed rounds and read the outcome from answer fields in
 * the records, which the receive thread fills in as responses arrive; lock_ guards both sides.
 * SetupSocket has to come first, since it binds the socket and starts that receive thread. Gather
 * and Test only start workers and return, and results reach the owner through Raise. Once a record
 * is open, Send writes to the address that OnBinding learned for it. Reset and the destructor mark
 * the records closed, which is how the worker loops learn to end.
 */
#include "ChannelUdp.h"

#include <cstring>

#include "MediaLog.h"
#include "TcpConnect.h"
#include "mediabridge/mediabridge.h"
#include "win32/clock.h"

namespace mediabridge {

namespace {

// Milliseconds to wait after each request of a round. The nine waits add up to 34100 ms, so a
// round without an answer lasts about 34 s.
constexpr DWORD kBackOff[9] = {100, 300, 700, 1500, 3100, 4700, 6300, 7900, 9500};
// The order must match IndexOf, because records_ is set up from this array and looked up through
// that method.
constexpr int kTypes[3] = {4, 5, 7};
// Indexes into workers_, whose size in the header has to grow with this list.
enum Worker { kLocalGather, kTraversalGather, kRelayGather, kTest4, kTest5, kTest7, kKeepAlive };

// The format must take a string, a string and an int, in that order. The finished line goes to Log
// through "%s", so a percent sign in a name is not read as a format.
void LogBoth(const char* format, const char* name, const std::string& address, int port) {
  char line[512];
  snprintf(line, sizeof line, format, name, address.c_str(), port);
  Log("%s", line);
  DebugLine(line);
}

}  // namespace

// A keep-alive once nothing was sent for 15 s; the timeout after a minute without traffic.
CP2PChannelUdp::CP2PChannelUdp() : CP2PChannelRecords({.sendMs = 15000, .limitMs = 60000}) {
  for (int i = 0; i < 3; ++i) InitRecord(records_[i], kTypes[i], DisplayName(kTypes[i]));
}

// The records are marked closed before the threads are stopped, so a worker that wakes finds the
// state changed and leaves its loop. The socket is closed last, after the receiver was told to
// stop.
CP2PChannelUdp::~CP2PChannelUdp() {
  WakeWorkers();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (ChannelRecord& record : records_) record.state = kStateClosed;
  }
  running_ = false;
  if (socket_ != INVALID_SOCKET) shutdown(socket_, SD_BOTH);
  StopWorkers(100);
  receiver_.Stop(100);
  CloseSocket(socket_);
}

// Type 0, the value of active_ while no record is open, gives -1 here. RecordOf then returns null,
// which Send, OnPacket and KeepAliveLoop use as their test for having no path.
int CP2PChannelUdp::IndexOf(int type) { return type == 4 ? 0 : type == 5 ? 1 : type == 7 ? 2 : -1; }

ChannelRecord* CP2PChannelUdp::RecordOf(int type) {
  const int index = IndexOf(type);
  return index < 0 ? nullptr : &records_[size_t(index)];
}

void CP2PChannelUdp::ClearRecords() {
  for (int i = 0; i < 3; ++i) {
    // Both candidates are copied before InitRecord, so that the relay's can be put back
    // afterwards.
    const Candidate peer = records_[i].peer.candidate;
    const Candidate local = records_[i].local.candidate;
    InitRecord(records_[i], kTypes[i], DisplayName(kTypes[i]));
    // A relay's addresses are written by the owner before the channel starts.
    if (kTypes[i] == 7) {
      records_[i].local.candidate = local;
      records_[i].peer.candidate = peer;
    }
  }
  active_ = 0;
}

// A worker that still runs is left alone, so a second Gather or Test during the first starts
// nothing new. The closure holds a shared_ptr, which keeps the channel alive while the work runs;
// the channel must therefore already be owned by a shared_ptr when this is called.
void CP2PChannelUdp::StartWorker(CUtilThread& thread, std::function<void(CP2PChannelUdp&)> work) {
  if (thread.IsRunning()) return;
  auto self = std::static_pointer_cast<CP2PChannelUdp>(shared_from_this());
  thread.Start([self, work] {
    work(*self);
    return 0;
  });
}

void CP2PChannelUdp::StopWorkers(DWORD wait) {
  for (CUtilThread& worker : workers_) worker.Stop(wait);
}

// Closes the records, ends the workers, then ends the receiver and only then closes the socket.
// The waits happen without lock_, because the threads need it to read the state that tells them to
// leave.
void CP2PChannelUdp::Reset() {
  WakeWorkers();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (ChannelRecord& record : records_) {
      record.state = kStateClosed;
      // The worker loops look at flags as well as state. Assigning the closed flag also removes
      // the gathering and testing bits that would keep a round going.
      record.local.flags = record.peer.flags = kFlagClosed;
    }
  }
  StopWorkers(3000);
  running_ = false;
  if (socket_ != INVALID_SOCKET) shutdown(socket_, SD_BOTH);
  receiver_.Stop(3000);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    CloseSocket(socket_);
    port_ = 0;
  }
  active_ = 0;
  ForgetSession();
}

int CP2PChannelUdp::StartKeepAlive() {
  StartWorker(workers_[kKeepAlive], [](CP2PChannelUdp& self) { self.KeepAliveLoop(); });
  return 1;
}

// A type without a record counts as open here, while IsConnected answers 0 for it.
int CP2PChannelUdp::IsOpen(int type) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const ChannelRecord* record = RecordOf(type);
  return record ? record->state == kStateOpen : 1;
}

int CP2PChannelUdp::IsConnected(int type) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const ChannelRecord* record = RecordOf(type);
  if (!record) return 0;
  // Before the record opens, a passed test in either half is enough to count as connected.
  return record->state == kStateOpen || ((record->local.flags | record->peer.flags) & kFlagTested) != 0;
}

void CP2PChannelUdp::SetTraversalServer(const std::string& address, uint16_t port) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  traversalAddress_ = address;
  traversalPort_ = port;
}

void CP2PChannelUdp::SetBindingUser(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bindingUser_ = user.substr(0, 127);
}

// A second call keeps the existing socket, even for another address; Reset has to close it before
// a new bind can happen.
int CP2PChannelUdp::SetupSocket(const std::string& address) {
  if (address.empty()) return 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (socket_ != INVALID_SOCKET) return 1;
  socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket_ == INVALID_SOCKET) return 0;
  port_ = BindLocalPort(socket_, address.c_str());
  if (!port_) {
    CloseSocket(socket_);
    return 0;
  }
  address_ = address.substr(0, 23);
  CopyText(records_[0].local.candidate.address, sizeof records_[0].local.candidate.address, address_);
  records_[0].local.candidate.port = port_;
  // Set before the thread starts, because ReceiveLoop would otherwise see false and end at once.
  running_ = true;
  auto self = std::static_pointer_cast<CP2PChannelUdp>(shared_from_this());
  receiver_.Start([self] {
    self->ReceiveLoop();
    return 0;
  });
  return 1;
}

void CP2PChannelUdp::ReceiveLoop() {
  // Larger than the biggest UDP datagram, so no datagram is cut off.
  std::vector<uint8_t> buffer(65536);
  while (running_) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // A bounded wait, so the loop sees the running flag fall.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval wait{0, 100000};
    // A timeout after 100 ms comes through here too and leads back to the check of running_.
    if (select(socket_ + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
    const ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got >= 1) {
      if (!OnDatagram(buffer.data(), size_t(got), from)) break;
    } else {
      // An empty datagram or a failed read pauses for 10 ms, so a socket that keeps failing does
      // not spin the thread.
      if (running_) Sleep(10);
    }
  }
}

// Drops the data silently when the address is not dotted IPv4 or no socket exists; callers notice
// only by the missing answer. Unlike Send it leaves lastSend_ alone, so binding traffic does not
// count as channel traffic sent.
void CP2PChannelUdp::SendTo(const Bytes& data, const std::string& address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return;
  SOCKET socket;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Only the handle is copied under the lock, so sendto does not hold up the other threads.
    socket = socket_;
  }
  if (socket == INVALID_SOCKET) return;
  sendto(socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Sends to the address seen in binding traffic, not to the candidate's address, so it returns 0
// until a record is active and OnBinding has noted where its peer answers from.
int CP2PChannelUdp::Send(const uint8_t* data, int length, int) {
  std::string address;
  uint16_t port = 0;
  SOCKET socket;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const ChannelRecord* record = RecordOf(active_);
    if (!record) return 0;
    address = record->seenAddress;
    port = record->seenPort;
    socket = socket_;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (socket == INVALID_SOCKET || !data || length <= 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
    return 0;
  const ssize_t sent = sendto(socket, data, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  lastSend_ = qv::NowMs();
  return sent > 0 ? 1 : 0;
}

bool CP2PChannelUdp::OnDatagram(const uint8_t* data, size_t length, const sockaddr_in& from) {
  BindingMessage message;
  // Datagrams that do not decode are dropped before lastReceive_ is set, so they do not count as
  // received traffic.
  if (!DecodeBinding(data, length, message)) return true;
  lastReceive_ = qv::NowMs();
  if (message.cls == kClassBinding) OnBinding(message, from);
  else if (message.cls == kClassService) OnPacket(data, length, from);
  return true;
}

// Requests are matched to a record by session id and answered. Responses are matched by
// transaction id, and their result is left in the record for the worker that waits on it.
void CP2PChannelUdp::OnBinding(const BindingMessage& message, const sockaddr_in& from) {
  const std::string fromAddress = AddressText(from.sin_addr);
  const uint16_t fromPort = ntohs(from.sin_port);
  if (message.type == kBindingRequest) {
    const std::string user = message.Username();
    std::string name;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      ChannelRecord* found = nullptr;
      // The test for an empty user matters because a record without a session id would otherwise
      // match a request without a user name.
      for (ChannelRecord& record : records_)
        if (!user.empty() && user == record.local.candidate.sessionId) found = &record;
      if (!found) return;
      // The first address seen is kept. If a peer asks from port 5000 and later from port 6000,
      // both requests are answered, but Send goes on using 5000.
      if (!found->seenAddress[0] || !found->seenPort) {
        CopyText(found->seenAddress, sizeof found->seenAddress, fromAddress);
        found->seenPort = fromPort;
      }
      name = found->local.candidate.name;
    }
    // The response tells the sender the address and port it was seen from. The address is passed
    // in host byte order, the counterpart of the htonl applied to a mapped address below.
    SendTo(EncodeBindingResponse(message.transactionId, ntohl(from.sin_addr.s_addr), fromPort), fromAddress, fromPort);
    LogBoth("channel:%s ; from ip:%s; port:%d -> Binding Request", name.c_str(), fromAddress, fromPort);
    return;
  }
  const bool error = message.type == kBindingErrorResponse;
  if (message.type != kBindingResponse && !error) return;
  uint8_t family = 0;
  uint16_t mappedPort = 0;
  uint32_t mapped = 0;
  const bool hasMapped = message.MappedAddress(&family, &mappedPort, &mapped);
  in_addr mappedAddress{};
  mappedAddress.s_addr = htonl(mapped);
  const std::string mappedText = AddressText(mappedAddress);
  std::string name;
  const char* line = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Zero means that no traversal gathering has begun, so a response carrying id 0 must not be
    // taken for its answer.
    if (message.transactionId == traversalTransaction_.load() && traversalTransaction_.load() != 0) {
      ChannelRecord& traversal = records_[1];
      // The workers read 0 as no answer yet, 1 as success and 2 as an error response.
      traversal.local.answer = error ? 2 : 1;
      // The mapped address is stored only while gathering is flagged. Answers to the later repeats
      // therefore leave the address already reported to the owner unchanged.
      if (!error && hasMapped && (traversal.local.flags & kFlagGathering)) {
        CopyText(traversal.local.candidate.address, sizeof traversal.local.candidate.address, mappedText);
        traversal.local.candidate.port = mappedPort;
      }
      name = traversal.local.candidate.name;
      line = error ? "channel:%s; from ip:%s; port:%d -> Binding Error Response"
                   : "address Response, channel:%s; from ip:%s; port:%d -> Binding Response";
    } else {
      for (ChannelRecord& record : records_) {
        // TestRecord uses the record's serial as the transaction id, so the id alone tells which
        // test was answered.
        if (uint32_t(record.serial) != message.transactionId) continue;
        record.peer.answer = error ? 2 : 1;
        name = record.local.candidate.name;
        if (error) {
          line = "channel:%s; from ip:%s; port:%d -> Binding Error Response";
          break;
        }
        // The source of the first response becomes the address for Send, which may differ from the
        // candidate address that was tested.
        if (!record.seenAddress[0] || !record.seenPort) {
          CopyText(record.seenAddress, sizeof record.seenAddress, fromAddress);
          record.seenPort = fromPort;
        }
        if (hasMapped && (!record.local.candidate.address[0] || !record.local.candidate.port)) {
          CopyText(record.local.candidate.address, sizeof record.local.candidate.address, mappedText);
          record.local.candidate.port = mappedPort;
        }
        line = "channel:%s ; from ip:%s; port:%d -> Binding Response";
        break;
      }
    }
  }
  if (line) LogBoth(line, name.c_str(), fromAddress, fromPort);
}

void CP2PChannelUdp::OnPacket(const uint8_t* data, size_t length, const sockaddr_in& from) {
  if (length >= 2 && PacketTypeOf(data) != kPacketKeepAlive) {
    // The type reported is the active one, not one derived from the sender. The data pointer
    // refers to the receive buffer, which the next datagram overwrites.
    MediaDataEvent event{active_.load(), PacketTypeOf(data), static_cast<int32_t>(length), data};
    Raise(0, kEventData, &event);
    return;
  }
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const ChannelRecord* record = RecordOf(active_);
    if (!record) return;
    name = record->local.candidate.name;
  }
  LogBoth("Recved KeepAlive; channel:%s, from ip:%s, port:%d", name.c_str(), AddressText(from.sin_addr),
          ntohs(from.sin_port));
}

// Returns 1 both when work is started and when it is already under way or done; the result comes
// later as an event. 0 means an unknown type or a closed record.
int CP2PChannelUdp::Gather(int type) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ChannelRecord* record = RecordOf(type);
  if (!record || record->state == kStateClosed) return 0;
  switch (type) {
    case 4:
      if (record->local.flags & kFlagGathered) return 1;
      StartWorker(workers_[kLocalGather], [](CP2PChannelUdp& self) { self.LocalGather(); });
      return 1;
    case 5:
      if (record->local.flags & (kFlagGathering | kFlagGathered)) return 1;
      // A fresh id for each gathering keeps late answers to an earlier one from matching.
      traversalTransaction_ = uint32_t(NextSerial());
      record->local.flags = kFlagGathering;
      StartWorker(workers_[kTraversalGather], [](CP2PChannelUdp& self) { self.TraversalGather(); });
      return 1;
    default:
      if (record->local.flags & (kFlagGathering | kFlagGathered)) return 1;
      StartWorker(workers_[kRelayGather], [](CP2PChannelUdp&) {});
      return 1;
  }
}

int CP2PChannelUdp::Test(int type) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const ChannelRecord* record = RecordOf(type);
    if (!record || record->state == kStateClosed) return 0;
  }
  // RecordOf has already turned away other types, so what is neither 4 nor 5 is 7.
  const int worker = type == 4 ? kTest4 : type == 5 ? kTest5 : kTest7;
  StartWorker(workers_[size_t(worker)], [type](CP2PChannelUdp& self) { self.TestRecord(type); });
  return 1;
}

// Needs no network traffic: it reports the address and port that SetupSocket bound. The half is
// copied under the lock and raised after its release, so the owner's handler does not run while
// this method holds lock_.
void CP2PChannelUdp::LocalGather() {
  HalfRecord half;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ChannelRecord& record = records_[0];
    if (record.state == kStateClosed) return;
    record.local.flags |= kFlagGathered;
    record.local.candidate.port = port_;
    CopyText(record.local.candidate.address, sizeof record.local.candidate.address, address_);
    half = record.local;
  }
  Raise(0, kEventGathered, &half);
}

// Asks the traversal server for the mapped address in rounds of up to nine requests. The first
// success is reported once; after that the rounds repeat about every 10 s, keeping traffic on the
// mapping until the record leaves its initial state or the activation limit passes.
void CP2PChannelUdp::TraversalGather() {
  std::string name, server, user;
  uint16_t serverPort = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ChannelRecord& record = records_[1];
    if (record.state == kStateClosed) return;
    if (record.local.flags == 0) record.local.flags = kFlagGathering;
    name = record.local.candidate.name;
    server = traversalAddress_;
    serverPort = traversalPort_;
    user = bindingUser_;
  }
  Log("start gather traversal address, channel:%s, ip:%s, port:%d", name.c_str(), server.c_str(), serverPort);
  const uint64_t started = qv::NowMs();
  uint64_t gatheredAt = 0;
  bool slowRaised = false;
  auto localFlags = [this] { return LocalFlags(5); };
  auto state = [this] {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return records_[1].state;
  };
  while (state() == kStateInitial) {
    const uint32_t flags = localFlags();
    // This is also the exit after a failed first gathering: only the failure flag is left by then,
    // so the next pass ends here.
    if (flags && !(flags & (kFlagGathering | kFlagGathered))) break;
    const Bytes request = EncodeBindingRequest(traversalTransaction_.load(), user);
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // Cleared for each round, since the answer of the round before would end this one before its
      // first send.
      records_[1].local.answer = 0;
    }
    for (DWORD delay : kBackOff) {
      uint32_t answer;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        answer = records_[1].local.answer;
      }
      if (answer || !(localFlags() & (kFlagGathering | kFlagGathered))) break;
      // Checked only before a send. Sends fall at about 0, 100, 400, 1100, 2600 and 5700 ms, so
      // the event for the 5000 ms limit comes at about 5.7 s, and at most once per gathering.
      if (!slowRaised && qv::NowMs() - started > kTraversalSlowMs && (localFlags() & kFlagGathering)) {
        slowRaised = true;
        Raise(1, kEventTraversalSlow, nullptr);
      }
      SendTo(request, server, serverPort);
      Nap(delay);
    }
    uint32_t answer;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      const ChannelRecord& record = records_[1];
      if (record.state == kStateClosed || (record.peer.flags & (kFlagOpen | kFlagClosed))) return;
      answer = record.local.answer;
    }
    if (!answer) Nap(1000);
    if (state() != kStateInitial) return;
    HalfRecord half;
    // gatheredAt is set together with the gathered flag, so its initial 0 is not compared. The
    // check runs once a round: with answers inside the first 100 ms wait, rounds end near 10.1,
    // 20.2 and so on, and the limit of 60 s is noticed at about 60.6 s.
    if ((localFlags() & kFlagGathered) && qv::NowMs() - gatheredAt > kActivateLimitMs) {
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        records_[1].local.flags |= kFlagTestFailed;
        half = records_[1].local;
      }
      Log("waiting for the traversal address to activate timeout, channel:%s, traversal address[ip:%s, port:%d]",
          name.c_str(), half.candidate.address, half.candidate.port);
      Raise(1, kEventTested, &half);
      std::lock_guard<std::recursive_mutex> guard(lock_);
      records_[1].local.flags &= ~kFlagTesting;
      return;
    }
    if (answer == 1) {
      bool raise = false;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // The gathering flag is still set only for the first success, which makes the event a
        // single one.
        if (records_[1].local.flags & kFlagGathering) {
          records_[1].local.flags |= kFlagGathered;
          gatheredAt = qv::NowMs();
          half = records_[1].local;
          raise = true;
        }
      }
      if (raise) {
        Log("gather traversal address succeed, channel:%s, traversal address[ip:%s, port:%d]", name.c_str(),
            half.candidate.address, half.candidate.port);
        Raise(0, kEventGathered, &half);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Cleared after the event; from here on OnBinding no longer changes the mapped address.
        records_[1].local.flags &= ~kFlagGathering;
      }
      Nap(10000);
      continue;
    }
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // Reached by an error response or a silent round. After an earlier success the gathered flag
      // remains, so the loop goes on trying until the activation limit.
      records_[1].local.flags |= kFlagGatherFailed;
      half = records_[1].local;
    }
    Log("gather traversal address failed, channel:%s", name.c_str());
    Raise(1, kEventGathered, &half);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    records_[1].local.flags &= ~kFlagGathering;
  }
}

// Sends binding requests to the peer's candidate until one is answered, then repeats about every
// 10 s while the record stays in its initial state. The candidate is copied once at the start, so
// a change made during the test has no effect on it.
void CP2PChannelUdp::TestRecord(int type) {
  Candidate peer{};
  int32_t serial = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ChannelRecord* record = RecordOf(type);
    if (!record || record->state == kStateClosed) return;
    if (record->peer.flags == 0) record->peer.flags = kFlagTesting;
    peer = record->peer.candidate;
    serial = record->serial;
  }
  Log("start connection test, channel:%s, ip:%s, port:%d", peer.name, peer.address, peer.port);
  // Reads the three values under one lock, so they belong to the same moment.
  auto snapshot = [this, type](uint32_t* flags, uint32_t* answer, int32_t* state) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const ChannelRecord* record = RecordOf(type);
    *flags = record->peer.flags;
    *answer = record->peer.answer;
    *state = record->state;
  };
  uint32_t flags = 0, answer = 0;
  int32_t state = 0;
  snapshot(&flags, &answer, &state);
  while (state == kStateInitial && (flags == 0 || (flags & (kFlagTesting | kFlagTested)))) {
    // The peer finds its record by the session id, and the serial comes back in the response,
    // where OnBinding uses it to find this record.
    const Bytes request = EncodeBindingRequest(uint32_t(serial), peer.sessionId);
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      RecordOf(type)->peer.answer = 0;
    }
    for (DWORD delay : kBackOff) {
      snapshot(&flags, &answer, &state);
      if (answer || !(flags & (kFlagTesting | kFlagTested))) break;
      SendTo(request, peer.address, peer.port);
      Nap(delay);
    }
    snapshot(&flags, &answer, &state);
    // Another thread opened or closed the path, so the test ends without an event.
    if (state == kStateClosed || (flags & (kFlagOpen | kFlagClosed))) return;
    if (!answer) Nap(1000);
    HalfRecord half;
    if (answer == 1) {
      bool raise = false;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        ChannelRecord* record = RecordOf(type);
        if (record->peer.flags & kFlagTesting) {
          record->peer.flags |= kFlagTested;
          // The event carries the local half, although the flags of the test are kept in the peer
          // half.
          half = record->local;
          raise = true;
        }
      }
      if (raise) {
        Log("connection test succeed, channel:%s, ip:%s, port:%d", peer.name, peer.address, peer.port);
        Raise(0, kEventTested, &half);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        RecordOf(type)->peer.flags &= ~kFlagTesting;
      }
      Nap(10000);
      // The loop condition reads these variables, so they must be fresh after the long nap.
      snapshot(&flags, &answer, &state);
      continue;
    }
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      ChannelRecord* record = RecordOf(type);
      // Also ends a test that had passed before, as soon as one later round gets no answer or an
      // error.
      record->peer.flags |= kFlagTestFailed;
      half = record->local;
    }
    Log("connection test failed, channel:%s, ip:%s, port:%d", peer.name, peer.address, peer.port);
    Raise(1, kEventTested, &half);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    RecordOf(type)->peer.flags &= ~kFlagTesting;
    return;
  }
}

// Returns on its first pass if no record is open, so active_ and the open state must be set before
// StartKeepAlive. Name and address are read anew on each turn, about every 50 ms, and the callback
// uses the copies without the lock.
void CP2PChannelUdp::KeepAliveLoop() {
  while (true) {
    std::string name, address;
    uint16_t port = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      const ChannelRecord* record = RecordOf(active_);
      if (!record || record->state != kStateOpen) return;
      name = record->local.candidate.name;
      address = record->seenAddress;
      port = record->seenPort;
    }
    KeepAliveTurn(3, [&] {
      LogBoth("KeepAlive; channel: %s ; to ip: %s; port: %d -> Binding Request", name.c_str(), address, port);
    });
    Nap(50);
  }
}

}  // namespace mediabridge
