/*
 * Numbers requests, tracks their age and outcome, and turns error answers into codes. A request
 * takes its id and start tick when it is built; SetResult or IqError later marks it done and
 * replaces what it carried. Errors are read from the namespaced condition first, then from bare
 * child names, then from the code attribute, and group requests put a table of their own before
 * that common reading. The id counter is shared by all threads, while the log of ids taken belongs
 * to each thread.
 */
#include "core/dispatch/Request.h"

#include <atomic>
#include <cstring>

#include "core/kit/KitMemory.h"
#include "core/xml/XmlNode.h"
#include "core/util/NetClock.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Holds the last number given out, so the first id is 11.
std::atomic<int32_t> g_requestId{10};

// A ring of the last 64 ids the thread took. taken counts on without wrapping to the ring's size,
// so the id with index 70 lies in slot 6, over the one with index 6.
struct ThreadIdLog {
  static constexpr uint64_t kKept = 64;
  uint64_t taken = 0;
  int32_t ids[kKept] = {};
};
thread_local ThreadIdLog t_idLog;

constexpr const char* kStanzasNamespace = "urn:ietf:params:xml:ns:xmpp-stanzas";

struct Condition {
  const char* name;
  int32_t code;
};

// In the order the conditions are looked for.
constexpr Condition kConditions[] = {
    {"bad-request", 15},
    {"conflict", 16},
    {"feature-not-implemented", 17},
    {"forbidden", 18},
    {"not-authorized", 12},
    {"item-not-found", 13},
    {"remote-server-not-found", 19},
    {"not-allowed", 20},
    {"internal-server-error", 14},
    {"service-unavailable", 21},
    {"msg-revoked", 22},
    {"service-error", 24},
};

bool IsNamed(const XmlNode* node, const char* name) {
  return node && node->name && std::strcmp(node->name, name) == 0;
}

// The <error> of an answer: inside its query child first, else directly under the iq.
XmlNode* FindError(XmlNode* iq) {
  XmlNode* error = xml_GetChild(xml_GetChild(iq, "query"), "error");
  return error ? error : xml_GetChild(iq, "error");
}

// Accepts digits only: 404 gives 404, while an empty text, a sign, a space, 0 or 2147483648 all
// give REQUEST_NO_ERROR_INFO.
int32_t PositiveDecimal(const char* text) {
  if (!text || !*text) return REQUEST_NO_ERROR_INFO;
  int64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return REQUEST_NO_ERROR_INFO;
    value = value * 10 + (*p - '0');
    // Tested after each digit, so value stays small enough that the next multiplication cannot
    // overflow 64 bits, however long the text is.
    if (value > 0x7FFFFFFF) return REQUEST_NO_ERROR_INFO;
  }
  return value == 0 ? REQUEST_NO_ERROR_INFO : static_cast<int32_t>(value);
}

// The group service's error conditions, shared by every group request.
constexpr Condition kGroupConditions[] = {
    {"not-authorized", 120},       {"item-not-found", 121},        {"file-not-found", 121},
    {"upload-not-complete", 131},  {"not-allowed", 122},           {"user-over-limit", 123},
    {"group-over-limit", 124},     {"service-busy", 125},          {"service-unavailable", 126},
    {"user-deleted", 127},         {"company-inactive", 128},      {"exceed-max-file-num", 132},
    {"exceed-storage-quota", 133}, {"member-already-exists", 136}, {"group-not-exists", 137},
    {"service-error", 129},        {"need-verify", 135},           {"join-forbidden", 134},
    {"corp-group-not-allowed", 139}, {"corp-group-exists", 140},
};

}  // namespace

int32_t StanzaErrorCode(const char* condition) {
  for (const Condition& c : kConditions)
    if (condition && std::strcmp(condition, c.name) == 0) return c.code;
  return REQUEST_NO_ERROR_INFO;
}

