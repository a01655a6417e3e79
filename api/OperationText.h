// What the chat, room and offline operations add to the stanza texts of core/net/IqText.h: the
// user's resource, escaped narrow texts cut to their buffers, the face and font attributes.
#pragma once

#include <cstdint>
#include <string>

#include "core/net/EIMNetworkProc.h"
#include "records/NWOS.h"
#include "win32/wintypes.h"

namespace wirelane {

// The user's resource alone.
std::string NWO_MyResource(CEIMNetworkProc* proc);
// The plain narrow form of a wide text, cut to fit `bytes` with its terminator, then
// XML-escaped for the stanza.
std::string NWO_Narrow(const WCHAR* text, size_t bytes);
// "face='1'" when the face flag is 1, else "".
std::string NWO_FaceText(uint8_t face);
// "font='...'" of a font that is not the default one, else "".
std::string NWO_FontText(const NWOS_FontInfo& font);
// The current process object when it is there and authenticated, else null.
CEIMNetworkProc* NWO_SendingProc();
// Puts an ordinary stanza on the object's send queue.
void NWO_Queue(CEIMNetworkProc* proc, const std::string& text, int32_t kind = 0);

}  // namespace wirelane
