// The folder where the processes of one user meet: named mutexes and the list of windows
// live there, so that they reach every process of the user on this machine.
//
//   const std::string folder = qv::win32::SessionFolder();   // made on first use
//   if (!folder.empty()) ... qv::JoinPath(folder, "mutex") ...
#pragma once

#include <string>

namespace qv::win32 {

// QV_RUNTIME_DIR, else $XDG_RUNTIME_DIR/Quorvel, else <temp>/Quorvel-<uid>; made (0700) on
// first use. Empty when it cannot be made; the callers then stay within their process.
// A test process (QV_TEST set) without QV_RUNTIME_DIR gets a session of its own, which the
// programs it starts inherit, so that tests running side by side never meet.
std::string SessionFolder();
// A sub-folder of the session folder, made (0700) when missing; empty on failure.
std::string SessionSubFolder(const char* name);

}  // namespace qv::win32
