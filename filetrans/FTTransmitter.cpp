/*
 * Keeps the list of file transfer tasks and drives them from one worker thread, made with the
 * first queued task. Requests make or refresh a task and mark it queued; the worker's next round
 * starts the ready ones, within a limit per direction. Answers come in through RequestResult, are
 * copied and handled on the worker, which finds the task by id, moves its state on and may retry
 * over the other transport. The task lock guards the list and the tasks' states; queued calls to
 * the application are made by a thread that holds no task lock. Teardown stops the tasks, releases
 * their transfers without the lock, then wakes and joins the worker.
 */
#include "filetrans/FTTransmitter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/dispatch/NetworkProc.h"
#include "core/net/EIMNetworkProc.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTaskRecv.h"
#include "records/runtime/LocalRecord.h"
#include "win32/textconv.h"
#include "core/net/ProcRecords.h"
#include "core/util/ThreadName.h"
#include "win32/windows.h"
#include "core/util/TurnWait.h"

namespace wirelane {
namespace {

// Sends and receives are counted apart: with ten sends running an eleventh waits, while a receive
// may still start.
constexpr int32_t kMaxRunningPerDirection = 10;

// The copy and release of a record of type T through the generic operations.
template <class T> void* DupOf(const void* record) {
  return record ? records::RecordOps<T>::Dup(static_cast<const T*>(record)) : nullptr;
}
template <class T> void FreeOf(void* record) {
  if (record) records::RecordOps<T>::Free(static_cast<T*>(record));
}
// Wraps plain text in a new string record, so that the queued form owns its text. A null text
// still gives a record, only without a string set here.
void* DupWide(const void* text) {
  NWOS_String* record = NWOS_String_New(1);
  if (record && text) record->string = NWO_str_dup_w(static_cast<const WCHAR*>(text));
  return record;
}

// Both pointers are null for a kind that carries no such record; callers test them before use.
struct Copier {
  void* (*dup)(const void*) = nullptr;
  void (*free)(void*) = nullptr;
};
template <class T> Copier CopierOf() { return {&DupOf<T>, &FreeOf<T>}; }

// Picks how a kind's input is copied and freed. Kinds not listed carry no input in their queued
// form: 121 and 135, for instance, are matched to a task by the id in their result instead.
Copier InputCopier(int32_t kind) {
  switch (kind) {
    case 118: case 141: return CopierOf<NWOS_FT_SendOneFile>();
    case 119: case 120: case 124: case 125: case 128: case 133: case 137: case 142: case 143: case 147: case 150:
      return {&DupWide, &FreeOf<NWOS_String>};
    case 131: case 146: return CopierOf<NWOS_FT_NewRecvTask>();
    case 132: return CopierOf<NWOS_RecvFileByImageId>();
    case 139: return CopierOf<NWOS_FileForwardInParam>();
    case 140: return CopierOf<NWOS_GS_UploadFile>();
    case 144: return CopierOf<NWOS_GS_DownloadFileBySid>();
    case 145: return CopierOf<NWOS_GS_DownloadFileByImageId>();
    default: return {};
  }
}

// The same choice for the result. A kind missing here, such as 128 or 133, reaches its handler
// with a null result, so a handler for it can rely on the code and the input only. A new queued
// kind needs its entries in both tables.
Copier ResultCopier(int32_t kind) {
  switch (kind) {
    case 118: case 124: case 140: case 141: case 142: return CopierOf<NWOS_FS_StartInfo>();
    case 119: case 139: return CopierOf<NWOS_String>();
    case 120: case 143: return CopierOf<NWOS_FS_ActiveInfo>();
    case 121: case 122: case 134: case 135: case 148: return CopierOf<NWOS_FT_TransStatus>();
    case 123: case 136: case 149: return CopierOf<NWOS_FT_TransProgress>();
    case 126: return CopierOf<NWOS_Ft_RecvStatusInfo>();
    case 127: return CopierOf<NWOS_FT_UpdateFileHash>();
    case 130: return CopierOf<NWOS_FT_FileComing>();
    case 131: case 137: case 144: case 146: case 150: return CopierOf<NWOS_FR_StartInfo>();
    case 132: case 145: return CopierOf<NWOS_FR_StartByImageIdInfo>();
    case 138: return CopierOf<NWOS_FT_UpdateFileName>();
    default: return {};
  }
}

// Kinds answered true are handled later on the worker thread; for the others RequestResult queues
// nothing and answers 0.
bool IsQueuedKind(int32_t kind) {
  switch (kind) {
    case 118: case 120: case 121: case 124: case 128: case 131: case 132: case 133: case 135: case 137:
    case 140: case 141: case 142: case 143: case 144: case 145: case 147: case 150:
      return true;
    default:
      return false;
  }
}

// The extra's type is not known here, so it is copied through the function table in its own
// header; without a Clone entry the copy is null and the extra is not passed on.
void* CloneExtra(void* extra) {
  if (!extra) return nullptr;
  auto* header = static_cast<NWOS_Header*>(extra);
  return header->vt && header->vt->Clone ? header->vt->Clone(extra) : nullptr;
}

void ReleaseExtra(void* extra) {
  if (!extra) return;
  auto* header = static_cast<NWOS_Header*>(extra);
  if (header->vt && header->vt->Release) header->vt->Release(extra);
}

// The static cast rests on IsSendKind telling the two class families apart. A null task or one of
// the other direction gives null, which the handlers treat like an unknown id.
CFTTaskSend* AsSend(CFTTask* task) { return task && task->IsSendKind() ? static_cast<CFTTaskSend*>(task) : nullptr; }
CFTTaskRecv* AsRecv(CFTTask* task) { return task && !task->IsSendKind() ? static_cast<CFTTaskRecv*>(task) : nullptr; }

}  // namespace

// The queued form of one result: the process object, the callback values with copies of
// the records, and a copy of the request's own callback.
struct CFTTransmitter::Output {
  // Borrowed, not copied: the deleter leaves it alone.
  CEIMNetworkProc* proc = nullptr;
  int32_t kind = 0;
  int32_t code = 0;
  // This and the two records below are copies owned by the output; which functions free input and
  // result depends on the kind, so the kind must not change once they are set.
  void* input = nullptr;
  void* result = nullptr;
  void* extra = nullptr;
  NWOS_CallbackFucInfo* info = nullptr;
};

// Looks up the same tables by kind as CopyOutput did, so that a record is freed by the functions
// of the type it was copied as. The extra goes through its own Release.
void CFTTransmitter::OutputDeleter::operator()(Output* output) const {
  if (!output) return;
  if (Copier c = InputCopier(output->kind); c.free) c.free(output->input);
  if (Copier c = ResultCopier(output->kind); c.free) c.free(output->result);
  ReleaseExtra(output->extra);
  if (output->info) NWOS_CallbackFucInfo_Free(output->info);
  delete output;
}

// Holds the task lock for a scope and, when the thread's outermost one ends, makes the calls
// queued meanwhile. With two nested locks the inner destructor brings the depth from 2 to 1 and
// delivers nothing; the outer one brings it to 0 and delivers.
class CFTTransmitter::TaskLock {
 public:
  explicit TaskLock(CFTTransmitter& transmitter) : m_lock(transmitter.m_taskLock) { ++t_taskLockDepth; }
  ~TaskLock() {
    --t_taskLockDepth;
    // Unlocked by hand, before the loop and not by the member's destructor after it, so that the
    // application is called without the lock.
    m_lock.unlock();
    // A call out may take the lock again and hand over more: those go out when it lets go.
    while (t_taskLockDepth == 0 && t_toDeliver) {
      // A lock taken inside a call runs this loop too and may have emptied and deleted the list;
      // that is why the loop tests the pointer anew on each turn.
      if (t_toDeliver->empty()) {
        delete std::exchange(t_toDeliver, nullptr);
        break;
      }
      CFTTransmitter* transmitter = t_toDeliver->back();
      // Taken off before delivering, because the call may add to the list or delete it.
      t_toDeliver->pop_back();
      transmitter->DeliverCallsOut();
    }
  }
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> m_lock;
};

// One depth per thread over all transmitters, so a thread holding the lock of one also puts off
// the calls of another.
thread_local int CFTTransmitter::t_taskLockDepth = 0;
thread_local std::vector<CFTTransmitter*>* CFTTransmitter::t_toDeliver = nullptr;

// For code that has only the process object: the call joins the transmitter's queue if there is
// one, else it runs at once on the calling thread, whatever locks that thread holds.
void CFTTransmitter::CallOutside(CEIMNetworkProc* proc, std::function<void()> call) {
  if (CFTTransmitter* transmitter = proc ? proc->transmitter : nullptr)
    transmitter->QueueCallOut(std::move(call));
  else
    call();
}

// Queues a call to the application and makes it now if this thread holds no task lock. Otherwise
// the transmitter is noted in the thread's list and the end of the outermost TaskLock delivers.
void CFTTransmitter::QueueCallOut(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> hold(m_callOutLock);
    m_callsOut.push_back(std::move(call));
    // Counted until it has gone out, so that the object is not released before.
    ++m_delivering;
  }
  if (t_taskLockDepth == 0) {
    DeliverCallsOut();
  } else {
    if (!t_toDeliver) t_toDeliver = new std::vector<CFTTransmitter*>;
    // One entry per transmitter is enough, since a delivery empties its whole queue.
    if (std::find(t_toDeliver->begin(), t_toDeliver->end(), this) == t_toDeliver->end()) t_toDeliver->push_back(this);
  }
}

