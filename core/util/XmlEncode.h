// Holders of XML-escaped UTF-8 text, with which every stanza builder writes texts into
// elements and attributes.
#pragma once

#include <cstdint>
#include <string>

#include "win32/wintypes.h"

namespace wirelane {

// The escaped UTF-8 form of a wide text; null for a null or empty text.
class CXMLEncodeString {
 public:
  explicit CXMLEncodeString(const WCHAR* text);
  ~CXMLEncodeString();
  CXMLEncodeString(const CXMLEncodeString&) = delete;
  CXMLEncodeString& operator=(const CXMLEncodeString&) = delete;
  const char* get() const { return m_text; }
  // The text, or the empty text when there is none.
  const char* c_str() const { return m_text ? m_text : ""; }

 private:
  char* m_text = nullptr;
};

// The escaped form of a narrow UTF-8 text (text received from the peer, already unescaped
// by the parser); null for a null or empty text.
class CXMLEncodeStringA {
 public:
  explicit CXMLEncodeStringA(const char* text);
  ~CXMLEncodeStringA();
  CXMLEncodeStringA(const CXMLEncodeStringA&) = delete;
  CXMLEncodeStringA& operator=(const CXMLEncodeStringA&) = delete;
  const char* get() const { return m_text; }
  const char* c_str() const { return m_text ? m_text : ""; }

 private:
  char* m_text = nullptr;
};

// The escaped UTF-8 form of a wide text ("" for a null or empty text).
std::string XmlEscaped(const WCHAR* text);
// Appends <name>escaped text</name>, nothing when the text is null or empty.
void AppendXmlElement(std::string& out, const char* name, const WCHAR* text);
// Base64 of a byte block; "" when there is nothing to encode or the encoding fails.
std::string Base64Text(const BYTE* data, uint32_t length);

}  // namespace wirelane
