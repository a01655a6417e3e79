// The six account requests: signed form POSTs whose body names the service call and carries
// the request data, and the reading of their answers.
#include <cstdio>

#include "AccountRequest.h"
#include "basewell/basewell.h"
#include "kelda/kelda.h"
#include "shared/AnswerReading.h"
#include "urlatlas/urlatlas.h"

namespace rollcall {

using webhall::FieldRule;
using webhall::Narrow;
using webhall::Sha1Text;
using webhall::Wide;

// BuildRequest puts this text at the front of what it signs.
const char* GetSignSalt() { return webhall::GetSignSalt("rc4k", u"rollcall_salt_string"); }

namespace {

struct AccountKind {
  int type;
  const char* name;
  const char* api;
};
// Indexed by request type minus 53, so the entries must stay in the order of the enum without
// gaps: type 56 is entry 3, person.account.accountInfo. A new type needs its row at the matching
// place.
constexpr AccountKind kKinds[] = {
    {HTTP_ACCOUNT_LOGIN, "HTTP_ACCOUNT_LOGIN", "mobile.common.login"},
    {HTTP_ACCOUNT_IVAITATIONLIST, "HTTP_ACCOUNT_IVAITATIONLIST", "person.account.invitationList"},
    {HTTP_ACCOUNT_AGREEIVAITATION, "HTTP_ACCOUNT_AGREEIVAITATION", "person.account.agreeInvitation"},
    {HTTP_ACCOUNT_ACCOUNTINFO, "HTTP_ACCOUNT_ACCOUNTINFO", "person.account.accountInfo"},
    {HTTP_ACCOUNT_UPDATEACCOUNT, "HTTP_ACCOUNT_UPDATEACCOUNT", "person.account.updatePersonInfo"},
    {HTTP_ACCOUNT_TAKETOKEN, "HTTP_ACCOUNT_TAKETOKEN", "person.account.takeToken"},
};

// There is no range check; the type must lie between HTTP_ACCOUNT_LOGIN and
// HTTP_ACCOUNT_TAKETOKEN.
const AccountKind& KindOf(int type) { return kKinds[type - HTTP_ACCOUNT_LOGIN]; }

// Null text and a failed conversion both give an empty string. The encoded buffer belongs to the
// PALA allocator, so it is copied and then freed with PALA_FreeMemory.
std::string Utf8(const WCHAR* text) {
  char* encoded = nullptr;
  std::string result;
  if (text && PALA_Utf8Encode(text, &encoded) && encoded) result = encoded;
  if (encoded) PALA_FreeMemory(encoded);
  return result;
}

// Adds "format" (one "%s") with the UTF-8 form of the value; nothing for an empty value.
// The line is as long as the value needs: sessions and signatures are never cut.
int AddHttpHeader(const WCHAR* value, CKTWebservo* service, const char* format) {
  // Returning before AddHeader means that an unknown uid or session leaves its header out
  // altogether instead of sending it blank.
  if (!value || !value[0]) return -1;
  char* encoded = nullptr;
  if (!PALA_Utf8Encode(value, &encoded) || !encoded) return -1;
  std::string line = format;
  // The 2 is the length of the placeholder: "x-uid: %s" with the value 42 becomes "x-uid: 42". The
  // format must contain the placeholder, because replace throws when find has no match.
  line.replace(line.find("%s"), 2, encoded);
  PALA_FreeMemory(encoded);
  service->AddHeader(line.c_str());
  return 0;
}

void FillAccountHeaders(const std::u16string& signature, const std::u16string& session, CKTWebservo* service,
                        int64_t stamp, const std::u16string& newUid, bool withSession) {
  char sysId[256] = {};
  PALA_GetSysID(sysId, sizeof sysId);
  WCHAR version[512] = {};
  PALA_GetAppVersion(version, 512);
  WCHAR uid[128] = {};
  WCHAR cid[128] = {};
  IKeldaSession* kelda = nullptr;
  // Without a Kelda session both buffers stay empty, and AddHttpHeader then skips x-uid and x-cid.
  if (KELDA_GetSession(&kelda) == 0 && kelda) {
    kelda->GetUID(uid, 128);
    kelda->GetCID(cid, 128);
  }
  // The system id is narrow text, so it is widened first to go through the same UTF-8 path as the
  // other values.
  AddHttpHeader(Wide(sysId).c_str(), service, "x-did: %s");
  AddHttpHeader(version, service, "x-app-version: %s");
  AddHttpHeader(uid, service, "x-uid: %s");
  AddHttpHeader(cid, service, "x-cid: %s");
  service->AddHeader("x-client: VUV");
  char stampLine[256];
  // The cast makes the argument match %lld on platforms where int64_t is a plain long.
  std::snprintf(stampLine, sizeof stampLine, "x-ts: %lld", static_cast<long long>(stamp));
  service->AddHeader(stampLine);
  AddHttpHeader(signature.c_str(), service, "x-sign: %s");
  // A login is sent without these two, since its answer is what supplies them. For the other
  // types, UpdateSidHeader later looks for the x-sid line added here.
  if (withSession) {
    AddHttpHeader(session.c_str(), service, "x-sid: %s");
    AddHttpHeader(newUid.c_str(), service, "x-new-uid: %s");
  }
}

// Builds the signed request of a type with its request data ("[...]").
CEMHttpRequest* BuildRequest(int type, const std::string& requestData) {
  const AccountKind& kind = KindOf(type);
  WCHAR url[1024] = {};
  // With a URL set here, PickRequest can send the request without waiting for the address lookup,
  // which matters for a login that must go out early.
  ADDRA_GetWebLoginUrlForXP(url, 1024);
  // For the token request, for example, the body is "api=person.account.takeToken&reqData=[]".
  const std::string body = std::string("api=") + kind.api + "&reqData=" + requestData;
  // Read once, because the same number goes into the signature and into x-ts; two readings could
  // differ and the signature would no longer fit the header.
  const int64_t stamp = webhall::RecordhubCurrentTime();
  // The parts are joined without separators: salt, api name, the digest of the request data, and
  // the stamp in decimal. The digest is taken over exactly the text that the body carries, so both
  // must come from the same string.
  const std::string signedText =
      std::string(GetSignSalt()) + kind.api + Sha1Text(requestData) + std::to_string(stamp);
  const std::u16string signature = Wide(Sha1Text(signedText).c_str());
  CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_POST);
  // The builders pass this null on, and StartAccountLogin answers it with id 0.
  if (!service) return nullptr;
  service->SetBody(body.c_str(), static_cast<int>(body.size()), 0);
  // From here the request owns the service and frees it in its destructor. The request itself
  // starts with one reference, which the builder's caller receives.
  auto* request = new CEMHttpRequest(type, kind.name, service);
  request->SetUrl(url);
  // Session and new uid are copied as they stand now. If a later login changes the session, Worker
  // rewrites only x-sid before a repeat.
  FillAccountHeaders(signature, SessionText(), service, stamp, NewUid(), type != HTTP_ACCOUNT_LOGIN);
  request->SetHandler(OnAccountReceive);
  return request;
}

// Wraps the object as the single element of an array, so an object with uid 7 becomes
// [{"uid":"7"}].
std::string RequestData(const Json::Value& object) {
  std::string text = webhall::WriteJsonCompact(object);
  // A line end left by the JSON writer would otherwise land inside the brackets and in the signed
  // digest.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return "[" + text + "]";
}

bool Empty(const WCHAR* text) { return !text || !text[0]; }

}  // namespace

