// The main dialog's install steps: the full package by its setup program once the client
// has ended, the patch unpacked into its folder and moved over the client's files, the
// client-exit poll between them, the install at once of a patch downloaded before, and the
// finish and failure of an install.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "updater/app/ClientNotice.h"
#include "updater/app/PatchInstall.h"
#include "updater/app/RenovoApp.h"
#include "updater/app/Texts.h"
#include "updater/app/UpdateFlow.h"
#include "updater/common/Log.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/PatchMove.h"
#include "updater/core/Unzip.h"
#include "updater/core/UpdateDescriptor.h"
#include "updater/ui/DlgMain.h"
#include "win32/clock.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/textconv.h"

namespace rnv {
namespace {

constexpr unsigned kMbYesNo = 0x4, kMbIconWarning = 0x30;
constexpr int kIdYes = 6;

struct UnpackContext {
  HWND window;
  bool startClient;
};

// Runs on the unpack job's thread: the result goes to the dialog as WM_USER+104.
void OnUnpackEvent(void* user, int, int code, void* record) {
  if (code != kUnzipEnded) return;
  std::unique_ptr<UnpackContext> context(static_cast<UnpackContext*>(user));
  const bool success = record && static_cast<UnzipNotice*>(record)->result == 1;
  WriteLog(success ? "RESULT_STATUS_SUCCESS" : "RESULT_STATUS_FAIL");
  PostMessageW(context->window, kMsgPatchUnpacked, success ? 1 : 0, context->startClient ? 1 : 0);
}

// A downloaded program is started as the desktop starts any program file; here that takes
// the execute permission, which a download does not carry.
void MakeRunnable(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) ::chmod(path.c_str(), info.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
}

}  // namespace

std::vector<DWORD> CDlgMain::ClientProcesses() {
  return collectClientProcesses ? collectClientProcesses() : CollectClientProcesses();
}

std::string CDlgMain::PackagePath(const FileEntry& entry) const {
  const DownloadTask task = MakePackageTask(UpdateDescriptor::Instance(), entry.fullPackage != 0);
  return qv::JoinPath(task.targetFolder, task.fileName);
}

void CDlgMain::Install(bool startClient) {
  for (const auto& [name, entry] : entries_) {
    if (entry.state != 2) continue;
    if (entry.fullPackage)
      InstallFullPackage(entry, startClient);
    else
      StartPatchUnpack(entry, startClient);
    return;  // the check yields one entry; its install decides what follows
  }
}

// The client's windows are watched once a second (timer 10) until their processes end.
bool CDlgMain::WaitForClientExit(bool patch) {
  clientProcesses_ = ClientProcesses();
  if (clientProcesses_.empty()) return false;
  exitWaitIsPatch_ = patch;
  exitTicks_ = 1;
  SetTimer(kTimerClientExit);
  return true;
}

void CDlgMain::OnClientExitTick() {
  KillTimer(kTimerClientExit);
  ++exitTicks_;
  if (exitTicks_ <= 10) {
    std::erase_if(clientProcesses_, [](DWORD id) { return !ProcessRunning(id); });
    if (!clientProcesses_.empty()) {
      SetTimer(kTimerClientExit);
      ++exitTicks_;
      return;
    }
    exitTicks_ = 1;
    if (exitWaitIsPatch_)
      RunPatchInstall(true);
    else
      Install(true);
    return;
  }
  // The client did not close by itself: it is ended.
  for (DWORD id : clientProcesses_) {
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
      TerminateProcess(process, static_cast<UINT>(-1));
      CloseHandle(process);
    }
  }
  clientProcesses_.clear();
  SetTimer(kTimerClientExit);
  exitTicks_ = 5;
}

void CDlgMain::InstallFullPackage(const FileEntry& entry, bool startClient) {
  startClient_ = startClient;
  if (WaitForClientExit(false)) return;
  state_ = kIdle;
  const std::string setup = PackagePath(entry);
  if (!FileExists(setup)) return FailInstall();
  TerminateProcessesByName(values_.clientProgramName);
  WriteLog("start setup program filepath = %s startmode = %d", setup.c_str(), values_.startMode);
  MakeRunnable(setup);
  const auto started = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, nullptr, qv::Utf8ToUtf16(setup).c_str(), nullptr, nullptr, 5));
  if (started <= 32) return FailInstall();
  OnCancel();
}

