// A user-interface helper library without its GUID function, installed by tests as
// "Panecraft.dll" where callers look first.
#include "win32/wintypes.h"

extern "C" __attribute__((visibility("default"))) LONG UIUTILA_GetNewID() {
  static LONG next = 0;
  return ++next;
}
