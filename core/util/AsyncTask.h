// Asynchronous tasks: a function run once on a thread of its own. A network object keeps
// the tasks it starts in a manager so that it is not deleted while one of them runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wirelane {

class IKTAsyncTask {
 public:
  virtual bool IsCurrentThread() const = 0;
  virtual bool IsRunning() const = 0;

 protected:
  ~IKTAsyncTask() = default;
};

class CKTTasksManager;

class CKTAsyncTaskF final : public IKTAsyncTask {
 public:
  CKTAsyncTaskF(CKTTasksManager* manager, std::function<void()> function)
      : m_manager(manager), m_function(std::move(function)) {}

  bool IsCurrentThread() const override;
  bool IsRunning() const override { return m_running; }

 private:
  friend bool RunAsyncTask(CKTTasksManager* manager, std::function<void()> function);
// Tests only: every RunAsyncTask from here on finds no thread to start (false: as usual).
void NetRefuseTaskThreads(bool refuse);
  friend void AsyncTaskThreadProc(CKTAsyncTaskF* task);

  CKTTasksManager* m_manager;
  std::atomic<std::thread::id> m_threadId{};
  std::atomic<bool> m_running{true};
  std::function<void()> m_function;
};

class CKTTasksManager {
 public:
  CKTTasksManager() = default;
  CKTTasksManager(const CKTTasksManager&) = delete;
  CKTTasksManager& operator=(const CKTTasksManager&) = delete;

  void Add(IKTAsyncTask* task);
  // Removes every entry of the task, keeping the order of the others.
  void Remove(IKTAsyncTask* task);
  // True when no listed task runs.
  bool AllFinished();
  // True when the calling thread is the thread of a listed task.
  bool IsTaskThread();
  int32_t Count();

 private:
  std::recursive_mutex m_mutex;
  std::vector<IKTAsyncTask*> m_tasks;
};

// Runs function once on a new thread. With a manager the task is listed there from before
// its thread starts until its function has returned. There is no way to wait for or
// cancel a task. False when no thread could be started: the function never runs then, and
// the caller makes what it had to do happen another way.
bool RunAsyncTask(CKTTasksManager* manager, std::function<void()> function);
// Tests only: every RunAsyncTask from here on finds no thread to start (false: as usual).
void NetRefuseTaskThreads(bool refuse);
void AsyncTaskThreadProc(CKTAsyncTaskF* task);

}  // namespace wirelane