// Makes the queued calls in the order they came, one at a time. Must be entered without the task
// lock, which both callers see to by checking the depth.
void CFTTransmitter::DeliverCallsOut() {
  std::unique_lock<std::mutex> hold(m_callOutLock);
  // The thread delivering already (perhaps this one, from inside a call) takes these in turn.
  if (m_callingOut) return;
  m_callingOut = true;
  while (!m_callsOut.empty()) {
    std::function<void()> call = std::move(m_callsOut.front());
    m_callsOut.pop_front();
    // The queue's lock is let go during the call, so that the call itself, or another thread, can
    // queue more; the loop picks those up before it ends.
    hold.unlock();
    call();
    --m_delivering;
    hold.lock();
  }
  // Cleared under the same hold that saw the queue empty, so a call queued just after finds no
  // deliverer and starts its own delivery.
  m_callingOut = false;
}

CFTTransmitter::~CFTTransmitter() {
  // Set before the lock is asked for, so that the worker breaks off its loops over the tasks and
  // drops the results it has not dispatched yet.
  m_stop = true;
  // Every transfer is told to stop first, so that they end together; their threads are
  // joined outside the task lock, which they may need on their way out.
  std::vector<std::unique_ptr<CFTTask>> tasks;
  {
    const TaskLock hold(*this);
    for (auto& task : m_tasks) task->Stop(task->IsSendKind() ? FT_STATUS_SEND_FAILED : FT_STATUS_RECV_FAILED);
    // Emptying the list under the lock also means that a result still being handled finds no task
    // afterwards.
    tasks.swap(m_tasks);
  }
  for (auto& task : tasks) task->ReleaseTransfer();
  tasks.clear();
  {
    std::lock_guard<std::recursive_mutex> hold(m_resultLock);
    m_results.clear();
  }
  // Ends the worker's wait at once instead of at its 500 ms timeout. It has to follow the setting
  // of m_stop, or the worker would go round again.
  Wake();
  // There is no thread if no task was ever queued.
  if (m_thread) NetJoinEngineThread(*m_thread);
}

