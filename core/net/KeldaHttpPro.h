// The OAuth token client: the signed JSON requests that trade the user's credentials for
// tokens (internal token), refresh them, and switch the token to a company account, with
// their answers read into records.
#pragma once

#include <cstdint>
#include <string>

#include "core/http/HttpManager.h"
#include "records/NWOS.h"

namespace wirelane {

enum KeldaRequestType : int32_t {
  KELDA_REQUEST_SWITCH_INFO = 1,
  KELDA_REQUEST_INTERNAL_TOKEN = 2,
  KELDA_REQUEST_REFRESH_TOKEN = 3,
  KELDA_REQUEST_SWITCH_ACCOUNT = 4,
};

extern const char* const kKeldaClientSecret;

// What the requests carry of the signed-in user: the user and domain parts of the JID and
// the account-wide user id (x-uid, x-cid, x-aid).
struct KeldaOwner {
  std::string uid;
  std::string cid;
  std::string aid;
};

class CKeldaHttpPro : public CHttpManager {
 public:
  static constexpr int32_t kNotFinished = 53;

  // A null owner serves the export that runs without a log-in.
  explicit CKeldaHttpPro(const KeldaOwner* owner);

  bool InternalToken(const NWOS_LoginAccount* account);
  bool RefreshToken(const char* refreshToken);
  bool SwitchAccount(const char* accessToken, const char16_t* companyJid);

  int32_t OnRequestSuccess(const HttpTaskInfo* task, const char* reply) override;
  int32_t OnRequestFailed(const HttpTaskInfo* task, const char* reply, int32_t code) override;

  // 53 until the exchange ends, then 0 or an error code.
  int32_t status() const { return result(); }
  NWOS_VerifyAccountResponse* verifyAnswer() const { return m_verify; }
  NWOS_GrantOauthTokenResponse* grantAnswer() const { return m_grant; }
  volatile bool finished = false;

  // The base URL of the token service (the first "kelda_gateway" entry of the address
  // library, else the built-in one).
  static std::string GetBaseUrl();
  // The hexadecimal SHA-1 of salt + "POST" + path + SHA-1(body) + ts.
  static std::string Sign(const std::string& salt, const std::string& path, const std::string& body, int64_t ts);
  // The salt of eimtest.ini [WEBSERVICE] when enabled, else the built-in one.
  static std::string SigningSalt();

  static NWOS_VerifyAccountResponse* ParseVerifyAccountResponse(const char* reply);
  static NWOS_GrantOauthTokenResponse* ParseGrantOauthTokenResponse(const char* reply);

 protected:
  ~CKeldaHttpPro() override;

 private:
  void QueueSigned(const char* path, int32_t type, const std::string& body, const char* accessToken);
  void FillHeaders(HttpTaskInfo* task, const std::string& sign, int64_t ts, const char* accessToken) const;
  void FreeAnswers();

  bool m_hasOwner = false;
  KeldaOwner m_owner;
  NWOS_VerifyAccountResponse* m_verify = nullptr;
  NWOS_GrantOauthTokenResponse* m_grant = nullptr;
};

}  // namespace wirelane

extern "C" {
// (code, the account copy, internal-token answer, refresh answer, user data); the records
// are valid only during the call.
typedef void(WINAPI* NWOA_KeldaCallback)(int32_t code, NWOS_LoginAccount* account,
                                         NWOS_VerifyAccountResponse* verify, NWOS_GrantOauthTokenResponse* grant,
                                         void* userData);
WIRELANE_API int32_t WINAPI NWOA_RetrieveKelda(const NWOS_LoginAccount* account, NWOA_KeldaCallback callback,
                                               void* userData);
}