void CDlgMain::StartPatchUnpack(const FileEntry& entry, bool startClient) {
  const std::string package = PackagePath(entry);
  if (FILE* file = std::fopen(package.c_str(), "rb")) {
    std::fclose(file);
  } else {
    return FailInstall();
  }
  if (unpackThread_) {
    CloseHandle(unpackThread_);
    unpackThread_ = nullptr;
  }
  auto* context = new UnpackContext{window_, startClient};
  ZipUnCompress(&OnUnpackEvent, package, PatchFolder(newestVersion_), &unpackJob_, &unpackThread_, context);
}

void CDlgMain::RunPatchInstall(bool startClient) {
  startClient_ = startClient;
  Enable(kIdClose, false);
  SetText(kIdStatus, GetText(33));
  SetTrayTip(GetText(33));
  controls_[kIdProgress].position = 0;
  state_ = kInstalling;
  CPatchInstall patch(values_, newestVersion_.empty() ? values_.newestVersion : newestVersion_);
  patch.dialog = window_;
  patch.dialogVisible = visible_;
  patch.askToCloseClient = [this] { return MessageBox(GetText(34), kMbYesNo | kMbIconWarning) == kIdYes; };
  patch.startElevated = [](const std::string& line) {
    WriteLog("start install instance filepath = %s", OwnProgramPath().c_str());
    return StartUpdaterElevated(line);
  };
  patch.showProgress = [this](int percent) { controls_[kIdProgress].position = percent; };
  switch (patch.Run(startClient)) {
    case CPatchInstall::kFinished:
      startClient_ = patch.StartClient();
      return CompleteInstall(patch.Reboot(), patch.Deferred());
    case CPatchInstall::kWaitForClient:
      if (!WaitForClientExit(true)) RunPatchInstall(startClient);
      return;
    case CPatchInstall::kElevating:
      return;  // the install instance reports by its records
    case CPatchInstall::kFailed:
      return FailInstall();
  }
}

// The install instance (mode 5): the patch install for the updater that started it, which
// learns progress and outcome from its records.
void CDlgMain::RunInstallInstance() {
  state_ = kInstalling;
  CPatchInstall patch(values_, values_.newestVersion);
  patch.dialog = window_;
  patch.dialogVisible = visible_;
  patch.askToCloseClient = [this] { return MessageBox(GetText(34), kMbYesNo | kMbIconWarning) == kIdYes; };
  patch.clientProcesses = [this] { return ClientProcesses(); };
  const CPatchInstall::Outcome outcome = patch.RunInstallInstance();
  if (outcome == CPatchInstall::kFinished) return OnCancel();
  state_ = kInstallFailed;
  if (patch.FirstInstanceGone()) Quit();
}

void CDlgMain::CompleteInstall(bool reboot, bool deferred) {
  state_ = kIdle;
  SetText(kIdClose, GetText(3));
  Enable(kIdClose, true);
  controls_[kIdProgress].position = 100;
  if (values_.startMode == 3) PostMessageW(window_, kMsgClose, 0, 1);
  const int text = reboot ? (deferred ? 39 : 38) : (deferred ? 39 : 35);
  SetText(kIdStatus, GetText(text));
  SetTrayTip(GetText(text));
  if (visible_) MessageBox(GetText(text == 35 ? 37 : text), kMbIconInformation);
  WriteLog("install finished: reboot %d deferred %d", reboot ? 1 : 0, deferred ? 1 : 0);
  PostMessageW(window_, kMsgClose, 0, startClient_ ? 1 : 0);
}

void CDlgMain::InstallAtOnce() {
  if (values_.clientFolder.empty()) values_.clientFolder = OwnFolder();
  const std::string version = newestVersion_.empty() ? values_.newestVersion : newestVersion_;
  const std::string source = PatchFolder(version);
  const std::string target = GetClientFolder(values_);
  bool needsElevation = false;
  auto clientThere = [&] {
    needsElevation = false;
    return !CollectClientWindows().empty() || IsAnyFileInUse(source, target, needsElevation) == 1;
  };
  if (clientThere()) {
    Sleep(3000);
    if (clientThere()) {
      WriteLog("install at once: the client still runs, the update waits");
      SetInstallMarker(false, "");
      PostMessageW(window_, kMsgClose, 0, 1);
      return;
    }
  }
  SetInstallMarker(false, "");
  if (needsElevation) {
    PostMessageW(window_, kMsgRestartElevated, 0, 0);
    return;
  }
  newestVersion_ = version;
  StartPatchMove();
}

}  // namespace rnv
