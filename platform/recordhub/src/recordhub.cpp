/*
 * Keeps the process's clock, current user and data stores, and hands them to C callers as pointers
 * through the EDMA_ getters. Each object is created on first use and never deleted, so those
 * pointers stay valid while the contents are replaced. Callers fill the stores through the list
 * objects; the functions in the recordhub namespace set the state up, copy the mail and advert
 * stores out and empty everything again. The clock reports either the system time or a fixed
 * value.
 */
#include "recordhub/recordhub.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace recordhub {
namespace {

std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixedMs{0};

int64_t NowMs() {
  // The flag decides, not the value, so 0 can be a fixed time too.
  if (g_fixed.load()) return g_fixedMs.load();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One object plays both the contact and its organisation, so GetOrg returns the same object
// through its other base. The text getters return pointers into the member strings; a pointer
// holds only until the setter for that string runs again.
class CurrentUser : public EDMC_CContact, public EDMC_COrg {
 public:
  int IsOnline() override { return online_.load() ? 1 : 0; }
  EDMC_COrg* GetOrg() override { return this; }
  const WCHAR* GetJID() override { return jid_.c_str(); }
  void SetJid(const std::u16string& jid) { jid_ = jid; }
  const WCHAR* GetID() override { return uid_.c_str(); }
  const WCHAR* GetCID() override { return cid_.c_str(); }
  void Set(const std::u16string& uid, const std::u16string& cid, bool online) {
    uid_ = uid;
    cid_ = cid;
    online_.store(online);
  }

 private:
  std::u16string uid_;
  std::u16string cid_;
  std::u16string jid_;
  // The user counts as online until Set says otherwise, while the ids start out empty.
  std::atomic<bool> online_{true};
};

CurrentUser& User() {
  static CurrentUser* user = new CurrentUser;  // lives as long as the process
  return *user;
}

// Guards the mail previews and the advert store. It is not recursive, so code that holds it must
// reach the members directly, as ResetStores does, and not call the list methods that lock it.
std::mutex g_storeMutex;

class MailPreviewList : public EDMC_CMailPreviewList {
 public:
  void BeginTransaction() override {}
  void EndTransaction() override {}
  void AddMailPreview(const EDMC_CMailPreview& mail) override {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    mails.push_back(mail);
  }
  std::vector<EDMC_CMailPreview> mails;
};

class AdvertList : public EDMC_CAdvertList {
 public:
  void BeginTransaction() override {}
  // Only the end of a transaction is counted. Nothing is held back until then: an advert shows up
  // in Adverts() as soon as AddAdvert returns.
  void EndTransaction() override {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    ++store.transactions;
  }
  void AddAdvert(const EDMC_CAdvert& advert) override {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    store.adverts.push_back(advert);
  }
  void SetLashUpdatedTime(int64_t time) override {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    store.lastUpdated = time;
  }
  void SetPollTime(int32_t seconds) override {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    store.pollTime = seconds;
  }
  void SetViewReportTime(int32_t seconds) override {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    store.reportTime = seconds;
  }
  AdvertStore store;
};

MailPreviewList& Mails() {
  static MailPreviewList* list = new MailPreviewList;
  return *list;
}
AdvertList& AdvertsList() {
  static AdvertList* list = new AdvertList;
  return *list;
}

// The stores of the management site; they live as long as the process.
EDMC_CWorkLogList& WorkLogs() {
  static auto* list = new EDMC_CWorkLogList;
  return *list;
}
EDMC_CWorKLogTimeSectList& TimeSects() {
  static auto* list = new EDMC_CWorKLogTimeSectList;
  return *list;
}
EDMC_CTDListList& ToDos() {
  static auto* list = new EDMC_CTDListList;
  return *list;
}
EDMC_CAttendance& Attendance() {
  static auto* attendance = new EDMC_CAttendance;
  return *attendance;
}
EDMC_CWorkLog& Today() {
  static auto* log = new EDMC_CWorkLog;
  return *log;
}
// The day's log object is there in any case; this flag decides whether EDMA_GetWorkLogToday
// returns it or null.
std::atomic<bool> g_todayPresent{false};

}  // namespace

void SetCurrentUserJid(const std::u16string& jid) { User().SetJid(jid); }

void SetWorkLogToday(bool present, int64_t id) {
  // Assigning a fresh log keeps the object's address, so a pointer fetched earlier now sees the
  // new day. The old content goes even when present is false, and the flag is stored last, after
  // the id is in place.
  Today() = EDMC_CWorkLog{};
  Today().SetID(id);
  g_todayPresent.store(present);
}

std::vector<EDMC_CMailPreview> MailPreviews() {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  // The copy is complete before the guard lets go of the mutex.
  return Mails().mails;
}
AdvertStore Adverts() {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  return AdvertsList().store;
}
void ResetStores() {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  Mails().mails.clear();
  AdvertsList().store = AdvertStore{};
  // Assignment empties each store in place and also returns its counters, such as transactions_,
  // to 0. Pointers to the stores stay good, but pointers to their elements, such as those from
  // SearchWorkLogByID or AddSection, do not.
  WorkLogs() = EDMC_CWorkLogList{};
  TimeSects() = EDMC_CWorKLogTimeSectList{};
  ToDos() = EDMC_CTDListList{};
  Attendance() = EDMC_CAttendance{};
  // The day's log keeps its id and its presence flag; only its content is dropped.
  const int64_t todayId = Today().GetID();
  Today() = EDMC_CWorkLog{};
  Today().SetID(todayId);
}

void SetCurrentUser(const std::u16string& uid, const std::u16string& cid, bool online) {
  User().Set(uid, cid, online);
}

void SetFixedTime(int64_t millisecondsSince1970) {
  // The value goes in before the flag, so a NowMs that sees the flag set does not read a value
  // from before this call.
  g_fixedMs.store(millisecondsSince1970);
  g_fixed.store(true);
}

void ClearFixedTime() { g_fixed.store(false); }

}  // namespace recordhub

extern "C" {
EDMC_CContact* EDMA_GetCurrentUser() { return &recordhub::User(); }
EDMC_CMailPreviewList* EDMA_GetMailPreviewList() { return &recordhub::Mails(); }
EDMC_CWorkLogList* EDMA_GetWorkLogList() { return &recordhub::WorkLogs(); }
EDMC_CWorkLog* EDMA_GetWorkLogToday() { return recordhub::g_todayPresent.load() ? &recordhub::Today() : nullptr; }
EDMC_CWorKLogTimeSectList* EDMA_GetWorkLogSect() { return &recordhub::TimeSects(); }
EDMC_CTDListList* EDMA_GetTDList() { return &recordhub::ToDos(); }
EDMC_CAttendance* EDMA_GetAttendance() { return &recordhub::Attendance(); }
EDMC_CAdvertList* EDMA_GetAdvertList() { return &recordhub::AdvertsList(); }
int64_t EDMA_GetCurrentStamp() { return recordhub::NowMs(); }
// Whole seconds from the same clock, the rest cut off: a fixed time of 1999 ms reads as 1.
int64_t EDMA_GetCurrentTime() { return recordhub::NowMs() / 1000; }
}
