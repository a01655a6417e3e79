// The data manager's clock: callers load the library by name ("Recordhub.dll") and ask it for
// the current time. Tests fix the time through the C++ interface below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/wintypes.h"

// The organisation of a contact: its user id and company id.
class EDMC_COrg {
 public:
  virtual const WCHAR* GetID() = 0;
  virtual const WCHAR* GetCID() = 0;

 protected:
  virtual ~EDMC_COrg() = default;
};

// A contact; the current user is one. Callers reach the methods through the object, so a
// library that loads Recordhub by name needs no link to it.
class EDMC_CContact {
 public:
  virtual int IsOnline() = 0;
  virtual EDMC_COrg* GetOrg() = 0;
  virtual const WCHAR* GetJID() = 0;

 protected:
  virtual ~EDMC_CContact() = default;
};

// A mail preview; the setters are inline, so callers need no link to the library.
class EDMC_CMailPreview {
 public:
  void SetID(int64_t id) { id_ = id; }
  void SetSubject(const WCHAR* text) { subject_ = text ? text : u""; }
  void SetUrl(const WCHAR* text) { url_ = text ? text : u""; }
  void SetAbstract(const WCHAR* text) { abstract_ = text ? text : u""; }
  void SetAttach(int attach) { attach_ = attach; }
  void SetFromMailAddr(const WCHAR* text) { fromMailAddr_ = text ? text : u""; }
  void SetFromName(const WCHAR* text) { fromName_ = text ? text : u""; }
  void SetFromUID(const WCHAR* text) { fromUid_ = text ? text : u""; }
  void SetSendTime(int64_t time) { sendTime_ = time; }
  void SetReaded(int state) { readed_ = state; }
  int64_t id_ = 0;
  std::u16string subject_, url_, abstract_, fromMailAddr_, fromName_, fromUid_;
  int attach_ = 0;
  int64_t sendTime_ = 0;
  int readed_ = 0;
};

class EDMC_CAdvert {
 public:
  void SetID(const WCHAR* text) { id_ = text ? text : u""; }
  void SetSubject(const WCHAR* text) { subject_ = text ? text : u""; }
  void SetUrl(const WCHAR* text) { url_ = text ? text : u""; }
  void SetText1(const WCHAR* text) { text1_ = text ? text : u""; }
  void SetText2(const WCHAR* text) { text2_ = text ? text : u""; }
  std::u16string id_, subject_, url_, text1_, text2_;
};

// A list store: changes go between BeginTransaction and EndTransaction.
class EDMC_CMailPreviewList {
 public:
  virtual void BeginTransaction() = 0;
  virtual void EndTransaction() = 0;
  virtual void AddMailPreview(const EDMC_CMailPreview& mail) = 0;

 protected:
  virtual ~EDMC_CMailPreviewList() = default;
};

class EDMC_CAdvertList {
 public:
  virtual void BeginTransaction() = 0;
  virtual void EndTransaction() = 0;
  virtual void AddAdvert(const EDMC_CAdvert& advert) = 0;
  virtual void SetLashUpdatedTime(int64_t time) = 0;
  virtual void SetPollTime(int32_t seconds) = 0;
  virtual void SetViewReportTime(int32_t seconds) = 0;

 protected:
  virtual ~EDMC_CAdvertList() = default;
};


// ---- Work logs, the day's plan, to-do lists, attendance ----
// Value classes with inline setters, so callers need no link to the library; the lists and the
// day's log live in the library and are reached through the EDMA_ getters.
class EDMC_CTodayPlan {
 public:
  void SetID(int64_t id) { id_ = id; }
  void SetBody(const WCHAR* text) { body_ = text ? text : u""; }
  void SetUpdateLastTime(int64_t time) { updateLastTime_ = time; }
  void SetStatus(int status) { status_ = status; }
  void SetCategory(int category) { category_ = category; }
  void SetLabel(int label) { label_ = label; }
  void SetCreateTime(int64_t time) { createTime_ = time; }
  void SetFinishedTime(int64_t time) { finishedTime_ = time; }
  void SetTypeId(int64_t time) { typeId_ = time; }
  int64_t id_ = 0, updateLastTime_ = 0, createTime_ = 0, finishedTime_ = 0, typeId_ = 0;
  std::u16string body_;
  int status_ = 0, category_ = 0, label_ = 0;
};

class EDMC_CWorkLogSect {
 public:
  void SetType(int type) { type_ = type; }
  void SetID(int64_t id) { id_ = id; }
  void SetBeginTime(int64_t time) { begin_ = time; }
  void SetEndTime(int64_t time) { end_ = time; }
  void SetLastEditTime(int64_t time) { lastEdit_ = time; }
  void SetBody(const WCHAR* text) { body_ = text ? text : u""; }
  int type_ = 0;
  int64_t id_ = 0, begin_ = 0, end_ = 0, lastEdit_ = 0;
  std::u16string body_;
};

