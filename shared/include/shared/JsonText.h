// The text form of a JSON value, as the messaging library and KeldaService read it: whole
// numbers at their full 64 bits, reals in the "%f" form, booleans as "1"/"0", strings as
// they are. Inline, so that a library takes it without linking anything.
//   std::string text = wirelane::JsonValueToString(root["expires_in"]);
#pragma once

#include <json/value.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace wirelane {

// Decimal text of numbers (whole ones at their full 64 bits, reals in the "%f" form, as
// long as it is) and booleans, the text of strings, empty otherwise (UTF-8).
inline std::string JsonValueToString(const Json::Value& value) {
  char number[32];
  switch (value.type()) {
    case Json::intValue:
      std::snprintf(number, sizeof number, "%" PRId64, static_cast<int64_t>(value.asLargestInt()));
      return number;
    case Json::uintValue:
      std::snprintf(number, sizeof number, "%" PRIu64, static_cast<uint64_t>(value.asLargestUInt()));
      return number;
    case Json::realValue:
      return std::to_string(value.asDouble());
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "1" : "0";
    default:
      return {};
  }
}

}  // namespace wirelane
