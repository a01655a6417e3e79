// Credentials for the web pages the main client embeds: the web token as a request result,
// and the signed header text of the pages' own requests.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/AnswerParsers.h"
#include "common/RequestQueue.h"
#include "basewell/basewell.h"
#include "kelda/kelda.h"
#include "win32/module.h"

namespace webhall {

// The service path of a URL: what follows "/kelda", else the URL's path, without the query.
std::u16string GetKeldaSubPath(const WCHAR* url) {
  if (!url || !url[0]) return {};
  const std::u16string text = url;
  const size_t kelda = text.find(u"/kelda");
  if (kelda != std::u16string::npos) {
    const size_t query = text.find(u'?');
    // Cuts between the marker and the query: in x/kelda/list?a=1 the marker is at 1 and the
    // question mark at 12, so five characters from 7 on give /list.
    if (query != std::u16string::npos && query > 0 && kelda > 0 && query > kelda + 6)
      return text.substr(kelda + 6, query - kelda - 6);
    return text.substr(kelda + 6);
  }
  size_t from = std::u16string::npos;
  // The offset is the length of the scheme, so that its own slashes are not taken for the start of
  // the path. Without one of these three schemes the result is empty.
  if (text.find(u"http://") != std::u16string::npos)
    from = 7;
  else if (text.find(u"https://") != std::u16string::npos || text.find(u"file:///") != std::u16string::npos)
    from = 8;
  if (from == std::u16string::npos || from > text.size()) return {};
  size_t slash = text.find(u'/', from);
  if (slash == std::u16string::npos) slash = text.find(u'\\', from);
  if (slash == std::u16string::npos) return {};
  const size_t query = text.find(u'?', slash);
  return text.substr(slash, query == std::u16string::npos ? std::u16string::npos : query - slash);
}

int ParseHttpJsonH5AuthInfo(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  HTTPS_GetH5KeldaAuthInfo* info = HTTPS_GetH5KeldaAuthInfo_New();
  if (!info) return 1;
  // Attached before its field is read, so the record already belongs to the output when this
  // returns.
  AttachResult(output, info);
  ReadFields(info, {WH_FIELD(HTTPS_GetH5KeldaAuthInfo, "authInfo", Text, authInfo)}, root);
  return 0;
}


// The salt suffix of this library's signatures.
const char* WebhallSignSalt() { return GetSignSalt("wh7q", u"webhall_salt_string"); }

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API LONG WINAPI HTTPS_GetH5WebKeldaAuthInfo(int forceNewToken) {
  try {
    CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_GET);
    if (!service) return -1;
    service->SetBody("", 0, 1);
    auto* request = new CEMHttpRequest(HTTP_GET_H5_KELDA_AUTH_INFO, "HTTP_GET_H5_KELDA_AUTH_INFO", service);
    request->SetNeedToken(true);
    request->SetTokenAsHeader(true);
    request->SetWebservoName(u"");
    request->SetResponseHandler(OnHttpReceive);
    // The flag travels with the request as its payload and changes nothing else here.
    PayloadInt* flag = Alloc_IntBuffer(forceNewToken);
    request->SetUserData(flag);
    ReleaseRecord(flag);
    const LONG added = CHttpRequestMQ::GetInstance()->AddRequest(request, true);
    // A negative result means that the queue did not take the request, so it is released here;
    // otherwise it belongs to the queue and must be left alone.
    if (added < 0) request->Release();
    return added;
  } catch (...) {
    return -1;
  }
}

WEBHALL_API int WINAPI HTTPS_CreateKeldaHeadersInfo(const WCHAR* sessionToken, const WCHAR* url, const WCHAR* method,
                                                    const WCHAR* body, WCHAR* out, int outChars) {
  if (!sessionToken) return -1;
  try {
    WCHAR uid[128] = {};
    WCHAR cid[128] = {};
    IKeldaSession* session = nullptr;
    // Without a session both ids stay empty and the headers are still made.
    if (KELDA_GetSession(&session) == 0 && session) {
      session->GetUID(uid, 128);
      session->GetCID(cid, 128);
    }
    char sysId[256] = {};
    PALA_GetSysID(sysId, sizeof sysId);
    WCHAR version[512] = {};
    PALA_GetAppVersion(version, 512);
    const int64_t now = RecordhubCurrentTime();

    // The order of the parts belongs to the format, and an absent part adds nothing: an empty body
    // is skipped, not hashed. The time signed has to be the very value sent as x-ts.
    std::string signedText = WebhallSignSalt();
    if (method) signedText += Narrow(method);
    const std::u16string subPath = GetKeldaSubPath(url);
    if (!subPath.empty()) signedText += Narrow(subPath.c_str());
    if (body && body[0]) signedText += Sha1Text(Narrow(body));
    signedText += std::to_string(now);
    const std::string sign = Sha1Text(signedText);

    const std::u16string text = u"x-did: " + Wide(sysId) + u";x-app-version: " + version + u";x-uid: " + uid +
                                u";x-cid: " + cid + u";x-client: win;x-source: client;x-ts: " +
                                Wide(std::to_string(now).c_str()) + u";x-sign: " + Wide(sign.c_str()) +
                                u";x-sid: " + sessionToken + u";";
    // With outChars 10, at most nine characters and the terminator are written. The return is 0
    // for a cut text and for a null out as well, so enough room is the caller's to provide.
    if (out && outChars > 0) {
      // Never past the caller's buffer: a text too long for it is cut.
      const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(outChars) - 1);
      std::memcpy(out, text.data(), n * sizeof(WCHAR));
      out[n] = 0;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
