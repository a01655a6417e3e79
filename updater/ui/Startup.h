// The program's run around the main dialog: the single-instance step with its hand-over to
// the running instance, the dialog's loop, and the client's start when the updater ends.
#pragma once

#include <string>

#include "updater/app/CommandLine.h"
#include "win32/wintypes.h"

namespace rnv {

class SingleInstance {
 public:
  ~SingleInstance();
  // True when this instance goes on (possibly switched to mode 3); false when it is to
  // end, its request handed to the running instance where there is one.
  bool Claim(StartValues& values);

 private:
  HANDLE mutex_ = nullptr;
};

// Shows the dialog (unless its mode starts hidden), runs it until it ends or the flow
// quits, then starts the client when the flow asked for it. The exit code.
int RunUpdater(const std::string& commandLine);

}  // namespace rnv
