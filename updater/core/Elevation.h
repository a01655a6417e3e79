// The updater's tests for User Account Control and elevation: whether writing the client's
// folder needs an elevated instance, and whether another instance already runs elevated.
#pragma once

namespace rnv {

// User Account Control on: the local machine's policy key says EnableLUA 1, or the key
// cannot be opened.
bool IsUacEnabled();
// This process's token is elevated.
bool IsProcessElevated();
// User Account Control on and this process not elevated.
bool ElevationNeeded();
// Another process of this program's file name: 0 none (or one that is not elevated), else
// its token's elevation; 1 when the process cannot be opened or its token read.
int IsOtherUpdaterElevated();

}  // namespace rnv
