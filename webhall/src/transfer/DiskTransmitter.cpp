#include <algorithm>
#include <cstdlib>

#include "transfer/DiskRequests.h"
#include "common/ResultWindow.h"
#include "transfer/DiskTransfer.h"
#include "webhall/webhall.h"
#include "win32/windows.h"

namespace webhall {
namespace {

constexpr int kMostRunning = 10;

std::atomic<CFTTransmitter*> g_transmitter{nullptr};

}  // namespace

CFTTransmitter* CFTTransmitter::GetInstance() {
  static CFTTransmitter* instance = [] {
    auto* transmitter = new CFTTransmitter;
    g_transmitter = transmitter;
    // Tasks and their threads end before the process does.
    std::atexit([] {
      if (CFTTransmitter* t = g_transmitter.exchange(nullptr)) t->Shutdown();
    });
    return transmitter;
  }();
  return instance;
}

int CFTTransmitter::OfferTokenResult(int type, HTTPS_Output* output) {
  CFTTransmitter* self = g_transmitter;
  if (!self || !output || (type != DISK_FILE_UPLOAD_TOKEN && type != DISK_FILE_DOWNLOAD_TOKEN)) return 0;
  std::lock_guard<std::mutex> lock(self->m_resultLock);
  HoldRecord(output);
  self->m_pending.push_back(output);
  return 1;
}

CFTTask* CFTTransmitter::Find(const WCHAR* id) {
  for (CFTTask* task : m_tasks)
    if (SameText(task->TaskId(), id)) return task;
  return nullptr;
}

void CFTTransmitter::StartWorker() {
  if (m_worker.joinable() || m_stop) return;
  m_worker = std::thread([this] { WorkerLoop(); });
}

int CFTTransmitter::AddUploadTask(const HTTPS_FT_UploadFile* record) {
  if (!record || IsEmptyText(record->fileName) || IsEmptyText(record->taskId)) return 1;
  std::lock_guard<std::recursive_mutex> lock(m_taskLock);
  CFTTask* found = Find(record->taskId);
  auto* task = found && found->Kind() == CFTTask::kUpload ? static_cast<CFTSendTask*>(found) : nullptr;
  // A running task goes on as it is: its transfer thread reads what a new record would replace.
  if (task && task->IsRunning()) return 0;
  if (task) {
    // Its thread has ended or is at its last step: paused and removed tasks have left the list.
    task->EndTransfer();
  } else {
    task = new CFTSendTask;
    m_tasks.push_back(task);
  }
  if (!task->Fill(record)) {
    task->Fail(kFtUnknown);
    return 1;
  }
  task->m_lastAttempt = 0;
  task->m_attempts = 0;
  task->m_startSerial = ++m_startSerials;
  task->SetActive(true);
  if (!task->IsRunning()) task->SetAndReport(kUpQueued, 0);
  StartWorker();
  return 0;
}

int CFTTransmitter::AddDownloadTask(const HTTPS_FT_DownloadFile* record) {
  if (!record || IsEmptyText(record->taskId) || IsEmptyText(record->fileId) || IsEmptyText(record->fileName) ||
      IsEmptyText(record->finalPath))
    return 1;
  std::lock_guard<std::recursive_mutex> lock(m_taskLock);
  CFTTask* found = Find(record->taskId);
  auto* task = found && found->Kind() == CFTTask::kDownload ? static_cast<CFTRecvTask*>(found) : nullptr;
  if (task && task->IsRunning()) return 0;
  if (task) {
    task->EndTransfer();
  } else {
    task = new CFTRecvTask;
    m_tasks.push_back(task);
  }
  if (!task->Fill(record)) {
    task->SetStatus(kDownFailed);
    task->SetActive(false);
    return 1;
  }
  task->m_lastAttempt = 0;
  task->m_attempts = 0;
  task->m_startSerial = ++m_startSerials;
  task->SetActive(true);
  if (!task->IsRunning()) task->SetAndReport(kDownQueued, 0);
  StartWorker();
  return 0;
}

CFTTask* CFTTransmitter::StopAndTake(const WCHAR* id, int status, int flag) {
  std::lock_guard<std::recursive_mutex> lock(m_taskLock);
  auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [id](CFTTask* task) { return SameText(task->TaskId(), id); });
  if (it == m_tasks.end()) return nullptr;
  CFTTask* task = *it;
  task->Stop(status ? status : (task->Kind() == CFTTask::kUpload ? kUpFailed : kDownFailed), flag);
  m_tasks.erase(it);
  return task;
}

