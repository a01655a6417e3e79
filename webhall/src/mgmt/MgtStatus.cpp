#include <string>

#include "mgmt/MgtAnswers.h"
#include "recordhub/recordhub.h"
#include "win32/module.h"

namespace webhall {
namespace {

bool IsAttendanceType(int type) {
  return type == ATTENDANCE_INFO || type == ATTENDANCE_CHECK || type == ATTENDANCE_EDIT_REMARK ||
         type == ATTENDANCE_SET_REMIND;
}

// A Recordhub store by its getter's name (the library stays loaded: the stores live in it).
template <class T>
T* Store(const char* getter) {
  HMODULE hub = LoadLibraryW(u"Recordhub.dll");
  if (!hub) return nullptr;
  auto get = reinterpret_cast<T* (*)()>(GetProcAddress(hub, getter));
  return get ? get() : nullptr;
}

int64_t HubCurrentTime() {
  HMODULE hub = LoadLibraryW(u"Recordhub.dll");
  if (!hub) return 0;
  auto get = reinterpret_cast<int64_t (*)()>(GetProcAddress(hub, "EDMA_GetCurrentTime"));
  return get ? get() : 0;
}

}  // namespace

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

int MapWebErrorInfoCode(const WCHAR* code) {
  if (!code || !*code) return 100;
  const std::u16string text = code;
  if (text == u"0") return 1;
  if (text == u"1" || text == u"2") return 2;
  if (text == u"3" || text == u"1000") return 6;
  if (text == u"1001") return 7;
  return 100;
}

void StorePlain(void*) {}

void StoreMailPreviews(void* data) {
  auto* record = static_cast<WEBPS_MailPreview*>(data);
  auto* list = Store<EDMC_CMailPreviewList>("EDMA_GetMailPreviewList");
  if (!list) return;
  list->BeginTransaction();
  for (int32_t i = 0; i < record->count; ++i) {
    const WEBPS_MailPreviewInfo& info = record->mails[i];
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
}

void StoreAdverts(void* data) {
  auto* record = static_cast<WEBPS_Advert*>(data);
  auto* list = Store<EDMC_CAdvertList>("EDMA_GetAdvertList");
  if (!list) return;
  auto present = [](const WCHAR* text) { return text && *text; };
  list->BeginTransaction();
  for (int32_t i = 0; i < record->count; ++i) {
    const WEBPS_AdvertInfo& info = record->adverts[i];
    if (!present(info.id) || !present(info.subject) || !present(info.url)) continue;
    EDMC_CAdvert advert;
    advert.SetID(info.id);
    advert.SetSubject(info.subject);
    advert.SetUrl(info.url);
    advert.SetText1(info.text1);
    advert.SetText2(info.text2);
    list->AddAdvert(advert);
  }
  list->SetLashUpdatedTime(HubCurrentTime());
  list->SetPollTime(record->pollT);
  list->SetViewReportTime(record->reportT);
  list->EndTransaction();
}

}  // namespace webhall
