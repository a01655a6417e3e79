/*
 * Asks the account gateway for tokens with signed JSON requests and turns the replies into records
 * for a callback. InternalToken, RefreshToken and SwitchAccount each build a body and pass it to
 * QueueSigned, which signs it and adds a task. NWOA_RetrieveKelda queues one of the first two,
 * then lets RetrieveKeldaProc run the exchange on an asynchronous task. OnRequestSuccess and
 * OnRequestFailed leave the status in m_result and the records in m_verify or m_grant. The client
 * owns those records, so they must be used before it is released.
 */
#include "core/net/KeldaHttpPro.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "basewell/basewell.h"
#include "core/dispatch/AppCall.h"
#include "core/http/EngineSettings.h"
#include "core/util/AsyncTask.h"
#include "core/util/NetLog.h"
#include "core/net/TestSwitches.h"
#include "core/util/JsonValue.h"
#include "core/util/NetworkUtil.h"
#include "heapwell/heapwell.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace wirelane {

const char* const kKeldaClientSecret = "m3kdr7tyhb2nzcxe8vwjupg4ia6l1s5q";

namespace {

// Without a configured gateway the account's password must go nowhere: the default is a
// reserved name that never resolves.
const char* const kDefaultKeldaUrl = "https://kelda-gateway.invalid";
const char* const kInternalTokenPath = "/auth/v1/oauth2/internalToken";
const char* const kRefreshTokenPath = "/auth/v1/oauth2/token";
const char* const kSwitchAccountPath = "/auth/v1/switchAccount";

// Gives an empty string when no digest could be made; FillHeaders then leaves out the signature
// header.
std::string Sha1Hex(const std::string& text) {
  char* digest = nullptr;
  std::string result;
  if (PALA_Sha1(text.c_str(), &digest) == 0 && digest) result = digest;
  if (digest) PALA_FreeMemory(digest);
  return result;
}

// Compact JSON with its members in name order and a line feed at the end.
std::string WriteBody(const Json::Value& body) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, body) + "\n";
}

// Accepts only an object at the top level, because jsoncpp's lookup by name fails on arrays and
// plain values. A null or empty reply is refused before parsing.
bool ParseObject(const char* reply, Json::Value* root) {
  if (!reply || !*reply) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const char* end = reply + std::strlen(reply);
  return reader->parse(reply, end, root, &errors) && root->isObject();
}

// The const reference matters: looking up an absent key through it yields a null value and does
// not add the key to the object.
WCHAR* Text(const Json::Value& object, const char* key) { return JsonValueOSStringDup(object[key]); }

// Fills one element in place. An entry that is not an object leaves its element as it was created,
// and one without a usable corpInfo still keeps its jid, login name, last login and state.
void ParseCorpAccount(const Json::Value& item, NWOS_CorpAccountModel* account) {
  if (!item.isObject()) {
    NET_LOG_AS("CKeldaHttpPro::ParseSubAccounts", "unkown_error", "account is not json object");
    return;
  }
  account->jid = Text(item, "jid");
  account->loginName = Text(item, "loginName");
  account->lastLogin = JsonValueToInt64(item["lastLogin"]);
  account->state = JsonValueToInt(item["state"]);
  const Json::Value& corp = item["corpInfo"];
  if (!corp.isObject()) {
    NET_LOG_AS("CKeldaHttpPro::ParseSubAccounts", "unkown_error", "corpInfo is not json object");
    return;
  }
  account->corpInfo.cid = Text(corp, "id");
  account->corpInfo.code = Text(corp, "code");
  account->corpInfo.name = Text(corp, "name");
  account->corpInfo.shortName = Text(corp, "shortName");
}

