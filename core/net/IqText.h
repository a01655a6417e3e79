// The texts every request stanza is made of: the user's own address, the escaped and the
// plain narrow forms of the caller's wide texts, and the IQ around a query.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/EIMNetworkProc.h"
#include "win32/wintypes.h"

namespace wirelane {

// "jid/resource" of the logged-in user, as the stanzas' from carries it.
std::string NWO_MeFrom(CEIMNetworkProc* proc);
// The UTF-8 text with the XML special characters escaped; nullopt when it cannot be encoded
// (a null text among others).
std::optional<std::string> NWO_EncodeText(const WCHAR* text);
// The escaped text of a fixed record member, read no further than its width.
std::optional<std::string> NWO_EncodeField(const WCHAR* field, size_t capacity);
template <size_t N> std::string NWO_EncodeField(const WCHAR (&field)[N]) {
  return NWO_EncodeField(field, N).value_or(std::string());
}
// The same, with "" for a null text or one that cannot be encoded.
std::string NWO_EncodeOrEmpty(const WCHAR* text);
// The UTF-8 text without escaping ("" for null).
std::string NWO_Utf8Text(const WCHAR* text);
// The narrow text without escaping, cut to fit a buffer of `bytes` bytes (terminator
// included) as the fixed buffers of the stanza formats allow.
std::string NWO_NarrowFit(const WCHAR* text, size_t bytes);
// "<iq type='T' from='me' to='es' id='ID'><query xmlns='NS'>BODY</query></iq>".
std::string NWO_QueryIq(CEIMNetworkProc* proc, std::string_view type, int32_t requestId, std::string_view xmlns,
                        std::string_view body);

}  // namespace wirelane