// The flag keeps a wake that comes while the worker is busy: its next wait then returns
// immediately. Several wakes during one round make just one more round.
void CFTTransmitter::Wake() {
  {
    std::lock_guard<std::mutex> hold(m_wakeLock);
    m_wakeFlag = true;
  }
  m_wake.notify_all();
}

// Finds the first task with the id, ignoring case; null for a null, empty or unknown id. Callers
// hold the task lock and must keep it while they use the pointer, since the worker may erase the
// task once it is free.
CFTTask* CFTTransmitter::FindTask(const char16_t* taskId) {
  if (!taskId || !*taskId) return nullptr;
  const std::u16string_view wanted(taskId);
  for (auto& task : m_tasks)
    if (FT_EqualNoCase(task->Text(CFTTask::TaskId), wanted)) return task.get();
  return nullptr;
}

// Unlike the search by task id, this one compares the image id exactly, case included.
CFTTask* CFTTransmitter::FindTaskByComingID(const char16_t* imageId) {
  if (!imageId || !*imageId) return nullptr;
  for (auto& task : m_tasks)
    if (task->Text(CFTTask::ComingKey) == imageId) return task.get();
  return nullptr;
}

// Makes the worker on first use and wakes it on later ones. The callers hold the task lock, so two
// requests at once cannot make two threads.
void CFTTransmitter::StartThread() {
  if (!m_thread) m_thread = std::make_unique<std::thread>([this] { ThreadProc(); });
  Wake();
}

// Makes or refreshes the send task with this id and queues it: 0 when accepted, 1 when the record
// could not be taken over. A refused task stays in the list with the failed status and inactive.
// The cast below relies on callers passing send kinds only.
template <class Record>
int32_t CFTTransmitter::QueueSendTask(int32_t kind, const char16_t* taskId, const Record* record, bool restart,
                                      CEIMNetworkProc* proc) {
  const TaskLock hold(*this);
  CFTTask* found = FindTask(taskId);
  // A task of another kind under the same id is left alone; a new one is made.
  CFTTaskSend* task = found && found->kind == kind ? static_cast<CFTTaskSend*>(found) : nullptr;
  if (!task) {
    auto made = std::make_unique<CFTTaskSend>(kind, proc);
    task = made.get();
    m_tasks.push_back(std::move(made));
  }
  if (task->FillSendTask(record) != 0) {
    WL_LOG("ft_error", "Fill task paramter error");
    task->SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_UNKNOWN);
    task->active = false;
    return 1;
  }
  // A new request starts the retry counting over, even for a task that is running and is not
  // queued again below.
  task->attempts = 0;
  task->retryBaseTime = 0;
  task->active = true;
  // Only ever set here: a later request without a sid leaves a flag from an earlier one standing.
  if (restart) task->restartFlag = 1;
  if (FT_IsRunningStatus(task->GetStatus())) {
    WL_LOG("client_debug", "task transing");
  } else {
    task->SetStatus(FT_STATUS_SEND_QUEUED, 0);
    // A group upload is reported queued even when it was so already.
    if (kind == FT_TASK_GS_SEND) task->OutputTaskStatus(FT_STATUS_SEND_QUEUED, 0);
  }
  StartThread();
  return 0;
}

// Queues a one-file send; task id, path and name are required. A record that already has a sid
// asks for a restart of that transfer.
int32_t CFTTransmitter::NewSendTask(const NWOS_FT_SendOneFile* record, CEIMNetworkProc* proc) {
  if (!proc || !record || !record->szTaskId[0] || !record->szFilePath[0] || !record->szFileName[0]) {
    WL_LOG("ft_error", "New task paramter is null");
    return 1;
  }
  return QueueSendTask(FT_TASK_SEND, record->szTaskId, record, record->szSid[0] != 0, proc);
}

int32_t CFTTransmitter::NewGSUpdateFileTask(const NWOS_GS_UploadFile* record, CEIMNetworkProc* proc) {
  // The group record holds its texts by pointer, so null has to be tested as well as empty; the
  // one-file record has arrays and needs only the first character.
  auto empty = [](const WCHAR* text) { return !text || !*text; };
  if (!proc || !record || empty(record->pszFileName) || empty(record->pszGroupId) || empty(record->pszTaskId)) {
    WL_LOG("ft_error", "New task paramter is null");
    return 1;
  }
  return QueueSendTask(FT_TASK_GS_SEND, record->pszTaskId, record, !empty(record->pszSId), proc);
}

namespace {

// Queues a receive task that is not running: status 150 (reported on a change) and one
// explicit report of 150.
void QueueReceive(CFTTask* task) {
  task->attempts = 0;
  task->retryBaseTime = 0;
  task->active = true;
  // A running task keeps its status, so asking again for a download in progress neither interrupts
  // nor repeats it.
  if (FT_IsRunningStatus(task->GetStatus())) {
    WL_LOG("client_debug", "task transing");
    return;
  }
  task->SetStatus(FT_STATUS_RECV_QUEUED, 0);
  task->OutputTaskStatus(FT_STATUS_RECV_QUEUED, 0);
}

}  // namespace

