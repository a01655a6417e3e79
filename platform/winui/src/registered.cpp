// Registered window messages, one number per name in the whole session: the names are kept
// in a file of the session folder in the order they were first registered, so every process
// of the session agrees on the numbers.
#include "winui/winui.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "win32/error.h"
#include "win32/session.h"
#include "win32/textconv.h"

namespace {

constexpr UINT kFirstNumber = 0xC000u;
constexpr size_t kNumbers = 0x4000u;

// One name a line, as the hex digits of its UTF-16 units, so that no name can break a line.
std::string LineOf(const std::u16string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string line;
  for (char16_t unit : name)
    for (int shift = 12; shift >= 0; shift -= 4) line += digits[(unit >> shift) & 0xF];
  return line + "\n";
}

// The name's place in the session's list, appended when it is new; -1 without a session.
long SessionIndex(const std::u16string& key) {
  const std::string folder = qv::win32::SessionFolder();
  if (folder.empty()) return -1;
  const int file = open((folder + "/registered-messages").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) return -1;
  long index = -1;
  if (flock(file, LOCK_EX) == 0) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    lseek(file, 0, SEEK_SET);
    while ((got = read(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    const std::string line = LineOf(key);
    long count = 0;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      if (text.compare(at, end + 1 - at, line) == 0) {
        index = count;
        break;
      }
      ++count;
      at = end + 1;
    }
    if (index < 0 && static_cast<size_t>(count) < kNumbers &&
        write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
      index = count;
    flock(file, LOCK_UN);
  }
  close(file);
  return index;
}

}  // namespace

extern "C" UINT RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  static std::mutex lock;
  static auto* numbers = new std::map<std::u16string, UINT>;  // outlives every thread-exit cleanup
  std::u16string key(qv::WideView(name));
  for (auto& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  std::lock_guard<std::mutex> guard(lock);
  auto it = numbers->find(key);
  if (it != numbers->end()) return it->second;
  long index = SessionIndex(key);
  if (index < 0) index = static_cast<long>(numbers->size());  // this process alone
  if (static_cast<size_t>(index) >= kNumbers) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const UINT number = kFirstNumber + static_cast<UINT>(index);
  numbers->emplace(std::move(key), number);
  return number;
}
