// The file-transfer transmitter: owns every file-transfer task of one process object and
// drives them from one worker thread. Results of file-transfer requests are queued here
// first, acted on by the worker (start the sender or receiver, retry over the other
// transport, complete the task) and only then handed to the main client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "records/NWOS.h"

namespace wirelane {

class CEIMNetworkProc;
class CFTTask;

class CFTTransmitter {
 public:
  CFTTransmitter() = default;
  CFTTransmitter(const CFTTransmitter&) = delete;
  CFTTransmitter& operator=(const CFTTransmitter&) = delete;
  virtual ~CFTTransmitter();

  int32_t NewSendTask(const NWOS_FT_SendOneFile* record, CEIMNetworkProc* proc);
  int32_t NewGSUpdateFileTask(const NWOS_GS_UploadFile* record, CEIMNetworkProc* proc);
  int32_t NewRecvTask(const NWOS_FT_NewRecvTask* record, CEIMNetworkProc* proc);
  int32_t RecvFileByImageId(const NWOS_RecvFileByImageId* record, CEIMNetworkProc* proc);
  int32_t NewGSDownloadFileBySidTask(const NWOS_GS_DownloadFileBySid* record, CEIMNetworkProc* proc);
  int32_t NewGSDownloadFileByImageIdTask(const NWOS_GS_DownloadFileByImageId* record, CEIMNetworkProc* proc);
  void StopTask(const char16_t* taskId, int32_t status);
  void StopAllTask(int32_t sendStatus, int32_t recvStatus);
  void RemoveReceiveByTaskID(const char16_t* taskId);
  int32_t GetActiveRecvTaskCount();
  // 1 when the result was taken over (queued for the worker), else 0.
  int32_t RequestResult(void* extra, int32_t kind, int32_t code, void* input, void* result, CEIMNetworkProc* proc,
                        NWOS_CallbackFucInfo* info);

  // Hands a call into the application for the process object (a task's report) to its
  // transmitter's calls out (run now where it has none). They go out one at a time, in the
  // order they were handed over, so a task's reports keep their order whichever threads made
  // them; never while the thread holds the task lock (a thread that does hands them over
  // once its outermost hold ends); a call handed over while another thread is delivering
  // goes out on that thread, after the calls before it. The call takes copies of what it
  // tells, not the task, which may be gone by then.
  static void CallOutside(CEIMNetworkProc* proc, std::function<void()> call);

  // Diagnostics for tests: the number of tasks held and a task's status (-1 when absent).
  size_t TaskCount();
  // Whether a callback into the application is in progress.
  bool Delivering() const { return m_delivering > 0; }
  int32_t TaskStatus(const char16_t* taskId);

 private:
  struct Output;
  struct OutputDeleter {
    void operator()(Output* output) const;
  };
  using OutputPtr = std::unique_ptr<Output, OutputDeleter>;
  // Holds m_taskLock. What a thread tells the application while it holds the lock (the
  // results it delivers, the tasks' reports) goes out once its outermost hold ends: no lock
  // is held while the application runs, which may stop tasks or close the library from its
  // callback (the close stops the connection's threads, which stop every task under this
  // lock).
  class TaskLock;
  static thread_local int t_taskLockDepth;
  // The transmitters whose calls out this thread is to deliver once its hold ends.
  // Made by the first hand-over, gone once delivered: a plain pointer, since a thread-local
  // destructor would keep the library loaded after its close and unload.
  static thread_local std::vector<CFTTransmitter*>* t_toDeliver;
  void QueueCallOut(std::function<void()> call);
  void DeliverCallsOut();

  static OutputPtr CopyOutput(CEIMNetworkProc* proc, int32_t kind, int32_t code, void* input, void* result,
                              void* extra, NWOS_CallbackFucInfo* info);
  CFTTask* FindTask(const char16_t* taskId);
  template <class Record>
  int32_t QueueSendTask(int32_t kind, const char16_t* taskId, const Record* record, bool restart,
                        CEIMNetworkProc* proc);
  CFTTask* FindTaskByComingID(const char16_t* imageId);
  void StartThread();
  void ThreadProc();
  void ProcessResults();
  void CountActiveTasks();
  void StartReadyTasks();
  void DispatchResult(Output& output);
  // Queues a copy of the output for the application (and the request's own callback).
  void DeliverOutput(const Output& output, bool requestCallbackToo);
  void CallApplication(const Output& output, bool requestCallbackToo);
  void StopAndClear(CFTTask* task, int32_t sendStatus, int32_t recvStatus);
  int32_t retrySend(CFTTask* task, CEIMNetworkProc* proc);
  int32_t retryReceive(CFTTask* task, CEIMNetworkProc* proc);

  void ProcessSendFile(Output& output, const char* label, bool deliver, bool copyRanged);
  void ProcessSendFileActive(Output& output);
  void ProcessSendFileResult(Output& output);
  void ProcessCompleteCommit(Output& output);
  void ProcessRecvFile(Output& output, const char* label, bool deliver);
  void ProcessRecvImage(Output& output);
  void ProcessGSDownloadFileByImageId(Output& output);
  void ProcessRecvFileActive(Output& output);
  void ProcessRecvFileResult(Output& output);

  int32_t m_activeSend = 0;
  int32_t m_activeRecv = 0;
  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_stop{false};
  // Calls out queued or in progress (ProcTransmitterDelivering).
  std::atomic<int32_t> m_delivering{0};
  std::mutex m_callOutLock;
  std::deque<std::function<void()>> m_callsOut;  // under m_callOutLock
  bool m_callingOut = false;                      // a thread delivers them; under m_callOutLock
  // Wakes the worker early when a task or a result arrives.
  std::mutex m_wakeLock;
  std::condition_variable m_wake;
  bool m_wakeFlag = false;
  void Wake();
  std::recursive_mutex m_taskLock;
  std::vector<std::unique_ptr<CFTTask>> m_tasks;
  std::recursive_mutex m_resultLock;
  std::list<OutputPtr> m_results;
};

}  // namespace wirelane
