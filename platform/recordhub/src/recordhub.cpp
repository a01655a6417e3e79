#include "recordhub/recordhub.h"

#include <atomic>
#include <chrono>

namespace recordhub {
namespace {

std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixedMs{0};

int64_t NowMs() {
  if (g_fixed.load()) return g_fixedMs.load();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetFixedTime(int64_t millisecondsSince1970) {
  g_fixedMs.store(millisecondsSince1970);
  g_fixed.store(true);
}

void ClearFixedTime() { g_fixed.store(false); }

}  // namespace recordhub

extern "C" {
int64_t EDMA_GetCurrentStamp() { return recordhub::NowMs(); }
int64_t EDMA_GetCurrentTime() { return recordhub::NowMs() / 1000; }
}