CEMHttpRequest* CreateRequestAccountLogin(const WCHAR* account, const WCHAR* accessToken) {
  // Only the access token is required; an empty account name is still sent. Without a token no
  // login is queued, and StartAccountLogin returns 0.
  if (Empty(accessToken)) return nullptr;
  Json::Value object(Json::objectValue);
  object["client"] = "win";
  object["loginName"] = Utf8(account);
  object["token"] = Utf8(accessToken);
  object["type"] = 2;
  return BuildRequest(HTTP_ACCOUNT_LOGIN, RequestData(object));
}

CEMHttpRequest* CreateRequestAccountInvitationList() {
  // The uid comes from the latest login answer, so until a login has stored one this builder
  // returns null. The agree and account-info builders keep the same rule.
  const std::u16string uid = NewUid();
  if (uid.empty()) return nullptr;
  Json::Value object(Json::objectValue);
  object["uid"] = Utf8(uid.c_str());
  return BuildRequest(HTTP_ACCOUNT_IVAITATIONLIST, RequestData(object));
}

CEMHttpRequest* CreateRequestAccountAgreeInvitation(const WCHAR* cid) {
  const std::u16string uid = NewUid();
  if (uid.empty()) return nullptr;
  Json::Value object(Json::objectValue);
  // A null cid is not refused; Utf8 turns it into an empty string.
  object["cid"] = Utf8(cid);
  object["uid"] = Utf8(uid.c_str());
  return BuildRequest(HTTP_ACCOUNT_AGREEIVAITATION, RequestData(object));
}

