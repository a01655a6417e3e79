/*
 * Plays a token service on a test HTTP server: it signs users in, refreshes tokens, accepts
 * account switches and runs a QR log-in by polling. Handle gets the reply from Answer, which tries
 * a scripted reply, then the signature, then the body, and passes QR paths to AnswerQR; afterwards
 * Handle records the request with its own signature check. Issued tokens are kept in one list that
 * the later requests are looked up in. Answer and Handle lock the same non-recursive mutex one
 * after the other, and the private helpers rely on Answer holding it.
 */
#include "testkit/OAuthService.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <memory>

#include "testkit/Digest.h"

namespace testkit {

namespace {

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

bool ReadJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The object check matters to the callers, which index the result by name; JsonCpp throws when
  // an array or a plain value is indexed that way.
  return reader->parse(text.data(), text.data() + text.size(), value, &errors) && value->isObject();
}

HttpResponse JsonAnswer(int status, const Json::Value& body) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
  response.body = WriteJson(body);
  return response;
}

HttpResponse ErrorAnswer(int status, int code, const char* message) {
  Json::Value body(Json::objectValue);
  // Indexing creates the nested object, giving for example
  // {"error":{"code":401100,"message":"invalid sign"}}.
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  return JsonAnswer(status, body);
}

Json::Value SubAccounts(const OAuthUser& user) {
  Json::Value response(Json::objectValue);
  Json::Value accounts(Json::arrayValue);
  for (const OAuthCompany& company : user.companies) {
    Json::Value item(Json::objectValue);
    item["jid"] = company.jid;
    item["loginName"] = company.loginName;
    item["lastLogin"] = static_cast<Json::Int64>(company.lastLogin);
    item["state"] = company.state;
    item["corpInfo"]["id"] = company.corpId;
    item["corpInfo"]["code"] = company.corpCode;
    item["corpInfo"]["name"] = company.corpName;
    item["corpInfo"]["shortName"] = company.corpShortName;
    accounts.append(item);
  }
  response["subAccounts"] = accounts;
  // Without a personal id the whole "personAccount" member is left out, whereas a user without
  // companies still gets an empty "subAccounts" array.
  if (!user.newUid.empty()) response["personAccount"]["newUid"] = user.newUid;
  return response;
}

}  // namespace

OAuthService::OAuthService(std::string salt) : salt_(std::move(salt)) {}

// The qualifier is needed: inside the class the plain name would find this member again and
// recurse without end.
std::string OAuthService::Sha1Hex(const std::string& text) { return testkit::Sha1Hex(text); }

std::string OAuthService::ExpectedSign(const std::string& salt, const std::string& path, const std::string& body,
                                       const std::string& ts) {
  return Sha1Hex(salt + "POST" + path + Sha1Hex(body) + ts);
}

// For a POST with a body this equals ExpectedSign. With an empty body the two differ, because
// ExpectedSign still includes the digest of the empty text.
std::string OAuthService::ExpectedSignOf(const std::string& salt, const std::string& method, const std::string& path,
                                         const std::string& body, const std::string& ts) {
  return Sha1Hex(salt + method + path + (body.empty() ? std::string() : Sha1Hex(body)) + ts);
}

void OAuthService::ConfirmQR(const std::string& key, const std::string& login, const std::string& uid,
                             const std::string& cid) {
  std::lock_guard<std::mutex> lock(lock_);
  // The key is not compared with those handed out, so it may be confirmed before it is requested.
  // The entry stays in the list, and later pollings of the key find it again.
  confirmedQR_.push_back({key, login, uid, cid});
}

void OAuthService::Mount(HttpServer& server, const std::string& prefix) {
  server.Route("GET", prefix + kLoginQRPath, [this](const HttpRequest& r) { return Handle(r, kLoginQRPath); });
  server.Route("POST", prefix + kLoginQRPollingPath,
               [this](const HttpRequest& r) { return Handle(r, kLoginQRPollingPath); });
  // The prefix belongs only to the route. Handle receives the path without it, and that is the
  // path that is signed and recorded: with prefix "/x", a request to "/x/auth/v1/switchAccount" is
  // signed over "/auth/v1/switchAccount".
  for (const char* path : {kInternalTokenPath, kRefreshTokenPath, kSwitchAccountPath}) {
    std::string route = prefix + path;
    std::string servicePath = path;
    server.Route("POST", route, [this, servicePath](const HttpRequest& r) { return Handle(r, servicePath); });
  }
}

void OAuthService::AddUser(OAuthUser user) {
  std::lock_guard<std::mutex> lock(lock_);
  users_.push_back(std::move(user));
}

