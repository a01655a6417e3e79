// Installing a patch over the client: the in-use check, deferral to the client's next start
// (the pending marks in config.db), the two-pass file move with replacement at the next
// system start, the elevated install instance, and the outcome's texts and notices.
#pragma once

#include <functional>
#include <string>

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
  bool dialogVisible = true;
  HWND dialog = nullptr;

  Outcome Run(bool startClient);
  bool Reboot() const { return reboot_; }
  bool Deferred() const { return deferred_; }
  bool StartClient() const { return startClient_; }
  int Moved() const { return moved_; }
  // The text id the finish shows (35, 38 or 39).
  int FinishTextId() const;

 private:
  bool Defer();
  void Finish();

  StartValues values_;
  std::string newestVersion_;
  bool startClient_ = false;
  bool reboot_ = false;
  bool deferred_ = false;
  int moved_ = 0;
};

}  // namespace rnv