// Queues a download by task info; 1 for a missing field, 0 when queued or already running. The
// dynamic cast yields null for an unknown id and for a task of another class alike, and then a new
// task is made.
int32_t CFTTransmitter::NewRecvTask(const NWOS_FT_NewRecvTask* record, CEIMNetworkProc* proc) {
  if (!proc || !record || !record->szTaskId[0] || !record->szSid[0] || !record->szFileName[0] ||
      !record->szFilePath[0]) {
    WL_LOG("ft_error", "New task paramter is null");
    return 1;
  }
  const TaskLock hold(*this);
  auto* task = dynamic_cast<CTaskRecverWithTaskInfo*>(FindTask(record->szTaskId));
  if (task) {
    // A repeated request takes over the new record. SetRecord refuses only a null one, which was
    // ruled out above.
    task->SetRecord(record);
  } else {
    auto made = std::make_unique<CTaskRecverWithTaskInfo>(record, proc);
    made->SetText(CFTTask::TaskId, record->szTaskId);
    task = made.get();
    m_tasks.push_back(std::move(made));
  }
  QueueReceive(task);
  StartThread();
  return 0;
}

// Queues a chat image download. Name and path are set from the record on each request; a task
// found under the id otherwise keeps the record it was made with.
int32_t CFTTransmitter::RecvFileByImageId(const NWOS_RecvFileByImageId* record, CEIMNetworkProc* proc) {
  if (!proc || !record || !record->szImgId[0] || !record->szTaskId[0] || !record->szFilePath[0]) {
    WL_LOG("ft_error", "New task paramter is null");
    return 1;
  }
  const TaskLock hold(*this);
  auto* task = dynamic_cast<CTaskRecverWithImageID*>(FindTask(record->szTaskId));
  if (!task) {
    auto made = std::make_unique<CTaskRecverWithImageID>(record, proc);
    task = made.get();
    m_tasks.push_back(std::move(made));
  }
  task->SetText(CFTTask::TaskId, record->szTaskId);
  task->SetText(CFTTask::FileName, record->szFileName);
  task->SetText(CFTTask::LocalPath, record->szFilePath);
  task->active = true;
  if (FT_IsRunningStatus(task->GetStatus())) {
    WL_LOG("client_debug", "Receive image task transing: imageid = %s",
           qv::Utf16ToUtf8(qv::WideView(record->szImgId)).c_str());
    task->attempts = 0;
    task->retryBaseTime = 0;
    task->active = true;
  } else {
    task->SetStatus(FT_STATUS_RECV_QUEUED, 0);
    task->OutputTaskStatus(FT_STATUS_RECV_QUEUED, 0);
  }
  StartThread();
  return 0;
}

// Queues a group file download by sid. Here the hash and the group id are required too, while the
// local path is not checked.
int32_t CFTTransmitter::NewGSDownloadFileBySidTask(const NWOS_GS_DownloadFileBySid* record, CEIMNetworkProc* proc) {
  if (!proc || !record || !record->stRecvTask.szTaskId[0] || !record->stRecvTask.szSid[0] ||
      !record->stRecvTask.szHash[0] || !record->stRecvTask.szFileName[0] || !record->szGroupId[0]) {
    WL_LOG("ft_error", "New task paramter is null");
    return 1;
  }
  const TaskLock hold(*this);
  auto* task = dynamic_cast<CTaskRecverWithGSTaskInfo*>(FindTask(record->stRecvTask.szTaskId));
  if (task) {
    task->SetRecord(record);
  } else {
    auto made = std::make_unique<CTaskRecverWithGSTaskInfo>(record, proc);
    made->SetText(CFTTask::TaskId, record->stRecvTask.szTaskId);
    task = made.get();
    m_tasks.push_back(std::move(made));
  }
  QueueReceive(task);
  StartThread();
  return 0;
}

// Queues a group image download. For an id already in the list the existing task is queued again
// with the record it has.
int32_t CFTTransmitter::NewGSDownloadFileByImageIdTask(const NWOS_GS_DownloadFileByImageId* record,
                                                       CEIMNetworkProc* proc) {
  if (!proc || !record || !record->szGroupId[0] || !record->szTaskId[0] || !record->szImgId[0] ||
      !record->szFileName[0] || !record->szFilePath[0]) {
    WL_LOG("ft_error", "New task paramter is null");
    return 1;
  }
  const TaskLock hold(*this);
  CFTTask* task = dynamic_cast<CTaskRecverWithGSImageID*>(FindTask(record->szTaskId));
  if (!task) {
    auto made = std::make_unique<CTaskRecverWithGSImageID>(record, proc);
    made->SetText(CFTTask::TaskId, record->szTaskId);
    task = made.get();
    m_tasks.push_back(std::move(made));
  }
  QueueReceive(task);
  StartThread();
  return 0;
}

// Stops the task with the status for its direction, then clears its ids, in this order so that
// Stop still works with the ids in place. The entry stays in the list: the worker erases it when
// IsReadyToStart answers 0. Callers hold the task lock.
void CFTTransmitter::StopAndClear(CFTTask* task, int32_t sendStatus, int32_t recvStatus) {
  task->Stop(task->IsSendKind() ? sendStatus : recvStatus);
  task->ClearIds();
}

void CFTTransmitter::StopTask(const char16_t* taskId, int32_t status) {
  if (!taskId || !*taskId) return;
  const TaskLock hold(*this);
  if (CFTTask* task = FindTask(taskId)) StopAndClear(task, status, status);
}

void CFTTransmitter::StopAllTask(int32_t sendStatus, int32_t recvStatus) {
  // A transmitter that is ending stops its tasks itself.
  if (m_stop) return;
  const TaskLock hold(*this);
  for (auto& task : m_tasks) {
    if (m_stop) break;
    StopAndClear(task.get(), sendStatus, recvStatus);
  }
}

// Removes nothing from the list directly: the task is stopped as failed, and its entry goes in a
// later round of the worker.
void CFTTransmitter::RemoveReceiveByTaskID(const char16_t* taskId) {
  const TaskLock hold(*this);
  if (CFTTask* task = FindTask(taskId)) StopAndClear(task, FT_STATUS_SEND_FAILED, FT_STATUS_RECV_FAILED);
}