void OAuthService::ScriptNext(const std::string& path, int status, std::string body) {
  std::lock_guard<std::mutex> lock(lock_);
  // There is one slot per path, so a second call before the request arrives replaces the first.
  // The path must be given without the mount prefix to be found.
  scripted_[path] = {status, std::move(body)};
}

std::vector<OAuthCall> OAuthService::Calls() const {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

std::string OAuthService::AccessTokenOf(const std::string& login) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Tokens are appended as they are issued, so searching from the back finds the user's latest
  // one.
  for (auto it = issued_.rbegin(); it != issued_.rend(); ++it)
    if (it->login == login) return it->accessToken;
  return {};
}

std::string OAuthService::RefreshTokenOf(const std::string& login) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = issued_.rbegin(); it != issued_.rend(); ++it)
    if (it->login == login) return it->refreshToken;
  return {};
}

// The pointer leads into users_, where a later AddUser may move the elements, so it may be used
// only while the lock is held. The first user added with a login wins.
const OAuthUser* OAuthService::FindUser(const std::string& login) const {
  for (const OAuthUser& user : users_)
    if (user.login == login) return &user;
  return nullptr;
}

// The caller must hold the lock. The serial number rises with each issue and is shared with the QR
// keys, so tokens do not repeat: a first sign-in of ann gives at-ann-1 and rt-ann-1, a refresh
// right after it at-ann-2 and rt-ann-2. Earlier entries stay in the list and remain accepted.
OAuthService::Issued OAuthService::IssueTokens(const std::string& login) {
  ++serial_;
  Issued issued{login, "at-" + login + "-" + std::to_string(serial_), "rt-" + login + "-" + std::to_string(serial_)};
  issued_.push_back(issued);
  return issued;
}

HttpResponse OAuthService::Handle(const HttpRequest& request, const std::string& path) {
  // Answer must return before the lock is taken here, as it locks the same mutex.
  HttpResponse response = Answer(path, request);
  std::lock_guard<std::mutex> lock(lock_);
  OAuthCall call;
  call.path = path;
  call.headers = request.headers;
  call.body = request.body;
  // The signature is worked out again rather than taken from the answer, so a call that got a
  // scripted reply still shows whether it was signed correctly.
  call.signatureValid = request.Header("x-sign") == ExpectedSign(salt_, path, request.body, request.Header("x-ts"));
  // The QR code is fetched by GET without a body, so the POST-only formula does not fit; this
  // result replaces the one above.
  if (path == kLoginQRPath || path == kLoginQRPollingPath)
    call.signatureValid =
        request.Header("x-sign") == ExpectedSignOf(salt_, request.method, path, request.body, request.Header("x-ts"));
  call.status = response.status;
  calls_.push_back(std::move(call));
  return response;
}

