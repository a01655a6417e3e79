// KeldaService: the process-wide log-in session with its OAuth tokens, and the interface
// through which its users are told when the tokens change. Wide texts are UTF-16.
#pragma once

#include <cstdint>

#include "basewell/basewell.h"
#include "win32/wintypes.h"

#ifndef KELDASERVICE_API
#define KELDASERVICE_API QV_EXPORT
#endif

// Every object the library hands out is reference-counted through the common IBase
// (AddRef, Release): Release at 0 destroys it.

struct IKeldaSession;

// Implemented by the session's users; the session holds one reference on each. Its third slot
// is OnSessionNotify.
struct IKeldaSessionDelegate {
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  // Code 2: a token grant wrote new tokens into the session.
  virtual void OnSessionNotify(IKeldaSession* session, int code) = 0;
};

struct IKeldaSession : IBase {
  // Text setters keep a copy (null leaves the text absent); getters copy the text, or "" when
  // absent, into the buffer (at most `size` characters with the terminator) and return it.
  virtual void SetAccount(const WCHAR* text) = 0;
  virtual WCHAR* GetAccount(WCHAR* buffer, int size) = 0;
  virtual void SetPassword(const WCHAR* text) = 0;
  virtual WCHAR* GetPassword(WCHAR* buffer, int size) = 0;
  virtual void SetUID(const WCHAR* text) = 0;
  virtual WCHAR* GetUID(WCHAR* buffer, int size) = 0;
  virtual void SetCID(const WCHAR* text) = 0;
  virtual WCHAR* GetCID(WCHAR* buffer, int size) = 0;
  virtual void SetImid(const WCHAR* text) = 0;
  virtual WCHAR* GetImid(WCHAR* buffer, int size) = 0;
  virtual void SetRefreshToken(const WCHAR* text) = 0;
  virtual WCHAR* GetRefreshToken(WCHAR* buffer, int size) = 0;
  virtual void SetAccessToken(const WCHAR* text) = 0;
  virtual WCHAR* GetAccessToken(WCHAR* buffer, int size) = 0;
  // Seconds on the address library's clock; a value of 16756732800 or more is taken as
  // milliseconds. 0 means unknown.
  virtual void SetAccessTokenExpiresAt(int64_t expiresAt) = 0;
  virtual int64_t GetAccessTokenExpiresAt() = 0;
  // An access token is held and, when its expiry is known, lasts more than 300 seconds yet.
  virtual bool IsAccessTokenValid() = 0;
  virtual void SetStateFlag(BYTE flag) = 0;
  virtual BYTE GetStateFlag() = 0;
  // Forgets uid, cid, imid and both tokens; keeps account, password, flag and delegates.
  virtual void Clear() = 0;
  // Tells each delegate, lowest pointer first.
  virtual void NotifyDelegates(int code) = 0;
  virtual void AddDelegate(IKeldaSessionDelegate* delegate) = 0;
  virtual void RemoveDelegate(IKeldaSessionDelegate* delegate) = 0;

};

extern "C" {
// 1 for a null out pointer; otherwise the one session of the process (made on first use),
// borrowed: no reference is added.
KELDASERVICE_API int WINAPI KELDA_GetSession(IKeldaSession** out);
}