// A reply without sub-accounts is normal and passes without a log line; only a member of the wrong
// type is logged.
void ParseSubAccounts(const Json::Value& root, NWOS_SubAccountsModel* model) {
  if (!root.isMember("getSubAccountsResponse")) return;
  const Json::Value& response = root["getSubAccountsResponse"];
  if (!response.isObject()) {
    NET_LOG_AS("CKeldaHttpPro::ParseSubAccounts", "unkown_error", "subAccountsResponse is not json object");
    return;
  }
  const Json::Value& accounts = response["subAccounts"];
  if (accounts.isArray() && !accounts.empty()) {
    model->pSubAccounts = NWOS_CorpAccountModel_New(accounts.size());
    if (model->pSubAccounts) {
      // The count is set only once the array exists, so it never promises elements that are not
      // there. It includes malformed entries: of three accounts with a bad second one, the count
      // is 3 and the second element stays as created.
      model->nSubAccountsNum = accounts.size();
      for (Json::ArrayIndex i = 0; i < accounts.size(); ++i) ParseCorpAccount(accounts[i], &model->pSubAccounts[i]);
    }
  }
  // Read independently of the list, so a reply with no sub-accounts can still name the personal
  // account.
  const Json::Value& person = response["personAccount"];
  if (person.isObject()) model->stPersonAccount.imId = Text(person, "newUid");
}

}  // namespace

// Without an owner the uid, cid and aid headers go out empty and SwitchAccount refuses to run.
CKeldaHttpPro::CKeldaHttpPro(const KeldaOwner* owner) {
  m_result = kNotFinished;
  if (owner) {
    m_hasOwner = true;
    m_owner = *owner;
  }
}

CKeldaHttpPro::~CKeldaHttpPro() { FreeAnswers(); }

void CKeldaHttpPro::FreeAnswers() {
  NWOS_VerifyAccountResponse_Free(m_verify);
  // Cleared because the destructor frees again after a failed request has already done so.
  m_verify = nullptr;
  NWOS_GrantOauthTokenResponse_Free(m_grant);
  m_grant = nullptr;
}

// Uses the first configured entry only. A failed lookup, an empty list or an empty address all
// lead to the default.
std::string CKeldaHttpPro::GetBaseUrl() {
  ADDRA_WebservoEntry* entries = nullptr;
  INT count = 0;
  std::string url;
  if (ADDRA_GetWebservoUrls(u"kelda_gateway", &entries, &count) == 0 && entries && count > 0)
    url = qv::Utf16ToUtf8(qv::WideView(entries[0].url));
  if (entries) PALA_FreeMemory(entries);
  // Keeps the address within 1023 bytes: one of 1500 is cut to 1023, one of 1023 stays whole.
  if (url.size() >= 1024) url.resize(1023);
  return url.empty() ? kDefaultKeldaUrl : url;
}

std::string CKeldaHttpPro::SigningSalt() {
  // A non-empty salt from the test settings replaces the built one, but only while their enabled
  // value is above 0.
  if (NWO_ReadTestInt(u"WEBSERVICE", u"enabled", 0) > 0) {
    WCHAR salt[1025] = {};
    NWO_ReadTestString(u"WEBSERVICE", u"kelda_salt_string", salt, 1025);
    if (salt[0]) return qv::Utf16ToUtf8(qv::WideView(salt));
  }
  // Must come before the read below, which returns what this call prepares.
  NWO_BuildSignSalt();
  return NWO_GetSignSalt();
}

// Hashes salt, "POST", path, the digest of the body and the decimal time, joined without
// separators. For "/auth/v1/switchAccount" at 1700000000000 the text is the salt, then
// "POST/auth/v1/switchAccount", the body's digest and "1700000000000".
std::string CKeldaHttpPro::Sign(const std::string& salt, const std::string& path, const std::string& body,
                                int64_t ts) {
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%" PRId64, ts);
  return Sha1Hex(salt + "POST" + path + Sha1Hex(body) + stamp);
}

