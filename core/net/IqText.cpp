/*
 * Builds the pieces of a request stanza and joins them around a query. A caller first turns wide
 * text into UTF-8, escaped where it goes into markup, then hands the finished body to NWO_QueryIq,
 * which adds the sender and the id. The functions share no state.
 */
#include "core/net/IqText.h"

#include <vector>

#include "basewell/basewell.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/ProcRecords.h"
#include "core/util/TextFit.h"
#include "heapwell/heapwell.h"
#include "win32/textconv.h"

namespace wirelane {

std::string NWO_MeFrom(CEIMNetworkProc* proc) {
  if (!proc) return "/";
  return proc->UserJidUtf8() + "/" + ProcUserResourceUtf8(proc->GetLoginInfo());
}

std::optional<std::string> NWO_EncodeText(const WCHAR* text) {
  char* encoded = nullptr;
  if (!text || !PALA_TextEncode2(text, &encoded) || !encoded) {
    PALA_FreeMemory(encoded);
    return std::nullopt;
  }
  std::string out(encoded);
  PALA_FreeMemory(encoded);
  return out;
}

std::optional<std::string> NWO_EncodeField(const WCHAR* field, size_t capacity) {
  if (!field) return std::nullopt;
  // Copied out because a field filled to its full width has no terminator, while NWO_EncodeText
  // takes a terminated text.
  const std::u16string text(WideFieldView(field, capacity));
  return NWO_EncodeText(text.c_str());
}

std::string NWO_EncodeOrEmpty(const WCHAR* text) { return NWO_EncodeText(text).value_or(std::string()); }

std::string NWO_Utf8Text(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : std::string(); }

std::string NWO_NarrowFit(const WCHAR* text, size_t bytes) {
  if (!text || bytes == 0) return {};
  std::vector<char> buffer(bytes, '\0');
  PALA_WC2MB(text, buffer.data(), static_cast<INT>(bytes));
  // With bytes = 8 at most 7 bytes of text come out, whatever the conversion wrote last.
  buffer[bytes - 1] = '\0';
  return std::string(buffer.data());
}

// Nothing is escaped here, so body and xmlns must arrive ready for markup.
std::string NWO_QueryIq(CEIMNetworkProc* proc, std::string_view type, int32_t requestId, std::string_view xmlns,
                        std::string_view body) {
  std::string text = "<iq type='";
  text.append(type).append("' from='").append(NWO_MeFrom(proc)).append("' to='es' id='");
  text.append(NWO_StanzaIdOf(requestId)).append("'><query xmlns='").append(xmlns).append("'>");
  text.append(body).append("</query></iq>");
  return text;
}

}  // namespace wirelane
