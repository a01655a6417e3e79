/*
 * Escapes text for XML and encodes bytes as Base64 through the basewell encoders. The holder
 * objects own the encoder's block until they are destroyed; the functions returning std::string
 * copy the text before that block is freed.
 */
#include "core/util/XmlEncode.h"

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"

namespace wirelane {

CXMLEncodeString::CXMLEncodeString(const WCHAR* text) {
  if (!text || !*text) return;
  if (!PALA_TextEncode2(text, &m_text)) m_text = nullptr;
}

CXMLEncodeString::~CXMLEncodeString() { PALA_FreeMemory(m_text); }

CXMLEncodeStringA::CXMLEncodeStringA(const char* text) {
  if (!text || !*text) return;
  // This encoder reports success with 0, whereas PALA_TextEncode2 above reports it with a nonzero
  // result.
  if (PALA_TextEncode1(text, &m_text) != 0) m_text = nullptr;
}

CXMLEncodeStringA::~CXMLEncodeStringA() { PALA_FreeMemory(m_text); }

std::string XmlEscaped(const WCHAR* text) { return CXMLEncodeString(text).c_str(); }

// Only the text is escaped; name goes out as it is and must be a valid tag.
void AppendXmlElement(std::string& out, const char* name, const WCHAR* text) {
  if (!text || !*text) return;
  out += '<';
  out += name;
  out += '>';
  out += XmlEscaped(text);
  out += "</";
  out += name;
  out += '>';
}

std::string Base64Text(const BYTE* data, uint32_t length) {
  if (!data || length == 0) return {};
  char* text = nullptr;
  std::string out;
  if (PALA_Base64Encode1(data, static_cast<INT>(length), &text) == 0 && text) out = text;
  PALA_FreeMemory(text);
  return out;
}

}  // namespace wirelane
