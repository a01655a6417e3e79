// The flag store of the process: account, company, service addresses, the host's token, the two
// flag tables and the threads that fill them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win32/wintypes.h"

namespace togglebox {

// Error stages and the library-wide error state that TOGGLEBOXA_GetErrorMsg reports.
enum ErrorStage {
  kStageStartup = 1,
  kStageFlagRequest = 2,
  kStageFlagAnswer = 3,
  kStageDetentionRequest = 4,
  kStageDetentionAnswer = 5,
  kStageStore = 6,
};
void SetErrorStage(int stage);
void SetErrorCode(int code);
int ErrorStage();
int ErrorCode();
std::string ErrorMessage();

// Log lines of the library.
#define TOGGLEBOX_LOG(...) \
  LOGA_logA("__KT_MODLE_NAME__", __FILE__, __LINE__, __func__, "nontrace", "client_debug", 0, __VA_ARGS__)
constexpr const char* kLogName = "Feature flag";
// How often a waiting thread looks again (an answer, a stop).
constexpr DWORD kLook = 50;

// One worker thread; a thread that does not end in time is left to finish on its own.
class FlagThread {
 public:
  FlagThread() = default;
  FlagThread(const FlagThread&) = delete;
  FlagThread& operator=(const FlagThread&) = delete;
  ~FlagThread();
  // Starts the function on a new thread, closing an ended previous one; false when a thread
  // still runs or none can be made.
  bool Start(std::function<void()> work);
  bool IsRunning();
  // True when no thread runs any more after waiting up to `milliseconds`.
  bool Join(DWORD milliseconds);

 private:
  std::mutex m_lock;
  HANDLE m_handle = nullptr;
};

using FlagTable = std::map<int, std::string>;
class CToggleboxData;

// What a flag service answered: its code ("4"); with code 0 and a non-empty flag list ("3"),
// the list's version ("2", -1 when unreadable) and its flags (an element without a text
// value is left out; the first value of an id stays).
struct FlagAnswer {
  int code = 0;
  bool listed = false;
  int version = -1;
  FlagTable flags;
};
// False when the answer is not JSON.
bool ReadFlagAnswer(const std::string& answer, FlagAnswer* read);

// What tells the two flag services apart.
struct FlagService {
  const char* serviceName;
  const char* kind;
  int requestStage;
  FlagTable CToggleboxData::*table;
  std::atomic<bool> CToggleboxData::*answered;
  FlagThread CToggleboxData::*thread;
  std::string (CToggleboxData::*url)();
  void (CToggleboxData::*handler)(const std::string& answer);
  const char* stillRunning;
};

class CToggleboxData : public std::enable_shared_from_this<CToggleboxData> {
 public:
  CToggleboxData(const char* account, const char* company, const char* flagUrl, const char* detentionUrl,
                 const char* token);
  ~CToggleboxData();

  void Reload();
  void Stop();
  // Stops everything before the store is dropped.
  void Cleanup();

  // False when both equal the current ones.
  bool SetAccount(const char* account, const char* company);
  void SetServerUrls(const char* flagUrl, const char* detentionUrl);
  void SetToken(const char* token);
  // The flag's value from the feature-flag table, else from the detention table, else "".
  std::string Lookup(int id);
  // Asks the host for a new token through the start-function notification.
  void AskHostForToken();

  // What tests and the fetch code read.
  std::string FlagUrl();
  std::string DetentionUrl();
  std::string Token();
  std::string Account();
  std::string Company();
  uint64_t Interval() const { return m_interval; }

  // The answer handlers (run on the fetch threads).
  void ProcToggleboxResponse(const std::string& answer);
  void ProcDetentionResponse(const std::string& answer);

 private:
  using Service = FlagService;
  static const Service kFeatureFlags;
  static const Service kDetention;

  bool IsLibraryStore();
  void ApplyLocalServers();
  void LoadFromStore();
  void LoadData();
  bool FetchAndWait(const Service& service);
  void Fetch(const Service& service);
  int ProcResponse(const Service& service, const std::string& answer);
  void OnTimer();

  // Flag-set persistence through the client's database.
  int GetServiceKey(const char* serviceName);
  int GetServiceVersion(const char* serviceName);
  bool UpdateServiceVersion(const char* serviceName, int version);
  void ReadFeatureInfo(const char* kind, int key, FlagTable* table);
  bool WriteFeatureInfo(const FlagTable& table, const char* kind, int key);

  std::atomic<bool> m_stop{false};
  const int m_clientCode = 200;
  std::mutex m_accountLock;  // guards account and company
  std::string m_account;
  std::string m_company;
  std::mutex m_urlLock;
  std::string m_flagUrl;
  std::string m_detentionUrl;
  std::mutex m_tokenLock;
  std::string m_token;
  FlagThread m_loadThread;
  std::mutex m_reloadLock;
  std::atomic<bool> m_flagAnswered{false};
  FlagThread m_flagThread;
  std::atomic<bool> m_detentionAnswered{false};
  FlagThread m_detentionThread;
  std::mutex m_storeLock;
  FlagTable m_flags;
  FlagTable m_detention;
  uint64_t m_interval = 600000;
  // Each request's connect and whole exchange; a test on a loaded machine lengthens it where
  // the answer, not the bound, is what it looks at.
  long m_requestMs = 2000;
  FlagThread m_timerThread;
};

// The store of the process (null when none).
std::shared_ptr<CToggleboxData> CurrentStore();
void SetCurrentStore(std::shared_ptr<CToggleboxData> store);

// The path of eimtest.ini in the application folder.
std::u16string TestIniPath();

}  // namespace togglebox
