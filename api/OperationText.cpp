#include "api/OperationText.h"

#include "core/net/IqText.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/NetworkUtil.h"
#include "core/util/XmlEncode.h"

namespace wirelane {

std::string NWO_MyResource(CEIMNetworkProc* proc) { return ProcUserResourceUtf8(proc->GetLoginInfo()); }

std::string NWO_Narrow(const WCHAR* text, size_t bytes) {
  // Whatever the caller gave goes into element or attribute text: escaped, so that a
  // quote or an ampersand cannot break the stanza.
  return CXMLEncodeStringA(NWO_NarrowFit(text, bytes).c_str()).c_str();
}

std::string NWO_FaceText(uint8_t face) { return face == 1 ? "face='1'" : ""; }

std::string NWO_FontText(const NWOS_FontInfo& font) {
  if (font.nDefaultFont != 0) return {};
  char* description = nullptr;
  APF_Font_StructToUTF8(&font, &description);
  std::string text = "font='" + std::string(description ? description : "") + "'";
  NWO_free(description);
  return text;
}

CEIMNetworkProc* NWO_SendingProc() {
  CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
  return proc && proc->authenticated.load() && SessionSendsNow(proc->State()) ? proc : nullptr;
}

void NWO_Queue(CEIMNetworkProc* proc, const std::string& text, int32_t kind) { proc->WritePackage(text.c_str(), kind); }

}  // namespace wirelane
