#include "core/ws/TokenAuth.h"

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/EIMNetworkProc.h"

namespace wirelane {

bool NWO_AuthTokenUtf8(CEIMNetworkProc* owner, std::string& token) {
  token.clear();
  const char16_t* wide = owner ? owner->GetAuthToken() : nullptr;
  if (!wide) return true;
  char* utf8 = nullptr;
  const bool ok = PALA_TextEncode2(wide, &utf8) && utf8;
  if (ok) token = utf8;
  PALA_FreeMemory(utf8);
  return ok;
}

std::string NWO_TokenAuthText(int32_t id, const std::string& token) {
  return "<iq type='set' id='" + NWO_GetStanzaIdPrefixA() + std::to_string(id) +
         "'><query xmlns='jabber:iq:auth'><authn-token>" + token + "</authn-token></query></iq>";
}

}  // namespace wirelane
