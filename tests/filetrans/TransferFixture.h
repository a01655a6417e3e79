// A process object with a signed-in user whose application callbacks are recorded, a
// temp folder, and helpers that make files and start tasks against the loopback file
// servers of the test kit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/RequestList.h"
#include "core/util/TextFit.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTaskRecv.h"
#include "filetrans/FTTransmitter.h"
#include "records/runtime/LocalRecord.h"
#include "testkit/Bytes.h"
#include "testkit/FileServer.h"
#include "testkit/TempFolder.h"
#include "testkit/TestIni.h"
#include "testkit/TestCA.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace wirelane::test {

using testkit::RandomBytes;
using testkit::ReadFile;
using testkit::TestIni;

struct Seen {
  int32_t kind = 0;
  int32_t code = 0;
  std::string taskId;
  int32_t status = 0;
  int64_t done = 0;  // progress records: the transferred count
};

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
    proc = std::make_unique<CEIMNetworkProc>(nullptr);
    proc->userInfo = NWOS_UserInfo_New(1);
    ProcCopy(proc->userInfo->szJidUtf8, "alice@corp.example");
    ProcCopy(proc->userInfo->szResourceUtf8, "pc");
    CopyWideFit(proc->userInfo->szUserId, u"u100");
    CopyWideFit(proc->userInfo->szCorpId, u"corp.example");
    // As an open would: a close earlier in the process left the library closed.
    NWO_SetApiClosed(false);
    proc->Init(&TransferFixture::OnCallback, this);
    proc->EstablishForTest();
    if (!keepTransmitter) {
      // The transports' results then reach the application as the object hands them on.
      ProcDeleteTransmitter(proc->transmitter);
      proc->transmitter = nullptr;
    }
  }
  void TearDown() override {
    // Tasks stop their transfers before the object that they report to goes.
    onCallback = nullptr;
    tasks.clear();
    proc.reset();
    CRequestList::Clear();
  }

  static void ProcCopy(char* to, const char* text) { std::strcpy(to, text); }

  static void OnCallback(int32_t kind, int32_t code, void*, void* result, void*, void* self) {
    auto* fixture = static_cast<TransferFixture*>(self);
    Seen seen;
    seen.kind = kind;
    seen.code = code;
    if (result) {
      if (kind == 121 || kind == 122 || kind == 134 || kind == 135 || kind == 237 || kind == 148) {
        const auto* status = static_cast<const NWOS_FT_TransStatus*>(result);
        seen.taskId = qv::Utf16ToUtf8(qv::WideView(status->szTaskId));
        seen.status = status->nStatus;
      } else if (kind == 123 || kind == 136) {
        const auto* progress = static_cast<const NWOS_FT_TransProgress*>(result);
        seen.taskId = qv::Utf16ToUtf8(qv::WideView(progress->szTaskId));
        seen.done = progress->llTaskDone;
      }
    }
    std::function<void(const Seen&)> hook;
    {
      std::lock_guard<std::mutex> hold(fixture->mutex);
      fixture->seen.push_back(seen);
      hook = fixture->onCallback.Get();
    }
    fixture->changed.notify_all();
    if (hook) hook(seen);
  }

  // The n-th callback of a kind (0 the first), waiting up to `bound`.
  std::optional<Seen> WaitFor(int32_t kind, size_t skip = 0, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<Seen> found;
    changed.wait_for(lock, bound, [&] {
      size_t n = 0;
      for (const Seen& s : seen)
        if (s.kind == kind && n++ == skip) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t CountOf(int32_t kind) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Seen& s : seen) n += s.kind == kind;
    return n;
  }
  std::vector<int32_t> StatusesOf(int32_t kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int32_t> out;
    for (const Seen& s : seen)
      if (s.kind == kind) out.push_back(s.status);
    return out;
  }

  // What the object queued, oldest first.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    while (CElement* element = proc->queue()->ReadMsg()) {
      out.emplace_back(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length()));
      element->Release();
    }
    return out;
  }
  // The first text queued from now on that holds `piece` (taking what was queued before it),
  // waiting up to 20 s; empty when none came.
  std::string WaitSent(const std::string& piece) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& text : Sent())
        if (text.find(piece) != std::string::npos) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  std::filesystem::path WriteLocal(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // A one-to-one upload task of a local file, queued and waiting for its start answer.
  CFTTaskSend* NewSendTask(const std::filesystem::path& path, const std::string& bytes, const char16_t* sid = u"") {
    records::LocalRecord<NWOS_FT_SendOneFile> record;
    CopyWideFit(record->szTaskId, u"task-up");
    CopyWideFit(record->szSid, sid);
    CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(path.string()));
    CopyWideFit(record->szFileName, qv::Utf8ToUtf16(path.filename().string()));
    CopyWideFit(record->szHash, qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)));
    record->llFileSize = static_cast<int64_t>(bytes.size());
    auto task = std::make_unique<CFTTaskSend>(FT_TASK_SEND, proc.get());
    EXPECT_EQ(task->FillSendTask(record.get()), 0);
    task->active = true;
    task->SetStatus(FT_STATUS_SEND_REQUESTED, 0);
    tasks.push_back(std::move(task));
    return static_cast<CFTTaskSend*>(tasks.back().get());
  }
  // The start answer of an HTTP upload on a file server.
  static void HttpSendStart(NWOS_FS_StartInfo* info, const std::string& host, const char16_t* token = u"tok-1") {
    info->nMode = 4;
    info->cSid = NWO_str_dup_w(u"sid-1");
    info->cFSid = NWO_str_dup_w(u"fs-up");
    info->bRanged = 1;
    CopyWideFit(info->szHost, qv::Utf8ToUtf16(host));
    CopyWideFit(info->szToken, token);
  }

  // The start answer of an upload through the file relay on `port`.
  static void RelayStart(NWOS_FS_StartInfo* info, uint16_t port) {
    info->nMode = 2;
    info->cSid = NWO_str_dup_w(u"sid-r");
    info->cFSid = NWO_str_dup_w(u"fs-r");
    CopyWideFit(info->stStreamHost.szId, u"relay-1");
    CopyWideFit(info->stStreamHost.szHost, u"127.0.0.1");
    info->stStreamHost.nPort = port;
  }

  // The task's upload started by the server's answer.
  static void StartHttpUpload(CFTTaskSend* task, const std::string& host) {
    records::LocalRecord<NWOS_FS_StartInfo> start;
    HttpSendStart(start.get(), host);
    task->StartTrasmitResult(start.get(), 0);
  }

  // A one-to-one download task of a file the server holds, waiting for its start answer.
  CTaskRecverWithTaskInfo* NewRecvTask(const std::filesystem::path& path, const std::string& bytes,
                                       int64_t transferred = 0, const std::string& hash = "") {
    records::LocalRecord<NWOS_FT_NewRecvTask> record;
    CopyWideFit(record->szTaskId, u"task-down");
    CopyWideFit(record->szSid, u"sid-2");
    CopyWideFit(record->szSender, u"bob@corp.example/pc");
    CopyWideFit(record->szFileName, qv::Utf8ToUtf16(path.filename().string()));
    CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(path.string()));
    CopyWideFit(record->szHash, qv::Utf8ToUtf16(hash.empty() ? testkit::FileServer::Md5(bytes) : hash));
    record->llFileSize = static_cast<int64_t>(bytes.size());
    record->llLastSize = transferred;
    auto task = std::make_unique<CTaskRecverWithTaskInfo>(record.get(), proc.get());
    task->active = true;
    task->StartDown();
    tasks.push_back(std::move(task));
    return static_cast<CTaskRecverWithTaskInfo*>(tasks.back().get());
  }
  static void HttpRecvStart(NWOS_FR_StartInfo* info, const std::string& host, const char16_t* token = u"tok-1") {
    info->nMode = 4;
    CopyWideFit(info->szSid, u"sid-2");
    CopyWideFit(info->szFSid, u"fs-down");
    info->bRanged = 1;
    CopyWideFit(info->szHost, qv::Utf8ToUtf16(host));
    CopyWideFit(info->szToken, token);
  }

  // The task's download started by the server's answer.
  static void StartHttpDownload(CFTTaskRecv* task, const std::string& host, const char16_t* token = u"tok-1") {
    records::LocalRecord<NWOS_FR_StartInfo> start;
    HttpRecvStart(start.get(), host, token);
    task->StartTrasmitResult(start.get(), 0);
  }

  // A round of a table test starts without the last round's tasks and callbacks.
  void NextRound() {
    tasks.clear();
    std::lock_guard<std::mutex> hold(mutex);
    seen.clear();
  }

  bool keepTransmitter = false;
  testkit::TempFolder folder{"qv-filetrans"};
  std::unique_ptr<CEIMNetworkProc> proc;
  std::vector<std::unique_ptr<CFTTask>> tasks;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  // Run by every callback, outside the fixture's lock. The test sets it while transfers'
  // threads call back, so it is set and read under a lock of its own.
  class Hook {
   public:
    Hook& operator=(std::function<void(const Seen&)> hook) {
      std::lock_guard<std::mutex> hold(lock_);
      hook_ = std::move(hook);
      return *this;
    }
    std::function<void(const Seen&)> Get() const {
      std::lock_guard<std::mutex> hold(lock_);
      return hook_;
    }

   private:
    mutable std::mutex lock_;
    std::function<void(const Seen&)> hook_;
  } onCallback;
};

}  // namespace wirelane::test
