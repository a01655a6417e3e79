// The thread, event and critical-section wrappers of the web-service libraries, by the names
// Webhall and Rollcall use (KeldaService uses kelda::). Each links its own copy (SharedParts).
#pragma once

#include "shared/OSWrappers.h"

namespace webhall {
using kelda::COSEvent;
using kelda::COSMutex;
using kelda::COSThread;
}  // namespace webhall
