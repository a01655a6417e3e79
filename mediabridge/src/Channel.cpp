/*
 * Keeps the state of peer channels in one record per type and translates candidates to and from
 * the transport structure. A record is filled by InitRecord, opened by Open and ended by Close; in
 * between, the flags of its local and peer halves decide whether it still counts as usable. The
 * callback has a lock of its own, apart from the one Init and Open take for the records. Init must
 * run before a new session's workers nap, because it resets the stop event that WakeWorkers leaves
 * set.
 */
#include "Channel.h"

#include <openssl/sha.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Module.h"
#include "WireFormat.h"
#include "win32/clock.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "winsock/winsock2.h"

namespace mediabridge {

namespace {

struct TypeRow {
  const char* name;
  int32_t transport;
  const char16_t* candidateType;
  const char16_t* protocol;
  const char16_t* preference;
};

// Indexed directly by channel type, so row 0 is a filler and the order of the rows must follow the
// type numbers. Types 1 and 2 have null texts, which CopyWideText turns into empty strings.
const TypeRow kTypes[9] = {
    {"", 0, nullptr, nullptr, nullptr},
    {"raw-udp", 2, nullptr, nullptr, nullptr},
    {"tcp", 1, nullptr, nullptr, nullptr},
    {"rtp-ice-tcp", 3, u"local", u"tcp", u"1.0"},
    {"rtp-ice-local", 3, u"local", u"udp", u"1.0"},
    {"rtp-ice-traversal", 3, u"traversal", u"udp", u"0.8"},
    {"rtp-ice-relay-tcp", 3, u"relay", u"tcp", u"0.1"},
    {"rtp-ice-relay-udp", 3, u"relay", u"udp", u"0.1"},
    {"rtp-ice-relay-http", 3, u"relay", u"http", u"0.1"},
};

// Guards the session counter and the module's channel serial, and keeps each srand and rand pair
// together when several threads draw ids.
std::mutex g_counterLock;
int32_t g_sessionCounter = 0;

// Cuts the text to N - 1 units and always terminates it; a 20-unit field keeps at most 19.
template <size_t N>
void CopyWide(WCHAR (&out)[N], const std::string& text) {
  const std::u16string wide = qv::Utf8ToUtf16(text);
  const size_t n = wide.size() < N - 1 ? wide.size() : N - 1;
  std::memcpy(out, wide.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

template <size_t N>
void CopyWideText(WCHAR (&out)[N], const char16_t* text) {
  size_t n = 0;
  for (; text && text[n] && n < N - 1; ++n) out[n] = text[n];
  out[n] = 0;
}

bool SameNoCase(const WCHAR* wide, const char* narrow) {
  return strcasecmp(qv::Utf16ToUtf8(std::u16string_view(wide)).c_str(), narrow) == 0;
}

}  // namespace

const char* ChannelTypeName(int type) { return type >= 1 && type <= 8 ? kTypes[type].name : ""; }

void CopyText(char* buffer, size_t size, const std::string& text) {
  if (!size) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

// A counter of 0 means not seeded yet, so the first call starts from a random number. Counting up
// from -1 would land on 0 and trigger a new seeding; the counter is therefore moved to 1 first,
// and that call returns 2.
int32_t NextSerial() {
  std::lock_guard<std::mutex> guard(g_counterLock);
  std::atomic<int32_t>& counter = Module().channelSerial;
  if (counter.load() == 0) {
    srand(static_cast<unsigned>(time(nullptr)));
    counter = rand();
  }
  if (counter.load() == -1) counter = 1;
  return ++counter;
}

// The id is the SHA-1 of a counter, a random number and the host's IPv4 address, written as 40
// lowercase hex digits. A failed address lookup does not fail the call.
std::string NewSessionId() {
  unsigned char input[10 + 16 + 16] = {};
  size_t used = 0;
  {
    std::lock_guard<std::mutex> guard(g_counterLock);
    // Adding the counter gives two calls within the same second different seeds, which the time
    // alone would not.
    srand(static_cast<unsigned>(time(nullptr) + g_sessionCounter));
    ++g_sessionCounter;
    char counter[16];
    snprintf(counter, sizeof counter, "%d", g_sessionCounter);
    std::memcpy(input, counter, strnlen(counter, 9));
    // The counter text fills a fixed field of 10 bytes, padded with zeros, and the random digits
    // follow it. With counter 7 and random number 12345, used ends at 15.
    used = 10;
    used += size_t(snprintf(reinterpret_cast<char*>(input + used), 16, "%d", rand()));
  }
  char host[256] = {};
  // Stays in the hash when the host name or its address can't be resolved.
  std::string local = "0.0.0.0";
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  if (gethostname(host, sizeof host - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&address->sin_addr);
      char text[16];
      snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      local = text;
      freeaddrinfo(found);
    }
  }
  WSACleanup();
  std::string whole(reinterpret_cast<const char*>(input), used);
  whole += local;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), digest);
  char hex[41];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + i * 2, 3, "%02x", digest[i]);
  return std::string(hex, 40);
}

