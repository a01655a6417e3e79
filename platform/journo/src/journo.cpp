#include "journo/journo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "win32/textconv.h"
#include "win32/wideformat.h"

namespace journo {
namespace {

// The ring of recent lines is bounded by lines and by bytes: a count alone lets a few
// thousand long lines (whole stanzas, large payloads) hold any amount of memory.
constexpr size_t kKeptLines = 4096;
constexpr size_t kKeptBytes = 512 * 1024;
// The text block of a long line the ring let go is kept, up to this size, for the next long
// line: a receive thread logs tens of KiB at a time, and each such block going back to the
// heap let malloc trim the heap's top (madvise, with a TLB flush on every core) and fault
// the pages in again for the next line.
constexpr size_t kSpareBytes = 128 * 1024;

struct State {
  std::mutex mutex;
  std::deque<Line> recent;
  size_t recentBytes = 0;
  std::string spare;
  std::ofstream file;
  std::set<std::string> disabled;
  // Categories whose every line a test keeps (KeepCategory), with their texts so far.
  std::map<std::string, std::vector<std::string>> held;
};

State& GetState() {
  static State* state = new State;  // outlives every static destructor that may still log
  return *state;
}

std::string Narrow(const WCHAR* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

std::string BaseName(const char* path) {
  if (!path) return {};
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  const char* cut = slash > back ? slash : back;
  return cut ? cut + 1 : path;
}

size_t BytesOf(const Line& line) {
  return sizeof(Line) + line.module.size() + line.file.size() + line.function.size() + line.trace.size() +
         line.category.size() + line.text.size();
}

// `owned`, when given, holds `text` and is taken over; otherwise the text is copied, into
// the spare block when it fits and fills at least half of it.
int Record(const char* module, const char* file, int line, const char* function, const char* trace,
           const char* category, int level, std::string_view text, std::string* owned) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string cat = category ? category : "";
  if (state.disabled.count(cat)) return 0;
  std::string kept;
  if (owned) {
    kept = std::move(*owned);
  } else {
    const size_t block = state.spare.capacity();
    if (block >= text.size() && text.size() >= block / 2) kept.swap(state.spare);
    kept.assign(text);
  }
  Line entry{module ? module : "", BaseName(file), line, function ? function : "", trace ? trace : "", cat, level,
             std::move(kept)};
  if (state.file.is_open()) {
    state.file << '[' << entry.module << "][" << entry.category << "][" << entry.level << "] " << entry.file << ':'
               << entry.line << ' ' << entry.function << ": " << entry.text << '\n';
    state.file.flush();
  }
  if (const auto held = state.held.find(cat); held != state.held.end()) held->second.push_back(entry.text);
  state.recentBytes += BytesOf(entry);
  state.recent.push_back(std::move(entry));
  // The newest line stays, however long.
  while (state.recent.size() > 1 && (state.recent.size() > kKeptLines || state.recentBytes > kKeptBytes)) {
    Line& oldest = state.recent.front();
    state.recentBytes -= BytesOf(oldest);
    const size_t block = oldest.text.capacity();
    if (block > state.spare.capacity() && block <= kSpareBytes) oldest.text.swap(state.spare);
    state.recent.pop_front();
  }
  return 0;
}

std::string FormatV(const char* format, va_list args) {
  if (!format) return {};
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return format;
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::vector<Line> RecentLines() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return {state.recent.begin(), state.recent.end()};
}

bool Contains(const std::string& piece, const std::string& category) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const Line& line : state.recent)
    if (line.text.find(piece) != std::string::npos && (category.empty() || line.category == category)) return true;
  return false;
}

void KeepCategory(const std::string& category) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.held.try_emplace(category);
}

std::vector<std::string> TakeKept(const std::string& category) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto held = state.held.find(category);
  if (held == state.held.end()) return {};
  std::vector<std::string> texts = std::move(held->second);
  state.held.erase(held);
  return texts;
}

void ClearRecent() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.recent.clear();
  state.recentBytes = 0;
  std::string().swap(state.spare);
}

void SetLogFile(const std::string& path) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.file.is_open()) state.file.close();
  if (!path.empty()) state.file.open(path, std::ios::app);
}

void SetCategoryEnabled(const std::string& category, bool enabled) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (enabled) {
    state.disabled.erase(category);
  } else {
    state.disabled.insert(category);
  }
}

}  // namespace journo

extern "C" {

int LOGA_logA(const char* module, const char* file, int line, const char* function, const char* trace,
              const char* category, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = journo::FormatV(format, args);
  va_end(args);
  return journo::Record(module, file, line, function, trace, category, level, text, &text);
}

int LOGA_logW(const WCHAR* module, const WCHAR* file, int line, const WCHAR* function, const WCHAR* trace,
              const WCHAR* category, int level, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = qv::FormatWideToUtf8V(format, args);
  va_end(args);
  using journo::Narrow;
  return journo::Record(Narrow(module).c_str(), Narrow(file).c_str(), line, Narrow(function).c_str(),
                        Narrow(trace).c_str(), Narrow(category).c_str(), level, text, &text);
}

int LOGA_AddLogA(const char* module, const char* file, int line, const char* function, const char* trace,
                 const char* category, int level, const char* text) {
  return journo::Record(module, file, line, function, trace, category, level, text ? text : "", nullptr);
}

BOOL LOGA_IsLogTypeEnabled(const char* category) {
  journo::State& state = journo::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.disabled.count(category ? category : "") ? FALSE : TRUE;
}

}  // extern "C"