// The worker's count from its last round, including places kept for a file being read; a task that
// has ended since still counts until the next recount.
int32_t CFTTransmitter::GetActiveRecvTaskCount() {
  const TaskLock hold(*this);
  return m_activeRecv;
}

// Stopped tasks that the worker has not erased yet are included.
size_t CFTTransmitter::TaskCount() {
  const TaskLock hold(*this);
  return m_tasks.size();
}

int32_t CFTTransmitter::TaskStatus(const char16_t* taskId) {
  const TaskLock hold(*this);
  CFTTask* task = FindTask(taskId);
  return task ? task->GetStatus() : -1;
}

// Entry for answers to requests. Answers 1 when the result was queued for the worker, 0 when it
// was not and the caller still has it to deal with.
int32_t CFTTransmitter::RequestResult(void* extra, int32_t kind, int32_t code, void* input, void* result,
                                      CEIMNetworkProc* proc, NWOS_CallbackFucInfo* info) {
  if (!proc) {
    WL_LOG("unkown_error", "The sesson is null");
    return 0;
  }
  if (IsQueuedKind(kind)) {
    // Copied because the worker reads it after this call has returned, and before the lock is
    // taken so that the lock covers only the append.
    OutputPtr output = CopyOutput(proc, kind, code, input, result, extra, info);
    {
      std::lock_guard<std::recursive_mutex> hold(m_resultLock);
      m_results.push_back(std::move(output));
    }
    Wake();
    return 1;
  }
  if (kind == KIND_FT_RECVFILE_COMING && code == 0 && result) {
    const auto* coming = static_cast<const NWOS_FT_FileComing*>(result);
    if (coming->szImgId[0]) {
      const TaskLock hold(*this);
      // Remembered for ProcessRecvImage: an image request answered with item not found is then
      // queued once more instead of failing. The notice itself still gets the answer 0.
      if (CFTTask* task = FindTaskByComingID(coming->szImgId)) task->comingFlag = true;
    }
  }
  return 0;
}

// One round handles the results first, since they can end or restart tasks, then recounts the
// running ones and fills the free places from that count.
void CFTTransmitter::ThreadProc() {
  NWO_NameThisThread("qv-transfer");
  while (!m_stop) {
    ProcessResults();
    CountActiveTasks();
    StartReadyTasks();
    std::unique_lock<std::mutex> hold(m_wakeLock);
    // The timeout gives waiting tasks another look twice a second even if nobody wakes the worker.
    m_wake.wait_for(hold, std::chrono::milliseconds(500), [this] { return m_wakeFlag || m_stop.load(); });
    m_wakeFlag = false;
  }
}

void CFTTransmitter::ProcessResults() {
  std::list<OutputPtr> pending;
  {
    std::lock_guard<std::recursive_mutex> hold(m_resultLock);
    // Taken in one swap, so the result lock is not held while results are handled. Those arriving
    // meanwhile have set the wake flag and come in the next round.
    pending.swap(m_results);
  }
  for (OutputPtr& output : pending) DispatchResult(*output);
}

// Counts anew from zero each round, so a place kept by StartReadyTasks for a start that fell
// through is free again.
void CFTTransmitter::CountActiveTasks() {
  const TaskLock hold(*this);
  m_activeSend = m_activeRecv = 0;
  for (auto& task : m_tasks) {
    if (m_stop) break;
    if (!FT_IsRunningStatus(task->GetStatus())) continue;
    (task->IsSendKind() ? m_activeSend : m_activeRecv) += 1;
  }
}

// Goes through the tasks in list order while their direction has a free place. IsReadyToStart
// decides: 1 starts the task, 0 removes it, anything else leaves it for a later round. A task
// whose direction is full is not asked at all, so it is not removed in that round either.
void CFTTransmitter::StartReadyTasks() {
  // Tasks whose local file is read before their start: read here, after the lock is let
  // go, so that a pause, a removal or a new task never waits for a file's reading.
  struct ToRead {
    // Only an address once the lock is let go: it must be found in the list again before it is
    // followed.
    CFTTask* task;
    std::u16string taskId;
    std::u16string path;
    // Shared, so the flag can be read even after the task itself is gone.
    std::shared_ptr<const std::atomic<bool>> stop;
  };
  std::vector<ToRead> toRead;
  {
    const TaskLock hold(*this);
    size_t i = 0;
    while (!m_stop && i < m_tasks.size()) {
      CFTTask* task = m_tasks[i].get();
      int32_t& count = task->IsSendKind() ? m_activeSend : m_activeRecv;
      if (count < kMaxRunningPerDirection) {
        const int32_t ready = task->IsReadyToStart();
        std::u16string path = ready == 1 ? task->LocalFileToRead() : std::u16string();
        if (!path.empty()) {
          // Its place is kept while the file is read.
          toRead.push_back({task, task->Text(CFTTask::TaskId), std::move(path), task->LocalReadStop()});
          ++count;
        } else if (ready == 1) {
          task->Start();
          // Start may fail, and then the task takes no place.
          if (FT_IsRunningStatus(task->GetStatus())) ++count;
        } else if (ready == 0) {
          std::unique_ptr<CFTTask> gone = std::move(m_tasks[i]);
          m_tasks.erase(m_tasks.begin() + static_cast<std::ptrdiff_t>(i));
          gone->ReleaseTransfer();
          // The next task has moved to this index, so it must not be advanced.
          continue;
        }
      }
      ++i;
      if (m_activeSend >= kMaxRunningPerDirection && m_activeRecv >= kMaxRunningPerDirection) break;
    }
  }
  // The files are read one after another on the worker, so queued results wait until the last of
  // them is done.
  for (ToRead& read : toRead) {
    // The transmitter's end stops every task, and so this reading too.
    FTLocalFile file = FT_ReadLocalFile(read.path, read.stop.get());
    if (m_stop) return;
    const TaskLock hold(*this);
    // The task may have been removed, paused (its reading abandoned) or pointed at another
    // file meanwhile; one started again is read afresh in the next round.
    if (read.stop && read.stop->load()) continue;
    // Searched by address first, as the pointer may be stale. A new task could have been made at
    // the same address, which is why the id is compared as well.
    const auto kept = std::find_if(m_tasks.begin(), m_tasks.end(), [&](const auto& task) { return task.get() == read.task; });
    if (kept == m_tasks.end() || read.task->Text(CFTTask::TaskId) != read.taskId || read.task->IsReadyToStart() != 1)
      continue;
    // The file has to be handed over before Start, which would otherwise run without it.
    read.task->TakeLocalFile(std::move(file));
    read.task->Start();
  }
}

