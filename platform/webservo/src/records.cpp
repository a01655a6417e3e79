#include "webservo/records.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

#include "heapwell/heapwell.h"

namespace webservo {
namespace {

enum class Kind { Text, Bytes, Array };

// One owned member: its offset and, for arrays, the offset of their count.
struct Owned {
  Kind kind;
  size_t offset;
  size_t countOffset = 0;
};

template <class T>
struct Layout;

#define TEXTS_OF(T, ...) Owned{Kind::Text, offsetof(T, __VA_ARGS__)}
#define ARRAY_OF(T, member, count) Owned{Kind::Array, offsetof(T, member), offsetof(T, count)}

template <> struct Layout<HTTPS_WebLoginInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_WebLoginInfo, jid), TEXTS_OF(HTTPS_WebLoginInfo, account), TEXTS_OF(HTTPS_WebLoginInfo, name),
      TEXTS_OF(HTTPS_WebLoginInfo, token), TEXTS_OF(HTTPS_WebLoginInfo, mgtFileServer),
      TEXTS_OF(HTTPS_WebLoginInfo, mgtPreviewServer), TEXTS_OF(HTTPS_WebLoginInfo, urlConfigVer),
      TEXTS_OF(HTTPS_WebLoginInfo, mgtSite)};
};
template <> struct Layout<HTTPS_Dns> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_Dns, domain), TEXTS_OF(HTTPS_Dns, ip)};
};
template <> struct Layout<HTTPS_ModuleUrl> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_ModuleUrl, id), TEXTS_OF(HTTPS_ModuleUrl, url)};
};
template <> struct Layout<HTTPS_IPService> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_IPService, name), TEXTS_OF(HTTPS_IPService, proto),
                                     TEXTS_OF(HTTPS_IPService, host)};
};
template <> struct Layout<HTTPS_Webservo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_Webservo, name), TEXTS_OF(HTTPS_Webservo, url)};
};
template <> struct Layout<HTTPS_UrlConfig> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_UrlConfig, ver), TEXTS_OF(HTTPS_UrlConfig, defaultUrl),
      ARRAY_OF(HTTPS_UrlConfig, dns, dnsCount), ARRAY_OF(HTTPS_UrlConfig, modules, moduleCount),
      ARRAY_OF(HTTPS_UrlConfig, ipServices, ipServiceCount),
      ARRAY_OF(HTTPS_UrlConfig, httpServices, httpServiceCount)};
};
template <> struct Layout<HTTPS_GetH5KeldaAuthInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_GetH5KeldaAuthInfo, authInfo)};
};
template <> struct Layout<SAdvertRequestInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(SAdvertRequestInfo, text)};
};
template <> struct Layout<SUrlDownloadOutputInfo> {
  static constexpr Owned kOwned[] = {Owned{Kind::Bytes, offsetof(SUrlDownloadOutputInfo, data)}};
};
template <> struct Layout<HTTPS_EMail_NewAccount> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_NewAccount, accountid),
                                     TEXTS_OF(HTTPS_EMail_NewAccount, account)};
};
template <> struct Layout<HTTPS_EMail_New> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_New, jid),
                                     ARRAY_OF(HTTPS_EMail_New, accounts, accountCount)};
};
template <> struct Layout<HTTPS_EMail_Account> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_EMail_Account, account), TEXTS_OF(HTTPS_EMail_Account, pwd),
      TEXTS_OF(HTTPS_EMail_Account, protocol), TEXTS_OF(HTTPS_EMail_Account, addr),
      TEXTS_OF(HTTPS_EMail_Account, reserved), TEXTS_OF(HTTPS_EMail_Account, accountid)};
};
template <> struct Layout<HTTPS_EMail_Accounts> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_Accounts, version), TEXTS_OF(HTTPS_EMail_Accounts, token),
                                     TEXTS_OF(HTTPS_EMail_Accounts, addr),
                                     ARRAY_OF(HTTPS_EMail_Accounts, accounts, accountCount)};
};
template <> struct Layout<HTTPS_EMail_New_Back> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_New_Back, token), TEXTS_OF(HTTPS_EMail_New_Back, addr),
                                     TEXTS_OF(HTTPS_EMail_New_Back, version)};
};
template <> struct Layout<HTTPS_EMail_SYNC_Status> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_SYNC_Status, token),
                                     TEXTS_OF(HTTPS_EMail_SYNC_Status, version),
                                     TEXTS_OF(HTTPS_EMail_SYNC_Status, addr)};
};
template <> struct Layout<HTTPS_EMail_Free_Permissions> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_EMail_Free_Permissions, token),
                                     TEXTS_OF(HTTPS_EMail_Free_Permissions, addr)};
};
template <> struct Layout<HTTPS_AccountLoginInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_AccountLoginInfo, msession),  TEXTS_OF(HTTPS_AccountLoginInfo, companyId),
      TEXTS_OF(HTTPS_AccountLoginInfo, userId),    TEXTS_OF(HTTPS_AccountLoginInfo, userName),
      TEXTS_OF(HTTPS_AccountLoginInfo, userToken), TEXTS_OF(HTTPS_AccountLoginInfo, newUid),
      TEXTS_OF(HTTPS_AccountLoginInfo, personToken), TEXTS_OF(HTTPS_AccountLoginInfo, url)};
};
template <> struct Layout<HTTPS_AccountCorpInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_AccountCorpInfo, cid),  TEXTS_OF(HTTPS_AccountCorpInfo, name),
      TEXTS_OF(HTTPS_AccountCorpInfo, shortName), TEXTS_OF(HTTPS_AccountCorpInfo, memo),
      TEXTS_OF(HTTPS_AccountCorpInfo, companyCode), TEXTS_OF(HTTPS_AccountCorpInfo, inviter)};
};
template <> struct Layout<HTTPS_AccountInvitationListInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountInvitationListInfo, msg),
                                     ARRAY_OF(HTTPS_AccountInvitationListInfo, list, count)};
};
template <> struct Layout<HTTPS_AccountAgreeInvitationInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountAgreeInvitationInfo, msg),
                                     TEXTS_OF(HTTPS_AccountAgreeInvitationInfo, loginStr)};
};
template <> struct Layout<HTTPS_AccountGetAccountInfo> {
  static constexpr Owned kOwned[] = {
      TEXTS_OF(HTTPS_AccountGetAccountInfo, msg),     TEXTS_OF(HTTPS_AccountGetAccountInfo, sex),
      TEXTS_OF(HTTPS_AccountGetAccountInfo, username), TEXTS_OF(HTTPS_AccountGetAccountInfo, phone),
      TEXTS_OF(HTTPS_AccountGetAccountInfo, email),   TEXTS_OF(HTTPS_AccountGetAccountInfo, newUid),
      TEXTS_OF(HTTPS_AccountGetAccountInfo, imgType), TEXTS_OF(HTTPS_AccountGetAccountInfo, img)};
};
template <> struct Layout<HTTPS_AccountUpdateAccountInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountUpdateAccountInfo, msg),
                                     TEXTS_OF(HTTPS_AccountUpdateAccountInfo, newUid)};
};
template <> struct Layout<HTTPS_AccountTakeTokenInfo> {
  static constexpr Owned kOwned[] = {TEXTS_OF(HTTPS_AccountTakeTokenInfo, msg),
                                     TEXTS_OF(HTTPS_AccountTakeTokenInfo, token)};
};

