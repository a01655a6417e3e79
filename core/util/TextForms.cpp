/*
 * Supplies small fixed-form texts: the type attribute of a sent file, UTC time stamps and the
 * signing salt. The stamps share one formatter, while the salt is built on first request and then
 * kept for the life of the process.
 */
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "win32/textconv.h"

namespace wirelane {

std::atomic<int32_t> apiClosed{0};

const char* FT_GetSendTypeName(BYTE type) {
  switch (type) {
    case 0:
      return "type='normal'";
    case 1:
      return "type='simg'";
    case 2:
      return "type='uface'";
    case 3:
      return "type='audio'";
    case 4:
      return "type='video'";
    default:
      WL_LOG("unkown_error", "file send type is invalid");
      return "";
  }
}

namespace {

// Both stamp functions assume this capacity: the caller's array must hold 128 elements, char or
// WCHAR.
constexpr size_t kStampSize = 128;

// The UTC breakdown of a time formatted into out; empty when either step fails.
void FormatUtc(int64_t time, const char* format, char* out, size_t size) {
  out[0] = '\0';
  const std::time_t seconds = static_cast<std::time_t>(time);
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts)) return;
  // strftime returns 0 when the text does not fit and leaves the array's content unspecified, so
  // it is emptied again.
  if (std::strftime(out, size, format, &parts) == 0) out[0] = '\0';
}

}  // namespace

// Time 0 gives 19700101T00:00:00. The result 1 says only that out was given; a failed conversion
// leaves an empty text.
int NWO_FormatUTCStamp(int64_t time, char* out) {
  if (!out) return 0;
  FormatUtc(time, "%Y%m%dT%H:%M:%S", out, kStampSize);
  return 1;
}

int NWO_FormatLogStamp(int64_t time, WCHAR* out) {
  if (!out) return 0;
  char narrow[kStampSize];
  FormatUtc(time, "[%Y-%m-%d %H:%M:%S]: ", narrow, sizeof narrow);
  const std::u16string wide = qv::Utf8ToUtf16(narrow);
  const size_t n = std::min(wide.size(), kStampSize - 1);
  std::memcpy(out, wide.data(), n * sizeof(WCHAR));
  out[n] = u'\0';
  return 1;
}

namespace {

char g_signSalt[41];
std::once_flag g_signSaltOnce;

}  // namespace

// The salt is never stored whole: each of the first 32 characters comes from its position.
void NWO_BuildSignSalt() {
  std::call_once(g_signSaltOnce, [] {
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::memset(g_signSalt, 0, sizeof g_signSalt);
    // 29 and 62 share no factor, so the 32 positions pick 32 different characters.
    for (int i = 0; i < 32; ++i) g_signSalt[i] = kAlphabet[(i * 29 + 11) % 62];
    // These end at byte 36 of 41; the zeros set above terminate the text.
    std::memcpy(g_signSalt + 32, "Qv7x", 4);
  });
}

const char* NWO_GetSignSalt() {
  NWO_BuildSignSalt();
  return g_signSalt;
}

}  // namespace wirelane
