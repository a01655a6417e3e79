// The answer of the web login and the URL configuration of the installation.
#include "common/AnswerParsers.h"
#include "common/RequestQueue.h"
#include "urlatlas/urlatlas.h"

namespace webhall {

// Builds the record that KeepWebLoginToken later reads from output->result. A null output or a
// record that cannot be made gives 1. Otherwise the result is 0 even when the answer carries an
// error status or lacks fields, so a caller has to look at output->status and at the fields
// themselves.
int ParseHttpJsonWebLogin(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  HTTPS_WebLoginInfo* info = HTTPS_WebLoginInfo_New();
  if (!info) return 1;
  AttachResult(output, info);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    // Status members go to the output and end the step here; only the remaining keys are matched
    // against the login fields.
    if (ReadOutputStatus(output, key, value)) return;
    ReadField(info,
              {WH_FIELD(HTTPS_WebLoginInfo, "jid", Text, jid), WH_FIELD(HTTPS_WebLoginInfo, "account", Text, account),
               WH_FIELD(HTTPS_WebLoginInfo, "name", Text, name),
               WH_FIELD(HTTPS_WebLoginInfo, "mgt_time", Int64, mgtTime),
               WH_FIELD(HTTPS_WebLoginInfo, "token", Text, token),
               WH_FIELD(HTTPS_WebLoginInfo, "token_duration", Int32, tokenDuration),
               WH_FIELD(HTTPS_WebLoginInfo, "mgt_file_server", Text, mgtFileServer),
               WH_FIELD(HTTPS_WebLoginInfo, "mgt_preview_server", Text, mgtPreviewServer),
               WH_FIELD(HTTPS_WebLoginInfo, "url_config_ver", Text, urlConfigVer),
               WH_FIELD(HTTPS_WebLoginInfo, "mgtsite", Text, mgtSite),
               WH_FIELD(HTTPS_WebLoginInfo, "pwd_init", Flag, pwdInit),
               WH_FIELD(HTTPS_WebLoginInfo, "pwd_weak", Flag, pwdWeak)},
              key, value);
  });
  return 0;
}

// Returns as ParseHttpJsonWebLogin does: 1 without an output or a config record, otherwise 0
// whatever the answer held. Four keys hold arrays of records and each fills its own list and count
// in the config; other keys are tried as plain texts of the config itself.
int ParseHttpJsonGetUrlConfig(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  HTTPS_UrlConfig* config = HTTPS_UrlConfig_New();
  if (!config) return 1;
  AttachResult(output, config);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (ReadOutputStatus(output, key, value)) return;
    if (key == "dns") {
      ReadRecordArray(value, &config->dns, &config->dnsCount, HTTPS_Dns_New, [](HTTPS_Dns* item, const Json::Value& v) {
        ReadFields(item, {WH_FIELD(HTTPS_Dns, "domain", Text, domain), WH_FIELD(HTTPS_Dns, "ip", Text, ip)}, v);
      }, false);
    } else if (key == "module") {
      ReadRecordArray(value, &config->modules, &config->moduleCount, HTTPS_ModuleUrl_New,
                      [](HTTPS_ModuleUrl* item, const Json::Value& v) {
                        ReadFields(item,
                                   {WH_FIELD(HTTPS_ModuleUrl, "id", Text, id),
                                    WH_FIELD(HTTPS_ModuleUrl, "url", Text, url)},
                                   v);
                      }, false);
    } else if (key == "ip_services") {
      ReadRecordArray(value, &config->ipServices, &config->ipServiceCount, HTTPS_IPService_New,
                      [](HTTPS_IPService* item, const Json::Value& v) {
                        ReadFields(item,
                                   {WH_FIELD(HTTPS_IPService, "name", Text, name),
                                    WH_FIELD(HTTPS_IPService, "proto", Text, proto),
                                    WH_FIELD(HTTPS_IPService, "host", Text, host),
                                    WH_FIELD(HTTPS_IPService, "port", UInt32, port)},
                                   v);
                      }, false);
    } else if (key == "http_service") {
      ReadRecordArray(value, &config->httpServices, &config->httpServiceCount, HTTPS_Webservo_New,
                      [](HTTPS_Webservo* item, const Json::Value& v) {
                        ReadFields(item,
                                   {WH_FIELD(HTTPS_Webservo, "name", Text, name),
                                    WH_FIELD(HTTPS_Webservo, "url", Text, url)},
                                   v);
                      }, false);
    } else {
      // The JSON name "default" is a C++ keyword, so its text is kept in defaultUrl.
      ReadField(config,
                {WH_FIELD(HTTPS_UrlConfig, "ver", Text, ver), WH_FIELD(HTTPS_UrlConfig, "default", Text, defaultUrl)},
                key, value);
    }
  });
  return 0;
}