#undef TEXTS_OF
#undef ARRAY_OF

void Hold(void* record) { __atomic_add_fetch(&static_cast<HTTPS_RecordHead*>(record)->refCount, 1, __ATOMIC_SEQ_CST); }

template <class T>
int Release(void* record) {
  auto* head = static_cast<HTTPS_RecordHead*>(record);
  const LONG count = __atomic_sub_fetch(&head->refCount, 1, __ATOMIC_SEQ_CST);
  if (count != 0) return count;
  auto* bytes = static_cast<char*>(record);
  for (const Owned& member : Layout<T>::kOwned) {
    void*& block = *reinterpret_cast<void**>(bytes + member.offset);
    if (member.kind == Kind::Array && block) {
      const int32_t n = *reinterpret_cast<int32_t*>(bytes + member.countOffset);
      auto** items = static_cast<HTTPS_RecordHead**>(block);
      for (int32_t i = 0; i < n; ++i) {
        if (items[i] && items[i]->release) items[i]->release(items[i]);
      }
    }
    PALA_FreeMemory(block);
    block = nullptr;
  }
  delete static_cast<T*>(record);
  return 0;
}

template <class T>
T* New() {
  T* record = new (std::nothrow) T{};
  if (!record) return nullptr;
  record->head.refCount = 1;
  record->head.hold = Hold;
  record->head.release = Release<T>;
  return record;
}

WCHAR* DupText(const WCHAR* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = static_cast<WCHAR*>(PALA_MallocMemory((n + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  return copy;
}

}  // namespace
}  // namespace webservo

extern "C" {

#define WEBSERVO_DEFINE_NEW(T) \
  T* T##_New() { return webservo::New<T>(); }
WEBSERVO_RECORD_TYPES(WEBSERVO_DEFINE_NEW)
#undef WEBSERVO_DEFINE_NEW

SAdvertRequestInfo* SAdvertRequestInfo_Dup(const SAdvertRequestInfo* record) {
  if (!record) return nullptr;
  SAdvertRequestInfo* copy = SAdvertRequestInfo_New();
  if (copy) copy->text = webservo::DupText(record->text);
  return copy;
}

HTTPS_EMail_New* HTTPS_EMail_New_Dup(const HTTPS_EMail_New* record) {
  if (!record) return nullptr;
  HTTPS_EMail_New* copy = HTTPS_EMail_New_New();
  if (!copy) return nullptr;
  copy->jid = webservo::DupText(record->jid);
  if (record->accounts && record->accountCount > 0) {
    copy->accounts = static_cast<HTTPS_EMail_NewAccount**>(
        PALA_MallocMemory(sizeof(HTTPS_EMail_NewAccount*) * static_cast<size_t>(record->accountCount)));
    if (!copy->accounts) {
      copy->head.release(copy);
      return nullptr;
    }
    for (int32_t i = 0; i < record->accountCount; ++i) {
      copy->accounts[i] = nullptr;
      ++copy->accountCount;
      const HTTPS_EMail_NewAccount* from = record->accounts[i];
      if (!from) continue;
      HTTPS_EMail_NewAccount* entry = HTTPS_EMail_NewAccount_New();
      if (!entry) continue;
      entry->accountid = webservo::DupText(from->accountid);
      entry->account = webservo::DupText(from->account);
      copy->accounts[i] = entry;
    }
  }
  return copy;
}

}  // extern "C"