int CFTTransmitter::PauseTask(const WCHAR* id, int status) {
  if (IsEmptyText(id)) return -1;
  // The paused task leaves the list at once (the worker would drop it at its next pass), so
  // that its thread is waited for here, outside the task lock: the stop ends the transfer
  // within about a second, and once this returns its file is closed.
  CFTTask* task = StopAndTake(id, status, 0);
  if (!task) return -2;
  delete task;
  return 0;
}

int CFTTransmitter::RemoveTask(const WCHAR* id) {
  if (IsEmptyText(id)) return -1;
  CFTTask* task = StopAndTake(id, 0, 1);
  if (!task) return -1;
  delete task;
  return 0;
}

void CFTTransmitter::WorkerLoop() {
  while (!m_stop) {
    ProcessTokenResults();
    CountRunning();
    for (CFTTask* task : StartReadyTasks()) delete task;
    for (int i = 0; i < 10 && !m_stop; ++i) Sleep(50);
  }
}

void CFTTransmitter::ProcessTokenResults() {
  std::lock_guard<std::mutex> results(m_resultLock);
  for (HTTPS_Output* output : m_pending) {
    if (m_stop) break;
    std::lock_guard<std::recursive_mutex> lock(m_taskLock);
    const WCHAR* id = nullptr;
    if (output->requestType == DISK_FILE_UPLOAD_TOKEN) {
      if (auto* record = reinterpret_cast<HTTPS_FT_UploadFile*>(output->userData)) id = record->taskId;
    } else if (auto* record = reinterpret_cast<HTTPS_FT_DownloadFile*>(output->userData)) {
      id = record->taskId;
    }
    CFTTask* task = id ? Find(id) : nullptr;
    if (!task) continue;
    if (output->requestType == DISK_FILE_UPLOAD_TOKEN && task->Kind() == CFTTask::kUpload &&
        task->Status() == kUpWaitToken)
      static_cast<CFTSendTask*>(task)->StartUpload(output->status,
                                                   reinterpret_cast<HTTPS_FS_StartInfo*>(output->result));
    if (output->requestType == DISK_FILE_DOWNLOAD_TOKEN && task->Kind() == CFTTask::kDownload &&
        task->Status() == kDownWaitToken)
      static_cast<CFTRecvTask*>(task)->StartDownload(output->status,
                                                     reinterpret_cast<HTTPS_FR_StartInfo*>(output->result));
  }
  for (HTTPS_Output* output : m_pending) ReleaseRecord(output);
  m_pending.clear();
}

void CFTTransmitter::CountRunning() {
  std::lock_guard<std::recursive_mutex> lock(m_taskLock);
  m_runningUploads = m_runningDownloads = 0;
  for (CFTTask* task : m_tasks) {
    // Without its result window the token answer never reaches the task, which would hold
    // its place for ever.
    if (task->TokenAnswerLost()) task->Fail(kFtNoConnection);
    if (!task->IsRunning()) continue;
    (task->Kind() == CFTTask::kUpload ? m_runningUploads : m_runningDownloads)++;
  }
}

std::vector<CFTTask*> CFTTransmitter::StartReadyTasks() {
  struct PendingStart {
    CFTTask* task;
    uint64_t serial;
    std::function<int()> check;
    int checked = 0;
  };
  std::vector<PendingStart> starts;
  std::vector<CFTTask*> done;
  {
    std::lock_guard<std::recursive_mutex> lock(m_taskLock);
    done = TakeReadyTasks([&](CFTTask* task) { starts.push_back({task, task->m_startSerial, task->StartCheck()}); });
  }
  // The checks hash local files: without the lock, so that a pause, remove or add never waits
  // for a read of a file on a share that stopped answering.
  for (PendingStart& start : starts) {
    {
      std::lock_guard<std::mutex> checking(m_checkLock);
      if (m_stop) break;
      m_checking = true;
    }
    start.checked = start.check();
    std::lock_guard<std::mutex> checking(m_checkLock);
    m_checking = false;
    // Left to this check by the end at exit: the tasks may be gone, and so may what the
    // process tears down after the end returned. What is done is left to the process's end.
    if (m_handedOver) return {};
  }
  std::lock_guard<std::recursive_mutex> lock(m_taskLock);
  for (const PendingStart& start : starts) {
    if (m_stop) break;
    // Paused, removed or taken up again meanwhile: a later pass decides anew.
    if (std::find(m_tasks.begin(), m_tasks.end(), start.task) == m_tasks.end() ||
        start.task->m_startSerial != start.serial)
      continue;
    start.task->Start(start.checked);
  }
  return done;
}

