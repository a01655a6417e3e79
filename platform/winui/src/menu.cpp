/*
 * Keeps system menus as plain lists of items, with nothing drawn. GetSystemMenu makes a window's
 * menu on the first request and hands out a handle, which the other functions look up in the item
 * map under the same lock. Two maps work together, window to handle and handle to items, and an
 * entry leaves both at once.
 */
#include "winui/menu.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/textconv.h"

namespace {

struct MenuItem {
  UINT flags = 0;
  UINT_PTR id = 0;
  std::u16string text;
};

struct Menus {
  std::mutex lock;
  std::map<HWND, HMENU> systemMenus;
  std::map<HMENU, std::vector<MenuItem>> items;
  // Handles are just numbers counted up in steps of 0x10: the first menu is 0x50000, the second
  // 0x50010.
  uintptr_t next = 0x50000;
};

Menus& Global() {
  static Menus* menus = new Menus;  // outlives every thread-exit cleanup
  return *menus;
}

// The items of a dialog's system menu before a program adds its own.
std::vector<MenuItem> FirstItems() { return {{MF_STRING, SC_MOVE, u"&Move"}, {MF_STRING, SC_CLOSE, u"&Close"}}; }

// Menus of windows that are gone are dropped when the next system menu is asked for.
void DropMenusOfGoneWindows(Menus& menus) {
  for (auto it = menus.systemMenus.begin(); it != menus.systemMenus.end();) {
    if (IsWindow(it->first)) {
      ++it;
      continue;
    }
    // The items go first, since the handle that finds them is read from the entry erased next.
    menus.items.erase(it->second);
    it = menus.systemMenus.erase(it);
  }
}

// The result points into the vector, so it holds only while the caller keeps the lock. By
// identifier, separators are passed over, as their stored id is 0.
const MenuItem* FindItem(const std::vector<MenuItem>& items, UINT item, UINT flags) {
  if (flags & MF_BYPOSITION) return item < items.size() ? &items[item] : nullptr;
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const MenuItem& entry) { return !(entry.flags & MF_SEPARATOR) && entry.id == item; });
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

extern "C" {

HMENU GetSystemMenu(HWND window, BOOL revert) {
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  Menus& menus = Global();
  std::lock_guard<std::mutex> lock(menus.lock);
  DropMenusOfGoneWindows(menus);
  // The lookup inserts a null handle for a window not seen before, which marks the menu as still
  // to be made.
  HMENU& menu = menus.systemMenus[window];
  if (!menu) {
    menu = reinterpret_cast<HMENU>(menus.next);
    menus.next += 0x10;
    menus.items[menu] = FirstItems();
  }
  if (revert) {
    // The handle stays valid after a revert; just its items are replaced, and the caller gets
    // null.
    menus.items[menu] = FirstItems();
    return nullptr;
  }
  return menu;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
  Menus& menus = Global();
  std::lock_guard<std::mutex> lock(menus.lock);
  auto it = menus.items.find(menu);
  if (it == menus.items.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MenuItem item{flags, flags & MF_SEPARATOR ? 0 : id, {}};
  if (!(flags & MF_SEPARATOR) && text) item.text = qv::WideView(text);
  it->second.push_back(std::move(item));
  return TRUE;
}

int GetMenuItemCount(HMENU menu) {
  Menus& menus = Global();
  std::lock_guard<std::mutex> lock(menus.lock);
  auto it = menus.items.find(menu);
  return it == menus.items.end() ? -1 : static_cast<int>(it->second.size());
}

UINT GetMenuItemID(HMENU menu, int position) {
  Menus& menus = Global();
  std::lock_guard<std::mutex> lock(menus.lock);
  auto it = menus.items.find(menu);
  if (it == menus.items.end() || position < 0 || static_cast<size_t>(position) >= it->second.size())
    return static_cast<UINT>(-1);
  return static_cast<UINT>(it->second[static_cast<size_t>(position)].id);
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR out, int capacity, UINT flags) {
  Menus& menus = Global();
  std::lock_guard<std::mutex> lock(menus.lock);
  auto it = menus.items.find(menu);
  const MenuItem* found = it == menus.items.end() ? nullptr : FindItem(it->second, item, flags);
  if (!found) return 0;
  // Without a buffer the full length is returned, so a caller can size one.
  if (!out || capacity <= 0) return static_cast<int>(found->text.size());
  // Position 1 of an untouched menu is "&Close"; with a capacity of 4 the caller gets "&Cl" and 3.
  const size_t n = std::min(found->text.size(), static_cast<size_t>(capacity - 1));
  std::copy_n(found->text.data(), n, out);
  out[n] = 0;
  return static_cast<int>(n);
}

}  // extern "C"