// Returns 20 for a type outside 1 to 8 before anything is written. The session id travels in the
// user name field. Type 7, for example, gives transport 3 with relay, udp and 0.1.
int CandidateToTransport(const Candidate& candidate, NWOS_Media_TransportInfo& transport) {
  const int type = candidate.type;
  if (type < 1 || type > 8) return 20;
  NWOS_Media_CandidateInfo& out = transport.stCandidate;
  out.nPort = candidate.port;
  CopyWide(out.szName, candidate.name);
  CopyWide(out.szIp, candidate.address);
  CopyWide(out.szUsername, candidate.sessionId);
  transport.nTransport = kTypes[type].transport;
  CopyWideText(out.szType, kTypes[type].candidateType);
  CopyWideText(out.szProtocol, kTypes[type].protocol);
  CopyWideText(out.szPreference, kTypes[type].preference);
  return 0;
}

// The reverse of CandidateToTransport; the preference is not read back. The texts and the port are
// copied before the type is recognised, so a result of 20 leaves them overwritten while
// candidate.type keeps its old value.
int TransportToCandidate(const NWOS_Media_TransportInfo& transport, Candidate& candidate) {
  const NWOS_Media_CandidateInfo& in = transport.stCandidate;
  candidate.port = static_cast<uint16_t>(in.nPort);
  CopyText(candidate.name, sizeof candidate.name, qv::Utf16ToUtf8(std::u16string_view(in.szName)));
  CopyText(candidate.address, sizeof candidate.address, qv::Utf16ToUtf8(std::u16string_view(in.szIp)));
  CopyText(candidate.sessionId, 129, qv::Utf16ToUtf8(std::u16string_view(in.szUsername)));
  // The numbers cross over: transport 2 is type 1 and transport 1 is type 2, as in kTypes.
  if (transport.nTransport == 2) {
    candidate.type = 1;
    return 0;
  }
  if (transport.nTransport == 1) {
    candidate.type = 2;
    return 0;
  }
  if (transport.nTransport != 3) return 20;
  int type = 0;
  if (SameNoCase(in.szType, "local")) {
    if (SameNoCase(in.szProtocol, "tcp")) type = 3;
    else if (SameNoCase(in.szProtocol, "udp")) type = 4;
  } else if (SameNoCase(in.szType, "traversal")) {
    // The protocol is not looked at here, since kTypes has a single traversal row.
    type = 5;
  } else if (SameNoCase(in.szType, "relay")) {
    if (SameNoCase(in.szProtocol, "tcp")) type = 6;
    else if (SameNoCase(in.szProtocol, "udp")) type = 7;
    else if (SameNoCase(in.szProtocol, "http")) type = 8;
  }
  if (!type) return 20;
  candidate.type = type;
  return 0;
}

// A manual-reset event, created unsignalled: one WakeWorkers ends the naps of every waiting worker
// and lets later naps return at once, until RearmWorkers resets it.
CP2PChannel::EventHandle::EventHandle() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
CP2PChannel::EventHandle::~EventHandle() {
  if (handle) CloseHandle(handle);
}

