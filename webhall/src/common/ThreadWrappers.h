// The thread, event and critical-section wrappers of the web-service libraries. One build of
// them serves Webhall, Rollcall and KeldaService (compiled into each).
#pragma once

#include "OSWrappers.h"

namespace webhall {
using kelda::COSEvent;
using kelda::COSMutex;
using kelda::COSThread;
}  // namespace webhall
