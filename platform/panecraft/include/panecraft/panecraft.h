// The user-interface helper library, loaded by its Windows name ("Panecraft.dll"). Only the
// id source that web requests take their ids from is played here.
#pragma once

#include "win32/wintypes.h"

extern "C" {
// A new id, unique within the process: 1, 2, 3, ...
LONG UIUTILA_GetNewID();
}