CP2PChannel::CP2PChannel() = default;
CP2PChannel::~CP2PChannel() = default;

// Returns early once the stop event is set. Without an event it sleeps the full time and
// WakeWorkers can't cut it short.
void CP2PChannel::Nap(uint32_t ms) {
  if (stop_.handle) WaitForSingleObject(stop_.handle, ms);
  else Sleep(ms);
}

void CP2PChannel::WakeWorkers() {
  if (stop_.handle) SetEvent(stop_.handle);
}

void CP2PChannel::RearmWorkers() {
  if (stop_.handle) ResetEvent(stop_.handle);
}

// Type 4 on the host side gives "h-rtp-ice-local"; an unknown type leaves only the prefix, such as
// "m-".
std::string CP2PChannel::DisplayName(int type) const {
  char name[128];
  snprintf(name, sizeof name, "%s-%s", host_ ? "h" : "m", ChannelTypeName(type));
  return name;
}

// The callback is copied under the lock and called after it is released, so it may itself call
// SetCallback without a deadlock. A call already under way can therefore still reach the old
// callback after SetCallback(nullptr).
void CP2PChannel::Raise(int32_t result, int32_t event, void* data) {
  ChannelCallback callback;
  {
    std::lock_guard<std::mutex> guard(callbackLock_);
    callback = callback_;
  }
  if (callback) callback(result, event, data);
}

void CP2PChannel::SetCallback(ChannelCallback callback) {
  std::lock_guard<std::mutex> guard(callbackLock_);
  callback_ = std::move(callback);
}

// The memset comes first because it wipes the whole record, so ChannelRecord has to stay a plain
// structure without strings or other owning members. Both halves get the type, but only the local
// one gets a name and a fresh session id.
void InitRecord(ChannelRecord& record, int type, const std::string& name) {
  std::memset(&record, 0, sizeof record);
  record.type = type;
  record.state = kStateInitial;
  record.serial = NextSerial();
  record.local.candidate.type = type;
  record.peer.candidate.type = type;
  CopyText(record.local.candidate.name, sizeof record.local.candidate.name, name);
  CopyText(record.local.candidate.sessionId, sizeof record.local.candidate.sessionId, NewSessionId());
}

bool IsRecordUsable(const ChannelRecord& record) {
  if (record.state == kStateClosed) return false;
  const uint32_t bad = kFlagGatherFailed | kFlagTestFailed | kFlagGivenUp | kFlagClosed;
  // One failed side is not enough: a local half with kFlagTestFailed and a peer half with no flags
  // still counts as usable. Both halves need a bad flag, though not the same one.
  return !((record.local.flags & bad) && (record.peer.flags & bad));
}

int CP2PChannelRecords::Init(ChannelCallback callback) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearRecords();
  // Without this, a stop event left set by the previous session would make each Nap of the new one
  // return at once.
  RearmWorkers();
  SetCallback(std::move(callback));
  return 1;
}

// Returns 0 when the type has no record or its record is closed, so a closed one is not reopened
// here. Otherwise the result is that of StartKeepAlive, called after the lock is released.
int CP2PChannelRecords::Open(int type) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ChannelRecord* record = RecordOf(type);
    if (!record || record->state == kStateClosed) return 0;
    // Both times must be fresh before the keep-alive starts. ForgetSession leaves them at 0, which
    // KeepAliveTurn would take for a very long silence and report as a timeout.
    lastSend_ = lastReceive_ = qv::NowMs();
    record->state = kStateOpen;
    record->local.flags = record->peer.flags = kFlagOpen;
    OnRecordOpened(type);
  }
  return StartKeepAlive();
}

void CP2PChannelRecords::ForgetSession() {
  SetCallback(nullptr);
  role_ = 1;
  lastSend_ = 0;
  lastReceive_ = 0;
}

// Marks both halves closed as well, so IsLocalFailed and IsPeerFailed also answer true afterwards
// and earlier flags are lost.
void CP2PChannelRecords::Close(int type) {
  WithRecord(type, 0, [](ChannelRecord& record) {
    record.state = kStateClosed;
    record.local.flags = record.peer.flags = kFlagClosed;
    return 0;
  });
}

