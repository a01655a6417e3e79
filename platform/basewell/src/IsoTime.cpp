// ISO 8601 stamps to Unix seconds. Servers send the extended form with a zone
// ("2024-03-01T12:00:00.250+08:00"); the client's own stamps use the basic date with an
// extended time ("20240301T12:00:00"). Every combination of the two is read.
#include <chrono>
#include <optional>

#include "Output.h"
#include "win32/textconv.h"

using namespace basewell;
using namespace basewell::detail;

namespace basewell::detail {

namespace {

// A cursor over the text that moves only when a read succeeds, so the parser can try one form and
// then another from the same place. It holds a view, so the characters must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  // The NUL returned at the end matches no digit, sign or separator, so callers can test the next
  // character without checking for the end first.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` digits.
  std::optional<int> Digits(int count) {
    // The length is checked before any character is read, and pos_ moves only after the whole
    // group proved to be digits.
    if (pos_ + count > text_.size()) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  void SkipDigits() {
    while (Peek() >= '0' && Peek() <= '9') ++pos_;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int64_t> ParseIsoTime(std::string_view stamp) {
  Reader in(Trim(stamp));
  const auto year = in.Digits(4);
  if (!year) return std::nullopt;
  // The separator after the year fixes the form of the rest of the date. "2024-0301" fails for
  // want of the second '-', and "202403-01" fails because '-' is not a digit of the day.
  const bool extendedDate = in.Take('-');
  const auto month = in.Digits(2);
  if (!month || (extendedDate && !in.Take('-'))) return std::nullopt;
  const auto day = in.Digits(2);
  if (!day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // Digits lets through numbers such as month 13 or 30 February; this check rejects them, leap
  // years included.
  if (!date.ok()) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  if (in.Take('T') || in.Take('t') || in.Take(' ')) {
    const auto h = in.Digits(2);
    if (!h) return std::nullopt;
    const bool extendedTime = in.Take(':');
    const auto m = in.Digits(2);
    if (!m) return std::nullopt;
    hour = *h;
    minute = *m;
    // Seconds are optional in both forms. Without colons only a digit directly after the minutes
    // starts them, so "1200Z" and "1200+08" leave second at 0.
    if ((extendedTime && in.Take(':')) || (!extendedTime && in.Peek() >= '0' && in.Peek() <= '9')) {
      const auto s = in.Digits(2);
      if (!s) return std::nullopt;
      second = *s;
      // Fractions of a second do not change the whole second.
      if (in.Take('.') || in.Take(',')) {
        if (!in.Digits(1)) return std::nullopt;
        in.SkipDigits();
      }
    }
    // Hour 24 passes only as 24:00:00, which the sum below turns into midnight of the next day.
    // Second 60 passes for leap seconds and gives the same value as the first second of the next
    // minute.
    if (hour > 24 || minute > 59 || second > 60 || (hour == 24 && (minute || second))) return std::nullopt;
  }

  int offset = 0;
  // Nothing more to do for Z: offset stays 0. A stamp without a zone is likewise counted as UTC.
  if (in.Take('Z') || in.Take('z')) {
  } else if (in.Peek() == '+' || in.Peek() == '-') {
    // The comma expression consumes the '+' and yields 1.
    const int sign = in.Take('-') ? -1 : (in.Take('+'), 1);
    const auto oh = in.Digits(2);
    if (!oh) return std::nullopt;
    int om = 0;
    if (in.Take(':')) {
      const auto m = in.Digits(2);
      if (!m) return std::nullopt;
      om = *m;
    } else if (!in.AtEnd()) {
      const auto m = in.Digits(2);
      if (!m) return std::nullopt;
      om = *m;
    }
    if (*oh > 23 || om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + om * 60);
  }
  if (!in.AtEnd()) return std::nullopt;

  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted because local time east of UTC is ahead of it.
  // "2024-03-01T12:00:00+08:00" is day 19783, so 1709251200 + 43200 - 28800 = 1709265600, which is
  // 04:00 UTC.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace basewell::detail

extern "C" {

// A null or unreadable stamp stores 0, which is also the valid result for the epoch itself, so
// callers must go by the return code.
INT PALA_IsoToUnixTime(const char* stamp, LONGLONG* out) {
  return Guard<INT>(kFailed, [&] {
    const auto seconds = stamp ? ParseIsoTime(stamp) : std::nullopt;
    if (out) *out = seconds.value_or(0);
    return seconds && out ? kOk : kFailed;
  });
}

INT PALA_IsoToUnixTimeW(const WCHAR* stamp, LONGLONG* out) {
  return Guard<INT>(kFailed, [&] {
    const auto seconds = stamp ? ParseIsoTime(qv::Utf16ToUtf8(qv::WideView(stamp))) : std::nullopt;
    if (out) *out = seconds.value_or(0);
    return seconds && out ? kOk : kFailed;
  });
}

}  // extern "C"
