// The builders of the management-site requests and the writers of their named values.
#pragma once

#include <functional>
#include <string>

#include "mgmt/MgtRequest.h"

namespace webhall {

// Adds a text value percent-encoded (URLEncode); absent or empty texts add nothing.
void AddEncodedValue(CKTWebservo* service, const char* name, const WCHAR* text);
// Adds "timeZone", the time zone's offset in seconds.
void AddZone(CKTWebservo* service);
// Adds a local time (seconds) as the site's milliseconds.
void AddLocalTime(CKTWebservo* service, const char* name, int64_t time);
// Adds "type" and "action".
void AddTypeAction(CKTWebservo* service, const char* type, const char* action);

struct MgtRequestForm {
  int type;
  const char* typeName;
  REQUEST_TYPE kind;
  const WCHAR* serviceId;
  std::u16string subPath;
  // Put before the common query (cloud-message history's range).
  std::u16string extraQuery = {};
  // The conversation key a cloud-message request asks its token for; empty for none.
  std::u16string extraInfo = {};
};

// Builds, fills and queues one request: the pending merged poll's id for the polls it covers,
// else the new request's id (0 when it could not be made).
LONG BuildMgtRequest(const MgtRequestForm& form, const std::function<void(CKTWebservo*)>& values,
                     void* payload = nullptr);

// Runs an export's body: no exception leaves an export, a failure answers 0.
template <class F>
int Guarded(F body) {
  try {
    return static_cast<int>(body());
  } catch (...) {
    return 0;
  }
}

}  // namespace webhall
