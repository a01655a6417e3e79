// KeldaService: the process-wide log-in session with its OAuth tokens, and the interface
// through which its users are told when the tokens change. Wide texts are UTF-16.
#pragma once

#include <cstdint>
#include <functional>

#include "basewell/basewell.h"
#include "kelda/KeldaProperties.def"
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
  KELDA_SESSION_TEXTS(KELDA_DECLARE_SESSION_TEXT)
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

// ---- Web requests ----
// Parameter objects: a user value (0 at creation) and a valid flag (1 at creation) that only
// the caller reads; the interface's own operations follow.
struct IParamter : IBase {
  virtual void SetUserData(int value) = 0;
  virtual int GetUserData() = 0;
  virtual void Invalidate() = 0;
  virtual BYTE IsValid() = 0;
};

// Result objects: error code (-1 at creation; 0 for a read answer) and error text (null when
// absent). Text getters of every parameter and result return the stored copy, null when absent.
struct IResult : IBase {
  virtual int GetErrorCode() = 0;
  virtual const WCHAR* GetErrorString() = 0;
  virtual void SetErrorCode(int code) = 0;
  virtual const WCHAR* SetErrorString(const WCHAR* text) = 0;
};

// One company sub-account of a person.
struct ICorpAccount : IBase {
  KELDA_CORP_ACCOUNT(KELDA_DECLARE)
};

// The person's account: its account-wide id and its sub-accounts in answer order.
struct IKTAccount : IBase {
  virtual void SetImid(const WCHAR* imid) = 0;
  virtual const WCHAR* GetImid() = 0;
  virtual int GetCorpAccountCount() = 0;
  // No reference added; null for an index outside the list.
  virtual ICorpAccount* GetCorpAccount(int index) = 0;
};

// The slots that the results of the grant and the password log-in end with: the person's
// account, read through the result.
#define KELDA_ACCOUNT_SLOTS                 \
  virtual IKTAccount* GetAccount() = 0;     \
  virtual int GetCorpAccountCount() = 0;    \
  virtual ICorpAccount* GetCorpAccount(int index) = 0;

// OAuth token grant.
struct IAuthToken : IParamter {
  KELDA_AUTH_TOKEN(KELDA_DECLARE)
};

struct IAuthTokenResult : IResult {
  KELDA_AUTH_TOKEN_RESULT(KELDA_DECLARE)
  KELDA_DECLARE(const WCHAR*, Imid)
  KELDA_ACCOUNT_SLOTS
};

// Password log-in.
struct IVerifyAccount : IParamter {
  KELDA_VERIFY_ACCOUNT(KELDA_DECLARE)
};

struct IVerifyAccountResult : IResult {
  KELDA_VERIFY_ACCOUNT_RESULT(KELDA_DECLARE)
  KELDA_DECLARE(const WCHAR*, Imid)
  KELDA_DECLARE(int, LoginType)
  KELDA_ACCOUNT_SLOTS
};

// Log-in by QR code: creating the code (no parameters of its own), then polling it by key.
struct ICreateLoginQR : IParamter {};

struct ICreateLoginQRResult : IResult {
  KELDA_CREATE_LOGIN_QR_RESULT(KELDA_DECLARE)
};

struct IPollingLoginQR : IParamter {
  KELDA_POLLING_LOGIN_QR(KELDA_DECLARE)
};

struct IPollingLoginQRResult : IResult {
  KELDA_DECLARE(const char*, RefreshToken)
  virtual void SetAssessToken(const char* text) = 0;  // the access token
  virtual const char* GetAccessToken() = 0;
  KELDA_POLLING_LOGIN_QR_RESULT(KELDA_DECLARE)
};

// A queued web request. Its holder may disable it (no callback then) and releases it when done.
struct IKeldaRequest : IBase {
  virtual int CanRun() = 0;
  virtual void SetEnable(int value) = 0;
  virtual int Run() = 0;
  virtual int Stop() = 0;
};

// Completion callbacks: they run on the thread that loaded the library, inside its message
// loop (window message 1124), with the result and the caller's parameter (either may be kept
// by adding a reference).
typedef std::function<void(IAuthTokenResult* result, IAuthToken* parameter)> KeldaAuthTokenCallback;
typedef std::function<void(IVerifyAccountResult* result, IVerifyAccount* parameter)> KeldaVerifyAccountCallback;
typedef std::function<void(ICreateLoginQRResult* result, ICreateLoginQR* parameter)> KeldaCreateLoginQRCallback;
typedef std::function<void(IPollingLoginQRResult* result, IPollingLoginQR* parameter)> KeldaPollingLoginQRCallback;

// The message that carries a finished request to the library's window.
constexpr UINT KELDA_WM_REQUEST_DONE = 1124;

extern "C" {
// 1 for a null out pointer; otherwise the one session of the process (made on first use),
// borrowed: no reference is added.
KELDASERVICE_API int WINAPI KELDA_GetSession(IKeldaSession** out);

// Object makers: 1 for a null out pointer; otherwise 0 and a new object with one reference that
// belongs to the caller (null when memory runs out).
KELDASERVICE_API int WINAPI KELDA_NewAuthToken(IAuthToken** out);
KELDASERVICE_API int WINAPI KELDA_NewAuthTokenResult(IAuthTokenResult** out);
KELDASERVICE_API int WINAPI KELDA_NewCorpAccount(ICorpAccount** out);
KELDASERVICE_API int WINAPI KELDA_NewVerifyAccount(IVerifyAccount** out);
KELDASERVICE_API int WINAPI KELDA_NewVerifyAccountResult(IVerifyAccountResult** out);
KELDASERVICE_API int WINAPI KELDA_NewCreateLoginQR(ICreateLoginQR** out);
KELDASERVICE_API int WINAPI KELDA_NewCreateLoginQRResult(ICreateLoginQRResult** out);
KELDASERVICE_API int WINAPI KELDA_NewPollingLoginQR(IPollingLoginQR** out);
KELDASERVICE_API int WINAPI KELDA_NewPollingLoginQRResult(IPollingLoginQRResult** out);

// Starting exports: queue the request and answer 0 in every case. With `out` the caller gets
// the request (its reference to release); otherwise the request lives until it is done. The
// parameter is kept (one reference) and handed back to the callback.
// The grant of new tokens for a refresh token; when that token is the session's, the session
// takes the new tokens and its delegates are told with code 2 before the callback runs.
KELDASERVICE_API int WINAPI KELDA_GrantOauthToken(IAuthToken* parameter, KeldaAuthTokenCallback callback,
                                                  IKeldaRequest** out);
KELDASERVICE_API int WINAPI KELDA_VerifyAccount(IVerifyAccount* parameter, KeldaVerifyAccountCallback callback,
                                                IKeldaRequest** out);
// The parameter may be null.
KELDASERVICE_API int WINAPI KELDA_CreateLoginQR(ICreateLoginQR* parameter, KeldaCreateLoginQRCallback callback,
                                                IKeldaRequest** out);
KELDASERVICE_API int WINAPI KELDA_PollingLoginQR(IPollingLoginQR* parameter, KeldaPollingLoginQRCallback callback,
                                                 IKeldaRequest** out);
// Stops every queued request: none of them is called back.
KELDASERVICE_API int WINAPI KELDA_StopAllRequest();
}
