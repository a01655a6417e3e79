#include "api/OperationText.h"

#include <vector>

#include "basewell/basewell.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/util/NetworkUtil.h"
#include "core/util/XmlEncode.h"
#include "win32/textconv.h"

namespace wirelane {

std::string NWO_MeText(CEIMNetworkProc* proc) {
  const NWOS_UserInfo* user = proc->GetLoginInfo();
  return std::string(ProcUserJidUtf8(user)) + "/" + ProcUserResourceUtf8(user);
}

std::string NWO_MyResource(CEIMNetworkProc* proc) { return ProcUserResourceUtf8(proc->GetLoginInfo()); }

std::string NWO_Enc(const WCHAR* text) { return XmlEscaped(text); }

std::string NWO_Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(text) : std::string(); }

std::string NWO_Narrow(const WCHAR* text, size_t bytes) {
  if (!text || bytes == 0) return {};
  std::vector<char> buffer(bytes, '\0');
  PALA_WC2MB(text, buffer.data(), static_cast<INT>(bytes));
  buffer.back() = '\0';
  // Whatever the caller gave goes into element or attribute text: escaped, so that a
  // quote or an ampersand cannot break the stanza.
  return CXMLEncodeStringA(buffer.data()).c_str();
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
  return proc && proc->authenticated.load() ? proc : nullptr;
}

void NWO_Queue(CEIMNetworkProc* proc, const std::string& text, int32_t kind) { proc->WritePackage(text.c_str(), kind); }

}  // namespace wirelane
