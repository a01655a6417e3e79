#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "TestSettings.h"
#include "journo/journo.h"
#include "metrix/metrix.h"
#include "win32/clock.h"

namespace metrix {
namespace {

constexpr DWORD kDefaultWebRequestTime = 2000;
constexpr DWORD kDefaultInterfaceTime = 1000;

// The part of a path after its last separator of either kind.
const char* FileNamePart(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  const char* cut = slash > back ? slash : back;
  return cut ? cut + 1 : path;
}

}  // namespace
}  // namespace metrix

CFunTimeCollection::CFunTimeCollection(const char* file, int line, const char* method, const char* type,
                                       const char* id)
    : m_ticks(GetTickCount()), m_line(line) {
  StrCopy(m_type, sizeof m_type, type);
  StrCopy(m_id, sizeof m_id, id);
  StrCopy(m_file, sizeof m_file, file);
  StrCopy(m_method, sizeof m_method, method);
}

CFunTimeCollection::~CFunTimeCollection() {
  try {
    // Unsigned arithmetic gives the right span across a wrap of the tick counter.
    m_ticks = GetTickCount() - m_ticks;
    DWORD threshold;
    std::string id;
    if (std::strcmp(m_type, "server_request") == 0) {
      threshold = GetWebRequestTime();
      id = m_id;
    } else {
      threshold = GetInterfaceTime();
      // Cut to the 259 characters an id field holds.
      id = std::string(m_method) + "_" + metrix::FileNamePart(m_file);
      if (id.size() > 259) id.resize(259);
    }
    if (m_ticks > threshold) WriteLog(id.c_str());
  } catch (...) {
    // A destructor that runs during the caller's unwinding must not throw.
  }
}

CFunTimeCollection& CFunTimeCollection::operator=(const CFunTimeCollection& other) {
  if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  return *this;
}

void CFunTimeCollection::StrCopy(char* dst, int size, const char* src) const {
  if (!dst || size <= 0) return;
  if (!src || !*src) {
    dst[0] = '\0';
    return;
  }
  // Copied character for character: a '%' is a plain character.
  const size_t n = std::min(std::strlen(src), static_cast<size_t>(size - 1));
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

DWORD CFunTimeCollection::GetConfigMetrixTime(const WCHAR* key) const {
  return static_cast<DWORD>(metrix::ReadMetrixSetting(key));
}

DWORD CFunTimeCollection::GetWebRequestTime() const {
  const DWORD value = GetConfigMetrixTime(u"server_request_time");
  return value ? value : metrix::kDefaultWebRequestTime;
}

DWORD CFunTimeCollection::GetInterfaceTime() const {
  const DWORD value = GetConfigMetrixTime(u"interface_time");
  return value ? value : metrix::kDefaultInterfaceTime;
}

void CFunTimeCollection::WriteLog(const char* id) {
  if (!id) return;
  char elapsed[260];
  std::snprintf(elapsed, sizeof elapsed, "%u", static_cast<unsigned>(m_ticks));
  // The elapsed time goes in as its decimal text, so a span beyond the signed range still
  // reads right.
  LOGA_logA("", metrix::FileNamePart(m_file), m_line, m_method, "nontrace", "client_debug", 0,
            "function type = %s id = %s time = %sms", m_type, id, elapsed);
  METRIXA_InterfaceLog(m_type, id, elapsed);
}
