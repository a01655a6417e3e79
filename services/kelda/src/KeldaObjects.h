// Parameter, result and account objects of the web requests: the bases every parameter and
// result shares, the owned texts they keep, and the objects of each request.
#pragma once

#include <vector>

#include "KeldaSession.h"
#include "heapwell/heapwell.h"

namespace kelda {

inline constexpr const char* kModule = "KeldaService";

// A text copy on the tracked heap. Set replaces the copy unless given the very pointer it
// holds; a null text leaves it absent. Get returns the stored pointer, null when absent.
template <class Char>
class OwnedText {
 public:
  OwnedText() = default;
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  ~OwnedText() { Free(); }

  const Char* Set(const Char* text) {
    if (text == m_text) return m_text;
    Free();
    if (!text) return nullptr;
    if constexpr (sizeof(Char) == 1)
      PALA_StrdupA2(&m_text, text, __FILE__, __LINE__, __func__, kModule);
    else
      PALA_StrdupW2(&m_text, text, __FILE__, __LINE__, __func__, kModule);
    return m_text;
  }
  const Char* Get() const { return m_text; }
  void Free() { PALA_FreeMemory2(reinterpret_cast<void**>(&m_text), __FILE__, __LINE__, __func__, kModule); }

 private:
  Char* m_text = nullptr;
};

template <class I>
class CParamterImplT : public CBaseImplT<I> {
 public:
  void SetUserData(int value) override { m_userData = value; }
  int GetUserData() override { return m_userData; }
  void Invalidate() override { m_valid = 0; }
  BYTE IsValid() override { return m_valid; }

 private:
  int m_userData = 0;
  BYTE m_valid = 1;
};

template <class I>
class CResultImplT : public CBaseImplT<I> {
 public:
  int GetErrorCode() override { return m_errorCode; }
  const WCHAR* GetErrorString() override { return m_errorText.Get(); }
  void SetErrorCode(int code) override { m_errorCode = code; }
  const WCHAR* SetErrorString(const WCHAR* text) override { return m_errorText.Set(text); }

 private:
  int m_errorCode = -1;
  OwnedText<WCHAR> m_errorText;
};

class CCorpAccount : public CBaseImplT<ICorpAccount> {
 public:
  void SetCID(const WCHAR* text) override { m_cid.Set(text); }
  const WCHAR* GetCID() override { return m_cid.Get(); }
  void SetCorpCode(const WCHAR* text) override { m_corpCode.Set(text); }
  const WCHAR* GetCorpCode() override { return m_corpCode.Get(); }
  void SetCorpName(const WCHAR* text) override { m_corpName.Set(text); }
  const WCHAR* GetCorpName() override { return m_corpName.Get(); }
  void SetCorpShortName(const WCHAR* text) override { m_corpShortName.Set(text); }
  const WCHAR* GetCorpShortName() override { return m_corpShortName.Get(); }
  void SetJID(const WCHAR* text) override { m_jid.Set(text); }
  const WCHAR* GetJID() override { return m_jid.Get(); }
  void SetLoginName(const WCHAR* text) override { m_loginName.Set(text); }
  const WCHAR* GetLoginName() override { return m_loginName.Get(); }
  void SetLastLogin(int64_t value) override { m_lastLogin = value; }
  int64_t GetLastLogin() override { return m_lastLogin; }
  void SetState(int value) override { m_state = value; }
  int GetState() override { return m_state; }

 private:
  OwnedText<WCHAR> m_cid, m_corpCode, m_corpName, m_corpShortName, m_jid, m_loginName;
  int64_t m_lastLogin = 0;
  int m_state = 0;
};

class CKTAccount : public CBaseImplT<IKTAccount> {
 public:
  ~CKTAccount() override;
  void SetImid(const WCHAR* imid) override { m_imid.Set(imid); }
  const WCHAR* GetImid() override { return m_imid.Get(); }
  int GetCorpAccountCount() override { return static_cast<int>(m_accounts.size()); }
  ICorpAccount* GetCorpAccount(int index) override;
  // Takes over the caller's reference.
  void AppendCorpAccount(ICorpAccount* account);

 private:
  OwnedText<WCHAR> m_imid;
  std::vector<ICorpAccount*> m_accounts;
};

// The account part that the grant and the password log-in results share.
template <class I>
class CAccountResultT : public CResultImplT<I> {
 public:
  ~CAccountResultT() override { m_account->Release(); }
  void SetImid(const WCHAR* imid) override { m_account->SetImid(imid); }
  const WCHAR* GetImid() override { return m_account->GetImid(); }
  IKTAccount* GetAccount() override { return m_account; }
  int GetCorpAccountCount() override { return m_account->GetCorpAccountCount(); }
  ICorpAccount* GetCorpAccount(int index) override { return m_account->GetCorpAccount(index); }
  CKTAccount* Account() { return m_account; }

 private:
  CKTAccount* m_account = new CKTAccount;
};

class CAuthToken : public CParamterImplT<IAuthToken> {
 public:
  void SetRefreshToken(const WCHAR* token) override { m_refreshToken.Set(token); }
  const WCHAR* GetRefreshToken() override { return m_refreshToken.Get(); }
  void SetGetSubAccounts(BYTE flag) override { m_getSubAccounts = flag; }
  BYTE GetGetSubAccounts() override { return m_getSubAccounts; }