void CKeldaHttpPro::FillHeaders(HttpTaskInfo* task, const std::string& sign, int64_t ts,
                                const char* accessToken) const {
  char device[512] = {};
  PALA_GetDeviceId(device, sizeof(device));
  WCHAR version[128] = {};
  PALA_GetAppVersion(version, 128);
  task->headers["x-source"] = "client";
  task->headers["x-did"] = device;
  task->headers["x-app-version"] = qv::Utf16ToUtf8(qv::WideView(version));
  task->headers["x-uid"] = m_hasOwner ? m_owner.uid : "";
  task->headers["x-cid"] = m_hasOwner ? m_owner.cid : "";
  task->headers["x-aid"] = m_hasOwner ? m_owner.aid : "";
  task->headers["x-locale"] = "";
  task->AddHeaderLine("x-client:win");
  task->AddHeaderLine("Content-Type: application/json; charset=utf-8");
  // A time of 0 means no time header, just as an empty signature means no signature header.
  if (ts != 0) task->headers["x-ts"] = std::to_string(ts);
  if (!sign.empty()) task->headers["x-sign"] = sign;
  // Null and empty differ here: null leaves both token headers out, while "" sends them with empty
  // values.
  if (accessToken) {
    task->headers["x-sid"] = accessToken;
    task->headers["x-auth-token"] = accessToken;
  }
}

void CKeldaHttpPro::QueueSigned(const char* path, int32_t type, const std::string& body, const char* accessToken) {
  HttpTaskInfo task;
  task.url = GetBaseUrl() + path;
  task.requestType = type;
  task.body = body;
  // Taken once, because the time in the header must be the one that was signed. For the same
  // reason path and body are used unchanged in both the task and the signature.
  int64_t ts = static_cast<int64_t>(NWO_GetCurrentTimeMs());
  FillHeaders(&task, Sign(SigningSalt(), path, body, ts), ts, accessToken);
  AddTask(std::move(task));
}

bool CKeldaHttpPro::InternalToken(const NWOS_LoginAccount* account) {
  if (!account || !account->szAccount[0]) return false;
  // An account not marked personal may pass here with an empty password; NWOA_RetrieveKelda is
  // stricter and asks for one in either case.
  if (account->bPersonal && !account->szPassword[0]) {
    NET_LOG_AS("CKeldaHttpPro::InternalToken", "unkown_error", "It's a personal account but not password");
    return false;
  }
  Json::Value body(Json::objectValue);
  body["loginString"] = qv::Utf16ToUtf8(qv::WideView(account->szAccount));
  body["password"] = qv::Utf16ToUtf8(qv::WideView(account->szPassword));
  body["client"] = "win";
  body["device"] = "pc";
  body["clientId"] = "quorvel_win";
  body["clientSecret"] = kKeldaClientSecret;
  body["longTokenTtl"] = false;
  body["getSubAccounts"] = true;
  QueueSigned(kInternalTokenPath, KELDA_REQUEST_INTERNAL_TOKEN, WriteBody(body), nullptr);
  return true;
}

// Returns true in every case: a null token is sent as an empty one, and the outcome shows only in
// the status.
bool CKeldaHttpPro::RefreshToken(const char* refreshToken) {
  Json::Value body(Json::objectValue);
  body["grantType"] = "GRANT_TYPE_REFRESH_TOKEN";
  body["code"] = "";
  body["redirectUri"] = "";
  body["refreshToken"] = refreshToken ? refreshToken : "";
  body["client"] = "win";
  body["clientId"] = "quorvel_win";
  body["clientSecret"] = kKeldaClientSecret;
  body["getSubAccounts"] = true;
  QueueSigned(kRefreshTokenPath, KELDA_REQUEST_REFRESH_TOKEN, WriteBody(body), nullptr);
  return true;
}

