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
  if (PALA_TextEncode1(text, &m_text) != 0) m_text = nullptr;
}

CXMLEncodeStringA::~CXMLEncodeStringA() { PALA_FreeMemory(m_text); }

}  // namespace wirelane
