// The hidden result window of the library and the seams the neighbouring request families
// plug into: the disk transfer sees the token results first, the management-site handlers
// take their own messages.
#pragma once

#include "shared/WebCommon.h"

namespace webhall {

// Offered the results of the disk-token types (40, 41) first; nonzero when it consumed one.
// The disk transmitter's hook by default; null gives it back.
using DiskResultHook = int (*)(int type, HTTPS_Output* output);
void SetDiskResultHook(DiskResultHook hook);

// A handler of one management-site message (2111 to 2168): (envelope, wParam).
using MgtMessageHandler = void (*)(void* envelope, WPARAM wParam);
void SetMgtMessageHandler(UINT message, MgtMessageHandler handler);
// Frees an envelope of those messages that is still queued when the window goes.
using MgtEnvelopeDrop = void (*)(void* envelope);
void SetMgtEnvelopeDrop(MgtEnvelopeDrop drop);

// The result window, null before HTTPA_Init_Mgt and after HTTPA_Release_Mgt.
HWND ResultWindow();

}  // namespace webhall
