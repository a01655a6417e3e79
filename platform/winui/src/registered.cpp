// Registered window messages.
#include "winui/winui.h"

#include <map>
#include <mutex>
#include <string>

#include "win32/error.h"
#include "win32/textconv.h"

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
  if (numbers->size() >= 0x4000) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const UINT number = 0xC000u + static_cast<UINT>(numbers->size());
  numbers->emplace(std::move(key), number);
  return number;
}