// Finds the first child in the XMPP stanzas namespace. *child is written only on success, and
// child may be null when just the answer matters.
bool NWO_FindStanzaErrorNode(XmlNode* error, XmlNode** child) {
  if (!IsNamed(error, "error")) return false;
  for (int32_t i = 0; i < error->child_count; ++i) {
    const char* ns = xml_GetAttr(error->children[i], "xmlns");
    if (ns && std::strcmp(ns, kStanzasNamespace) == 0) {
      if (child) *child = error->children[i];
      return true;
    }
  }
  return false;
}

bool NWO_FindAppErrorNode(XmlNode* error, XmlNode** child) {
  if (!IsNamed(error, "error")) return false;
  for (int32_t i = 0; i < error->child_count; ++i) {
    const char* ns = xml_GetAttr(error->children[i], "xmlns");
    // A child without an xmlns attribute counts for neither of the two searches.
    if (ns && std::strcmp(ns, kStanzasNamespace) != 0) {
      if (child) *child = error->children[i];
      return true;
    }
  }
  return false;
}

void CRequest::IqError(XmlNode* iq, CNetworkProc*) {
  int32_t code = REQUEST_NO_ERROR_INFO;
  if (XmlNode* error = FindError(iq)) {
    XmlNode* condition = nullptr;
    if (NWO_FindStanzaErrorNode(error, &condition)) {
      // A namespaced condition settles the code: if its name is not in the table, the bare
      // children and the code attribute are not consulted.
      code = StanzaErrorCode(condition->name);
    } else {
      // Here 0 means nothing found yet, and each later step runs only while it stands. A bare
      // conflict child beside code='404' gives 16; without the child the result is 404.
      code = 0;
      for (const Condition& c : kConditions) {
        if (xml_GetChild(error, c.name)) {
          code = c.code;
          break;
        }
      }
      if (code == 0 && xml_GetChild(error, "upload-not-complete")) code = REQUEST_UPLOAD_NOT_COMPLETE;
      if (code == 0) code = PositiveDecimal(xml_GetAttr(error, "code"));
    }
  }
  done = true;
  errorCode = code;
  // A failed request carries no payload, so whatever was set earlier is freed and cleared.
  delete result;
  result = nullptr;
  delete extra;
  extra = nullptr;
}