bool CKeldaHttpPro::SwitchAccount(const char* accessToken, const char16_t* companyJid) {
  if (!m_hasOwner) return false;
  std::string jid = qv::Utf16ToUtf8(qv::WideView(companyJid));
  size_t at = jid.find('@');
  std::string user = jid.substr(0, at);
  // Takes what lies between '@' and '/'. For "u1@c9/pc" at is 2 and the slash is at 5, so 5 - 2 -
  // 1 = 2 characters give "c9". Without a slash the count is huge and substr stops at the end;
  // without '@' the whole text is the user and the company is empty.
  std::string company = at == std::string::npos ? std::string() : jid.substr(at + 1, jid.find('/', at) - at - 1);
  Json::Value body(Json::objectValue);
  body["subAccount"]["user"] = user;
  body["subAccount"]["company"] = company;
  body["accessToken"] = accessToken ? accessToken : "";
  // A missing token becomes "" and not null, so the token headers are still sent.
  QueueSigned(kSwitchAccountPath, KELDA_REQUEST_SWITCH_ACCOUNT, WriteBody(body), accessToken ? accessToken : "");
  return true;
}

// The caller owns the returned record. Null means that the reply was not a JSON object or the
// record could not be allocated.
NWOS_VerifyAccountResponse* CKeldaHttpPro::ParseVerifyAccountResponse(const char* reply) {
  Json::Value root;
  if (!ParseObject(reply, &root)) return nullptr;
  NWOS_VerifyAccountResponse* answer = NWOS_VerifyAccountResponse_New(1);
  if (!answer) return nullptr;
  answer->userState = JsonValueToInt(root["userState"]);
  answer->companyActivated = JsonValueToInt(root["companyActivated"]);
  answer->result = JsonValueToInt(root["result"]);
  answer->accessToken = Text(root, "accessToken");
  answer->accessTokenExpiresAt = Text(root, "accessTokenExpiresAt");
  answer->refreshToken = Text(root, "refreshToken");
  answer->refreshTokenExpiresAt = Text(root, "refreshTokenExpiresAt");
  const Json::Value& details = root["accountDetails"];
  answer->loginType = details.isObject() ? JsonValueToInt(details["loginType"]) : 0;
  ParseSubAccounts(root, &answer->getSubAccountsResponse);
  return answer;
}

// Ownership and null results are as in ParseVerifyAccountResponse, and both read the accounts
// through ParseSubAccounts, so a change there affects both.
NWOS_GrantOauthTokenResponse* CKeldaHttpPro::ParseGrantOauthTokenResponse(const char* reply) {
  Json::Value root;
  if (!ParseObject(reply, &root)) return nullptr;
  NWOS_GrantOauthTokenResponse* answer = NWOS_GrantOauthTokenResponse_New(1);
  if (!answer) return nullptr;
  answer->expiresIn = Text(root, "expiresIn");
  answer->refreshToken = Text(root, "refreshToken");
  answer->accessToken = Text(root, "accessToken");
  answer->tokenType = Text(root, "tokenType");
  answer->originalClientDefaultSubAccountState = JsonValueToInt(root["originalClientDefaultSubAccountState"]);
  answer->refreshTokenExpiresAt = Text(root, "refreshTokenExpiresAt");
  ParseSubAccounts(root, &answer->getSubAccountsResponse);
  return answer;
}

// Status -1 stands for a missing task or an empty reply, 2 for a reply that is not a JSON object,
// and 0 for the rest. The type of the task picks the record to replace; a switch-account reply
// sets the status alone and its content is not kept.
int32_t CKeldaHttpPro::OnRequestSuccess(const HttpTaskInfo* task, const char* reply) {
  if (!task || !reply || !*reply) return m_result = -1;
  Json::Value root;
  if (!ParseObject(reply, &root)) return m_result = 2;
  if (task->requestType == KELDA_REQUEST_INTERNAL_TOKEN) {
    NWOS_VerifyAccountResponse_Free(m_verify);
    m_verify = ParseVerifyAccountResponse(reply);
  } else if (task->requestType == KELDA_REQUEST_REFRESH_TOKEN) {
    NWOS_GrantOauthTokenResponse_Free(m_grant);
    m_grant = ParseGrantOauthTokenResponse(reply);
  }
  return m_result = 0;
}

