/*
 * Converts loosely typed JSON members to integers or wide text, splits wide JIDs and runs a
 * polling wait. The integer readers switch on the type that arrived, and null, arrays and objects
 * give 0. Only real numbers saturate; integers too wide for the result wrap.
 */
#include "core/util/JsonValue.h"

#include <cmath>
#include <limits>

#include "core/util/NetClock.h"
#include "core/util/NumberText.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

// Truncation toward zero; values beyond the type saturate instead of being undefined.
template <typename T>
T TruncateReal(double value) {
  if (std::isnan(value)) return 0;
  // The largest int64_t rounds up to 2^63 as a double, a value the cast cannot hold, so equality
  // must saturate too.
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(value);
}

}  // namespace

int64_t JsonValueToInt64(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return value.asLargestInt();
    case Json::uintValue:
      return static_cast<int64_t>(value.asLargestUInt());
    case Json::realValue:
      return TruncateReal<int64_t>(value.asDouble());
    case Json::stringValue:
      return TextToInt64(value.asCString());
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

// The type decides what a large number becomes: the integer 4294967295 gives -1, while the real
// 4294967295.0 gives 2147483647.
int32_t JsonValueToInt(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      // The low 32 bits, as the server's unsigned numbers are read into signed members.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.asLargestInt())));
    case Json::uintValue:
      return static_cast<int32_t>(static_cast<uint32_t>(value.asLargestUInt()));
    case Json::realValue:
      return TruncateReal<int32_t>(value.asDouble());
    case Json::stringValue:
      return TextToInt(value.asCString());
    case Json::booleanValue:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
}

WCHAR* JsonValueOSStringDup(const Json::Value& value) {
  const std::u16string wide = qv::Utf8ToUtf16(JsonValueToString(value));
  return PALA_StrdupW3(wide.c_str(), __FILE__, __LINE__, "JsonValueOSStringDup", "Wirelane");
}

void NWO_WaitWhile(std::function<BYTE()> condition) {
  if (!condition) return;
  constexpr uint64_t kLongestWaitMs = 2147483647;
  const uint64_t start = NetNowMs();
  CNetWaiter pause;
  while (condition()) {
    // The limit is checked only between calls, so a condition that blocks is not cut short.
    if (NetNowMs() - start >= kLongestWaitMs) break;
    pause.Wait(100);
  }
}

JidPartsW::~JidPartsW() { NWO_free(bare); }

// Splits "a@b/c" into bare "a@b", domain "b" and resource "c". Reusing parts frees the earlier
// copy, so pointers taken from it before the call dangle.
JidPartsW& JidSplitW(const WCHAR* jid, JidPartsW& parts) {
  NWO_free(parts.bare);
  parts.bare = parts.domain = parts.resource = nullptr;
  parts.whole = jid ? std::u16string(qv::WideView(jid)) : std::u16string();
  if (!jid) return parts;
  parts.bare = NWO_str_dup_w(jid);
  if (!parts.bare) return parts;
  for (WCHAR* p = parts.bare; *p; ++p) {
    if (*p == u'/') {
      *p = u'\0';
      parts.resource = p + 1;
      break;
    }
  }
  // The cut at '/' already ends this scan, so an '@' inside the resource is not taken for the
  // domain's.
  for (WCHAR* p = parts.bare; *p; ++p) {
    if (*p == u'@') {
      parts.domain = p + 1;
      break;
    }
  }
  return parts;
}

}  // namespace wirelane
