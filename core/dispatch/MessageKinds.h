// The message kinds: the number that every request, callback, push and media event of the
// messaging library carries, and the exported lookup of their names. The names go into
// log lines and the usage statistics, so they are spelt exactly as callers know them.
#pragma once

#include <cstdint>

#include "win32/wintypes.h"

#ifndef WIRELANE_API
#define WIRELANE_API
#endif

enum NWOE_MSG_TYPE : int32_t {
#define NWO_MESSAGE_KIND(name, value) name = value,
#include "core/dispatch/MessageKinds.def"
#undef NWO_MESSAGE_KIND
};

extern "C" {
// The name of a kind; "Unknown message" (and a log line) for a value without one. The
// text is constant and the same pointer on every call.
WIRELANE_API const char* NWO_GetMessageName(int32_t kind);
}