CEMHttpRequest* CreateRequestAccountAccountInfo() {
  const std::u16string uid = NewUid();
  if (uid.empty()) return nullptr;
  Json::Value object(Json::objectValue);
  object["uid"] = Utf8(uid.c_str());
  return BuildRequest(HTTP_ACCOUNT_ACCOUNTINFO, RequestData(object));
}

CEMHttpRequest* CreateRequestUpdateAccountInfo(const WCHAR* uid, const WCHAR* username, const WCHAR* sex) {
  // All three texts must be given. The uid here is the caller's, not the stored one, so this
  // builder does not depend on an earlier login answer.
  if (Empty(uid) || Empty(username) || Empty(sex)) return nullptr;
  Json::Value object(Json::objectValue);
  object["sex"] = Utf8(sex);
  object["uid"] = Utf8(uid);
  object["username"] = Utf8(username);
  return BuildRequest(HTTP_ACCOUNT_UPDATEACCOUNT, RequestData(object));
}

// Carries no data of its own: the account shows only in the headers, and the empty array keeps the
// reqData form the other calls use.
CEMHttpRequest* CreateRequestAccountTakeToken() { return BuildRequest(HTTP_ACCOUNT_TAKETOKEN, "[]"); }

// ---------------------------------------------------------------- answers

namespace {

// Makes the result record and attaches it to the output before any field is read, so the parsers
// fill it in place. A value that is not an object, or has no members, gives null and leaves the
// output without a result.
template <class T>
T* ValueRecord(HTTPS_Output* output, const Json::Value& value, T* (*make)()) {
  if (!value.isObject() || value.empty()) return nullptr;
  T* record = make();
  if (record) webhall::AttachResult(output, record);
  return record;
}

// Flattens the nested login answer into one record. Both "user" and "personAccount" have a "token"
// member, which is why they are read with separate rules: the first goes to userToken, the second
// to personToken.
void ParseLogin(HTTPS_Output* output, const Json::Value& value) {
  auto* info = ValueRecord(output, value, HTTPS_AccountLoginInfo_New);
  if (!info) return;
  webhall::WalkMembers(value, [&](const std::string& key, const Json::Value& member) {
    if (key == "user") {
      webhall::ReadFields(info,
                          {WH_FIELD(HTTPS_AccountLoginInfo, "companyId", Text, companyId),
                           WH_FIELD(HTTPS_AccountLoginInfo, "userId", Text, userId),
                           WH_FIELD(HTTPS_AccountLoginInfo, "userName", Text, userName),
                           WH_FIELD(HTTPS_AccountLoginInfo, "token", Text, userToken)},
                          member);
    } else if (key == "personAccount") {
      webhall::ReadFields(info,
                          {WH_FIELD(HTTPS_AccountLoginInfo, "newUid", Text, newUid),
                           WH_FIELD(HTTPS_AccountLoginInfo, "token", Text, personToken),
                           WH_FIELD(HTTPS_AccountLoginInfo, "url", Text, url)},
                          member);
    } else {
      webhall::ReadField(info,
                         {WH_FIELD(HTTPS_AccountLoginInfo, "code", Int32, code),
                          WH_FIELD(HTTPS_AccountLoginInfo, "msession", Text, msession)},
                         key, member);
    }
  });
  // Done after the walk because msession sits at the top level and newUid inside "personAccount",
  // and either may come first. This runs within StartRequest, so the new session is in place
  // before the worker picks the next request.
  StoreLoginAnswer(info->msession, info->newUid);
}

void ParseInvitationList(HTTPS_Output* output, const Json::Value& value) {
  auto* info = ValueRecord(output, value, HTTPS_AccountInvitationListInfo_New);
  if (!info) return;
  webhall::WalkMembers(value, [&](const std::string& key, const Json::Value& member) {
    // Each element of the array becomes a company record of its own, with the array and its length
    // stored in the invitation record.
    if (key == "list") {
      webhall::ReadRecordArray(member, &info->list, &info->count, HTTPS_AccountCorpInfo_New,
                               [](HTTPS_AccountCorpInfo* corp, const Json::Value& v) {
                                 webhall::ReadFields(corp,
                                                     {WH_FIELD(HTTPS_AccountCorpInfo, "cid", Text, cid),
                                                      WH_FIELD(HTTPS_AccountCorpInfo, "name", Text, name),
                                                      WH_FIELD(HTTPS_AccountCorpInfo, "shortName", Text, shortName),
                                                      WH_FIELD(HTTPS_AccountCorpInfo, "status", Int32, status),
                                                      WH_FIELD(HTTPS_AccountCorpInfo, "time", Int64, time),
                                                      WH_FIELD(HTTPS_AccountCorpInfo, "memo", Text, memo),
                                                      WH_FIELD(HTTPS_AccountCorpInfo, "companyCode", Text, companyCode),
                                                      WH_FIELD(HTTPS_AccountCorpInfo, "inviter", Text, inviter)},
                                                     v);
                               }, true);
      // Leaves only the lambda, so the walk goes on with the next member.
      return;
    }
    webhall::ReadField(info,
                       {WH_FIELD(HTTPS_AccountInvitationListInfo, "code", Int32, code),
                        WH_FIELD(HTTPS_AccountInvitationListInfo, "msg", Text, msg)},
                       key, member);
  });
}

// Serves the answers whose value is one flat object. The "code" and "msg" read here are those
// inside the value; the outer pair goes to the output's status and error text.
template <class T>
void ParseSimple(HTTPS_Output* output, const Json::Value& value, T* (*make)(), std::initializer_list<FieldRule> rules) {
  if (T* record = ValueRecord(output, value, make)) webhall::ReadFields(record, rules, value);
}

}  // namespace