class EDMC_CWorkLogAttach {
 public:
  void SetID(int64_t id) { id_ = id; }
  void SetFileName(const WCHAR* text) { fileName_ = text ? text : u""; }
  void SetFileSize(int64_t size) { fileSize_ = size; }
  void SetDownloadPath(const WCHAR* text) { downloadPath_ = text ? text : u""; }
  void SetCommentId(const WCHAR* text) { commentId_ = text ? text : u""; }
  void SetUploadUserId(const WCHAR* text) { uploadUserId_ = text ? text : u""; }
  void SetUploadUserName(const WCHAR* text) { uploadUserName_ = text ? text : u""; }
  int64_t id_ = 0, fileSize_ = 0;
  std::u16string fileName_, downloadPath_, commentId_, uploadUserId_, uploadUserName_;
};

class EDMC_CWorkLogComment {
 public:
  void SetID(int64_t id) { id_ = id; }
  void SetCommentUID(const WCHAR* text) { uid_ = text ? text : u""; }
  void SetCommentUserName(const WCHAR* text) { userName_ = text ? text : u""; }
  void SetCommentTime(int64_t time) { time_ = time; }
  void SetBody(const WCHAR* text) { body_ = text ? text : u""; }
  int64_t id_ = 0, time_ = 0;
  std::u16string uid_, userName_, body_;
};

// One day's work log: its summary and, once its detail was read, plan entries, sections,
// attachments and comments.
class EDMC_CWorkLog {
 public:
  void SetID(int64_t id) { id_ = id; }
  void SetBreviaryBody(const WCHAR* text) { breviary_ = text ? text : u""; }
  void SetCommentCount(int count) { commentCount_ = count; }
  void SetDateTime(int64_t time) { dateTime_ = time; }
  void SetAttachmentCount(int count) { attachmentCount_ = count; }
  int64_t GetID() const { return id_; }
  void RemoveAllAttachment() { attachments_.clear(); }
  void RemoveAllComment() { comments_.clear(); }
  void RemoveAllSectContent() { sects_.clear(); }
  void RemoveAllToday() { today_.clear(); }
  void AddToday(const EDMC_CTodayPlan& plan) { today_.push_back(plan); }
  void AddSectContent(const EDMC_CWorkLogSect& sect) { sects_.push_back(sect); }
  void AddAttachment(const EDMC_CWorkLogAttach& attach) { attachments_.push_back(attach); }
  void AddComment(const EDMC_CWorkLogComment& comment) { comments_.push_back(comment); }
  void UpdatedNotify() { ++updates_; }
  int64_t id_ = 0, dateTime_ = 0;
  std::u16string breviary_;
  int commentCount_ = 0, attachmentCount_ = 0, updates_ = 0;
  std::vector<EDMC_CTodayPlan> today_;
  std::vector<EDMC_CWorkLogSect> sects_;
  std::vector<EDMC_CWorkLogAttach> attachments_;
  std::vector<EDMC_CWorkLogComment> comments_;
};

// A page of work logs.
class EDMC_CWorkLogList {
 public:
  void RemoveAllWorkLog() { logs_.clear(); }
  void BeginTransaction() {}
  void EndTransaction() { ++transactions_; }
  void SetTotal(int total) { total_ = total; }
  void SetCurrentPage(int page) { currentPage_ = page; }
  void SetPageCount(int count) { pageCount_ = count; }
  void AddWorkLog(const EDMC_CWorkLog& log) { logs_.push_back(log); }
  EDMC_CWorkLog* SearchWorkLogByID(int64_t id) {
    for (EDMC_CWorkLog& log : logs_)
      if (log.GetID() == id) return &log;
    return nullptr;
  }
  std::vector<EDMC_CWorkLog> logs_;
  int total_ = 0, currentPage_ = 0, pageCount_ = 0, transactions_ = 0;
};

// A section of the day's work-log time rule.
struct EMDS_WORKLOG_TIMESECT {
  int32_t index;  // from 1
  int64_t begin;  // seconds
  int64_t end;
};
class EDMC_CWorKLogTimeSectList {
 public:
  void RemoveAllWorkLogTimeSect() { sects_.clear(); }
  void BeginTransaction() {}
  void EndTransaction() { ++transactions_; }
  void AddWorkLogTimeSect(const EMDS_WORKLOG_TIMESECT& sect) { sects_.push_back(sect); }
  std::vector<EMDS_WORKLOG_TIMESECT> sects_;
  int transactions_ = 0;
};

// The to-do items of a page ("list") or of an id list ("poll").
class EDMC_CTDListList {
 public:
  void RemoveAllTDList() { items_.clear(); }
  void BeginTransaction() {}
  void EndTransaction() { ++transactions_; }
  void SetTotal(int total) { total_ = total; }
  void SetCurrentPage(int page) { currentPage_ = page; }
  void SetPageCount(int count) { pageCount_ = count; }
  void AddTDList(const EDMC_CTodayPlan& item) { items_.push_back(item); }
  std::vector<EDMC_CTodayPlan> items_;
  int total_ = 0, currentPage_ = 0, pageCount_ = 0, transactions_ = 0;
};

