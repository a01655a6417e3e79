#include "panecraft/panecraft.h"

#include <atomic>

extern "C" LONG UIUTILA_GetNewID() {
  static std::atomic<LONG> last{0};
  return ++last;
}