// Returns 1 for missing input and 2 for text that is not JSON, both of which StartRequest turns
// into kRefused. Otherwise it returns 0, even when the server's code reports an error, as that
// travels in the output's status.
int OnAccountReceive(int type, const char* body, int length, HTTPS_Output* output) {
  if (!body || length <= 0 || !output) return 1;
  // The text ends at the first zero byte or at length, whichever comes first, so the body needs no
  // terminator.
  const std::string text(body, strnlen(body, static_cast<size_t>(length)));
  webhall::WriteHttpLog(text.c_str(), "HttpReceive", 64);
  Json::Value root;
  if (!webhall::ParseJsonText(text.c_str(), &root)) {
    output->status = 4;
    return 2;
  }
  if (type < HTTP_ACCOUNT_LOGIN || type > HTTP_ACCOUNT_TAKETOKEN) return 0;
  webhall::WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (key == "code") {
      // This is the number StartRequest compares with 1006 to decide on a new login.
      output->status = webhall::JsonValueToInt32(value);
    } else if (key == "msg") {
      HTTPS_Output_SetErrorText(output, webhall::JsonValueToString(value).c_str());
    } else if (key == "value") {
      // The value is read whatever the code says, since the members are handled one by one in the
      // order the walk gives them.
      switch (type) {
        case HTTP_ACCOUNT_LOGIN:
          ParseLogin(output, value);
          break;
        case HTTP_ACCOUNT_IVAITATIONLIST:
          ParseInvitationList(output, value);
          break;
        case HTTP_ACCOUNT_AGREEIVAITATION:
          ParseSimple(output, value, HTTPS_AccountAgreeInvitationInfo_New,
                      {WH_FIELD(HTTPS_AccountAgreeInvitationInfo, "code", Int32, code),
                       WH_FIELD(HTTPS_AccountAgreeInvitationInfo, "msg", Text, msg),
                       WH_FIELD(HTTPS_AccountAgreeInvitationInfo, "loginStr", Text, loginStr)});
          break;
        case HTTP_ACCOUNT_ACCOUNTINFO:
          ParseSimple(output, value, HTTPS_AccountGetAccountInfo_New,
                      {WH_FIELD(HTTPS_AccountGetAccountInfo, "code", Int32, code),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "msg", Text, msg),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "sex", Text, sex),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "username", Text, username),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "phone", Text, phone),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "email", Text, email),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "newUid", Text, newUid),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "imgType", Text, imgType),
                       WH_FIELD(HTTPS_AccountGetAccountInfo, "img", Text, img)});
          break;
        case HTTP_ACCOUNT_UPDATEACCOUNT:
          ParseSimple(output, value, HTTPS_AccountUpdateAccountInfo_New,
                      {WH_FIELD(HTTPS_AccountUpdateAccountInfo, "code", Int32, code),
                       WH_FIELD(HTTPS_AccountUpdateAccountInfo, "msg", Text, msg),
                       WH_FIELD(HTTPS_AccountUpdateAccountInfo, "newUid", Text, newUid)});
          break;
        // Only the token request can get here, as the range check above admits 53 to 58 and the
        // other five have their own cases. A new type would need a case of its own before the
        // range is widened.
        default:
          ParseSimple(output, value, HTTPS_AccountTakeTokenInfo_New,
                      {WH_FIELD(HTTPS_AccountTakeTokenInfo, "code", Int32, code),
                       WH_FIELD(HTTPS_AccountTakeTokenInfo, "msg", Text, msg),
                       WH_FIELD(HTTPS_AccountTakeTokenInfo, "token", Text, token)});
          break;
      }
    }
  });
  return 0;
}

}  // namespace rollcall
