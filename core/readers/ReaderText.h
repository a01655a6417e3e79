// What the stanza readers share: received UTF-8 texts decoded into record members, JIDs
// cut into their parts, stamps, child lookups and the one way a pushed record reaches the
// application (callback, then the record's Free).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/util/TextIs.h"
#include "core/transport/SessionProc.h"
#include "core/util/TextFit.h"
#include "core/xml/XmlNode.h"
#include "records/NWOS.h"
#include "records/runtime/RecordInfo.h"

namespace wirelane::readers {

// The namespace of a room's user element, read from messages and presences alike.
inline constexpr const char* kMucUserXmlns = "http://jabber.org/protocol/muc#user";

// The wide text of a received UTF-8 text; empty for null or text that decodes to nothing.
// Mode 0 converts exactly, mode 1 also resolves references left in the text.
std::u16string Decoded(const char* utf8, int mode = 0);
// A new record-allocator copy of the decoded text, or null for null or empty text.
WCHAR* OwnedDecoded(const char* utf8, int mode = 0);
// The same for the text of a node.
inline WCHAR* OwnedText(const XmlNode* node, int mode = 0) { return OwnedDecoded(node ? node->text : nullptr, mode); }
inline WCHAR* OwnedChildText(const XmlNode* node, const char* child, int mode = 0) {
  return OwnedText(xml_GetChild(node, child), mode);
}

// Decoded text into an inline member of `capacity` units, cut on a character boundary.
void FitDecoded(WCHAR* out, size_t capacity, const char* utf8, int mode);
template <size_t N>
void FitDecoded(WCHAR (&out)[N], const char* utf8, int mode = 0) {
  FitDecoded(out, N, utf8, mode);
}

// A received narrow text (a JID, an id) widened into an inline member, cut likewise.
std::u16string WidenedText(std::string_view text);
void FitNarrow(WCHAR* out, size_t capacity, std::string_view text);
template <size_t N>
void FitNarrow(WCHAR (&out)[N], std::string_view text) {
  FitNarrow(out, N, text);
}
// A new owned text of at most `capacity` characters, the terminator included.
WCHAR* OwnedFit(std::string_view text, size_t capacity);
// At most `bytes` bytes of a UTF-8 text, never half a character.
std::string_view Utf8Prefix(std::string_view text, size_t bytes);

// An element whose text is an id and whose "name" attribute is a display name: the name
// is read only when there is an id.
void ReadParty(const XmlNode* element, WCHAR** id, WCHAR** name, int nameMode = 0);

// The JID before its '/'; the whole text when it has none; empty for null.
std::string_view BareJid(const char* jid);
// The text after the first '/', or null when there is none.
const char* ResourceOf(const char* jid);
// The 64-bit time of an ISO stamp (0 for null or text that does not convert).
int64_t IsoTime(const char* stamp);

using wirelane::Is;
bool IsNoCase(const char* text, const char* expected);
inline bool HasText(const char* text) { return text && *text; }
inline bool HasText(const XmlNode* node) { return node && HasText(node->text); }
// The first child of that name compared ignoring ASCII case.
XmlNode* ChildNoCase(const XmlNode* node, const char* name);
// An extension child: named "x" (exactly, or ignoring case).
bool IsExtension(const XmlNode* child, bool ignoreCase);

// The request id of a stanza's id attribute, or -1.
int32_t RequestIdOfStanza(const XmlNode* stanza);
// The engine's process object, when proc is one with a user record (its names are read
// through it, under its lock).
CSessionProc* LoggedInEngineOf(CNetworkProc* proc);

template <class T> T* NewRecord() { return records::RecordOps<T>::New(1); }

// One push: the callback with error 0 and no input, then the record's Free.
template <class T> void Report(CNetworkProc* proc, int32_t kind, T* record) {
  APF_CallbackHandler(proc, kind, 0, nullptr, record, nullptr);
  if (record) records::RecordOps<T>::Free(record);
}

// Owns a record until it is handed on.
template <class T> class Owned {
 public:
  Owned() = default;
  explicit Owned(T* record) : m_record(record) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  T* get() const { return m_record; }
  T* operator->() const { return m_record; }
  explicit operator bool() const { return m_record != nullptr; }
  T* release() {
    T* record = m_record;
    m_record = nullptr;
    return record;
  }
  void reset(T* record = nullptr) {
    if (m_record) records::RecordOps<T>::Free(m_record);
    m_record = record;
  }

 private:
  T* m_record = nullptr;
};

}  // namespace wirelane::readers
