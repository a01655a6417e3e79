// Menus without a screen: a window's system menu (made on first request with the items a
// dialog's system menu has) and the items a program appends to it. Choosing an item is
// what a test does by sending WM_SYSCOMMAND with the item's id to the window.
//
//   HMENU menu = GetSystemMenu(window, FALSE);
//   AppendMenuW(menu, MF_STRING, 16, u"About...");
//   GetMenuItemID(menu, GetMenuItemCount(menu) - 1);  // 16
#pragma once

#include "winui/winui.h"

#define WM_SYSCOMMAND 0x0112u

#define MF_STRING 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u

#define SC_MOVE 0xF010u
#define SC_CLOSE 0xF060u

extern "C" {
// The window's system menu; with `revert` the menu goes back to its first items and null
// is returned, as on the desktop. Null for a window that does not exist.
HMENU GetSystemMenu(HWND window, BOOL revert);
// A separator (no text) or a text item with its command id.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
// -1 for a menu that does not exist.
int GetMenuItemCount(HMENU menu);
// The command id of the item at the position; 0 for a separator, -1 (as UINT) when none.
UINT GetMenuItemID(HMENU menu, int position);
// The item's text by command id (MF_BYCOMMAND) or position (MF_BYPOSITION); the length
// copied, 0 when there is no such item.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR out, int capacity, UINT flags);
}
