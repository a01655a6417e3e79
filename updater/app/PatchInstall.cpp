/*
 * Moves a downloaded patch over the client's files and settles what happens when they are in use
 * or need higher rights. Run checks for use, then defers, waits, ends the client or asks for a
 * reboot, and moves the files in two passes. Without the rights it can start a second, elevated
 * instance, which enters through RunInstallInstance and reports back to the first one's dialog.
 * The flags reboot_, deferred_ and startClient_ carry the outcome to the notices and the getters.
 */
#include "updater/app/PatchInstall.h"

#include <algorithm>

#include "updater/app/ClientNotice.h"
#include "updater/common/Log.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/PatchMove.h"
#include "win32/clock.h"
#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace rnv {
namespace {

HWND WindowOf(int64_t handle) { return reinterpret_cast<HWND>(static_cast<intptr_t>(handle)); }

}  // namespace

bool NotifyInstallOutcome(const StartValues& values, HWND dialog, bool reboot, bool deferred) {
  if (values.startMode != 1) return true;
  // Deferral outranks the reboot: with both flags set the windows get notice 12.
  const UINT_PTR notice =
      deferred ? kNoticeInstalledRestartClient : (reboot ? kNoticeInstalledRestartComputer : kNoticeInstalled);
  return !(NotifyClientWindows(dialog, notice, values.auth) == 0 && deferred);
}

CPatchInstall::CPatchInstall(const StartValues& values, std::string newestVersion)
    : values_(values), newestVersion_(std::move(newestVersion)) {}

bool CPatchInstall::Defer() {
  // deferred_ is set only once the marker is stored. On a failure the callers fall back to the
  // reboot flag.
  if (SetInstallMarker(true, newestVersion_) != 0) return false;
  deferred_ = true;
  return true;
}

// A start without self= leaves the handle at 0, which is no window, so this is true then too.
bool CPatchInstall::FirstInstanceGone() const { return !IsWindow(WindowOf(values_.selfWindow)); }

bool CPatchInstall::SendRecord(int32_t kind, int32_t total, int32_t done) const {
  const auto record = UpdateProgressInfo(values_.startMode, values_.updateMode,
                                         static_cast<int32_t>(reinterpret_cast<intptr_t>(dialog)), kind, total, done);
  return SendProgressRecord(WindowOf(values_.selfWindow), dialog, record);
}

// The install instance cannot wait for the user's client to close by itself: it looks at
// the client's processes ten times, ends those still there, and then gives the files a
// few seconds to be let go.
void CPatchInstall::EndClientAndWait(const std::string& source, const std::string& target) {
  std::vector<DWORD> ids = clientProcesses ? clientProcesses() : CollectClientProcesses();
  for (int look = 0; look < 10 && !ids.empty(); ++look) {
    std::erase_if(ids, [](DWORD id) { return !ProcessRunning(id); });
    // There is no pause after the tenth look, so the client gets about nine seconds to close by
    // itself.
    if (!ids.empty() && look < 9) Sleep(1000);
  }
  for (DWORD id : ids) {
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
      TerminateProcess(process, static_cast<UINT>(-1));
      CloseHandle(process);
    }
  }
  bool needsElevation = false;
  for (int i = 0; i < 10 && IsAnyFileInUse(source, target, needsElevation) == 1; ++i) Sleep(1000);
  // The loop may have ended by its count or because the files were released, so a last check
  // decides whether a reboot is needed.
  if (IsAnyFileInUse(source, target, needsElevation) == 1) reboot_ = true;
}

CPatchInstall::Outcome CPatchInstall::Run(bool startClient) {
  const bool instance = values_.startMode == 5;
  if (!instance) startClient_ = startClient;
  const std::string source = PatchFolder(newestVersion_);
  const std::string target = GetClientFolder(values_);
  const int total = static_cast<int>(FileCount(source));
  bool needsElevation = false;
  if (IsAnyFileInUse(source, target, needsElevation) == 1) {
    // A silent run skips the question and is treated like a refusal. This holds for the install
    // instance too: with update mode 2 it defers and does not end the client.
    const bool silent = values_.startMode != 0 && values_.updateMode == 2;
    if (silent || !askToCloseClient()) {
      if (Defer()) {
        Finish();
        return kFinished;
      }
      reboot_ = true;
    } else if (instance) {
      EndClientAndWait(source, target);
    } else if (!CollectClientWindows().empty()) {
      // Nothing has been moved yet, so the caller can simply call Run again later.
      return kWaitForClient;
    } else {
      // No client window is open, so something else holds the files and waiting for the client
      // would not help.
      reboot_ = true;
    }
  }
  FileMove move;
  move.clientProgramName = values_.clientProgramName;
  move.total = total;
  move.reboot = reboot_;
  move.progress = [&](int all, int moved) {
    if (instance) return SendRecord(2, all, moved);
    // Whole-number division: 3 of 8 files show as 37.
    if (showProgress) showProgress(moved * 100 / all);
    return true;
  };
  int result = move.Run(source, target, 1);
  if (result == kMoveDone) result = move.Run(source, target, 2);
  // Taken over before the result is examined, because Finish reads reboot_ on the paths below.
  reboot_ = move.reboot;
  moved_ = move.moved;
  for (const auto& [from, to] : move.deferred) WriteLog("replace at next start: %s -> %s", from.c_str(), to.c_str());
  // With no dialog on screen this run does not start an elevated instance. It defers the install,
  // or flags a reboot if the marker cannot be stored.
  if (result == kMoveNeedsElevation && values_.startMode == 1 && values_.updateMode == 2 && !dialogVisible) {
    if (!Defer()) reboot_ = true;
    Finish();
    return kFinished;
  }
  if (result == kMoveNeedsElevation && !instance) {
    StartValues elevated = values_;
    // Mode 5 refuses to start without a version, so the line must carry the one being installed.
    // The own dialog goes along as self=, where the records will arrive.
    elevated.newestVersion = newestVersion_;
    return startElevated(EightKeyLine(elevated, 5, reinterpret_cast<intptr_t>(dialog))) ? kElevating : kFailed;
  }
  // An install instance that still lacks the rights ends here and does not start yet another one.
  if (result != kMoveDone) return kFailed;
  Finish();
  return kFinished;
}

CPatchInstall::Outcome CPatchInstall::RunInstallInstance() {
  const Outcome outcome = Run(false);
  // The order matters when several flags are set: failure comes before deferral, and deferral
  // before reboot.
  const int32_t kind = outcome != kFinished ? 6 : deferred_ ? 5 : reboot_ ? 4 : 3;
  WriteLog("install instance: moved %d, record %d", moved_, kind);
  SendRecord(kind, 0, 0);
  return outcome;
}

void CPatchInstall::Finish() {
  if (!NotifyInstallOutcome(values_, dialog, reboot_, deferred_)) startClient_ = false;
}

int CPatchInstall::FinishTextId() const {
  // With both flags set the text is 39, in line with the notice, where deferral wins as well.
  if (reboot_) return deferred_ ? 39 : 38;
  if (deferred_) return 39;
  return 35;
}

}  // namespace rnv