// One attendance section (a check-in and check-out window).
class EDMC_CAttendanceSection {
 public:
  void SetCheckIn(int value) { checkIn_ = value; }
  void SetCheckInTime(int64_t time) { checkInTime_ = time; }
  void SetCheckInIp(const WCHAR* text) { checkInIp_ = text ? text : u""; }
  void SetCheckOut(int value) { checkOut_ = value; }
  void SetCheckOutTime(int64_t time) { checkOutTime_ = time; }
  void SetCheckOutIp(const WCHAR* text) { checkOutIp_ = text ? text : u""; }
  void SetScopeTime(const WCHAR* text) { scope_ = text ? text : u""; }
  void SetDevice(const WCHAR* text) { device_ = text ? text : u""; }
  void SetCheckInStatus(const WCHAR* text) { checkInStatus_ = text ? text : u""; }
  void SetCheckOutStatus(const WCHAR* text) { checkOutStatus_ = text ? text : u""; }
  void SetCheckInBtnShowFlag(const WCHAR* text) { checkInShow_ = text ? text : u""; }
  void SetCheckOutBtnShowFlag(const WCHAR* text) { checkOutShow_ = text ? text : u""; }
  void UpdatedNotify() { ++updates_; }
  std::u16string id_, start_, end_, scope_, device_, checkInIp_, checkOutIp_, checkInStatus_, checkOutStatus_,
      checkInShow_, checkOutShow_;
  int checkIn_ = 0, checkOut_ = 0, updates_ = 0;
  int64_t checkInTime_ = 0, checkOutTime_ = 0;
};

class EDMC_CAttendance {
 public:
  void BeginUpdate() { sections_.clear(); }
  void EndUpdate() { ++transactions_; }
  void UpdatedNotify() { ++updates_; }
  void SetCheckInAheadTime(int value) { aheadTime_ = value; }
  void SetCheckOutDelayTime(int value) { delayTime_ = value; }
  void SetCheckInRemind(int value) { checkInRemind_ = value; }
  void SetCheckOutRemind(int value) { checkOutRemind_ = value; }
  // Nonzero when the remark changed.
  int SetRemark(const WCHAR* text) {
    const std::u16string remark = text ? text : u"";
    if (remark == remark_) return 0;
    remark_ = remark;
    return 1;
  }
  void SetAwoke(int value) { awoke_ = value; }
  void SetDeviceStatus(int value) { deviceStatus_ = value; }
  void SetLastUpdateTime(int64_t time) { lastUpdate_ = time; }
  EDMC_CAttendanceSection* AddSection(const WCHAR* id, const WCHAR* start, const WCHAR* end) {
    EDMC_CAttendanceSection section;
    section.id_ = id ? id : u"";
    section.start_ = start ? start : u"";
    section.end_ = end ? end : u"";
    sections_.push_back(section);
    return &sections_.back();
  }
  EDMC_CAttendanceSection* FindSection(const WCHAR* id) {
    const std::u16string key = id ? id : u"";
    for (EDMC_CAttendanceSection& section : sections_)
      if (section.id_ == key) return &section;
    return nullptr;
  }
  std::vector<EDMC_CAttendanceSection> sections_;
  std::u16string remark_;
  int aheadTime_ = 0, delayTime_ = 0, checkInRemind_ = 0, checkOutRemind_ = 0, awoke_ = 0, deviceStatus_ = 0;
  int updates_ = 0, transactions_ = 0;
  int64_t lastUpdate_ = 0;
};

extern "C" {
EDMC_CWorkLogList* EDMA_GetWorkLogList();
// The day's work log; null until a test sets one.
EDMC_CWorkLog* EDMA_GetWorkLogToday();
EDMC_CWorKLogTimeSectList* EDMA_GetWorkLogSect();
EDMC_CTDListList* EDMA_GetTDList();
EDMC_CAttendance* EDMA_GetAttendance();
EDMC_CMailPreviewList* EDMA_GetMailPreviewList();
EDMC_CAdvertList* EDMA_GetAdvertList();
// The current user, one object for the process.
EDMC_CContact* EDMA_GetCurrentUser();
// Milliseconds since 1970-01-01 UTC.
int64_t EDMA_GetCurrentStamp();
// Seconds since 1970-01-01 UTC.
int64_t EDMA_GetCurrentTime();
}

namespace recordhub {
// Fixes the time both functions report, in milliseconds since 1970 (the seconds function
// reports it divided by 1000); ClearFixedTime returns to the system's clock.
void SetFixedTime(int64_t millisecondsSince1970);
void ClearFixedTime();
// The current user's ids and presence.
void SetCurrentUser(const std::u16string& uid, const std::u16string& cid, bool online);
// The current user's JID (empty unless set).
void SetCurrentUserJid(const std::u16string& jid);
// Gives the process a day's work log (with the id), or takes it away.
void SetWorkLogToday(bool present, int64_t id = 0);

// What the stores hold, for tests (copies taken under the store's lock).
struct AdvertStore {
  std::vector<EDMC_CAdvert> adverts;
  int64_t lastUpdated = 0;
  int32_t pollTime = 0;
  int32_t reportTime = 0;
  int transactions = 0;  // completed transactions
};
std::vector<EDMC_CMailPreview> MailPreviews();
AdvertStore Adverts();
// Empties every store (the day's log too, when there is one).
void ResetStores();
}  // namespace recordhub
