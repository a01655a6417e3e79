// The four web requests of the library (token grant, password log-in, QR code creation and
// polling), their answers, and the exports that make their objects and start them.
#include <json/value.h>

#include <new>

#include "KeldaRequest.h"
#include "basewell/basewell.h"
#include "journo/journo.h"
#include "shared/WebCommon.h"
#include "win32/textconv.h"

namespace kelda {
namespace {

constexpr const char* kClientId = "quorvel_win";
constexpr const char* kClientSecret = "m3kdr7tyhb2nzcxe8vwjupg4ia6l1s5q";
// These paths serve twice: FillUrl joins the sub-URL to the configured gateway base, and MakeSign
// puts the path into the signed text exactly as written here.
constexpr const char* kTokenPath = "/auth/v1/oauth2/token";
constexpr const char* kInternalTokenPath = "/auth/v1/oauth2/internalToken";
constexpr const char* kCreateQRPath = "/qr/v1/login/qrcode";
constexpr const char* kPollingQRPath = "/qr/v1/login/qrcode:polling";

// A null text becomes an empty string, so the request bodies carry the member as "" when the
// caller never set it.
std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : std::string(); }

// A wide text copy of a member, null when the text form is empty.
struct WideMember {
  explicit WideMember(const Json::Value& value) : text(JsonValueOSString(value)) {}
  // The pointer lives only as long as this object. As a temporary in a setter call it lasts to the
  // end of that statement, which is enough because OwnedText::Set copies the text. Null makes the
  // setter drop any earlier text.
  const WCHAR* Get() const { return text.empty() ? nullptr : text.c_str(); }
  std::u16string text;
};

// A narrow member text, null when empty.
struct NarrowMember {
  explicit NarrowMember(const Json::Value& value) : text(JsonValueString(value)) {}
  const char* Get() const { return text.empty() ? nullptr : text.c_str(); }
  std::string text;
};

// The account part of the grant and log-in answers.
void ReadAccountPart(const Json::Value& root, CKTAccount* account) {
  const Json::Value& response = Member(root, "getSubAccountsResponse");
  // Without a filled response the account stays as it was made: no corp accounts and a null Imid.
  if (!IsFilledObject(response)) return;
  const Json::Value& subAccounts = Member(response, "subAccounts");
  if (IsFilledList(subAccounts)) {
    for (const Json::Value& element : subAccounts) {
      // Skipped elements leave no gap. With three elements of which the second is a number, the
      // account ends up with two entries, and index 1 is the third element.
      if (!IsFilledObject(element)) {
        KELDA_LOG("client_debug", 0, "account is not json object");
        continue;
      }
      // The account takes over the creation reference at once, so if a conversion below throws,
      // the half-filled object still has an owner that releases it. No Release belongs here.
      auto* corp = new CCorpAccount;
      account->AppendCorpAccount(corp);
      corp->SetJID(WideMember(Member(element, "jid")).Get());
      corp->SetLoginName(WideMember(Member(element, "loginName")).Get());
      corp->SetLastLogin(JsonValueInt64(Member(element, "lastLogin")));
      corp->SetState(JsonValueInt(Member(element, "state")));
      const Json::Value& corpInfo = Member(element, "corpInfo");
      // An entry without corpInfo stays in the list, with its CID, code and names null.
      if (IsFilledObject(corpInfo)) {
        corp->SetCID(WideMember(Member(corpInfo, "id")).Get());
        corp->SetCorpCode(WideMember(Member(corpInfo, "code")).Get());
        corp->SetCorpName(WideMember(Member(corpInfo, "name")).Get());
        corp->SetCorpShortName(WideMember(Member(corpInfo, "shortName")).Get());
      } else {
        KELDA_LOG("client_debug", 0, "corpInfo is not json object");
      }
    }
  } else {
    KELDA_LOG("client_debug", 0, "subAccountsResponse is not json object");
  }
  // This also runs when the list above was missing. Member answers null for a value that is not an
  // object, so the nested look-up needs no check of personAccount.
  account->SetImid(WideMember(Member(Member(response, "personAccount"), "newUid")).Get());
}

}  // namespace

