// Operations of the account: ending another log-in of the same account.
#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"

using namespace wirelane;

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_KickUser(const WCHAR* resource) {
  return NWO_RunOperation("NWOA_KickUser", [&] {
    if (!NWO_HasText(resource)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    char* encoded = nullptr;
    if (!PALA_TextEncode2(resource, &encoded) || !encoded) {
      PALA_FreeMemory(encoded);
      return NWOA_RESULT_ENCODING_FAILED;
    }
    const std::string target = encoded;
    PALA_FreeMemory(encoded);
    // The input goes with the request before the list owns it.
    const int32_t id = NWO_AddRequest<CIqKickUser>(proc, std::make_unique<CParam_WString>(resource));
    const NWOS_UserInfo* user = proc->GetLoginInfo();
    const std::string me = ProcUserJidUtf8(user);
    const std::string text = "<iq type='set' from='" + me + "/" + ProcUserResourceUtf8(user) + "' to='es' id='" +
                             NWO_StanzaIdOf(id) +
                             "'><query xmlns='eicms:stop_service'><action>force-logout</action><target>" + me + "/" +
                             target + "</target></query></iq>";
    proc->WritePackage(text.c_str(), ELEMENT_STANZA);
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"
