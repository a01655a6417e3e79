#include "api/OperationFrame.h"

#include "core/dispatch/StanzaId.h"

namespace wirelane {

std::string NWO_StanzaIdOf(int32_t requestId) { return NWO_GetStanzaIdPrefixA() + std::to_string(requestId); }

}  // namespace wirelane
