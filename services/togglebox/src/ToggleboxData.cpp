/*
 * Runs the life of the flag store: its account, token and addresses, its worker threads and the
 * shared pointer to the library's current store. Reload stops the workers, refills the tables from
 * the database and starts a load thread, which fetches both services in turn and then starts the
 * timer that refreshes the feature flags. When a service rejects the token, the host is asked for
 * another and its answer leads back to Reload. Thread work holds a shared pointer to its store,
 * and loads and fetches begin only if that store is still the current one.
 */
#include "ToggleboxData.h"

#include <cstring>

#include "bellhop/bellhop.h"
#include "journo/journo.h"
#include "win32/clock.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/thread.h"

namespace togglebox {
namespace {

constexpr DWORD kJoinWait = 5000;
constexpr int kTokenCode = 1004;

std::mutex g_storePointerLock;
std::shared_ptr<CToggleboxData> g_store;

// The context of one token request, freed by the token entry.
struct TokenContext {
  void (*callback)(const std::shared_ptr<CToggleboxData>& store, const char* token);
  std::shared_ptr<CToggleboxData> store;
  char* account;
};

// What the host's token record holds.
struct TokenRecord {
  int32_t unused;
  WCHAR token[1];
};

// The token is set before the reload, so that the new fetches send it. Reload can wait for
// threads, and it does so on the host's thread.
void OnHostToken(const std::shared_ptr<CToggleboxData>& store, const char* token) {
  store->SetToken(token);
  SetErrorStage(kStageStartup);
  store->Reload();
}

// Reached by the host through the module base and offset; runs on the host's thread.
int __stdcall TokenEntry(void* record, void* context) {
  auto* request = static_cast<TokenContext*>(context);
  if (!request) return 0;
  const auto* token = static_cast<const TokenRecord*>(record);
  // An empty or missing token starts no reload; only the context is freed.
  if (token && token->token[0]) {
    std::string narrow = qv::Utf16ToUtf8(qv::WideView(token->token));
    if (narrow.size() > 511) narrow.resize(511);
    // No exception may pass into the host, and the context below must be freed in any case.
    try {
      request->callback(request->store, narrow.c_str());
    } catch (...) {
    }
  }
  delete[] request->account;
  delete request;
  return 0;
}

DWORD WINAPI ThreadEntry(LPVOID parameter) {
  // Owns the work and frees it at the end of the thread, which also drops the store pointer
  // captured in it. That may be the last reference to the store.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(parameter));
  try {
    (*work)();
  } catch (...) {
  }
  return 0;
}

// A text field changes only for a non-empty text that differs.
void Replace(std::string* field, const char* text) {
  // An empty text therefore never clears a field.
  if (text && *text && *field != text) *field = text;
}

}  // namespace

// --- FlagThread -------------------------------------------------------------------------

FlagThread::~FlagThread() {
  if (m_handle) CloseHandle(m_handle);
}

// Allows one thread at a time: false while the earlier one runs. The handle of a finished thread
// is closed before a new one replaces it.
bool FlagThread::Start(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_handle) {
    if (WaitForSingleObject(m_handle, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
  auto* owned = new std::function<void()>(std::move(work));
  m_handle = CreateThread(nullptr, 0, ThreadEntry, owned, 0, nullptr);
  // Without a thread nobody else would free the work.
  if (!m_handle) delete owned;
  return m_handle != nullptr;
}

bool FlagThread::IsRunning() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_handle && WaitForSingleObject(m_handle, 0) != WAIT_OBJECT_0;
}

// True when the thread has ended or none was ever started, false when the time runs out.
bool FlagThread::Join(DWORD milliseconds) {
  HANDLE handle;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    handle = m_handle;
  }
  return !handle || WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0;
}

// --- the store ----------------------------------------------------------------------------

std::shared_ptr<CToggleboxData> CurrentStore() {
  std::lock_guard<std::mutex> lock(g_storePointerLock);
  return g_store;
}

void SetCurrentStore(std::shared_ptr<CToggleboxData> store) {
  // Declared before the lock and so destroyed after it: if this is the last reference, the old
  // store's destructor runs with the lock already free.
  std::shared_ptr<CToggleboxData> old;
  std::lock_guard<std::mutex> lock(g_storePointerLock);
  old.swap(g_store);
  g_store = std::move(store);
}

std::u16string TestIniPath() { return qv::Utf8ToUtf16(qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini")); }

// Only collects settings and starts no thread. Values from the ini file replace the defaults when
// they are not 0.
CToggleboxData::CToggleboxData(const char* account, const char* company, const char* flagUrl,
                               const char* detentionUrl, const char* token) {
  Replace(&m_account, account);
  Replace(&m_company, company);
  SetServerUrls(flagUrl, detentionUrl);
  Replace(&m_token, token);
  const std::u16string ini = TestIniPath();
  const UINT interval = GetPrivateProfileIntW(u"SERVER", u"flag_request_interval", 0, ini.c_str());
  if (interval != 0) m_interval = interval;
  const UINT requestMs = GetPrivateProfileIntW(u"TEST", u"flag_timeout_ms", 0, ini.c_str());
  if (requestMs != 0) m_requestMs = static_cast<long>(requestMs);
}

CToggleboxData::~CToggleboxData() = default;

// Thread work asks this before it acts, so that a replaced store stops changing things.
bool CToggleboxData::IsLibraryStore() { return CurrentStore().get() == this; }

void CToggleboxData::SetServerUrls(const char* flagUrl, const char* detentionUrl) {
  // Both addresses or neither, so the pair never mixes two calls. The lock ends with this block
  // because ApplyLocalServers takes the same mutex, which cannot be locked twice by one thread.
  if (flagUrl && *flagUrl && detentionUrl && *detentionUrl) {
    std::lock_guard<std::mutex> lock(m_urlLock);
    m_flagUrl = flagUrl;
    m_detentionUrl = detentionUrl;
  }
  // Applied last on every call, so the ini file's servers win over the given ones.
  ApplyLocalServers();
}

void CToggleboxData::ApplyLocalServers() {
  const std::u16string ini = TestIniPath();
  if (GetPrivateProfileIntW(u"SERVER", u"flag_use_local", 0, ini.c_str()) == 0) return;
  WCHAR flag[1024] = {};
  WCHAR detention[1024] = {};
  GetPrivateProfileStringW(u"SERVER", u"flag_server", u"", flag, 1024, ini.c_str());
  GetPrivateProfileStringW(u"SERVER", u"detention_server", u"", detention, 1024, ini.c_str());
  if (!flag[0] || !detention[0]) return;
  std::lock_guard<std::mutex> lock(m_urlLock);
  m_flagUrl = qv::Utf16ToUtf8(qv::WideView(flag));
  m_detentionUrl = qv::Utf16ToUtf8(qv::WideView(detention));
}

bool CToggleboxData::SetAccount(const char* account, const char* company) {
  std::lock_guard<std::mutex> lock(m_accountLock);
  // Both texts are compared before any null check, so neither may be null. False means that
  // nothing changed.
  if (m_account == account && m_company == company) return false;
  Replace(&m_account, account);
  Replace(&m_company, company);
  return true;
}

void CToggleboxData::SetToken(const char* token) {
  std::lock_guard<std::mutex> lock(m_tokenLock);
  Replace(&m_token, token);
}

std::string CToggleboxData::FlagUrl() {
  std::lock_guard<std::mutex> lock(m_urlLock);
  return m_flagUrl;
}

std::string CToggleboxData::DetentionUrl() {
  std::lock_guard<std::mutex> lock(m_urlLock);
  return m_detentionUrl;
}

std::string CToggleboxData::Token() {
  std::lock_guard<std::mutex> lock(m_tokenLock);
  return m_token;
}

std::string CToggleboxData::Account() {
  std::lock_guard<std::mutex> lock(m_accountLock);
  return m_account;
}

std::string CToggleboxData::Company() {
  std::lock_guard<std::mutex> lock(m_accountLock);
  return m_company;
}

// Feature flags win over detention flags with the same id. An unknown id gives an empty text, as
// does a flag whose value is empty.
std::string CToggleboxData::Lookup(int id) {
  std::string value;
  {
    std::lock_guard<std::mutex> lock(m_storeLock);
    auto found = m_flags.find(id);
    if (found != m_flags.end()) {
      value = found->second;
    } else if ((found = m_detention.find(id)) != m_detention.end()) {
      value = found->second;
    }
  }
  TOGGLEBOX_LOG("[%s] Get feature flag: [%d -> %s]", kLogName, id, value.c_str());
  return value;
}

// One reload at a time. Until the load thread has its answers, Lookup works from the values in the
// database.
void CToggleboxData::Reload() {
  std::lock_guard<std::mutex> lock(m_reloadLock);
  Stop();
  SetErrorStage(kStageStartup);
  // Must follow Stop, which sets it; otherwise FetchAndWait would give up at its first look.
  m_stop = false;
  LoadFromStore();
  // Still true when Stop ran out of time waiting for the earlier load.
  if (m_loadThread.IsRunning()) return;
  m_loadThread.Start([self = shared_from_this()] {
    if (self->IsLibraryStore()) self->LoadData();
  });
}

void CToggleboxData::Stop() {
  // Set before the waits, because FetchAndWait and OnTimer leave their loops on seeing it. The
  // three waits together can take up to 15 seconds.
  m_stop = true;
  if (!m_flagThread.Join(kJoinWait)) TOGGLEBOX_LOG("[%s] Failed to close thread for togglebox", kLogName);
  if (!m_detentionThread.Join(kJoinWait)) TOGGLEBOX_LOG("[%s] Failed to close thread for detention", kLogName);
  m_loadThread.Join(kJoinWait);
  // A flag left set would make the next FetchAndWait return at once, before any new answer.
  m_flagAnswered = false;
  m_detentionAnswered = false;
  std::lock_guard<std::mutex> lock(m_storeLock);
  m_flags.clear();
  m_detention.clear();
}

// Unlike Stop alone, this also waits for the timer thread, and it leaves m_stop set.
void CToggleboxData::Cleanup() {
  Stop();
  if (!m_timerThread.Join(kJoinWait)) TOGGLEBOX_LOG("[%s] Failed to close thread for timer", kLogName);
}

void CToggleboxData::LoadData() {
  // The detention service is asked only after the feature flags have answered, and the timer
  // starts only after both.
  if (!FetchAndWait(kFeatureFlags) || !FetchAndWait(kDetention)) {
    // A code already reported by a service is kept; 1 is set only when there is none.
    if (ErrorCode() == 0) SetErrorCode(1);
    return;
  }
  if (m_timerThread.IsRunning()) {
    TOGGLEBOX_LOG("[%s] Thread for timer is still running...", kLogName);
    return;
  }
  m_timerThread.Start([self = shared_from_this()] { self->OnTimer(); });
}

// Sleeps in steps of kLook, so a stop is noticed soon even with a long interval. The first refresh
// comes one full interval after the start.
void CToggleboxData::OnTimer() {
  uint64_t start = qv::NowMs();
  TOGGLEBOX_LOG("[%s] Start timer at %lld", kLogName, static_cast<long long>(start));
  while (!m_stop) {
    const uint64_t now = qv::NowMs();
    if (now - start < m_interval) {
      Sleep(kLook);
      continue;
    }
    TOGGLEBOX_LOG("[%s] Time up: %lld", kLogName, static_cast<long long>(now));
    // Calls Fetch without waiting for the answer, so the loop stays free. Only the feature flags
    // are refreshed here, and a round is left out if the previous fetch is still running after
    // kJoinWait.
    if (m_flagThread.Join(kJoinWait)) {
      m_flagThread.Start([self = shared_from_this()] {
        if (self->IsLibraryStore()) self->Fetch(kFeatureFlags);
      });
    }
    start = qv::NowMs();
  }
  TOGGLEBOX_LOG("[%s] End timer at %lld", kLogName, static_cast<long long>(qv::NowMs()));
}

void CToggleboxData::AskHostForToken() {
  // The store must already be owned by a shared pointer, or shared_from_this throws.
  auto* context = new TokenContext{OnHostToken, shared_from_this(), nullptr};
  const std::string account = Account();
  if (!account.empty()) {
    context->account = new char[account.size() + 1];
    std::memcpy(context->account, account.c_str(), account.size() + 1);
  }
  KT_StartFunctionBlock block{};
  // Describes TokenEntry by module base and offset, the form in which the host calls back.
  bellhop::DescribeFunction(reinterpret_cast<const void*>(&TokenEntry), &block);
  block.argument = context;
  std::u16string text = qv::Utf8ToUtf16(account);
  // The host gets at most 128 units of the account, while the copy in the context is whole.
  if (text.size() > 128) text.resize(128);
  // A request the host did not take is never answered: its context is freed here.
  if (KT_StartFunctionNotify(kTokenCode, text.c_str(), &block) != 0) {
    delete[] context->account;
    delete context;
  }
}

}  // namespace togglebox
