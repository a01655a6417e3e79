#include "core/util/AsyncTask.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/util/LibraryThreads.h"
#include "core/util/WirelaneLog.h"
#include "core/util/ThreadName.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

std::atomic<bool> g_refuseTaskThreads{false};

}  // namespace

void NetRefuseTaskThreads(bool refuse) { g_refuseTaskThreads = refuse; }

bool CKTAsyncTaskF::IsCurrentThread() const { return m_threadId.load() == std::this_thread::get_id(); }

void CKTTasksManager::Add(IKTAsyncTask* task) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_tasks.push_back(task);
}

void CKTTasksManager::Remove(IKTAsyncTask* task) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_tasks.erase(std::remove(m_tasks.begin(), m_tasks.end(), task), m_tasks.end());
}

bool CKTTasksManager::AllFinished() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (IKTAsyncTask* task : m_tasks)
    if (task->IsRunning()) return false;
  return true;
}

bool CKTTasksManager::IsTaskThread() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (IKTAsyncTask* task : m_tasks)
    if (task->IsCurrentThread()) return true;
  return false;
}

int32_t CKTTasksManager::Count() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return static_cast<int32_t>(m_tasks.size());
}

void AsyncTaskThreadProc(CKTAsyncTaskF* task) {
  if (!task) return;
  NWO_NameThisThread("qv-task");
  task->m_threadId = std::this_thread::get_id();
  // A failing task must not take the process down with it.
  try {
    task->m_function();
  } catch (const std::exception& e) {
    WL_LOG("unkown_error", "async task failed: %s", e.what());
  } catch (...) {
    WL_LOG("unkown_error", "async task failed");
  }
  // Unlisted before it counts as finished: the manager's owner may free the manager as soon
  // as it answers that all its tasks have finished, so this is the thread's last use of it.
  if (task->m_manager) task->m_manager->Remove(task);
  task->m_running = false;
  delete task;
}

bool RunAsyncTask(CKTTasksManager* manager, std::function<void()> function) {
  auto* task = new CKTAsyncTaskF(manager, std::move(function));
  if (manager) manager->Add(task);
  // Nobody waits for a task's thread; the joiner joins it once it has run, and until then it
  // counts among the library's threads that the close waits for.
  if (g_refuseTaskThreads.load() ||
      !qv::StartJoinedThread([task] { AsyncTaskThreadProc(task); }, {}, NWO_LibraryThreads())) {
    // Without a thread the task never runs; it must not keep its owner alive.
    WL_LOG("unkown_error", "cannot start async task");
    if (manager) manager->Remove(task);
    delete task;
    return false;
  }
  return true;
}

}  // namespace wirelane