// Builds the request without queuing it; the caller owns the result and must release it if the
// queue refuses it. The base address is the configured site when siteUrl is null or empty, siteUrl
// unchanged when PALA_GetURLTypeW recognises a type in it, and otherwise siteUrl with the http
// scheme put in front. Returns null when no service object can be made.
CEMHttpRequest* CreateRequestGetUrlConfig(const WCHAR* version, const WCHAR* siteUrl) {
  std::u16string url;
  if (!siteUrl || !siteUrl[0]) {
    WCHAR base[1024] = {};
    ADDRA_GetMgtSiteUrl(base, 1024);
    url = base;
  } else if (PALA_GetURLTypeW(siteUrl) != 0) {
    url = siteUrl;
  } else {
    url = u"http://" + std::u16string(siteUrl);
  }
  // Joins with exactly one slash: a base ending in a slash gets "common/...", another gets
  // "/common/...". The empty test comes first because back() on an empty string is undefined, and
  // base stays empty if no site address was written.
  url += !url.empty() && url.back() == u'/' ? u"common/urlconfig.cjson" : u"/common/urlconfig.cjson";
  WCHAR query[512];
  url += FillCommonQuery(query);
  // Limits the address to 1023 characters, which with its terminator fits a 1024 buffer like base.
  // The cut takes the end, so the query is shortened before the path: of 1100 characters the last
  // 77 go.
  if (url.size() > 1023) url.resize(1023);

  Json::Value body(Json::objectValue);
  // The member is sent even without a version, as an empty text, and Narrow is not called with
  // null.
  body["ver"] = version && version[0] ? Narrow(version) : std::string();
  const std::string text = WriteJsonCompact(body);
  CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_POST);
  if (!service) return nullptr;
  service->SetBody(text.c_str(), static_cast<int>(text.size()), 1);
  auto* request = new CEMHttpRequest(URL_GETCONFIG, "URL_GETCONFIG", service);
  // Unlike the login request, which passes false here, this one is marked as needing the token.
  request->SetNeedToken(true);
  request->SetUrl(url.c_str());
  request->SetResponseHandler(OnHttpReceive);
  return request;
}

}  // namespace webhall

using namespace webhall;

// Returns a request id, or -1 when the request could not be built or an exception was caught.
extern "C" WEBHALL_API LONG WINAPI HTTPA_GetUrlConfig(const WCHAR* version, const WCHAR* siteUrl) {
  try {
    const auto queue = CHttpRequestMQ::GetInstance();
    LONG id = 0;
    // A configuration request already under way is shared: its id is returned, and this call's
    // version and siteUrl are not used.
    if (queue->IsRequesting(URL_GETCONFIG, &id)) return id;
    CEMHttpRequest* request = CreateRequestGetUrlConfig(version, siteUrl);
    if (!request) return -1;
    const LONG added = queue->AddRequest(request, true);
    // A negative result means the queue did not take the request, so it is still owned here and
    // released; the negative value is passed on to the caller.
    if (added < 0) request->Release();
    return added;
  } catch (...) {
    // Exceptions stop here, since callers of the C interface cannot be expected to handle them.
    return -1;
  }
}