std::vector<CFTTask*> CFTTransmitter::TakeReadyTasks(const std::function<void(CFTTask*)>& start) {
  std::vector<CFTTask*> done;
  for (auto it = m_tasks.begin(); it != m_tasks.end() && !m_stop;) {
    if (m_runningUploads >= kMostRunning && m_runningDownloads >= kMostRunning) break;
    CFTTask* task = *it;
    int& running = task->Kind() == CFTTask::kUpload ? m_runningUploads : m_runningDownloads;
    auto next = std::next(it);
    const int status = task->Status();
    if (running >= kMostRunning) {
    } else if (!task->Active() || status == kUpComplete || status == kDownComplete) {
      m_tasks.erase(it);
      done.push_back(task);
    } else if (task->IsRunning()) {
    } else if (status == kUpQueued || status == kDownQueued) {
      // Its place is kept for it while its check runs.
      start(task);
      ++running;
    } else if (task->m_maxAttempts <= 0 || task->m_maxAttempts == task->m_attempts) {
      m_tasks.erase(it);
      done.push_back(task);
    } else if (static_cast<int64_t>(qv::NowMs()) - task->m_lastAttempt >= task->m_retryInterval) {
      start(task);
      ++running;
    }
    it = next;
  }
  return done;
}

void CFTTransmitter::Shutdown() {
  bool checking;
  {
    std::lock_guard<std::mutex> lock(m_checkLock);
    m_stop = true;
    checking = m_handedOver = m_checking;
  }
  std::list<CFTTask*> tasks;
  {
    std::lock_guard<std::recursive_mutex> lock(m_taskLock);
    // Every transfer is asked to stop first, so that they all end in the same second.
    for (CFTTask* task : m_tasks) task->Stop(task->Kind() == CFTTask::kUpload ? kUpFailed : kDownFailed, 1);
    tasks.swap(m_tasks);
  }
  for (CFTTask* task : tasks) delete task;
  {
    std::lock_guard<std::mutex> lock(m_resultLock);
    for (HTTPS_Output* output : m_pending) ReleaseRecord(output);
    m_pending.clear();
  }
  // A worker inside a check touches nothing of the tasks once it ends (above); the transmitter
  // itself lives as long as the process.
  if (m_worker.joinable()) checking ? m_worker.detach() : m_worker.join();
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API int WINAPI HTTPS_Disk_UploadFile(const HTTPS_FT_UploadFile* record) {
  try {
    return CFTTransmitter::GetInstance()->AddUploadTask(record);
  } catch (...) {
    return 1;
  }
}

WEBHALL_API int WINAPI HTTPS_Disk_UploadFile_Pause(const WCHAR* taskId) {
  try {
    return CFTTransmitter::GetInstance()->PauseTask(taskId, kUpPaused);
  } catch (...) {
    return -1;
  }
}

WEBHALL_API int WINAPI HTTPS_Disk_DownloadFile(const HTTPS_FT_DownloadFile* record) {
  try {
    return CFTTransmitter::GetInstance()->AddDownloadTask(record);
  } catch (...) {
    return 1;
  }
}

WEBHALL_API int WINAPI HTTPS_Disk_DownloadFile_Pause(const WCHAR* taskId) {
  try {
    return CFTTransmitter::GetInstance()->PauseTask(taskId, kDownPaused);
  } catch (...) {
    return -1;
  }
}

WEBHALL_API int WINAPI HTTPS_Disk_DownloadFile_Remove(const WCHAR* taskId) {
  try {
    return CFTTransmitter::GetInstance()->RemoveTask(taskId);
  } catch (...) {
    return -1;
  }
}

WEBHALL_API int WINAPI HTTPS_Disk_UploadFile_Remove(const WCHAR* taskId) { return HTTPS_Disk_DownloadFile_Remove(taskId); }

}  // extern "C"
