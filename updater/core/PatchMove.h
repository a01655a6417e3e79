// Moving a patch's files over the installed client: the elevation test, the in-use check of
// the files a patch replaces, and the moves with their results (0 done, -1 failed, 20
// elevation needed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "updater/core/Elevation.h"

namespace rnv {

constexpr int kMoveDone = 0;
constexpr int kMoveFailed = -1;
constexpr int kMoveNeedsElevation = 20;

// 1 the file does not exist, 2 it could be opened for writing alone, 0 opening failed
// (error: 32 in use by another, 5 access denied, else the system's error).
int TryOpenFile(const std::string& path, int& error);
// 1 when a target counterpart of a file of the source tree is in use.
int IsAnyFileInUse(const std::string& source, const std::string& target, bool& needsElevation);
// The patch move of the install dialog: archives ("zip", "Z") skipped at the top level only.
int MoveFolderTree(const std::string& source, const std::string& destination, bool skipArchives);

// The install's file move: one pass (1 skips the client program, 2 moves the rest), the
// count of moved files and the progress after each; a failed move switches to moving at
// the next system start (the reboot flag) and walks the folder again.
struct FileMove {
  std::string clientProgramName;
  int total = 0;
  int moved = 0;
  bool reboot = false;
  bool stop = false;
  // Called after every move with (total, moved); false ends the move with -1.
  std::function<bool(int, int)> progress;
  // Moves that wait for the next system start (source, target).
  std::vector<std::pair<std::string, std::string>> deferred;
  int Run(const std::string& source, const std::string& target, int pass, bool topLevel = true);
};

}  // namespace rnv