void CIqResult::IqResult(XmlNode* iq, CNetworkProc* proc) {
  const char* type = xml_GetAttr(iq, "type");
  // An answer of another type (or none) is not read: the dispatch delivers the request
  // as it stands.
  const bool result = type && std::strcmp(type, "result") == 0;
  if (!result && !(type && std::strcmp(type, "error") == 0)) return;
  // An answer of type result that still contains an error element is read as an error.
  if (result && !FindError(iq)) {
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  IqError(iq, proc);
}

void CIqGroup::IqError(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* query = xml_GetChild(iq, "query");
  // When there is a query, only its own error child is looked at; the iq itself is searched only
  // without one.
  XmlNode* error = xml_GetChild(query ? query : iq, "error");
  if (!error) return SetResult(REQUEST_NO_ERROR_INFO, nullptr, true);
  XmlNode* condition = nullptr;
  // The group table gives its own numbers to names the common one also has: not-authorized is 120
  // here and 12 there. A namespaced name missing from this table ends as REQUEST_NO_ERROR_INFO,
  // without the common reading.
  if (NWO_FindStanzaErrorNode(error, &condition)) {
    int32_t code = REQUEST_NO_ERROR_INFO;
    for (const Condition& c : kGroupConditions)
      if (IsNamed(condition, c.name)) {
        code = c.code;
        break;
      }
    return SetResult(code, nullptr, true);
  }
  for (const Condition& c : kGroupConditions)
    if (xml_GetChild(error, c.name)) return SetResult(c.code, nullptr, true);
  CRequest::IqError(iq, proc);
}

// The atomic add gives each thread a different number. Building a CRequest comes through here too,
// so its id also enters the calling thread's log.
int32_t NextRequestId() {
  const int32_t id = g_requestId.fetch_add(1) + 1;
  t_idLog.ids[t_idLog.taken % ThreadIdLog::kKept] = id;
  ++t_idLog.taken;
  return id;
}

uint64_t RequestIdsTakenOnThisThread() { return t_idLog.taken; }

int32_t RequestIdTakenOnThisThread(uint64_t index) {
  // After 100 ids the indexes 36 to 99 can still be read; 35 has been overwritten and gives 0, as
  // does 100, which is not taken yet.
  if (index >= t_idLog.taken || t_idLog.taken - index > ThreadIdLog::kKept) return 0;
  return t_idLog.ids[index % ThreadIdLog::kKept];
}

// Without a comparison of its own, a parameter equals only itself.
bool CParameter::IsEqual(const CParameter* other) const { return IsSameClass(other) && other == this; }

// Compares class names as text; the overrides below rely on it before they cast other to their own
// type.
bool CParameter::IsSameClass(const CParameter* other) const {
  return other && std::strcmp(ClassName(), other->ClassName()) == 0;
}

CParam_WString::CParam_WString(const char16_t* text) {
  if (!text) return;
  // The count includes the terminator: a text of 3 units takes 4 units, or 8 bytes.
  const size_t units = qv::WideLength(text) + 1;
  auto* copy = static_cast<char16_t*>(KitAlloc(units * sizeof(char16_t)));
  if (copy) std::memcpy(copy, text, units * sizeof(char16_t));
  m_payload = copy;
}

CParam_WString::~CParam_WString() { KitFree(m_payload); }

bool CParam_WString::IsEqual(const CParameter* other) const {
  if (!IsSameClass(other)) return false;
  const char16_t* mine = text();
  const char16_t* theirs = static_cast<const CParam_WString*>(other)->text();
  // Two null texts are equal, but null differs from an empty text.
  if (!mine || !theirs) return mine == theirs;
  return qv::WideView(mine) == qv::WideView(theirs);
}

CParam_Int::CParam_Int(int32_t value) {
  auto* block = static_cast<int32_t*>(KitAlloc(sizeof(int32_t)));
  if (block) *block = value;
  m_payload = block;
}

CParam_Int::~CParam_Int() { KitFree(m_payload); }

bool CParam_Int::IsEqual(const CParameter* other) const {
  return IsSameClass(other) && static_cast<const CParam_Int*>(other)->value() == value();
}

CRequest::CRequest(CNetworkProc* requestOwner, int32_t requestKind, int32_t timeout)
    : owner(requestOwner), kind(requestKind), id(NextRequestId()), createTick(NetNowMs()), timeoutSeconds(timeout) {}

// The request owns its three parameters and the callback block, which comes from the kit's
// allocator; the owner is left alone.
CRequest::~CRequest() {
  delete input;
  delete result;
  delete extra;
  KitFree(callbackInfo);
}

bool CRequest::IsAlive() const {
  if (done || invalid) return false;
  return !TimedOut();
}

bool CRequest::TimedOut() const {
  // Widened before multiplying, so a large timeout cannot overflow. With 30 seconds, 30000 ms is
  // still in time and 30001 is not.
  return static_cast<int64_t>(ElapsedMs()) > static_cast<int64_t>(timeoutSeconds) * 1000;
}

uint64_t CRequest::ElapsedMs() const {
  const uint64_t now = NetNowMs();
  // A clock reading behind the start counts as 0; the unsigned difference would otherwise wrap to
  // a huge age and time the request out.
  return now > createTick ? now - createTick : 0;
}

void CRequest::SetResult(int32_t code, CParameter* carrier, bool) {
  done = true;
  errorCode = code;
  // The request takes ownership of carrier. Passing the result it already holds keeps that object
  // alive instead of freeing it and storing a dangling pointer.
  if (result != carrier) delete result;
  delete extra;
  extra = nullptr;
  result = carrier;
}

}  // namespace wirelane
