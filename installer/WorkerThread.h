// The install worker and the file-system services it uses.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "win32/wintypes.h"

namespace installer {

// A thread that runs OnInit once, then Run while it answers true and the object runs.
class CWorkerThread {
 public:
  CWorkerThread() = default;
  virtual ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  virtual bool IsRunning();
  // Starts the thread and waits until it ran OnInit; false when that failed.
  virtual bool Start();
  virtual bool Stop(DWORD timeoutMs);
  virtual bool Terminate(DWORD exitCode);
  virtual bool OnInit() { return true; }
  virtual void OnExit() {}
  virtual bool Run() = 0;

 protected:
  // Derived destructors call this so the thread never runs into a half-destroyed object.
  void StopForDestruction();

 private:
  static DWORD WINAPI ThreadProc(void* start);
  std::atomic<bool> running_{false};
  DWORD threadId_ = 0;
  HANDLE thread_ = nullptr;
};

// Messages the worker posts to its window.
enum : UINT {
  kMsgRemovingOld = 3025,
  kMsgEntryUnpacked = 3026,
  kMsgUnpacked = 3027,
  kMsgRegistryWritten = 3028,
  kMsgFinished = 3029,
  kMsgFailed = 3030,
  // Every new file is unpacked and flushed beside the installation; sent instead of going on
  // when the worker hands over to the old version's uninstaller (SetHandOver).
  kMsgStaged = 3031,
};

class CUnzipFileThread : public CWorkerThread {
 public:
  ~CUnzipFileThread() override;
  void SetTarget(HWND window) { target_ = window; }
  void SetInstallDir(const std::u16string& folder);
  void SetOldDir(const std::u16string* folder, bool removeOld);
  // When set, a pass ends once the new files are staged (kMsgStaged); the next pass puts them
  // in place, after the old version's uninstaller has run.
  void SetHandOver(bool handOver) { handOver_ = handOver; }
  std::u16string InstallDir() const { return installDir_; }
  std::u16string OldDir() const { return oldDir_; }
  bool RemoveOld() const { return removeOld_; }
  // The name of the entry unpacked last (the window reads it for message 3026).
  std::u16string CurrentEntryName() const;

  bool Run() override;
  static bool CreateDir(const std::u16string& path);

 private:
  void Post(UINT message, WPARAM wParam, LPARAM lParam);
  // Unpacks and checks every entry into a fresh folder beside `target` and marks it complete;
  // the folder, or empty (nothing left behind) on failure.
  std::u16string Stage(const std::u16string& target);
  enum class Placement {
    kPlaced,    // the new files are in place, the earlier installation removed when asked to
    kRestored,  // failed; the earlier installation (or what stood at the folder) is as it was
    kKept,      // failed half-way; every copy is kept beside the folder for the next run
  };
  // Puts the unpacked files of `staging` where the installation belongs and removes the
  // earlier installation when asked to.
  Placement PutInPlace(const std::u16string& staging);
  HWND target_ = nullptr;
  std::u16string installDir_;
  std::u16string oldDir_;
  bool removeOld_ = false;
  bool handOver_ = false;
  // The complete staging folder a hand-over pass left, and the folder it was made for.
  std::u16string staged_;
  std::u16string stagedFor_;
  mutable std::mutex entryLock_;
  std::u16string currentEntry_;
};

bool DeleteDirectory(const std::u16string& path);
bool CallDllRegistration(const std::u16string& path, bool unregister);
void RegisterComServers(const std::u16string& folder);
void UnregisterComServers(const std::u16string& folder);
// The distribution channel from the installer's own file name, into Config.ini.
void WriteChannel();
// The channel number and name of a program file name (such as "Installer.7.exe").
void ChannelOf(const std::u16string& fileName, std::u16string* id, std::u16string* name);
// Whether the last component of a folder is the product folder (case ignored).
bool IsProductFolder(const std::u16string& folder);

}  // namespace installer