HttpResponse OAuthService::Answer(const std::string& path, const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(lock_);
  // A scripted reply goes ahead of the signature and body checks, so even a badly signed request
  // uses it up. It is copied out before the erase, which invalidates the iterator.
  auto scripted = scripted_.find(path);
  if (scripted != scripted_.end()) {
    HttpResponse response;
    response.status = scripted->second.first;
    response.body = scripted->second.second;
    response.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    scripted_.erase(scripted);
    return response;
  }
  if (path == kLoginQRPath || path == kLoginQRPollingPath) return AnswerQR(path, request);
  std::string ts = request.Header("x-ts");
  // A missing time stamp is refused even if the signature matches one computed over an empty
  // stamp.
  if (ts.empty() || request.Header("x-sign") != ExpectedSign(salt_, path, request.body, ts))
    return ErrorAnswer(401, kOAuthBadSignature, "invalid sign");
  Json::Value body;
  if (!ReadJson(request.body, &body)) return ErrorAnswer(400, 400000, "invalid body");

  if (path == kInternalTokenPath) {
    const OAuthUser* user = FindUser(body["loginString"].asString());
    // An unknown login and a wrong password get the same answer. A missing member reads as an
    // empty string.
    if (!user || user->password != body["password"].asString())
      return ErrorAnswer(400, kOAuthWrongPassword, "wrong account or password");
    Issued issued = IssueTokens(user->login);
    Json::Value answer(Json::objectValue);
    answer["userState"] = user->userState;
    answer["companyActivated"] = user->companyActivated;
    answer["result"] = user->result;
    answer["accessToken"] = issued.accessToken;
    answer["accessTokenExpiresAt"] = "2030-01-01T00:00:00Z";
    answer["refreshToken"] = issued.refreshToken;
    answer["refreshTokenExpiresAt"] = "2030-02-01T00:00:00Z";
    answer["accountDetails"]["loginType"] = user->loginType;
    answer["getSubAccountsResponse"] = SubAccounts(*user);
    return JsonAnswer(200, answer);
  }
  if (path == kRefreshTokenPath) {
    std::string token = body["refreshToken"].asString();
    const OAuthUser* user = nullptr;
    // Tokens are issued only after this loop, because IssueTokens appends to the list being walked
    // here. A token whose login has no added user, which a QR confirmation can produce, ends up as
    // unknown too.
    for (const Issued& issued : issued_)
      if (issued.refreshToken == token) user = FindUser(issued.login);
    if (!user) return ErrorAnswer(400, kOAuthUnknownRefreshToken, "unknown refresh token");
    Issued issued = IssueTokens(user->login);
    Json::Value answer(Json::objectValue);
    answer["expiresIn"] = 7200;
    answer["refreshToken"] = issued.refreshToken;
    answer["accessToken"] = issued.accessToken;
    answer["tokenType"] = "bearer";
    answer["originalClientDefaultSubAccountState"] = 0;
    answer["refreshTokenExpiresAt"] = "2030-02-01T00:00:00Z";
    answer["getSubAccountsResponse"] = SubAccounts(*user);
    return JsonAnswer(200, answer);
  }
  // The switch to a company account: the access token in the body and both headers.
  std::string token = body["accessToken"].asString();
  // The token must be one that was issued, to whichever login. Comparing it with the headers alone
  // would let a request without a token through, as three empty strings are equal.
  bool known = false;
  for (const Issued& issued : issued_) known = known || issued.accessToken == token;
  if (!known || request.Header("x-auth-token") != token || request.Header("x-sid") != token)
    return ErrorAnswer(401, kOAuthBadToken, "invalid access token");
  return JsonAnswer(200, Json::Value(Json::objectValue));
}

// Called with the lock held.
HttpResponse OAuthService::AnswerQR(const std::string& path, const HttpRequest& request) {
  const std::string ts = request.Header("x-ts");
  // The method is part of this signature, so a fetch without a body signs salt, "GET", path and
  // time stamp.
  if (ts.empty() || request.Header("x-sign") != ExpectedSignOf(salt_, request.method, path, request.body, ts))
    return ErrorAnswer(401, kOAuthBadSignature, "invalid sign");
  if (path == kLoginQRPath) {
    // The key is not stored; a confirmation is matched later by its text alone. As the serial is
    // shared with the tokens, keys need not be numbered consecutively.
    ++serial_;
    Json::Value answer(Json::objectValue);
    answer["key"] = "qr-key-" + std::to_string(serial_);
    answer["qrCode"] = "https://qr.example/login?key=qr-key-" + std::to_string(serial_);
    answer["timeline"] = static_cast<Json::Int64>(120000);
    return JsonAnswer(200, answer);
  }
  Json::Value body;
  if (!ReadJson(request.body, &body)) return ErrorAnswer(400, 400000, "invalid body");
  const std::string key = body["key"].asString();
  Json::Value answer(Json::objectValue);
  // Waiting is the default and also the answer for a key that was never handed out.
  answer["status"] = 1;
  for (const QRConfirmation& confirmation : confirmedQR_) {
    if (confirmation.key != key) continue;
    // The loop runs on after a match: a key confirmed twice has tokens issued for both entries,
    // and the answer carries those of the later one.
    Issued issued = IssueTokens(confirmation.login);
    answer["status"] = 2;
    answer["refreshToken"] = issued.refreshToken;
    answer["accessToken"] = issued.accessToken;
    answer["uid"] = confirmation.uid;
    answer["cid"] = confirmation.cid;
  }
  return JsonAnswer(200, answer);
}

void MountEcho(HttpServer& server, const std::string& path) {
  server.Route("*", path, [](const HttpRequest& request) {
    Json::Value answer(Json::objectValue);
    answer["method"] = request.method;
    answer["path"] = request.path;
    answer["query"] = request.query;
    // Pairs in an array keep the order of the headers and repeated names, which an object keyed by
    // name would lose.
    Json::Value headers(Json::arrayValue);
    for (const auto& [name, value] : request.headers) {
      Json::Value pair(Json::arrayValue);
      pair.append(name);
      pair.append(value);
      headers.append(pair);
    }
    answer["headers"] = headers;
    answer["body"] = request.body;
    return JsonAnswer(200, answer);
  });
}

}  // namespace testkit