// Builds the owned form of a result. Input and result stay null for kinds without a copier, and
// the request's callback is duplicated only if there is one.
CFTTransmitter::OutputPtr CFTTransmitter::CopyOutput(CEIMNetworkProc* proc, int32_t kind, int32_t code, void* input,
                                                     void* result, void* extra, NWOS_CallbackFucInfo* info) {
  OutputPtr output(new Output);
  output->proc = proc;
  output->kind = kind;
  output->code = code;
  if (Copier c = InputCopier(kind); c.dup) output->input = c.dup(input);
  if (Copier c = ResultCopier(kind); c.dup) output->result = c.dup(result);
  output->extra = CloneExtra(extra);
  output->info = info ? NWOS_CallbackFucInfo_Dup(info) : nullptr;
  return output;
}

// Queues the application's callback for a result. The call may run only when the outermost task
// lock ends, so it holds an output of its own rather than a reference to the worker's.
void CFTTransmitter::DeliverOutput(const Output& output, bool requestCallbackToo) {
  // Shared ownership, because std::function needs a target that can be copied; the deleter is the
  // one the unique pointer had.
  std::shared_ptr<Output> copy(
      CopyOutput(output.proc, output.kind, output.code, output.input, output.result, output.extra, output.info)
          .release(),
      OutputDeleter());
  QueueCallOut([this, copy, requestCallbackToo] { CallApplication(*copy, requestCallbackToo); });
}

// With requestCallbackToo false the dispatch gets null in place of the request's own callback.
void CFTTransmitter::CallApplication(const Output& output, bool requestCallbackToo) {
  // The application may close the library from here: the close must not wait for this
  // thread, and the owner stays until the callback has returned (the dispatch counts the call
  // and looks at the object again before each of its callbacks).
  NWO_DispatchCallback(requestCallbackToo ? output.info : nullptr, output.input, output.extra, output.result,
                       output.proc, output.kind, output.code);
}

namespace {

// The task id inside the input, pointing into that record and valid only as long as it. The
// default case takes the input for a string record, so it suits only kinds that InputCopier wraps
// by DupWide.
const char16_t* InputTaskId(int32_t kind, void* input) {
  if (!input) return nullptr;
  switch (kind) {
    case 118: case 141: return static_cast<NWOS_FT_SendOneFile*>(input)->szTaskId;
    case 140: return static_cast<NWOS_GS_UploadFile*>(input)->pszTaskId;
    case 131: case 146: return static_cast<NWOS_FT_NewRecvTask*>(input)->szTaskId;
    case 132: return static_cast<NWOS_RecvFileByImageId*>(input)->szTaskId;
    case 144: return static_cast<NWOS_GS_DownloadFileBySid*>(input)->stRecvTask.szTaskId;
    case 145: return static_cast<NWOS_GS_DownloadFileByImageId*>(input)->szTaskId;
    default: return static_cast<NWOS_String*>(input)->string;
  }
}

}  // namespace

// Hands a result to the handler for its kind; after the stop it is dropped without a callback.
void CFTTransmitter::DispatchResult(Output& output) {
  if (m_stop || !output.proc) return;
  switch (output.kind) {
    case 118: case 141: ProcessSendFile(output, "SendFile", true, false); return;
    case 140: ProcessSendFile(output, "GSUploadFile", true, true); return;
    case 124: case 142: ProcessSendFile(output, "ResendFile", false, false); return;
    case 120: case 143: ProcessSendFileActive(output); return;
    case 121: ProcessSendFileResult(output); return;
    case 128: ProcessCompleteCommit(output); return;
    case 131: case 146: ProcessRecvFile(output, "RecvFile", true); return;
    case 144: ProcessRecvFile(output, "GSDownloadFileBySid", true); return;
    case 137: case 150: ProcessRecvFile(output, "RerecvFile", false); return;
    case 132: ProcessRecvImage(output); return;
    case 145: ProcessGSDownloadFileByImageId(output); return;
    case 133: case 147: ProcessRecvFileActive(output); return;
    case 135: ProcessRecvFileResult(output); return;
    default: DeliverOutput(output, false); return;
  }
}

// Takes the answer to a send start. It counts only while the task waits for one: if the task was
// stopped or removed meanwhile, the answer is dropped and the application not told. Resend answers
// (deliver false) move the task on without a callback.
void CFTTransmitter::ProcessSendFile(Output& output, const char* label, bool deliver, bool copyRanged) {
  const TaskLock hold(*this);
  CFTTaskSend* task = AsSend(FindTask(InputTaskId(output.kind, output.input)));
  if (!task || task->GetStatus() != FT_STATUS_SEND_REQUESTED) {
    WL_LOG("client_debug", "%s: result invalid!", label);
    return;
  }
  auto* info = static_cast<NWOS_FS_StartInfo*>(output.result);
  // Set before the start is handled, so that StartTrasmitResult already finds it on the task.
  if (copyRanged && info) task->ranged = info->bRanged != 0;
  task->StartTrasmitResult(info, output.code);
  if (deliver) DeliverOutput(output, true);
}

