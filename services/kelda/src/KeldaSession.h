// The session object and the reference counting every object of the library follows.
#pragma once

#include <mutex>
#include <set>

#include "kelda/kelda.h"
#include "shared/OSWrappers.h"

namespace kelda {

// The one lock under which every reference count of the library changes.
std::mutex& RefCountLock();

template <class I>
class CBaseImplT : public I {
 public:
  LONG AddRef() override {
    std::lock_guard<std::mutex> lock(RefCountLock());
    return ++m_refCount;
  }
  LONG Release() override {
    LONG count;
    {
      std::lock_guard<std::mutex> lock(RefCountLock());
      count = --m_refCount;
    }
    if (count == 0) delete this;
    return count;
  }

 protected:
  ~CBaseImplT() override = default;

 private:
  LONG m_refCount = 1;
};

class CKeldaSession : public CBaseImplT<IKeldaSession> {
 public:
  CKeldaSession();
  ~CKeldaSession() override;

#define KELDA_SESSION_TEXT(Name)                                                           \
  void Set##Name(const WCHAR* text) override { SetText(&m_##Name, text); }                 \
  WCHAR* Get##Name(WCHAR* buffer, int size) override { return GetText(&m_##Name, buffer, size); }
  KELDA_SESSION_TEXTS(KELDA_SESSION_TEXT)
#undef KELDA_SESSION_TEXT
  void SetAccessTokenExpiresAt(int64_t expiresAt) override;
  int64_t GetAccessTokenExpiresAt() override;
  bool IsAccessTokenValid() override;
  void SetStateFlag(BYTE flag) override;
  BYTE GetStateFlag() override;
  void Clear() override;
  void NotifyDelegates(int code) override;
  void AddDelegate(IKeldaSessionDelegate* delegate) override;
  void RemoveDelegate(IKeldaSessionDelegate* delegate) override;

  // The client's version, read once when the session was made ("x-app-version").
  std::u16string AppVersion();

 private:
  void SetText(WCHAR** field, const WCHAR* text);
  // The field is read under the lock: another thread may replace it meanwhile.
  WCHAR* GetText(WCHAR* const* field, WCHAR* buffer, int size);
  void FreeText(WCHAR** field);

#define KELDA_SESSION_MEMBER(Name) WCHAR* m_##Name = nullptr;
  KELDA_SESSION_TEXTS(KELDA_SESSION_MEMBER)
#undef KELDA_SESSION_MEMBER
  std::atomic<int64_t> m_expiresAt{0};
  std::atomic<BYTE> m_stateFlag{0};
  COSMutex m_lock;
  // Guards the delegate set, which may change on one thread while another notifies.
  std::mutex m_delegateLock;
  std::set<IKeldaSessionDelegate*> m_delegates;
  WCHAR* m_appVersion = nullptr;
};

// The session of the process, made on first use.
CKeldaSession* Session();

}  // namespace kelda
