// The updater program's start-up and end: the log from the settings file, the command line
// and the start values the update flow works with, the hand-over to an updater that runs
// elevated, the copies of the updater kept beside the client and in the Bin folder, and the
// programs started when the updater ends (the client, the relaunch copy, the updater
// itself elevated).
//
//   CRenovoApp app;                      // the log
//   if (!app.InitInstance(line)) return; // ends (and may start itself elevated at exit)
//   ... the dialog runs; app.SetExitStarts(startClient, values) ...
#pragma once

#include <string>

#include "updater/app/CommandLine.h"

namespace rnv {

class CRenovoApp {
 public:
  // Sets up the log ([LOG] filename in the user's temporary folder, at [LOG] level).
  CRenovoApp();
  // Starts what the run asked for: the client, the relaunch copy, the elevated updater.
  ~CRenovoApp();
  // Parses the command line, hands over to an elevated updater, refreshes the copies and
  // prepares the relaunch copy; false when this instance is to end at once.
  bool InitInstance(const std::string& commandLine);
  const StartValues& Values() const { return values_; }
  // What the dialog decided: the client is started at exit with these values.
  void SetExitStarts(bool startClient, const StartValues& values);

  const std::string& RelaunchPath() const { return relaunchPath_; }
  bool ElevatedRelaunch() const { return elevatedRelaunch_; }

 private:
  bool ElevationHandOver() const;
  void RefreshCopies() const;
  void PrepareRelaunchCopy();

  StartValues values_;
  bool startClient_ = false;
  std::string relaunchPath_;
  bool elevatedRelaunch_ = false;
};

// The program's entry: the command line without the program name; the exit code.
int RenovoMain(const std::string& commandLine);

// Starts the updater's own program elevated ("runas") with the given command line; false
// when it did not start (the prompt refused among others).
bool StartUpdaterElevated(const std::string& parameters);
// The updater's own program file (in its own folder).
std::string OwnProgramPath();
// Copies the updater's program and the database engine from the client folder into the
// folder; true when both copies were made.
bool CopyUpdaterFiles(const std::string& clientFolder, const std::string& folder);

}  // namespace rnv
