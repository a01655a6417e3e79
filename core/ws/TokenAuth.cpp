#include "core/ws/TokenAuth.h"

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "core/dispatch/StanzaId.h"
#include "core/transport/SessionProc.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/RequestList.h"

namespace wirelane {
namespace {

// The object's access token as escaped UTF-8 ("" without one); false when it cannot be
// converted.
bool AuthTokenUtf8(CSessionProc* owner, std::string& token) {
  token.clear();
  const char16_t* wide = owner ? owner->GetAuthToken() : nullptr;
  if (!wide) return true;
  char* utf8 = nullptr;
  const bool ok = PALA_TextEncode2(wide, &utf8) && utf8;
  if (ok) token = utf8;
  PALA_FreeMemory(utf8);
  return ok;
}

std::string TokenAuthText(int32_t id, const std::string& token) {
  return "<iq type='set' id='" + NWO_GetStanzaIdPrefixA() + std::to_string(id) +
         "'><query xmlns='jabber:iq:auth'><authn-token>" + token + "</authn-token></query></iq>";
}

}  // namespace

int32_t NWO_SendTokenAuth(CSessionProc* owner, bool websocket, std::atomic<int32_t>* noted) {
  if (!owner || !owner->GetLoginInfo()) return -1;
  std::string token;
  if (!AuthTokenUtf8(owner, token)) return -1;
  CRequest* request = websocket ? new CIqWSSign(owner) : new CIqHttpSign(owner);
  const int32_t id = request->id;
  CRequestList::Add(request);
  // Noted before the text goes out, so that its answer always finds it.
  if (noted) *noted = id;
  owner->WritePackage(TokenAuthText(id, token).c_str(), ELEMENT_AUTH);
  return id;
}

}  // namespace wirelane
