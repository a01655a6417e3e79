/*
 * Reads a decimal integer from the start of a text: blanks, one optional sign, then digits up to
 * the first other character. Null or digitless text gives 0, and values out of range stop at the
 * type's limit.
 */
#include "core/util/NumberText.h"

#include <limits>

namespace wirelane {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int64_t TextToInt64(const char* text) {
  if (!text) return 0;
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulate as a negative number so that the minimum value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const int digit = *text - '0';
    if (saturated) continue;
    // Tests before multiplying, which could overflow: at -922337203685477580 a digit 8 still fits
    // and gives the minimum, while a 9 saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" gives the maximum.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int32_t TextToInt(const char* text) {
  const int64_t value = TextToInt64(text);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace wirelane
