// Installing a patch over the client: the in-use check, deferral to the client's next start
// (the pending marks in config.db), the two-pass file move with replacement at the next
// system start, the elevated install instance, and the outcome's texts and notices.
//
// The install instance (start mode 5) runs the same steps elevated, for the updater whose
// dialog the `self=` key names: it reports progress and its outcome to that window as
// 88-byte records and stops moving once that window is gone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "updater/app/CommandLine.h"
#include "winui/winui.h"

namespace rnv {

class CPatchInstall {
 public:
  enum Outcome {
    kFinished,         // moved (possibly with the reboot or deferral flag)
    kWaitForClient,    // the client's windows are still there: look again later
    kElevating,        // the elevated install instance was started
    kFailed,
  };
  CPatchInstall(const StartValues& values, std::string newestVersion);

  // The answer to text 34 (close the client and install now?); true for yes.
  std::function<bool()> askToCloseClient = [] { return true; };
  // Starts the updater elevated with the given command line; false when it did not start.
  std::function<bool(const std::string&)> startElevated = [](const std::string&) { return false; };
  // The processes of the client's windows.
  std::function<std::vector<DWORD>()> clientProcesses;
  // The progress position (0-100) after each moved file, outside the install instance.
  std::function<void(int)> showProgress;
  bool dialogVisible = true;
  HWND dialog = nullptr;

  Outcome Run(bool startClient);
  // The install instance's run: Run, then the outcome's record to the `self=` window
  // (kind 6 failed, 5 deferred, 4 reboot, else 3).
  Outcome RunInstallInstance();
  // Whether the `self=` window is gone (the instance then ends in any case).
  bool FirstInstanceGone() const;
  bool Reboot() const { return reboot_; }
  bool Deferred() const { return deferred_; }
  bool StartClient() const { return startClient_; }
  int Moved() const { return moved_; }
  // The text id the finish shows (35, 38 or 39).
  int FinishTextId() const;

 private:
  bool Defer();
  void Finish();
  bool SendRecord(int32_t kind, int32_t total, int32_t done) const;
  void EndClientAndWait(const std::string& source, const std::string& target);

  StartValues values_;
  std::string newestVersion_;
  bool startClient_ = false;
  bool reboot_ = false;
  bool deferred_ = false;
  int moved_ = 0;
};

// The client's windows learn an install's outcome in start mode 1 (notice 12 deferred, 11
// reboot, else 10); false when the client is not to be started at exit after all (the
// install was deferred and no window heard of it).
bool NotifyInstallOutcome(const StartValues& values, HWND dialog, bool reboot, bool deferred);

}  // namespace rnv
