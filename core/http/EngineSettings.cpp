#include "core/http/EngineSettings.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "win32/clock.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

std::mutex settingsLock;
NWOS_ProxyInfo proxySettings = {};
NWOS_AuthInfo proxyAuth = {};
uint64_t serverTimeBase = 0;
uint64_t serverTimeTick = 0;

std::string TestFilePath() { return qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini"); }

// What tells a rewritten file from the one read: a rewrite in place changes its times, a
// replacement its inode.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const std::string& path) {
    FileStamp stamp;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    return stamp;
  }
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// The test settings are looked up several times in every log-in; each look-up opened and
// read the whole file. The answers are kept while the file stays the same one, unchanged.
// Key: integer (0) or text (1), section, key, and the default or the capacity asked with.
using SettingKey = std::tuple<int, std::u16string, std::u16string, int32_t>;
struct SettingAnswer {
  int32_t value = 0;
  std::u16string text;
};

class KeptSettings {
 public:
  // The kept answer, or the one `read` gives, which is kept while the file stays as it was
  // before the read.
  template <class Read>
  SettingAnswer Find(const SettingKey& key, Read read) {
    const std::string path = TestFilePath();
    const FileStamp stamp = FileStamp::Of(path);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (path != m_path || !(stamp == m_stamp)) {
        m_path = path;
        m_stamp = stamp;
        m_answers.clear();
      }
      const auto found = m_answers.find(key);
      if (found != m_answers.end()) return found->second;
    }
    SettingAnswer answer = read(qv::Utf8ToUtf16(path));
    std::lock_guard<std::mutex> lock(m_lock);
    // Kept only for the file as it was stamped before the read: a file changed meanwhile
    // has another stamp, so the next look-up reads it again.
    if (path == m_path && stamp == m_stamp) m_answers.emplace(key, answer);
    return answer;
  }

 private:
  std::mutex m_lock;
  std::string m_path;
  FileStamp m_stamp;
  std::map<SettingKey, SettingAnswer> m_answers;
};

KeptSettings& Kept() {
  // Never destroyed: threads may look settings up while the process ends.
  static auto* kept = new KeptSettings;
  return *kept;
}

std::u16string TestFile() { return qv::Utf8ToUtf16(TestFilePath()); }

std::u16string TextOf(const WCHAR* text) { return text ? std::u16string(qv::WideView(text)) : std::u16string(); }

}  // namespace

void NWO_SetProxySettings(const NWOS_ProxyInfo* proxy, const NWOS_AuthInfo* auth) {
  std::lock_guard<std::mutex> lock(settingsLock);
  if (proxy) proxySettings = *proxy;
  if (auth) proxyAuth = *auth;
}

NWOS_ProxyInfo NWO_GetProxySettings() {
  std::lock_guard<std::mutex> lock(settingsLock);
  return proxySettings;
}

NWOS_AuthInfo NWO_GetProxyAuth() {
  std::lock_guard<std::mutex> lock(settingsLock);
  return proxyAuth;
}

int32_t NWO_ReadTestInt(const WCHAR* section, const WCHAR* key, int32_t defaultValue) {
  if (!section || !key) return static_cast<int32_t>(GetPrivateProfileIntW(section, key, defaultValue, TestFile().c_str()));
  return Kept()
      .Find({0, TextOf(section), TextOf(key), defaultValue},
            [&](const std::u16string& file) {
              SettingAnswer answer;
              answer.value = static_cast<int32_t>(GetPrivateProfileIntW(section, key, defaultValue, file.c_str()));
              return answer;
            })
      .value;
}

int32_t NWO_TestBound(const WCHAR* key, int32_t bound) {
  const int32_t shortened = NWO_ReadTestInt(u"TEST", key, 0);
  return shortened > 0 ? std::min(bound, shortened) : bound;
}

namespace {
thread_local std::optional<CCloseDeadline::Clock::time_point> t_closeDeadline;
}  // namespace

std::chrono::milliseconds NWO_CloseWait(std::chrono::milliseconds bound) {
  if (t_closeDeadline) {
    const auto left = *t_closeDeadline - CCloseDeadline::Clock::now();
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return std::chrono::milliseconds(NWO_TestBound(u"close_wait_ms", static_cast<int32_t>(bound.count())));
}

CCloseDeadline::CCloseDeadline(std::chrono::milliseconds total) : m_outer(t_closeDeadline) {
  if (!t_closeDeadline) t_closeDeadline = Clock::now() + total;
}

CCloseDeadline::~CCloseDeadline() { t_closeDeadline = m_outer; }

std::optional<CCloseDeadline::Clock::time_point> CCloseDeadline::Current() { return t_closeDeadline; }

CCloseDeadline::Clock::time_point CCloseDeadline::Within(std::chrono::milliseconds bound) {
  const Clock::time_point own = Clock::now() + bound;
  return t_closeDeadline ? std::min(own, *t_closeDeadline) : own;
}

int32_t NWO_ReadTestString(const WCHAR* section, const WCHAR* key, WCHAR* out, int32_t capacity) {
  if (!out || capacity <= 0) return 0;
  // Listings of names (no section or no key) are read as they are.
  if (!section || !key)
    return static_cast<int32_t>(
        GetPrivateProfileStringW(section, key, u"", out, static_cast<DWORD>(capacity), TestFile().c_str()));
  const SettingAnswer answer =
      Kept().Find({1, TextOf(section), TextOf(key), capacity}, [&](const std::u16string& file) {
        SettingAnswer read;
        std::u16string text(static_cast<size_t>(capacity), u'\0');
        read.value = static_cast<int32_t>(
            GetPrivateProfileStringW(section, key, u"", text.data(), static_cast<DWORD>(capacity), file.c_str()));
        text.resize(static_cast<size_t>(std::max(read.value, 0)));
        read.text = std::move(text);
        return read;
      });
  std::copy(answer.text.begin(), answer.text.end(), out);
  out[answer.text.size()] = 0;
  return answer.value;
}

uint64_t NWO_GetCurrentTimeMs() {
  std::lock_guard<std::mutex> lock(settingsLock);
  if (serverTimeBase == 0) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  return serverTimeBase + (qv::NowMs() - serverTimeTick);
}

void NWO_SetServerTimeBase(uint64_t serverTimeMs) {
  std::lock_guard<std::mutex> lock(settingsLock);
  serverTimeBase = serverTimeMs;
  serverTimeTick = qv::NowMs();
}

}  // namespace wirelane
