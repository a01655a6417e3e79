#include "updater/app/PatchInstall.h"

#include "updater/app/ClientNotice.h"
#include "updater/common/Log.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/PatchMove.h"

namespace rnv {

CPatchInstall::CPatchInstall(const StartValues& values, std::string newestVersion)
    : values_(values), newestVersion_(std::move(newestVersion)) {}

bool CPatchInstall::Defer() {
  if (SetInstallMarker(true, newestVersion_) != 0) return false;
  deferred_ = true;
  return true;
}

CPatchInstall::Outcome CPatchInstall::Run(bool startClient) {
  startClient_ = startClient;
  const std::string source = PatchFolder(newestVersion_);
  const std::string target = GetClientFolder(values_);
  const int total = static_cast<int>(FileCount(source));
  bool needsElevation = false;
  if (IsAnyFileInUse(source, target, needsElevation) == 1) {
    const bool silent = values_.startMode != 0 && values_.updateMode == 2;
    if (silent || !askToCloseClient()) {
      if (Defer()) {
        Finish();
        return kFinished;
      }
      reboot_ = true;
    } else if (!CollectClientWindows().empty()) {
      return kWaitForClient;
    } else {
      reboot_ = true;
    }
  }
  FileMove move;
  move.clientProgramName = values_.clientProgramName;
  move.total = total;
  move.reboot = reboot_;
  int result = move.Run(source, target, 1);
  if (result == kMoveDone) result = move.Run(source, target, 2);
  reboot_ = move.reboot;
  moved_ = move.moved;
  for (const auto& [from, to] : move.deferred) WriteLog("replace at next start: %s -> %s", from.c_str(), to.c_str());
  if (result == kMoveNeedsElevation && values_.startMode == 1 && values_.updateMode == 2 && !dialogVisible) {
    if (!Defer()) reboot_ = true;
    Finish();
    return kFinished;
  }
  if (result == kMoveNeedsElevation && values_.startMode != 5) {
    StartValues elevated = values_;
    elevated.newestVersion = newestVersion_;
    return startElevated(EightKeyLine(elevated, 5, reinterpret_cast<intptr_t>(dialog))) ? kElevating : kFailed;
  }
  if (result != kMoveDone) return kFailed;
  Finish();
  return kFinished;
}

void CPatchInstall::Finish() {
  if (values_.startMode == 1) {
    const UINT_PTR notice =
        deferred_ ? kNoticeInstalledRestartClient : (reboot_ ? kNoticeInstalledRestartComputer : kNoticeInstalled);
    if (NotifyClientWindows(dialog, notice, values_.auth) == 0 && deferred_) startClient_ = false;
  }
}

int CPatchInstall::FinishTextId() const {
  if (reboot_) return deferred_ ? 39 : 38;
  if (deferred_) return 39;
  return 35;
}

}  // namespace rnv
