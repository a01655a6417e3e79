// The OAuth token service the messaging engine signs in to, as routes of the test kit's
// HTTP(S) server: the internal token (account and password), the token refresh and the
// switch to a company account. Every request's signature is checked on its own, from the
// body, path, time stamp and the salt the service was given. Plus an echo route that
// answers with a JSON account of the request it got.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/HttpServer.h"

namespace testkit {

struct OAuthCompany {
  std::string jid;
  std::string loginName;
  int64_t lastLogin = 0;
  int state = 0;
  std::string corpId;
  std::string corpCode;
  std::string corpName;
  std::string corpShortName;
};

struct OAuthUser {
  std::string login;
  std::string password;
  std::string newUid;  // the personal account's id; none when empty
  std::vector<OAuthCompany> companies;
  int userState = 0;
  int companyActivated = 1;
  int result = 0;
  int loginType = 1;
};

// One request the service answered.
struct OAuthCall {
  std::string path;
  HeaderList headers;
  std::string body;
  bool signatureValid = false;
  int status = 0;
};

// Error codes of the service's {"error":{"code":...}} answers.
inline constexpr int kOAuthBadSignature = 401100;
inline constexpr int kOAuthBadToken = 401001;
inline constexpr int kOAuthWrongPassword = 500518;
inline constexpr int kOAuthUnknownRefreshToken = 500301;

class OAuthService {
 public:
  static constexpr const char* kInternalTokenPath = "/auth/v1/oauth2/internalToken";
  static constexpr const char* kRefreshTokenPath = "/auth/v1/oauth2/token";
  static constexpr const char* kSwitchAccountPath = "/auth/v1/switchAccount";
  static constexpr const char* kLoginQRPath = "/qr/v1/login/qrcode";
  static constexpr const char* kLoginQRPollingPath = "/qr/v1/login/qrcode:polling";

  explicit OAuthService(std::string salt);

  // Adds the routes (under the prefix) to the server: the three token routes, the log-in QR
  // code (GET) and its polling (POST).
  void Mount(HttpServer& server, const std::string& prefix = "");
  // A phone confirms the QR code of `key` for the user: the next polling answers status 2 with
  // new tokens, uid and cid. Before that, polling answers status 1 (waiting).
  void ConfirmQR(const std::string& key, const std::string& login, const std::string& uid,
                 const std::string& cid);
  void AddUser(OAuthUser user);
  // The next request to `path` is answered with this status and body instead, once.
  void ScriptNext(const std::string& path, int status, std::string body);

  HttpResponse Handle(const HttpRequest& request, const std::string& path);
  std::vector<OAuthCall> Calls() const;
  // The tokens last handed to a user ("" before any).
  std::string AccessTokenOf(const std::string& login) const;
  std::string RefreshTokenOf(const std::string& login) const;

  // The hexadecimal SHA-1 of salt + "POST" + path + SHA-1(body) + ts.
  static std::string ExpectedSign(const std::string& salt, const std::string& path, const std::string& body,
                                  const std::string& ts);
  static std::string Sha1Hex(const std::string& text);
  // The same for any method; a request without body signs no body digest.
  static std::string ExpectedSignOf(const std::string& salt, const std::string& method, const std::string& path,
                                    const std::string& body, const std::string& ts);

 private:
  struct Issued {
    std::string login;
    std::string accessToken;
    std::string refreshToken;
  };

  HttpResponse Answer(const std::string& path, const HttpRequest& request);
  HttpResponse AnswerQR(const std::string& path, const HttpRequest& request);
  Issued IssueTokens(const std::string& login);
  const OAuthUser* FindUser(const std::string& login) const;

  std::string salt_;
  mutable std::mutex lock_;
  std::vector<OAuthUser> users_;
  std::vector<Issued> issued_;
  std::map<std::string, std::pair<int, std::string>> scripted_;
  std::vector<OAuthCall> calls_;
  struct QRConfirmation {
    std::string key, login, uid, cid;
  };
  std::vector<QRConfirmation> confirmedQR_;
  int serial_ = 0;
};

// Answers every request under `path` with
// {"method":..,"path":..,"query":..,"headers":[[name,value],..],"body":..}.
void MountEcho(HttpServer& server, const std::string& path = "/echo*");

}  // namespace testkit
