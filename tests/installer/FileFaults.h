// Faults of the file calls the installer makes, at chosen points, for the tests of what a
// refused or interrupted swap leaves: a move into a folder refused, a flush that fails, a run
// cut off (as at a power loss) at a chosen removal. The test program's own renameat2, fsync,
// unlink and rmdir come before the C library's and apply them.
//
//   installer_test::RefuseMovesInto(staging);  // a move whose new name lies there fails
//   ... run the installer ...
//   installer_test::ResetFileFaults();         // also in the fixture's TearDown
#pragma once

#include <string>

namespace installer_test {

// A move (the stand-in's MoveFileEx) whose new name lies within `folder` fails (access denied).
void RefuseMovesInto(const std::string& folder);
// Flushing exactly `path` (a folder or a file) fails with an I/O error.
void FailFlushOf(const std::string& path);
// The run is cut off at the `count`-th removal of a file or folder within `folder`: the thread
// that makes it stops there, with that removal not made, until ResetFileFaults; every removal,
// move or flush that thread tries after that fails, as nothing reaches a disk that lost power.
void CutOffAtRemoval(const std::string& folder, int count);
// Waits (about 20 s at most) until a thread stopped at the cut-off point.
bool WaitForCutOff();
// Clears every fault and lets a stopped thread go on (failing from then on).
void ResetFileFaults();

}  // namespace installer_test
