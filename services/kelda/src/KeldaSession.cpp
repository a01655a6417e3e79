/*
 * Keeps the session state of the process in one object: account and token texts, the token's
 * expiry, a state byte and the delegates told of changes. KELDA_GetSession and Session() hand out
 * that same object, made on first use under g_sessionLock. SetText and GetText work under m_lock,
 * while the delegate set has its own m_delegateLock. NotifyDelegates holds neither while it calls
 * out, so a delegate may call back into the session.
 */
#include "KeldaSession.h"

#include <algorithm>
#include <vector>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"

namespace kelda {
namespace {

constexpr const char* kModule = "KeldaService";
constexpr int64_t kMillisecondsFrom = 16756732800LL;
constexpr int64_t kExpiryMargin = 300;

std::mutex g_sessionLock;
CKeldaSession* g_session = nullptr;

// The session lives until the library is unloaded; then its one reference is dropped.
struct SessionTeardown {
  ~SessionTeardown() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    if (g_session) g_session->Release();
    g_session = nullptr;
  }
} g_teardown;

}  // namespace

std::mutex& RefCountLock() {
  static std::mutex* lock = new std::mutex;  // used by objects released during unload
  return *lock;
}

// The pointer comes without a reference of its own: g_session keeps the one from construction, so
// a caller must Release only what it added with AddRef.
CKeldaSession* Session() {
  std::lock_guard<std::mutex> lock(g_sessionLock);
  if (!g_session) g_session = new CKeldaSession;
  return g_session;
}

CKeldaSession::CKeldaSession() {
  m_lock.Init();
  WCHAR version[256] = {};
  PALA_GetAppVersion(version, 256);
  version[255] = u'\0';
  PALA_StrdupW2(&m_appVersion, version, __FILE__, __LINE__, __func__, kModule);
}

CKeldaSession::~CKeldaSession() {
  std::set<IKeldaSessionDelegate*> delegates;
  {
    std::lock_guard<std::mutex> lock(m_delegateLock);
    delegates.swap(m_delegates);
  }
  for (IKeldaSessionDelegate* delegate : delegates) delegate->Release();
  for (WCHAR** field : {&m_Account, &m_Password, &m_UID, &m_CID, &m_Imid, &m_RefreshToken, &m_AccessToken,
                        &m_appVersion})
    FreeText(field);
}

void CKeldaSession::FreeText(WCHAR** field) {
  PALA_FreeMemory2(reinterpret_cast<void**>(field), __FILE__, __LINE__, __func__, kModule);
}

// The pointer comparison must come before FreeText: setting a field to its own stored pointer
// would otherwise copy from freed memory. A null text only frees the old value.
void CKeldaSession::SetText(WCHAR** field, const WCHAR* text) {
  COSMutex::Lock lock(m_lock);
  if (text == *field) return;
  FreeText(field);
  if (text) PALA_StrdupW2(field, text, __FILE__, __LINE__, __func__, kModule);
}

// With size 4 a stored "abcdef" comes back as "abc" plus the terminator. A null buffer or a size
// below 1 is returned untouched.
WCHAR* CKeldaSession::GetText(WCHAR* const* field, WCHAR* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  COSMutex::Lock lock(m_lock);
  const std::u16string_view value = qv::WideView(*field);
  // A bounded copy, always terminated; a value that does not fit is cut.
  const size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
  std::copy_n(value.data(), n, buffer);
  buffer[n] = u'\0';
  return buffer;
}

std::u16string CKeldaSession::AppVersion() {
  COSMutex::Lock lock(m_lock);
  return std::u16string(qv::WideView(m_appVersion));
}

void CKeldaSession::SetAccessTokenExpiresAt(int64_t expiresAt) {
  // The expiry is kept in seconds: 1700000000000 is taken as milliseconds and stored as
  // 1700000000, while 1700000000 stays as it is.
  m_expiresAt = expiresAt >= kMillisecondsFrom ? expiresAt / 1000 : expiresAt;
}

int64_t CKeldaSession::GetAccessTokenExpiresAt() { return m_expiresAt; }

// A token with an expiry of 0 counts as valid. Otherwise more than 300 seconds must remain: with
// an expiry of 1000, time 699 passes and 700 does not.
bool CKeldaSession::IsAccessTokenValid() {
  COSMutex::Lock lock(m_lock);
  if (!m_AccessToken || !m_AccessToken[0]) return false;
  const int64_t expiresAt = m_expiresAt;
  if (expiresAt == 0) return true;
  return KT_GetCurrentTime() + kExpiryMargin < expiresAt;
}

void CKeldaSession::SetStateFlag(BYTE flag) { m_stateFlag = flag; }

BYTE CKeldaSession::GetStateFlag() { return m_stateFlag; }

// Account, password, state flag and delegates are left as they were.
void CKeldaSession::Clear() {
  COSMutex::Lock lock(m_lock);
  for (WCHAR** field : {&m_UID, &m_CID, &m_Imid, &m_RefreshToken, &m_AccessToken}) FreeText(field);
  m_expiresAt = 0;
}

void CKeldaSession::NotifyDelegates(int code) {
  // The delegates are told outside the lock, each held for the call, so one that removes
  // itself (or another) meanwhile is still safe to call.
  std::vector<IKeldaSessionDelegate*> delegates;
  {
    std::lock_guard<std::mutex> lock(m_delegateLock);
    delegates.assign(m_delegates.begin(), m_delegates.end());
    for (IKeldaSessionDelegate* delegate : delegates) delegate->AddRef();
  }
  for (IKeldaSessionDelegate* delegate : delegates) delegate->OnSessionNotify(this, code);
  for (IKeldaSessionDelegate* delegate : delegates) delegate->Release();
}

void CKeldaSession::AddDelegate(IKeldaSessionDelegate* delegate) {
  if (!delegate) return;
  std::lock_guard<std::mutex> lock(m_delegateLock);
  // A delegate is referenced once however often it is added, matching the single Release on
  // removal.
  if (m_delegates.count(delegate)) return;
  delegate->AddRef();
  m_delegates.insert(delegate);
}

void CKeldaSession::RemoveDelegate(IKeldaSessionDelegate* delegate) {
  // Released after the lock is dropped, because a last Release may run delegate code that calls
  // back here, and m_delegateLock is not recursive.
  IKeldaSessionDelegate* removed = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_delegateLock);
    if (m_delegates.erase(delegate)) removed = delegate;
  }
  if (removed) removed->Release();
}

}  // namespace kelda

extern "C" int WINAPI KELDA_GetSession(IKeldaSession** out) {
  if (!out) return 1;
  try {
    *out = kelda::Session();
  } catch (...) {
    *out = nullptr;
    return -1;
  }
  return 0;
}
