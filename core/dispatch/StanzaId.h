// The stanza-id prefix that every request stanza carries before its request id: "WIN_"
// from the open, "WIN_" + the user part of the JID + "_" once the log-in has bound it.
// Answers are matched to pending requests by it.
#pragma once

#include <cstdint>
#include <string>

namespace wirelane {

void NWO_SetStanzaIdPrefix(const std::u16string& prefix);
// "WIN_" + node + "_", or "WIN_" for an empty node.
void NWO_SetStanzaIdPrefixForNode(const std::u16string& node);
std::string NWO_GetStanzaIdPrefixA();
std::u16string NWO_GetStanzaIdPrefixW();
// The id attribute value of a request stanza: the current narrow prefix and the id.
std::string NWO_StanzaIdOf(int32_t requestId);
// The request id an incoming id names: the decimal number after the current prefix
// (leading digits), or -1 when the id is missing or begins otherwise.
int32_t NWO_RequestIdOf(const char* id);

}  // namespace wirelane