// BeginRead has set error code 0 before this runs, and no member is mandatory here. Code 0
// therefore says only that the answer was readable, not that it held tokens.
void ReadAuthTokenAnswer(const Json::Value& root, CAuthTokenResult* result) {
  result->SetRefreshToken(WideMember(Member(root, "refreshToken")).Get());
  result->SetAccessToken(WideMember(Member(root, "accessToken")).Get());
  result->SetRefreshTokenExpiresAt(JsonValueInt64(Member(root, "refreshTokenExpiresAt")));
  result->SetExpiresIn(JsonValueInt(Member(root, "expiresIn")));
  ReadAccountPart(root, result->Account());
}

void ReadVerifyAccountAnswer(const Json::Value& root, CVerifyAccountResult* result) {
  result->SetRefreshToken(WideMember(Member(root, "refreshToken")).Get());
  result->SetRefreshTokenExpiresAt(JsonValueInt64(Member(root, "refreshTokenExpiresAt")));
  result->SetAccessToken(WideMember(Member(root, "accessToken")).Get());
  result->SetAccessTokenExpiresAt(JsonValueInt64(Member(root, "accessTokenExpiresAt")));
  const Json::Value& details = Member(root, "accountDetails");
  // Without accountDetails the LoginType keeps its initial 0, which a reader of the result cannot
  // tell from a loginType of 0 in the answer.
  if (IsFilledObject(details)) result->SetLoginType(JsonValueInt(Member(details, "loginType")));
  ReadAccountPart(root, result->Account());
}

void ReadCreateQRAnswer(const Json::Value& root, CCreateQRResult* result) {
  // Nothing carries this key over to a polling request, whose body takes the key from its own
  // parameter object.
  result->SetKey(NarrowMember(Member(root, "key")).Get());
  result->SetQRCode(NarrowMember(Member(root, "qrCode")).Get());
  result->SetTimeline(JsonValueInt64(Member(root, "timeline")));
  result->SetQRBase64(NarrowMember(Member(root, "base64")).Get());
}

void ReadPollingQRAnswer(const Json::Value& root, CPollingLoginQRResult* result) {
  result->SetRefreshToken(NarrowMember(Member(root, "refreshToken")).Get());
  // Despite the different spelling, this setter fills the same text that GetAccessToken returns.
  result->SetAssessToken(NarrowMember(Member(root, "accessToken")).Get());
  result->SetUID(NarrowMember(Member(root, "uid")).Get());
  result->SetStatus(JsonValueInt(Member(root, "status")));
  result->SetCID(NarrowMember(Member(root, "cid")).Get());
}