int CP2PChannelRecords::IsClosed(int type) {
  return WithRecord(type, 1, [](ChannelRecord& record) { return record.state == kStateClosed; });
}

// Replaces the local flags but leaves the state and the peer half alone, so IsUsable turns false
// only once the peer half has a bad flag too.
void CP2PChannelRecords::SetLocalFailed(int type) {
  WithRecord(type, 0, [](ChannelRecord& record) { return record.local.flags = kFlagClosed; });
}

int CP2PChannelRecords::IsLocalFailed(int type) {
  return WithRecord(type, 1, [](ChannelRecord& record) { return (record.local.flags & kFlagClosed) != 0; });
}

void CP2PChannelRecords::SetPeerFailed(int type) {
  WithRecord(type, 0, [](ChannelRecord& record) { return record.peer.flags = kFlagClosed; });
}

int CP2PChannelRecords::IsPeerFailed(int type) {
  return WithRecord(type, 1, [](ChannelRecord& record) { return (record.peer.flags & kFlagClosed) != 0; });
}

int CP2PChannelRecords::IsUsable(int type) {
  return WithRecord(type, 0, [](ChannelRecord& record) { return IsRecordUsable(record); });
}

bool CP2PChannelRecords::GetLocalCandidate(Candidate& candidate, int type) {
  return CopyCandidate(type, &ChannelRecord::local, &candidate, nullptr);
}

void CP2PChannelRecords::SetLocalCandidate(const Candidate& candidate, int type) {
  CopyCandidate(type, &ChannelRecord::local, nullptr, &candidate);
}

bool CP2PChannelRecords::GetPeerCandidate(Candidate& candidate, int type) {
  return CopyCandidate(type, &ChannelRecord::peer, &candidate, nullptr);
}

void CP2PChannelRecords::SetPeerCandidate(const Candidate& candidate, int type) {
  CopyCandidate(type, &ChannelRecord::peer, nullptr, &candidate);
}

// Serves the four candidate accessors: the member pointer picks the half, and whichever of out and
// in is not null sets the direction.
bool CP2PChannelRecords::CopyCandidate(int type, HalfRecord ChannelRecord::*half, Candidate* out, const Candidate* in) {
  return WithRecord(type, false, [&](ChannelRecord& record) {
    if (out) *out = (record.*half).candidate;
    if (in) (record.*half).candidate = *in;
    return true;
  });
}

void CP2PChannelRecords::SetTag(int32_t value, int type) {
  WithRecord(type, 0, [&](ChannelRecord& record) { return record.tag = value; });
}

int32_t CP2PChannelRecords::GetTag(int type) {
  return WithRecord(type, 0, [](ChannelRecord& record) { return record.tag; });
}

uint32_t CP2PChannelRecords::LocalFlags(int type) {
  return WithRecord(type, 0u, [](ChannelRecord& record) { return record.local.flags; });
}

uint32_t CP2PChannelRecords::PeerFlags(int type) {
  return WithRecord(type, 0u, [](ChannelRecord& record) { return record.peer.flags; });
}

// Sending and receiving are judged separately, so a side that keeps sending still reports a silent
// peer. The comparisons are strict: with sendMs at 5000, a gap of 5000 sends nothing and 5001
// does.
void CP2PChannelRecords::KeepAliveTurn(int type, const std::function<void()>& sent) {
  const uint64_t now = qv::NowMs();
  if (now - lastSend_.load() > keepAlive_.sendMs) {
    const Bytes keepAlive = KeepAlivePacket();
    Post(keepAlive.data(), static_cast<int>(keepAlive.size()));
    if (sent) sent();
  }
  // The event data points at this call's own parameter, so a callback must copy the type if it
  // needs it later. The event is raised again on each turn while the silence lasts.
  if (now - lastReceive_.load() > keepAlive_.limitMs) Raise(0, kEventKeepAliveTimeout, &type);
}

}  // namespace mediabridge
