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

extern "C" {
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
// Empties every store.
void ResetStores();
}  // namespace recordhub
