// The H5 cookie authentication: a first request to the sign-on service answers with an address;
// a second request to that address, without the token, answers with the cookie text that the
// callbacks receive.
#include <string>

#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtDelivery.h"
#include "mgmt/MgtOperations.h"
#include "mgmt/MgtRequest.h"
#include "shared/WebCommon.h"

namespace webhall {

int ParseGetH5WebCookieAuthInfo(const char* body, int length, WEBPS_GetH5CookieAuthInfo* record) {
  if (!body || !record || length < 1) return 0;
  record->authInfo = DupTextW(Wide(std::string(body, static_cast<size_t>(length)).c_str()));
  return 1;
}

namespace {

// The second step: the first answer is its whole address; an unusable address ends the operation.
void StartSecondStep(const WCHAR* url) {
  CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_GET);
  if (!service) return;
  auto* request = new CEMWebRequest("HTTP_GET_H5_COOKIE_AUTH_INFO", HTTP_GET_H5_COOKIE_AUTH_INFO, service);
  if (!request->SetFullUrl(url)) {
    request->Release();
    return;
  }
  request->SetNeedToken(false);
  PayloadLongLong* step = Alloc_LongLongBuffer(2, 0);
  request->SetUserData(step);
  ReleaseRecord(step);
  QueueWebRequest(request);
}

}  // namespace

void H5CookieStep(void* record, int type, WPARAM wParam, int requestId) {
  if (!CurrentUserOnline()) return NotifyWebResult(nullptr, nullptr, type, requestId, 20);
  if (wParam != 0 || !record) return NotifyWebResult(nullptr, nullptr, type, requestId, 4);
  auto* answer = static_cast<WEBPS_GetH5CookieAuthInfo*>(record);
  if (answer->status != 0) return;
  if (answer->step == 1)
    StartSecondStep(answer->authInfo);
  else if (answer->step == 2)
    NotifyWebResult(record, nullptr, type, requestId, 0);
}

}  // namespace webhall

using namespace webhall;

extern "C" WEBHALL_API int WINAPI WEBPA_GetH5WebCookieAuthInfo() {
  return Guarded([] {
    return BuildMgtRequest({HTTP_GET_H5_COOKIE_AUTH_INFO, "HTTP_GET_H5_COOKIE_AUTH_INFO", REQUEST_GET, u"sso_auth", u""},
                           {}, Alloc_LongLongBuffer(1, 0));
  });
}
