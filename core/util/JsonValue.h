// Readers of JSON members whose type the server does not fix: a number may arrive as a
// number, a string or a boolean. Plus the wide JID splitter of the file-transfer tasks and
// the polling wait of the reconnection countdown. The text form
// (JsonValueToString) is in the shared parts (shared/JsonText.h), as KeldaService reads it too.
#pragma once

#include <json/value.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "shared/JsonText.h"
#include "win32/wintypes.h"

namespace wirelane {

int32_t JsonValueToInt(const Json::Value& value);
int64_t JsonValueToInt64(const Json::Value& value);
// JsonValueToString as a new wide text, never null; the caller frees it with NWO_free.
WCHAR* JsonValueOSStringDup(const Json::Value& value);

// The parts of a wide JID. `bare` is a private copy cut at the first '/'; `domain` and
// `resource` point into it (null when the JID has no '@' or no '/').
struct JidPartsW {
  JidPartsW() = default;
  JidPartsW(const JidPartsW&) = delete;
  JidPartsW& operator=(const JidPartsW&) = delete;
  ~JidPartsW();

  std::u16string whole;
  WCHAR* bare = nullptr;
  WCHAR* domain = nullptr;
  WCHAR* resource = nullptr;
};

JidPartsW& JidSplitW(const WCHAR* jid, JidPartsW& parts);

// Calls the condition, then again every 100 ms while it answers non-zero, for at most
// 2147483647 ms. The reconnection countdown runs in it.
void NWO_WaitWhile(std::function<BYTE()> condition);

}  // namespace wirelane