namespace {

// How each request is sent.

void SendGrant(CKeldaRequest& request, IAuthToken* parameter) {
  Json::Value body(Json::objectValue);
  // The request constructor calls this, so the parameter is read on the caller's thread at that
  // moment. Later changes to it do not reach the body.
  body["refreshToken"] = Utf8(parameter ? parameter->GetRefreshToken() : nullptr);
  body["client"] = "win";
  body["grantType"] = "GRANT_TYPE_REFRESH_TOKEN";
  body["code"] = "";
  body["redirectUri"] = "";
  body["clientId"] = kClientId;
  body["clientSecret"] = kClientSecret;
  body["getSubAccounts"] = parameter && parameter->GetGetSubAccounts() != 0;
  // PostJson serialises the body and takes its digest for the signature right away, so every
  // member must be set before this call.
  request.PostJson(kTokenPath, body);
}

void SendVerifyAccount(CKeldaRequest& request, IVerifyAccount* parameter) {
  Json::Value body(Json::objectValue);
  body["loginString"] = Utf8(parameter ? parameter->GetAccount() : nullptr);
  body["password"] = Utf8(parameter ? parameter->GetPassword() : nullptr);
  body["client"] = "win";
  body["device"] = SystemId();
  body["clientId"] = kClientId;
  body["clientSecret"] = kClientSecret;
  body["longTokenTtl"] = false;
  body["getSubAccounts"] = parameter && parameter->GetGetSubAccounts() != 0;
  request.PostJson(kInternalTokenPath, body);
}

void SendCreateLoginQR(CKeldaRequest& request, ICreateLoginQR*) {
  char subUrl[1024];
  // The fixed part has 57 characters and SystemId returns at most 511 from its buffer, so 568 plus
  // the terminator fit in 1024.
  std::snprintf(subUrl, sizeof subUrl, "/qr/v1/login/qrcode?client=win&showBase64=false&deviceId=%s",
                SystemId().c_str());
  // Only the path is signed, not the query. The literal above repeats kCreateQRPath, and the two
  // must change together or the signature would name another path than the one requested.
  request.GetFrom(kCreateQRPath, subUrl);
}

void SendPollingLoginQR(CKeldaRequest& request, IPollingLoginQR* parameter) {
  Json::Value body(Json::objectValue);
  body["client"] = "win";
  const char* key = parameter ? parameter->GetKey() : nullptr;
  // Json::Value must not be built from a null char pointer, so a missing key is sent as an empty
  // text.
  body["key"] = key ? key : "";
  body["deviceId"] = SystemId();
  request.PostJson(kPollingQRPath, body);
}

// How each answer is read: by its reader alone, or, for the grant, the session takes the new
// tokens as well when they were granted for its own refresh token.

template <class Result, class Param, void (*Read)(const Json::Value&, Result*)>
void ReadOnly(const Json::Value& root, Result* result, Param*) {
  // Read is a template argument, so each instantiation is a plain function that fits the request's
  // three-argument Reader pointer while the reader itself takes two.
  Read(root, result);
}

void ReadGrant(const Json::Value& root, CAuthTokenResult* result, IAuthToken* parameter) {
  ReadAuthTokenAnswer(root, result);
  CKeldaSession* session = Session();
  IKeldaSession* sessionInterface = session;
  const std::u16string sessionToken = webhall::ReadWholeText(sessionInterface, &IKeldaSession::GetRefreshToken);
  const WideMember refreshToken(Member(root, "refreshToken"));
  const WideMember accessToken(Member(root, "accessToken"));
  const WCHAR* granted = parameter ? parameter->GetRefreshToken() : nullptr;
  // The token is compared by content, because the session may have moved on during the exchange.
  // If the grant was asked with A and the session now holds C, the result still carries the new
  // tokens but the session keeps C. The parameter is read again here, so its refresh token must
  // stay unchanged until the answer is in.
  if (!sessionToken.empty() && granted && qv::WideView(granted) == sessionToken) {
    // Each token is replaced on its own: one that is absent from the answer leaves the session's
    // present value in place.
    if (refreshToken.Get()) session->SetRefreshToken(refreshToken.Get());
    if (accessToken.Get()) session->SetAccessToken(accessToken.Get());
    // This comes after both setters, so delegates that read the session find the new pair. It is
    // called on the thread that executes Run, before the result is posted for the callback.
    session->NotifyDelegates(2);
  }
}

// Object comes first so that the macro names only the class, while Interface is deduced from the
// out pointer.
template <class Object, class Interface>
int NewObject(Interface** out) {
  // Only a null out gives 1. If the object cannot be allocated, the answer is 0 with a null *out,
  // so callers test the pointer too.
  if (!out) return 1;
  *out = new (std::nothrow) Object;
  return 0;
}

// The steps of every starting export; nothing escapes it and it answers 0 in every case.
template <class Request, class Param, class Callback>
int StartRequest(int type, const char* name, Param* parameter, Callback callback, typename Request::Send send,
                 typename Request::Reader read, IKeldaRequest** out) {
  try {
    // The constructor builds the body and the HTTP object before anything is queued. If it throws,
    // *out is never written, so the caller should set it to null beforehand. Once queued, the
    // request may already be running on the worker when *out is filled.
    QueueRequest(new Request(type, name, parameter, std::move(callback), send, read), out);
  } catch (...) {
    KELDA_LOG("client_debug", 0, "kelda request not queued");
  }
  return 0;
}

}  // namespace

CKTAccount::~CKTAccount() {
  // Gives back the references taken over by AppendCorpAccount.
  for (ICorpAccount* account : m_accounts) account->Release();
}