void CFTTransmitter::ProcessSendFileActive(Output& output) {
  const TaskLock hold(*this);
  CFTTaskSend* task = AsSend(FindTask(InputTaskId(output.kind, output.input)));
  if (!task || task->GetStatus() != FT_STATUS_SEND_REQUESTED) {
    WL_LOG("client_debug", "sendFile: active result invalid!");
    return;
  }
  task->TaskActiveResult(static_cast<NWOS_FS_ActiveInfo*>(output.result), output.code);
  DeliverOutput(output, true);
}

// Takes the end of a send. A retryable failure first tries the other transport, and if that
// request goes out the application does not hear of the failure; otherwise the result is delivered
// and the task set to failed. Other results are delivered without a status change here.
void CFTTransmitter::ProcessSendFileResult(Output& output) {
  auto* record = static_cast<NWOS_FT_TransStatus*>(output.result);
  if (!record) {
    WL_LOG("unkown_error", "status is null");
    return;
  }
  const TaskLock hold(*this);
  CFTTask* task = FindTask(record->szTaskId);
  if (output.code != 0 && task) {
    const int32_t method = task->transferMethod;
    // The range check guards the array index; retrySend weighs these counts against the retry
    // limit.
    if (method >= 0 && method <= 5) task->failureCounts[method] += 1;
  }
  if (FT_IsRetryableError(output.code) && task) {
    if (retrySend(task, output.proc)) return;
    DeliverOutput(output, false);
    task->SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_UNKNOWN);
    task->active = false;
    return;
  }
  DeliverOutput(output, false);
}

// Turns the answer to the commit into the send's final result: code 0 reports the task as done,
// any other as failed. The commit's own answer is not delivered.
void CFTTransmitter::ProcessCompleteCommit(Output& output) {
  const TaskLock hold(*this);
  const char16_t* id = InputTaskId(output.kind, output.input);
  CFTTask* task = FindTask(id);
  if (!task) {
    WL_LOG("client_debug", "task[id=%s] does not exist", qv::Utf16ToUtf8(qv::WideView(id)).c_str());
    return;
  }
  FT_ReportResult(task, KIND_FT_SENDFILE_RES, output.code,
                  output.code == 0 ? FT_STATUS_SEND_DONE : FT_STATUS_SEND_FAILED);
}

// The receiving counterpart of ProcessSendFile, with the same rule that only a task in the
// requested status takes the answer.
void CFTTransmitter::ProcessRecvFile(Output& output, const char* label, bool deliver) {
  const TaskLock hold(*this);
  CFTTaskRecv* task = AsRecv(FindTask(InputTaskId(output.kind, output.input)));
  if (!task || task->GetStatus() != FT_STATUS_RECV_REQUESTED) {
    WL_LOG("client_debug", "%s: result invalid!", label);
    return;
  }
  task->StartTrasmitResult(static_cast<NWOS_FR_StartInfo*>(output.result), output.code);
  if (deliver) DeliverOutput(output, true);
}

void CFTTransmitter::ProcessRecvImage(Output& output) {
  if (!output.input) {
    WL_LOG("client_debug", "ProcessRecvImage in_pParam invalid!");
    return;
  }
  const TaskLock hold(*this);
  CFTTaskRecv* task = AsRecv(FindTask(InputTaskId(output.kind, output.input)));
  if (!task || task->GetStatus() != FT_STATUS_RECV_REQUESTED) {
    WL_LOG("client_debug", "RecvFile: result invalid!");
    return;
  }
  auto* info = static_cast<NWOS_FR_StartByImageIdInfo*>(output.result);
  // Item not found is kept apart, since the image may only be on its way; see the coming flag
  // below.
  if (output.code != FT_ERROR_ITEM_NOT_FOUND) {
    if (info) {
      // An image request knows only the image id, so sid, size, hash and sender come from this
      // answer and must be on the task before the start is handled.
      task->SetText(CFTTask::Sid, info->stStartInfo.szSid);
      task->fileSize = info->llSize;
      task->SetText(CFTTask::FileHash, info->szHash);
      task->SetText(CFTTask::SenderId, info->szSourceCid);
      task->StartTrasmitResult(&info->stStartInfo, output.code);
    } else {
      WL_LOG("es2client", "start info is null,recv image failed, iErrorCode:%d!", output.code);
      task->StartTrasmitResult(nullptr, output.code);
    }
    DeliverOutput(output, true);
    return;
  }
  if (task->comingFlag) {
    WL_LOG("client_debug", "Retry receive image file: imgid = %s", qv::Utf16ToUtf8(task->RecordImageId()).c_str());
    // Cleared so that one notice buys one retry: a second item not found without a new notice goes
    // on to the failure below.
    task->comingFlag = false;
    task->attempts = 0;
    task->retryBaseTime = 0;
    task->active = true;
    task->SetStatus(FT_STATUS_RECV_QUEUED, 0);
    task->OutputTaskStatus(FT_STATUS_RECV_QUEUED, 0);
    return;
  }
  WL_LOG("client_debug", "start info is null,recv image failed:item not found and not retry!");
  task->StartTrasmitResult(nullptr, output.code);
  DeliverOutput(output, true);
}

