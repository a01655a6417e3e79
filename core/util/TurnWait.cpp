#include "core/util/TurnWait.h"

#include <utility>

namespace wirelane {
namespace {

// The innermost notice in scope on this thread (a plain pointer: a thread-local with a
// destructor would keep the library from being unloaded).
thread_local CTurnWaitNotice* t_innermost = nullptr;

}  // namespace

CTurnWaitNotice::CTurnWaitNotice(std::function<void(bool)> tell) : m_tell(std::move(tell)), m_outer(t_innermost) {
  t_innermost = this;
}

CTurnWaitNotice::~CTurnWaitNotice() { t_innermost = m_outer; }

void NetTellTurnWaiters(bool behind) {
  for (CTurnWaitNotice* notice = t_innermost; notice; notice = notice->m_outer) notice->m_tell(behind);
}

}  // namespace wirelane