// The gateway's own error code wins over the code passed in. With code 400, a reply of
// {"error":{"code":500518}} gives 500518, {} gives 400, and text that is not a JSON object gives
// 2. Earlier records are dropped first, so none outlives a failure.
int32_t CKeldaHttpPro::OnRequestFailed(const HttpTaskInfo* task, const char* reply, int32_t code) {
  FreeAnswers();
  if (task && reply && *reply) {
    Json::Value root;
    if (!ParseObject(reply, &root)) return m_result = 2;
    const Json::Value& error = root["error"];
    if (error.isObject()) return m_result = JsonValueToInt(error["code"]);
  }
  return m_result = code;
}

namespace {

// Takes over the client reference and the account copy and gives up both at the end, whether or
// not the callback ran. The callback must therefore copy whatever it wants to keep from the
// account and the answers.
void RetrieveKeldaProc(CKeldaHttpPro* client, NWOS_LoginAccount* account, bool passwordPath,
                       NWOA_KeldaCallback callback, void* userData) {
  // What the callback receives when Query does not start the exchange.
  int32_t code = 2147483647;
  bool succeeded = false;
  if (client->Query()) {
    client->WaitDone();
    code = client->status();
    // Only the password path translates this code; a refresh that fails with 500518 reports it
    // unchanged.
    if (passwordPath && code == 500518) code = 770000;
    succeeded = code == 0;
  }
  {
    // Counted before the mark is read: either this callback sees the close, or the close
    // waits for it.
    const CAppCall call;
    if (!NetTakeAppQuery(client)) {
      NET_LOG_AS("NWOA_RetrieveKelda", "client_debug", "The library was closed meanwhile: no callback");
    } else {
      // On success the answer of the path taken is filled, verify for a password and grant for a
      // token; on any other code both are null.
      callback(code, account, succeeded ? client->verifyAnswer() : nullptr,
               succeeded ? client->grantAnswer() : nullptr, userData);
    }
  }
  client->Release();
  NWOS_LoginAccount_Free(account);
}

}  // namespace

}  // namespace wirelane

using namespace wirelane;

// Returns 0 once the work has been handed to a task, which says nothing about the login itself;
// that outcome reaches only the callback. With -1 the callback is not called for a refused
// argument or a failed copy.
extern "C" WIRELANE_API int32_t WINAPI NWOA_RetrieveKelda(const NWOS_LoginAccount* account,
                                                          NWOA_KeldaCallback callback, void* userData) {
  // Exceptions must not cross the C interface, so each one ends as -1.
  try {
    // Comes before any request is built, since SigningSalt reads these settings.
    NWO_LoadTestSwitches();
    if (!callback) {
      NET_LOG_AS("NWOA_RetrieveKelda", "unkown_error", "The callback is null");
      return -1;
    }
    if (!account) {
      NET_LOG_AS("NWOA_RetrieveKelda", "unkown_error", "The account is null");
      return -1;
    }
    // A token takes precedence: when both a token and a password are given, the password is not
    // used.
    bool hasToken = account->szToken[0] != 0;
    if (!hasToken && !(account->szAccount[0] && account->szPassword[0])) {
      NET_LOG_AS("NWOA_RetrieveKelda", "unkown_error", "The password or token is null");
      return -1;
    }
    // The task outlives this call, so it works on its own copy and the caller may free the
    // original on return.
    NWOS_LoginAccount* copy = NWOS_LoginAccount_Dup(account);
    if (!copy) return -1;
    auto* client = new CKeldaHttpPro(nullptr);
    if (hasToken)
      client->RefreshToken(qv::Utf16ToUtf8(qv::WideView(copy->szToken)).c_str());
    else
      client->InternalToken(copy);
    bool passwordPath = !hasToken;
    // A close cuts its exchange and leaves out its callback.
    NetAddAppQuery(client, [client] { client->Abandon(); });
    // Started only after the client is registered; otherwise the task's NetTakeAppQuery could find
    // no entry and leave out the callback.
    RunAsyncTask(nullptr, [client, copy, passwordPath, callback, userData] {
      RetrieveKeldaProc(client, copy, passwordPath, callback, userData);
    });
    return 0;
  } catch (...) {
    return -1;
  }
}

