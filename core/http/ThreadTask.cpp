/*
 * Deletes a task with its last reference and skips the callback at state 0.
 */
#include "core/http/ThreadTask.h"

namespace wirelane {

LONG CThreadTask::Release() {
  LONG left = m_refCount.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

void CThreadTask::RunCallback() {
  if (m_callback && m_state.load() != 0) m_callback(m_userData);
}

}  // namespace wirelane
