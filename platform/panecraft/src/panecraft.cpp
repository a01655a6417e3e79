/*
 * Hands out process-wide ids, a replaceable query suffix and random GUID texts. The text functions
 * write into the caller's buffer, terminator included, and leave it untouched when they return 1.
 */
#include "panecraft/panecraft.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace {

std::mutex g_mutex;
// Built on first use; callers hold g_mutex while they use the reference.
std::u16string& LangSuffix() {
  static std::u16string suffix = u"&lang=en_US";
  return suffix;
}

}  // namespace

namespace panecraft {
void SetMgtUrlLang(const std::u16string& suffix) {
  std::lock_guard<std::mutex> lock(g_mutex);
  LangSuffix() = suffix;
}
}  // namespace panecraft

extern "C" {

LONG UIUTILA_GetNewID() {
  static std::atomic<LONG> last{0};
  return ++last;
}

INT UIUTILA_GetMgtUrlLang(WCHAR* buffer, INT chars) {
  if (!buffer || chars < 1) return 1;
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::u16string& suffix = LangSuffix();
  // The default suffix has 11 units, so chars must be at least 12 to leave room for the
  // terminator.
  if (suffix.size() >= static_cast<size_t>(chars)) return 1;
  std::memcpy(buffer, suffix.c_str(), (suffix.size() + 1) * sizeof(WCHAR));
  return 0;
}

INT UIUTILA_CreateStringGUID(WCHAR* buffer, INT chars) {
  if (!buffer || chars < 37) return 1;
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t high, low;
  {
    // Each draw changes the shared generator, so draws are serialised; formatting needs no lock.
    std::lock_guard<std::mutex> lock(mutex);
    high = random();
    low = random();
  }
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  // Index 36 is the terminator after 32 digits and 4 hyphens.
  for (int i = 0; i <= 36; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  return 0;
}
}