ICorpAccount* CKTAccount::GetCorpAccount(int index) {
  // With two accounts, 0 and 1 are valid, while -1 and 2 give null. The pointer is lent without an
  // AddRef, so a caller that keeps it beyond the account's life needs its own reference.
  if (index < 0 || index >= static_cast<int>(m_accounts.size())) return nullptr;
  return m_accounts[index];
}

void CKTAccount::AppendCorpAccount(ICorpAccount* account) {
  // Nulls are kept out, so the destructor can release every entry unchecked.
  if (account) m_accounts.push_back(account);
}

}  // namespace kelda

using namespace kelda;

extern "C" {

// The object makers and the starting exports, one row each.
#define KELDA_NEW(Export, Interface, Object) \
  KELDASERVICE_API int WINAPI Export(Interface** out) { return NewObject<Object>(out); }
// A reader with commas in its template arguments must be passed in parentheses, or the
// preprocessor would split it into several macro arguments.
#define KELDA_START(Export, Param, Result, Impl, type, name, send, read)                                 \
  KELDASERVICE_API int WINAPI Export(Param* parameter, std::function<void(Result*, Param*)> callback,      \
                                     IKeldaRequest** out) {                                                \
    return StartRequest<CKeldaRequestT<Param, Result, Impl>>(type, name, parameter, std::move(callback), send, \
                                                             read, out);                                   \
  }

// Result objects made through these exports start with error code -1, parameter objects as valid
// with user data 0.
KELDA_NEW(KELDA_NewAuthToken, IAuthToken, CAuthToken)
KELDA_NEW(KELDA_NewAuthTokenResult, IAuthTokenResult, CAuthTokenResult)
KELDA_NEW(KELDA_NewCorpAccount, ICorpAccount, CCorpAccount)
KELDA_NEW(KELDA_NewVerifyAccount, IVerifyAccount, CVerifyAccount)
KELDA_NEW(KELDA_NewVerifyAccountResult, IVerifyAccountResult, CVerifyAccountResult)
KELDA_NEW(KELDA_NewCreateLoginQR, ICreateLoginQR, CCreateQR)
KELDA_NEW(KELDA_NewCreateLoginQRResult, ICreateLoginQRResult, CCreateQRResult)
KELDA_NEW(KELDA_NewPollingLoginQR, IPollingLoginQR, CPollingLoginQR)
KELDA_NEW(KELDA_NewPollingLoginQRResult, IPollingLoginQRResult, CPollingLoginQRResult)

KELDA_START(KELDA_GrantOauthToken, IAuthToken, IAuthTokenResult, CAuthTokenResult, kTypeVerifyAccount,
            "VERIFY_ACCOUNT", SendGrant, ReadGrant)
KELDA_START(KELDA_VerifyAccount, IVerifyAccount, IVerifyAccountResult, CVerifyAccountResult, kTypeVerifyAccount,
            "VERIFY_ACCOUNT", SendVerifyAccount,
            (ReadOnly<CVerifyAccountResult, IVerifyAccount, ReadVerifyAccountAnswer>))
KELDA_START(KELDA_CreateLoginQR, ICreateLoginQR, ICreateLoginQRResult, CCreateQRResult, kTypeCreateLoginQR,
            "KELDA_CREATE_LOGINQR", SendCreateLoginQR, (ReadOnly<CCreateQRResult, ICreateLoginQR, ReadCreateQRAnswer>))
KELDA_START(KELDA_PollingLoginQR, IPollingLoginQR, IPollingLoginQRResult, CPollingLoginQRResult, kTypePollingLoginQR,
            "LOGIN_QR_POLLING", SendPollingLoginQR,
            (ReadOnly<CPollingLoginQRResult, IPollingLoginQR, ReadPollingQRAnswer>))

KELDASERVICE_API int WINAPI KELDA_StopAllRequest() {
  // A running request is still in the queue, so it is stopped as well: its exchange runs out, but
  // its callback is not called. A request that has finished and left the queue is not reached, and
  // its posted callback can still arrive.
  StopAllRequests();
  return 0;
}

}  // extern "C"

// This file's own macros end with it (a unity build compiles the next file after it).
#undef KELDA_NEW
#undef KELDA_START