// As for a chat image, but the answer also gives an FSid, and item not found is handled like any
// other code, with no second try.
void CFTTransmitter::ProcessGSDownloadFileByImageId(Output& output) {
  const TaskLock hold(*this);
  CFTTaskRecv* task = AsRecv(FindTask(InputTaskId(output.kind, output.input)));
  if (!task || task->GetStatus() != FT_STATUS_RECV_REQUESTED) {
    WL_LOG("client_debug", "GSDownloadFileByImageId: result invalid!");
    return;
  }
  auto* info = static_cast<NWOS_FR_StartByImageIdInfo*>(output.result);
  if (info) {
    task->SetText(CFTTask::Sid, info->stStartInfo.szSid);
    task->SetText(CFTTask::FSid, info->stStartInfo.szFSid);
    task->fileSize = info->llSize;
    task->SetText(CFTTask::FileHash, info->szHash);
    task->SetText(CFTTask::SenderId, info->szSourceCid);
    task->StartTrasmitResult(&info->stStartInfo, output.code);
  } else {
    WL_LOG("es2client", "start info is null,recv image failed, iErrorCode:%d!", output.code);
    task->StartTrasmitResult(nullptr, output.code);
  }
  DeliverOutput(output, true);
}

void CFTTransmitter::ProcessRecvFileActive(Output& output) {
  const TaskLock hold(*this);
  CFTTaskRecv* task = AsRecv(FindTask(InputTaskId(output.kind, output.input)));
  if (!task || FT_IsRunningStatus(task->GetStatus())) {
    WL_LOG("client_debug", "RecvFile: active result invalid!");
    return;
  }
  task->TaskActiveResult();
  DeliverOutput(output, true);
}

// Takes the end of a download. If a retry goes out, nothing is delivered. If none can, the task is
// set to failed and the result delivered; a result for an unknown task is delivered too. Success
// sets the task to done after queuing the callback.
void CFTTransmitter::ProcessRecvFileResult(Output& output) {
  auto* record = static_cast<NWOS_FT_TransStatus*>(output.result);
  if (!record) {
    WL_LOG("unkown_error", "status is null");
    return;
  }
  const TaskLock hold(*this);
  CFTTask* task = FindTask(record->szTaskId);
  if (FT_IsRetryableError(output.code)) {
    if (task) {
      if (retryReceive(task, output.proc)) return;
      task->SetStatus(FT_STATUS_RECV_FAILED, FT_ERROR_UNKNOWN);
      task->active = false;
    } else {
      WL_LOG("client_debug", "not found the task");
    }
  }
  DeliverOutput(output, false);
  if (output.code == 0 && task) {
    task->SetStatus(FT_STATUS_RECV_DONE, 0);
    task->active = false;
  }
}

// Asks for the send again over the other transport: TCP after HTTP or no method, HTTP after TCP.
// Answers 1 when the request went out, 0 when the caller must treat the send as failed.
int32_t CFTTransmitter::retrySend(CFTTask* task, CEIMNetworkProc* proc) {
  if (!task->IsSendKind() || !proc) return 0;
  int32_t connectType;
  int32_t failures;
  switch (task->transferMethod) {
    case kFTMethodNone:
    case kFTMethodHttp:
      connectType = kFTMethodTcp;
      failures = task->failureCounts[kFTMethodTcp];
      break;
    case kFTMethodTcp:
      connectType = kFTMethodHttp;
      failures = task->failureCounts[kFTMethodHttp];
      break;
    default: return 0;
  }
  // The count is that of the transport about to be tried. With a limit of 3, three failures still
  // allow a try and a fourth does not.
  if (failures > task->retryLimit) return 0;
  if (proc->ResetSendFile(task, connectType) != 0) return 0;
  // Needed for the answer to be taken: ProcessSendFile drops one for a task in another status.
  task->SetStatus(FT_STATUS_SEND_REQUESTED, 0);
  task->active = true;
  return 1;
}

// Retries a download, switching transport like retrySend, but only the way to TCP has a request
// behind it. After a TCP failure ResetByHttp is asked, whose base version answers -1; the HTTP
// count then rises by one and the download is not retried.
int32_t CFTTransmitter::retryReceive(CFTTask* task, CEIMNetworkProc* proc) {
  CFTTaskRecv* recv = AsRecv(task);
  if (!recv || !proc) return 0;
  const int32_t method = task->transferMethod;
  if (method == kFTMethodNone || method == kFTMethodHttp) {
    if (task->failureCounts[kFTMethodTcp] > task->retryLimit) return 0;
    int32_t requestId = 0;
    // Kept in locals so that the pointers passed below stay valid for the whole call.
    const std::u16string id = task->Text(CFTTask::TaskId), sid = task->Text(CFTTask::Sid),
                         sender = task->Text(CFTTask::SenderAddress), peer = task->Text(CFTTask::Peer);
    if (proc->ResetRecvFile(recv->groupFlag, id.c_str(), sid.c_str(), sender.c_str(), task->formType, peer.c_str(),
                            kFTMethodTcp, &requestId) != 0) {
      if (method == kFTMethodHttp) task->failureCounts[kFTMethodTcp] += 1;
      return 0;
    }
    // A task without a method keeps none here; only one that used HTTP is switched.
    if (method == kFTMethodHttp) task->transferMethod = kFTMethodTcp;
    // The task now belongs to the new request, and the requested status below lets ProcessRecvFile
    // accept its answer.
    task->SetRequestID(requestId);
    task->SetStatus(FT_STATUS_RECV_REQUESTED, 0);
    task->active = true;
    return 1;
  }
  if (method == kFTMethodTcp) {
    if (task->failureCounts[kFTMethodHttp] > task->retryLimit) return 0;
    if (recv->ResetByHttp() != 0) {
      WL_LOG("client_debug", "Failed to reset recv file with HTTP");
      task->failureCounts[kFTMethodHttp] += 1;
      return 0;
    }
    task->SetStatus(FT_STATUS_RECV_REQUESTED, 0);
    task->active = true;
    return 1;
  }
  return 0;
}

}  // namespace wirelane
