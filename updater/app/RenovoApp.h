// The updater program's start-up: the log from the settings file, the command line and the
// start values the update flow works with.
#pragma once

#include <string>

#include "updater/app/CommandLine.h"

namespace rnv {

class CRenovoApp {
 public:
  // Sets up the log ([LOG] filename in the user's temporary folder, at [LOG] level).
  CRenovoApp();
  ~CRenovoApp();
  // Parses the command line; false when this instance is to end at once.
  bool InitInstance(const std::string& commandLine);
  const StartValues& Values() const { return values_; }

 private:
  StartValues values_;
};

// The program's entry: the command line without the program name; the exit code.
int RenovoMain(const std::string& commandLine);

}  // namespace rnv