 private:
  OwnedText<WCHAR> m_refreshToken;
  BYTE m_getSubAccounts = 0;
};

class CAuthTokenResult : public CAccountResultT<IAuthTokenResult> {
 public:
  void SetRefreshToken(const WCHAR* token) override { m_refreshToken.Set(token); }
  const WCHAR* GetRefreshToken() override { return m_refreshToken.Get(); }
  void SetAccessToken(const WCHAR* token) override { m_accessToken.Set(token); }
  const WCHAR* GetAccessToken() override { return m_accessToken.Get(); }
  void SetExpiresIn(int value) override { m_expiresIn = value; }
  int GetExpiresIn() override { return m_expiresIn; }
  void SetRefreshTokenExpiresAt(int64_t value) override { m_refreshExpiresAt = value; }
  int64_t GetRefreshTokenExpiresAt() override { return m_refreshExpiresAt; }

 private:
  OwnedText<WCHAR> m_refreshToken, m_accessToken;
  int m_expiresIn = 0;
  int64_t m_refreshExpiresAt = 0;
};

class CVerifyAccount : public CParamterImplT<IVerifyAccount> {
 public:
  void SetAccount(const WCHAR* text) override { m_account.Set(text); }
  const WCHAR* GetAccount() override { return m_account.Get(); }
  void SetPassword(const WCHAR* text) override { m_password.Set(text); }
  const WCHAR* GetPassword() override { return m_password.Get(); }
  void SetGetSubAccounts(BYTE flag) override { m_getSubAccounts = flag; }
  BYTE GetGetSubAccounts() override { return m_getSubAccounts; }

 private:
  OwnedText<WCHAR> m_account, m_password;
  BYTE m_getSubAccounts = 0;
};

class CVerifyAccountResult : public CAccountResultT<IVerifyAccountResult> {
 public:
  void SetRefreshToken(const WCHAR* token) override { m_refreshToken.Set(token); }
  const WCHAR* GetRefreshToken() override { return m_refreshToken.Get(); }
  void SetAccessToken(const WCHAR* token) override { m_accessToken.Set(token); }
  const WCHAR* GetAccessToken() override { return m_accessToken.Get(); }
  void SetRefreshTokenExpiresAt(int64_t value) override { m_refreshExpiresAt = value; }
  int64_t GetRefreshTokenExpiresAt() override { return m_refreshExpiresAt; }
  void SetAccessTokenExpiresAt(int64_t value) override { m_accessExpiresAt = value; }
  int64_t GetAccessTokenExpiresAt() override { return m_accessExpiresAt; }
  void SetLoginType(int value) override { m_loginType = value; }
  int GetLoginType() override { return m_loginType; }

 private:
  OwnedText<WCHAR> m_refreshToken, m_accessToken;
  int64_t m_refreshExpiresAt = 0;
  int64_t m_accessExpiresAt = 0;
  int m_loginType = 0;
};

class CCreateQR : public CParamterImplT<ICreateLoginQR> {};

class CCreateQRResult : public CResultImplT<ICreateLoginQRResult> {
 public:
  void SetKey(const char* text) override { m_key.Set(text); }
  const char* GetKey() override { return m_key.Get(); }
  void SetQRCode(const char* text) override { m_qrCode.Set(text); }
  const char* GetQRCode() override { return m_qrCode.Get(); }
  void SetTimeline(int64_t value) override { m_timeline = value; }
  int64_t GetTimeline() override { return m_timeline; }
  void SetQRBase64(const char* text) override { m_base64.Set(text); }
  const char* GetQRBase64() override { return m_base64.Get(); }

 private:
  OwnedText<char> m_key, m_qrCode, m_base64;
  int64_t m_timeline = 0;
};

class CPollingLoginQR : public CParamterImplT<IPollingLoginQR> {
 public:
  void SetKey(const char* text) override { m_key.Set(text); }
  const char* GetKey() override { return m_key.Get(); }

 private:
  OwnedText<char> m_key;
};

class CPollingLoginQRResult : public CResultImplT<IPollingLoginQRResult> {
 public:
  void SetRefreshToken(const char* text) override { m_refreshToken.Set(text); }
  const char* GetRefreshToken() override { return m_refreshToken.Get(); }
  void SetAssessToken(const char* text) override { m_accessToken.Set(text); }
  const char* GetAccessToken() override { return m_accessToken.Get(); }
  void SetUID(const char* text) override { m_uid.Set(text); }
  const char* GetUID() override { return m_uid.Get(); }
  void SetCID(const char* text) override { m_cid.Set(text); }
  const char* GetCID() override { return m_cid.Get(); }
  void SetStatus(int value) override { m_status = value; }
  int GetStatus() override { return m_status; }

 private:
  OwnedText<char> m_refreshToken, m_accessToken, m_uid, m_cid;
  int m_status = 0;
};

}  // namespace kelda
