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

// The stored value of a property: a tracked copy for texts, the value for the others.
template <class T>
struct Property {
  void Set(T v) { value = v; }
  T Get() const { return value; }
  T value{};
};
template <> struct Property<const WCHAR*> : OwnedText<WCHAR> {};
template <> struct Property<const char*> : OwnedText<char> {};

// The slots of a property pair and its storage, as an object implements them.
#define KELDA_IMPLEMENT(type, Name)                                 \
 public:                                                            \
  void Set##Name(type value) override { m_##Name.Set(value); }     \
  type Get##Name() override { return m_##Name.Get(); }             \
                                                                    \
 private:                                                           \
  Property<type> m_##Name;                                          \
                                                                    \
 public:

class CCorpAccount : public CBaseImplT<ICorpAccount> {
  KELDA_CORP_ACCOUNT(KELDA_IMPLEMENT)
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
  KELDA_AUTH_TOKEN(KELDA_IMPLEMENT)
};

class CAuthTokenResult : public CAccountResultT<IAuthTokenResult> {
  KELDA_AUTH_TOKEN_RESULT(KELDA_IMPLEMENT)
};

class CVerifyAccount : public CParamterImplT<IVerifyAccount> {
  KELDA_VERIFY_ACCOUNT(KELDA_IMPLEMENT)
};

class CVerifyAccountResult : public CAccountResultT<IVerifyAccountResult> {
  KELDA_VERIFY_ACCOUNT_RESULT(KELDA_IMPLEMENT)
  KELDA_IMPLEMENT(int, LoginType)
};

class CCreateQR : public CParamterImplT<ICreateLoginQR> {};

class CCreateQRResult : public CResultImplT<ICreateLoginQRResult> {
  KELDA_CREATE_LOGIN_QR_RESULT(KELDA_IMPLEMENT)
};

class CPollingLoginQR : public CParamterImplT<IPollingLoginQR> {
  KELDA_POLLING_LOGIN_QR(KELDA_IMPLEMENT)
};

class CPollingLoginQRResult : public CResultImplT<IPollingLoginQRResult> {
  KELDA_IMPLEMENT(const char*, RefreshToken)
  void SetAssessToken(const char* text) override { m_accessToken.Set(text); }
  const char* GetAccessToken() override { return m_accessToken.Get(); }
  KELDA_POLLING_LOGIN_QR_RESULT(KELDA_IMPLEMENT)

 private:
  OwnedText<char> m_accessToken;
};

}  // namespace kelda
