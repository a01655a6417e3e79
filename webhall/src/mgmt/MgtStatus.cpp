/*
 * Writes parsed management-site records into the data manager's stores and maps the site's text
 * codes to numbers. A store function gets one record as an untyped pointer, so it must be paired
 * with the right record type; it fetches its store by export name, copies the fields over and
 * announces or closes the change. A missing store counts as success, because there is nothing to
 * update. Times arrive as millisecond texts or "h:m" clock texts and are stored as seconds, the
 * clock texts counted from a local midnight.
 */
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "shared/WebCommon.h"
#include "urlatlas/urlatlas.h"

#include "mgmt/MgtAnswers.h"
#include "recordhub/recordhub.h"
#include "win32/module.h"

namespace webhall {
namespace {

// These types have their own results for codes 404 to 410 in MapWebReturnCode; a new attendance
// type has to be added here to get them.
bool IsAttendanceType(int type) {
  return type == ATTENDANCE_INFO || type == ATTENDANCE_CHECK || type == ATTENDANCE_EDIT_REMARK ||
         type == ATTENDANCE_SET_REMIND;
}

// A Recordhub store by its getter's name (the library stays loaded: the stores live in it).
template <class T>
T* Store(const char* getter) {
  // The getter's name and T must belong together, since the cast below is not checked. The loaded
  // library is not released, which keeps the returned pointer valid.
  HMODULE hub = LoadLibraryW(u"Recordhub.dll");
  if (!hub) return nullptr;
  auto get = reinterpret_cast<T* (*)()>(GetProcAddress(hub, getter));
  return get ? get() : nullptr;
}

// Gives 0 when the library or its export is missing; day calculations then fall on the day of the
// epoch.
int64_t HubCurrentTime() {
  HMODULE hub = LoadLibraryW(u"Recordhub.dll");
  if (!hub) return 0;
  auto get = reinterpret_cast<int64_t (*)()>(GetProcAddress(hub, "EDMA_GetCurrentTime"));
  return get ? get() : 0;
}

// Local midnight of the day of `time` (seconds).
int64_t LocalMidnight(int64_t time) {
  const time_t value = static_cast<time_t>(time);
  struct tm local {};
  localtime_r(&value, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at midnight. Keeping the flag of `time` would
  // put the result an hour off on days when the clocks change.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

// Days are local: 23:59 and 00:01 differ although two minutes apart, and a day of 23 or 25 hours
// is still one day.
bool SameLocalDay(int64_t a, int64_t b) { return LocalMidnight(a) == LocalMidnight(b); }

// "h:m" as seconds after midnight; false without a ":" (or for no text).
bool ClockSeconds(const WCHAR* text, int64_t* seconds) {
  // "8:30" gives 8 * 3600 + 30 * 60 = 30600. Parsing the hours stops at the colon by itself.
  // Values are not limited, so "24:00" gives 86400, and `seconds` is left alone when the result is
  // false.
  if (!text || !*text) return false;
  const std::string narrow = Narrow(text);
  const size_t colon = narrow.find(':');
  if (colon == std::string::npos) return false;
  *seconds = std::strtoll(narrow.c_str(), nullptr, 10) * 3600 + std::strtoll(narrow.c_str() + colon + 1, nullptr, 10) * 60;
  return true;
}

// "1700000000999" gives 1700000000, the fraction cut off; null or empty text gives 0.
int64_t TextMsToSeconds(const WCHAR* text) {
  return text && *text ? std::strtoll(Narrow(text).c_str(), nullptr, 10) / 1000 : 0;
}

// Pages of ten, whatever page size the query asked for.
int PagesOf(int total) { return total / 10 + (total % 10 > 0 ? 1 : 0); }

// Empties the four child lists only; the log's own fields stay. Without this, loading the same
// detail twice would list its entries twice.
void ClearDetail(EDMC_CWorkLog* log) {
  log->RemoveAllAttachment();
  log->RemoveAllComment();
  log->RemoveAllSectContent();
  log->RemoveAllToday();
}

}  // namespace

// Codes are compared as exact text, and missing, empty or unlisted ones give 100. The type matters
// for 404 to 410: "406" gives 15 for an attendance request and 10 for others, "405" gives 14 and
// 100.
int MapWebReturnCode(const WCHAR* code, int type) {
  if (!code || !*code) return 100;
  const std::u16string text = code;
  const bool attendance = IsAttendanceType(type);
  if (text == u"0") return 0;
  if (text == u"100") return 2;
  if (text == u"200") return 3;
  if (text == u"300") return 6;
  if (text == u"404") return attendance ? 9 : 12;
  if (text == u"405") return attendance ? 14 : 100;
  if (text == u"406") return attendance ? 15 : 10;
  if (text == u"407") return attendance ? 16 : 100;
  if (text == u"408") return attendance ? 17 : 100;
  if (text == u"409") return attendance ? 18 : 100;
  if (text == u"410") return attendance ? 19 : 100;
  if (text == u"510") return 11;
  if (text == u"1000") return 6;
  if (text == u"401") return 13;
  return 100;
}

// A separate table from MapWebReturnCode and not interchangeable with it: "0" gives 1 here and 0
// there. "1000", the code StartRequest puts into its own error record, gives 6 in both, the same
// status it reports.
int MapWebErrorInfoCode(const WCHAR* code) {
  if (!code || !*code) return 100;
  const std::u16string text = code;
  if (text == u"0") return 1;
  if (text == u"1" || text == u"2") return 2;
  if (text == u"3" || text == u"1000") return 6;
  if (text == u"1001") return 7;
  return 100;
}

// Has the signature of the other store functions and reports success without touching a store.
int StorePlain(void*) { return 0; }

int StoreMailPreviews(void* data) {
  auto* record = static_cast<WEBPS_MailPreview*>(data);
  auto* list = Store<EDMC_CMailPreviewList>("EDMA_GetMailPreviewList");
  if (!list) return 0;
  // Previews are added to those already in the list; nothing is removed first.
  list->BeginTransaction();
  for (int32_t i = 0; i < record->count; ++i) {
    const WEBPS_MailPreviewInfo& info = record->mails[i];
    // Made anew for each entry, so no field can carry over from the one before.
    EDMC_CMailPreview mail;
    mail.SetID(info.id);
    mail.SetSubject(info.subject);
    mail.SetUrl(info.url);
    mail.SetAbstract(info.abstractText);
    mail.SetAttach(info.hasAttach);
    mail.SetFromMailAddr(info.senderMailAddr);
    mail.SetFromName(info.senderName);
    mail.SetFromUID(info.senderUid);
    mail.SetSendTime(info.createTime);
    mail.SetReaded(info.state);
    list->AddMailPreview(mail);
  }
  list->EndTransaction();
  return 0;
}

int StoreAdverts(void* data) {
  auto* record = static_cast<WEBPS_Advert*>(data);
  auto* list = Store<EDMC_CAdvertList>("EDMA_GetAdvertList");
  if (!list) return 0;
  auto present = [](const WCHAR* text) { return text && *text; };
  list->BeginTransaction();
  for (int32_t i = 0; i < record->count; ++i) {
    const WEBPS_AdvertInfo& info = record->adverts[i];
    // An advert without an id, subject or address is skipped; its two texts may be missing.
    if (!present(info.id) || !present(info.subject) || !present(info.url)) continue;
    EDMC_CAdvert advert;
    advert.SetID(info.id);
    advert.SetSubject(info.subject);
    advert.SetUrl(info.url);
    advert.SetText1(info.text1);
    advert.SetText2(info.text2);
    list->AddAdvert(advert);
  }
  // The update time and both intervals are set even when no advert was kept, so an empty answer
  // still counts as an update.
  list->SetLashUpdatedTime(HubCurrentTime());
  list->SetPollTime(record->pollT);
  list->SetViewReportTime(record->reportT);
  list->EndTransaction();
  return 0;
}

int StoreTimeRule(void* data) {
  auto* record = static_cast<WEBPS_WorkLog_GetSegment*>(data);
  int64_t start = 0, end = 0;
  // A rule with an unreadable start or end is the one case here with a nonzero result; it returns
  // before the old sections are touched.
  if (!ClockSeconds(record->start, &start) || !ClockSeconds(record->end, &end)) return 2;
  auto* list = Store<EDMC_CWorKLogTimeSectList>("EDMA_GetWorkLogSect");
  if (!list) return 0;
  // Sections are stored as absolute times of the data manager's current day, not as times of day.
  const int64_t day = LocalMidnight(HubCurrentTime());
  int64_t from = day + start;
  const int64_t to = day + end;
  // With start "9:00", end "18:00" and a length of 4 hours (14400 seconds) the loop gives 9 to 13,
  // 13 to 17 and 17 to 18, numbered from 1; the last is cut at the end.
  const int64_t length = record->hour * 3600 + record->minute * 60;
  // The old sections go even if the new rule yields none, as with a zero length or a start that is
  // not before the end.
  list->RemoveAllWorkLogTimeSect();
  list->BeginTransaction();
  // A rule without a length would never end: it gives no sections.
  for (int32_t index = 1; length > 0 && from < to; ++index, from += length)
    list->AddWorkLogTimeSect({index, from, std::min(from + length, to)});
  list->EndTransaction();
  return 0;
}

int StoreWorkLogList(void* data) {
  auto* record = static_cast<WEBPS_WorkLog_GetItemRes*>(data);
  auto* list = Store<EDMC_CWorkLogList>("EDMA_GetWorkLogList");
  if (!list) return 0;
  list->RemoveAllWorkLog();
  list->BeginTransaction();
  list->SetTotal(record->total);
  list->SetCurrentPage(record->curr);
  // A total of 23 gives 3 pages, 20 gives 2 and 0 gives none.
  list->SetPageCount(PagesOf(record->total));
  // One object is reused for all rows, so each field set in the loop must be set on every row, or
  // it would keep the previous row's value.
  EDMC_CWorkLog log;
  for (int32_t i = 0; i < record->count; ++i) {
    const WEBPS_WorkLog_Item& item = record->items[i];
    log.SetID(item.id);
    log.SetBreviaryBody(item.shortContent);
    log.SetCommentCount(item.commentCount);
    log.SetDateTime(TextMsToSeconds(item.logDate));
    log.SetAttachmentCount(item.attachment);
    list->AddWorkLog(log);
  }
  list->EndTransaction();
  return 0;
}

// Applies one detail answer to up to two logs: today's log and the entry with the same id in the
// list. Either may be null, so each write tests for it, and the remaining one is still updated.
int StoreWorkLogDetail(void* data) {
  auto* record = static_cast<WEBPS_WorkLog_GetDetailRes*>(data);
  const int64_t logDate = TextMsToSeconds(record->logDate);
  auto* today = Store<EDMC_CWorkLog>("EDMA_GetWorkLogToday");
  // Today's log takes part only if the record belongs to the current local day; otherwise another
  // day's content would overwrite it.
  if (today && !SameLocalDay(logDate, HubCurrentTime())) today = nullptr;
  auto* list = Store<EDMC_CWorkLogList>("EDMA_GetWorkLogList");
  EDMC_CWorkLog* listed = list ? list->SearchWorkLogByID(record->id) : nullptr;
  EDMC_CWorkLog* const logs[] = {today, listed};
  for (EDMC_CWorkLog* log : logs)
    if (log) ClearDetail(log);
  const int64_t midnight = LocalMidnight(logDate);
  for (int32_t i = 0; i < record->segmentCount; ++i) {
    const WEBPS_WorkLog_Segment& segment = record->segments[i];
    // Type 1 segments become plans in the log's today list; other types become timed sections
    // below.
    if (segment.type == 1) {
      EDMC_CTodayPlan plan;
      plan.SetID(segment.id);
      plan.SetBody(segment.content);
      plan.SetUpdateLastTime(TextMsToSeconds(segment.lastModifyTime));
      plan.SetStatus(segment.status);
      plan.SetCategory(1);
      plan.SetCreateTime(TextMsToSeconds(segment.lastModifyTime));
      plan.SetFinishedTime(TextMsToSeconds(segment.finishedTime));
      // Takes the segment's own time when it is positive, else the date of the log.
      plan.SetTypeId(segment.time > 0 ? segment.time : logDate);
      for (EDMC_CWorkLog* log : logs)
        if (log) log->AddToday(plan);
      continue;
    }
    int64_t begin = 0, end = 0;
    EDMC_CWorkLogSect sect;
    sect.SetType(segment.type);
    sect.SetID(segment.id);
    // "8:30" becomes local midnight of the log's day plus 30600. A clock text that cannot be read
    // falls back to the log's date.
    sect.SetBeginTime(ClockSeconds(segment.begin, &begin) ? midnight + begin : logDate);
    sect.SetEndTime(ClockSeconds(segment.end, &end) ? midnight + end : logDate);
    sect.SetLastEditTime(TextMsToSeconds(segment.lastModifyTime));
    sect.SetBody(segment.content);
    for (EDMC_CWorkLog* log : logs)
      if (log) log->AddSectContent(sect);
  }
  for (int32_t i = 0; i < record->attachmentCount; ++i) {
    const WEBPS_WorkLog_Attachment& item = record->attachments[i];
    EDMC_CWorkLogAttach attach;
    attach.SetID(item.id);
    attach.SetFileName(item.fileName);
    attach.SetFileSize(static_cast<int64_t>(item.fileSize));
    attach.SetDownloadPath(item.downloadPath);
    attach.SetCommentId(item.commentId);
    attach.SetUploadUserId(item.uploadUserId);
    attach.SetUploadUserName(item.uploadUserName);
    for (EDMC_CWorkLog* log : logs)
      if (log) log->AddAttachment(attach);
  }
  for (int32_t i = 0; i < record->commentCount; ++i) {
    const WEBPS_WorkLog_Comment& item = record->comments[i];
    EDMC_CWorkLogComment comment;
    comment.SetID(item.id);
    comment.SetCommentUID(item.commentUserId);
    comment.SetCommentUserName(item.commentUserName);
    comment.SetCommentTime(TextMsToSeconds(item.time));
    comment.SetBody(item.content);
    for (EDMC_CWorkLog* log : logs)
      if (log) log->AddComment(comment);
  }
  // Sent once per log after all parts are in, so a listener does not find a half-filled log.
  for (EDMC_CWorkLog* log : logs)
    if (log) log->UpdatedNotify();
  return 0;
}

int StoreToDoList(void* data) {
  auto* record = static_cast<WEBPS_TDList_ListInfo*>(data);
  auto* list = Store<EDMC_CTDListList>("EDMA_GetTDList");
  if (!list) return 0;
  // Kind 0 replaces the list and its paging values. Other kinds add their items to what is there
  // and leave total, page and page count alone.
  if (record->kind == 0) {
    list->RemoveAllTDList();
    list->SetTotal(record->total);
    list->SetCurrentPage(record->query.curr);
    list->SetPageCount(PagesOf(record->total));
  }
  list->BeginTransaction();
  for (int32_t i = 0; i < record->count; ++i) {
    const WEBPS_TDList_ItemDetail* item = record->items[i];
    // Entries can be null, and those with category 0 are not stored.
    if (!item || item->category == 0) continue;
    EDMC_CTodayPlan plan;
    plan.SetCategory(item->category);
    plan.SetLabel(item->label);
    plan.SetStatus(item->status);
    plan.SetID(item->id);
    plan.SetTypeId(item->time);
    plan.SetBody(item->content);
    plan.SetUpdateLastTime(item->updateLatestTime);
    plan.SetCreateTime(item->createTime);
    plan.SetFinishedTime(item->finishedTime);
    list->AddTDList(plan);
  }
  list->EndTransaction();
  return 0;
}

int StoreAttendance(void* data) {
  auto* record = static_cast<SAttendanceInfo*>(data);
  auto* attendance = Store<EDMC_CAttendance>("EDMA_GetAttendance");
  if (attendance) {
    attendance->BeginUpdate();
    attendance->SetCheckInAheadTime(record->aheadTime);
    attendance->SetCheckOutDelayTime(record->delayTime);
    attendance->SetCheckInRemind(record->checkInRemind);
    attendance->SetCheckOutRemind(record->checkOutRemind);
    attendance->SetRemark(record->comment);
    attendance->SetAwoke(record->awoke);
    attendance->SetDeviceStatus(record->deviceStatus);
    for (int32_t i = 0; i < record->count; ++i) {
      const SAttendanceSection& item = record->sections[i];
      // The store creates or finds the section and returns it for filling; on null this section is
      // skipped and the rest go on.
      EDMC_CAttendanceSection* section = attendance->AddSection(item.id, item.start, item.end);
      if (!section) continue;
      section->SetCheckIn(item.checkIn);
      section->SetCheckInTime(item.checkInTime);
      section->SetCheckInIp(item.checkInIp);
      section->SetCheckOut(item.checkOut);
      section->SetCheckOutTime(item.checkOutTime);
      section->SetCheckOutIp(item.checkOutIp);
      section->SetScopeTime(item.scope);
      section->SetDevice(item.checkDevice);
      section->SetCheckInStatus(item.checkInStatus);
      section->SetCheckOutStatus(item.checkOutStatus);
      section->SetCheckInBtnShowFlag(item.checkInShow);
      section->SetCheckOutBtnShowFlag(item.checkOutShow);
    }
    attendance->SetLastUpdateTime(HubCurrentTime());
    attendance->EndUpdate();
    // Comes after EndUpdate, so listeners are told once the whole update is closed.
    attendance->UpdatedNotify();
  }
  // Outside the store test on purpose of order: the stamp is passed on even when there is no
  // attendance store, but only if it is positive.
  if (record->stamp > 0) KT_SetCurrentStamp(record->stamp);
  return 0;
}

int StoreAttendanceCheck(void* data) {
  auto* record = static_cast<SAttendanceCheck*>(data);
  auto* attendance = Store<EDMC_CAttendance>("EDMA_GetAttendance");
  EDMC_CAttendanceSection* section = attendance ? attendance->FindSection(record->section) : nullptr;
  // With no store or no section of that id the check is dropped and still counts as success.
  if (!section) return 0;
  // Kinds 1 and 2 fill the check-in side, 3 and 4 the check-out side; the other side is left as it
  // was. The notice below goes out for other kinds too.
  if (record->kind == 1 || record->kind == 2) {
    section->SetCheckIn(1);
    section->SetCheckInTime(record->time);
    section->SetCheckInIp(record->ip);
  } else if (record->kind == 3 || record->kind == 4) {
    section->SetCheckOut(1);
    section->SetCheckOutTime(record->time);
    section->SetCheckOutIp(record->ip);
  }
  section->UpdatedNotify();
  return 0;
}

int StoreAttendanceRemark(void* data) {
  auto* record = static_cast<WEBPS_AttendanceEditRemark*>(data);
  auto* attendance = Store<EDMC_CAttendance>("EDMA_GetAttendance");
  // Listeners are told only when SetRemark returns nonzero.
  if (attendance && attendance->SetRemark(record->remark)) attendance->UpdatedNotify();
  return 0;
}

}  // namespace webhall
