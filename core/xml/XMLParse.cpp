#include "core/xml/XMLParse.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/util/WirelaneLog.h"
#include "core/xml/XmlText.h"

namespace wirelane {

namespace {

constexpr int32_t kTextStep = 1024;
// A text buffer larger than this goes back to the heap after its element.
constexpr int32_t kKeptTextBytes = 64 * 1024;

// Newer expat may hold back a token until more bytes arrive; a live stream needs each
// stanza the moment its end tag is in, so deferral is switched off where the library has
// the call (looked up at run time: the header we build against may predate it).
void DisableReparseDeferral(XML_Parser parser) {
  using SetDeferral = XML_Bool (*)(XML_Parser, XML_Bool);
  static const auto set_deferral =
      reinterpret_cast<SetDeferral>(dlsym(RTLD_DEFAULT, "XML_SetReparseDeferralEnabled"));
  if (set_deferral) set_deferral(parser, XML_FALSE);
}

template <class T>
CExpatImpl<T>* Self(void* user_data) {
  return static_cast<CExpatImpl<T>*>(user_data);
}

}  // namespace

template <class T>
bool CExpatImpl<T>::Create() {
  if (m_parser) {
    OnPreDestroy();
    XML_ParserFree(m_parser);
    m_parser = nullptr;
  }
  m_parser = XML_ParserCreate(nullptr);
  if (!m_parser) return false;
  DisableReparseDeferral(m_parser);
  OnPostCreate();
  XML_SetUserData(m_parser, this);
  return true;
}

template <class T>
void CExpatImpl<T>::Destroy() {
  if (!m_parser) return;
  OnPreDestroy();
  XML_ParserFree(m_parser);
  m_parser = nullptr;
}

template <class T>
bool CExpatImpl<T>::Parse(const char* data, int length, bool is_final) {
  if (!m_parser) return false;
  if (length < 0) length = data ? static_cast<int>(std::strlen(data)) : 0;
  const bool ok = XML_Parse(m_parser, data, length, is_final ? XML_TRUE : XML_FALSE) != XML_STATUS_ERROR;
  return OnParsed(length, ok);
}

template <class T>
const char* CExpatImpl<T>::GetErrorString() const {
  const XML_LChar* text = XML_ErrorString(GetErrorCode());
  return text ? text : "";
}

template <class T>
void CExpatImpl<T>::InstallHandlers() {
  XML_SetElementHandler(
      m_parser,
      [](void* user, const XML_Char* name, const XML_Char** attributes) {
        Self<T>(user)->OnStartElement(name, attributes);
      },
      [](void* user, const XML_Char* name) { Self<T>(user)->OnEndElement(name); });
  XML_SetCharacterDataHandler(m_parser, [](void* user, const XML_Char* data, int length) {
    Self<T>(user)->OnCharacterData(data, length);
  });
  XML_SetProcessingInstructionHandler(m_parser, [](void* user, const XML_Char* target, const XML_Char* data) {
    Self<T>(user)->OnProcessingInstruction(target, data);
  });
  XML_SetDefaultHandlerExpand(m_parser, [](void* user, const XML_Char* data, int length) {
    Self<T>(user)->OnDefault(data, length);
  });
  XML_SetNamespaceDeclHandler(
      m_parser,
      [](void* user, const XML_Char* prefix, const XML_Char* uri) { Self<T>(user)->OnStartNamespaceDecl(prefix, uri); },
      [](void* user, const XML_Char* prefix) { Self<T>(user)->OnEndNamespaceDecl(prefix); });
  XML_SetStartDoctypeDeclHandler(m_parser, [](void* user, const XML_Char* name, const XML_Char* system_id,
                                              const XML_Char* public_id, int has_internal_subset) {
    Self<T>(user)->OnStartDoctypeDecl(name, system_id, public_id, has_internal_subset);
  });
  XML_SetStartCdataSectionHandler(m_parser, [](void* user) { Self<T>(user)->OnStartCdataSection(); });
}

template class CExpatImpl<CExpat>;

CXMLParse::~CXMLParse() {
  if (m_parser) {
    OnPreDestroy();
    XML_ParserFree(m_parser);
    m_parser = nullptr;
  }
  FreeTextBuffer();
  UnsetAllCallback();
}

void CXMLParse::SetCallback(int32_t kind, int32_t depth, XmlCallback callback, void* user_data) {
  if (!callback || (kind != 0 && kind != 1) || depth < 0) return;
  XmlCallbackEntry**& entries = kind == 0 ? m_startCallbacks : m_endCallbacks;
  int32_t& count = kind == 0 ? m_startCount : m_endCount;
  if (count < depth + 1) {
    void* grown = std::realloc(entries, sizeof(XmlCallbackEntry*) * static_cast<size_t>(depth + 1));
    if (!grown) return;
    entries = static_cast<XmlCallbackEntry**>(grown);
    for (int32_t i = count; i <= depth; ++i) entries[i] = nullptr;
    count = depth + 1;
  }
  if (!entries[depth]) entries[depth] = new XmlCallbackEntry{};
  *entries[depth] = XmlCallbackEntry{depth, kind, callback, user_data};
}

void CXMLParse::UnsetAllCallback() {
  for (int32_t i = 0; i < m_startCount; ++i) delete m_startCallbacks[i];
  for (int32_t i = 0; i < m_endCount; ++i) delete m_endCallbacks[i];
  std::free(m_startCallbacks);
  std::free(m_endCallbacks);
  m_startCallbacks = m_endCallbacks = nullptr;
  m_startCount = m_endCount = 0;
}

void CXMLParse::XML_FreeNode() {
  Node_XmlClear(&m_root);
  m_pool.Clear();
  m_open.clear();
}

void CXMLParse::OnPostCreate() {
  InstallHandlers();
  FreeTextBuffer();
  m_textPending = 0;
  ForgetBytes();
}

void CXMLParse::ForgetBytes() {
  m_limitExceeded = false;
  m_fedBytes = 0;
  m_eventIndex = 0;
}

void CXMLParse::NoteEvent() {
  const XML_Index index = XML_GetCurrentByteIndex(m_parser);
  if (index > 0) m_eventIndex = static_cast<uint64_t>(index);
}

bool CXMLParse::OnParsed(int length, bool ok) {
  if (m_limitExceeded) return false;
  // After a parse expat reports where its last event began; what follows is held inside it.
  if (ok) NoteEvent();
  m_fedBytes += static_cast<uint64_t>(length);
  if (ok && m_fedBytes - m_eventIndex > m_maxTreeBytes) {
    WL_LOG("client_debug", "XML element larger than %zu bytes, parse stopped", m_maxTreeBytes);
    m_limitExceeded = true;
    return false;
  }
  return ok;
}

void CXMLParse::OnPreDestroy() { XML_FreeNode(); }

bool CXMLParse::ResetParser(const char* encoding) {
  if (!m_parser || !XML_ParserReset(m_parser, encoding)) return false;
  // A reset parser forgets its handlers and user data.
  DisableReparseDeferral(m_parser);
  InstallHandlers();
  XML_SetUserData(m_parser, static_cast<CExpatImpl<CExpat>*>(this));
  FreeTextBuffer();
  m_textPending = 0;
  ForgetBytes();
  return true;
}

void CXMLParse::FreeTextBuffer() {
  std::free(m_text);
  m_text = nullptr;
  m_textCapacity = 0;
  m_textLength = 0;
}

bool CXMLParse::WithinBounds(size_t extra_bytes, int32_t depth) {
  if (depth > m_maxDepth) {
    WL_LOG("client_debug", "XML nesting deeper than %d levels, parse stopped", m_maxDepth);
  } else if (m_pool.Used() + m_textLength + extra_bytes > m_maxTreeBytes) {
    WL_LOG("client_debug", "XML element larger than %zu bytes, parse stopped", m_maxTreeBytes);
  } else {
    return true;
  }
  m_limitExceeded = true;
  StopParser();
  return false;
}

// The bounds' test alone, inline at every event; WithinBounds logs and stops past them.
inline bool CXMLParse::Fits(size_t extra_bytes, int32_t depth) {
  return (depth <= m_maxDepth && m_pool.Used() + m_textLength + extra_bytes <= m_maxTreeBytes) ||
         WithinBounds(extra_bytes, depth);
}

void CXMLParse::OutOfMemory(const char* what) {
  WL_LOG("client_debug", "out of memory for element %s", what);
  m_limitExceeded = true;
  StopParser();
}

namespace {

// Whether an end tag closes the element being built: the same name.
inline bool SameTagName(const char* a, const char* b) {
  for (size_t n = 0; n < 16; ++n) {
    if (a[n] != b[n]) return false;
    if (a[n] == '\0') return true;
  }
  return std::strcmp(a + 16, b + 16) == 0;
}

// The same for names of up to 15 bytes, with no call: 1 the same, 0 not, -1 both longer
// and alike so far.
inline int SameShortName(const char* a, const char* b) {
  for (size_t n = 0; n < 16; ++n) {
    if (a[n] != b[n]) return 0;
    if (a[n] == '\0') return 1;
  }
  return -1;
}

}  // namespace

bool CXMLParse::MakeRoomForChild(XmlNode* parent) {
  // The parent's array grows before the element's mark is taken: it is the parent's, and
  // must outlive this element's memory.
  if (parent->child_count >= parent->child_capacity) {
    if (parent->children && !parent->pooled) return false;
    const int32_t capacity = parent->child_capacity < 20 ? 20 : parent->child_capacity * 2;
    auto** grown = static_cast<XmlNode**>(m_pool.Allocate(sizeof(XmlNode*) * static_cast<size_t>(capacity)));
    if (!grown) return false;
    if (parent->child_count > 0) {
      std::memcpy(grown, parent->children, sizeof(XmlNode*) * static_cast<size_t>(parent->child_count));
    }
    parent->children = grown;
    parent->child_capacity = capacity;
    parent->pooled = 1;
  }
  if (m_open.size() == m_open.capacity()) {
    try {
      m_open.reserve(m_open.size() + 16);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

namespace {

// Counts the attribute list's texts: pairs up to the first missing name or value.
inline size_t CountTexts(const char** attributes) {
  size_t texts = 0;
  if (attributes) {
    while (attributes[texts] && attributes[texts + 1]) texts += 2;
  }
  return texts;
}

// The node's place at the start of its piece, followed by the attribute array and pairs.
inline XmlAttr** AttributeArray(char* piece) { return reinterpret_cast<XmlAttr**>(piece + sizeof(XmlNode)); }
inline size_t PieceHead(size_t pairs) { return sizeof(XmlNode) + pairs * (sizeof(XmlAttr*) + sizeof(XmlAttr)); }

}  // namespace

__attribute__((always_inline)) inline XmlNode* CXMLParse::PlaceNode(XmlNode* parent, int32_t depth, char* piece,
                                                                   char* name, size_t pairs,
                                                                   const XmlPool::Mark& mark) {
  XmlAttr** attrs = AttributeArray(piece);
  auto* node = new (piece) XmlNode{depth, name, static_cast<int32_t>(pairs), static_cast<int32_t>(pairs),
                                   pairs ? attrs : nullptr, 0, 0, nullptr, nullptr, 0, 1};
  parent->children[parent->child_count++] = node;
  m_open.push_back({node, mark});
  return node;
}

XmlNode* CXMLParse::NewPooledChild(XmlNode* parent, int32_t depth, const char* name, const char** attributes) {
  const XmlPool::Mark mark = m_pool.Position();
  // The node, its attribute array, the attribute pairs and every text in one piece.
  const size_t texts = CountTexts(attributes);
  const size_t pairs = texts / 2;
  size_t bytes = PieceHead(pairs) + std::strlen(name) + 1;
  for (size_t i = 0; i < texts; ++i) bytes += std::strlen(attributes[i]) + 1;
  char* piece = static_cast<char*>(m_pool.Allocate(bytes));
  if (!piece) return nullptr;
  XmlAttr** attrs = AttributeArray(piece);
  auto* pair = reinterpret_cast<XmlAttr*>(attrs + pairs);
  char* text = piece + PieceHead(pairs);
  const auto copy = [&text](const char* from) {
    char* to = text;
    const size_t n = std::strlen(from) + 1;
    std::memcpy(to, from, n);
    text += n;
    return to;
  };
  char* node_name = copy(name);
  for (size_t i = 0; i < pairs; ++i) {
    attrs[i] = &pair[i];
    pair[i].name = copy(attributes[2 * i]);
    pair[i].value = copy(attributes[2 * i + 1]);
  }
  return PlaceNode(parent, depth, piece, node_name, pairs, mark);
}

// Inline in the element start, its only caller: it runs for every element.
__attribute__((always_inline)) inline XmlNode* CXMLParse::TryPooledChild(XmlNode* parent, int32_t depth,
                                                                        const char* name,
                                                                        const char** attributes) {
  // The usual element: the node, the attribute array, the pairs and every text (copied
  // straight into the pool block's free rest, measured on the way) fit the current block
  // with 16 bytes to spare per text. Otherwise nothing is kept but the room made for a
  // child.
  if (parent->child_count >= parent->child_capacity || m_open.size() == m_open.capacity()) {
    if (!MakeRoomForChild(parent)) return nullptr;
  }
  const size_t texts = CountTexts(attributes);
  const size_t pairs = texts / 2;
  const size_t head = PieceHead(pairs);
  char* const piece = m_pool.FreeStart();
  char* const limit = m_pool.FreeEnd();
  if (static_cast<size_t>(limit - piece) < head + 16 * (texts + 1)) return nullptr;
  XmlAttr** attrs = AttributeArray(piece);
  auto* pair = reinterpret_cast<XmlAttr*>(attrs + pairs);
  // Each text's first 16 bytes fit; past them it may use the room kept for the texts after
  // it only while 16 bytes stay for each.
  char* const node_name = piece + head;
  const char* text_limit = limit - 16 * texts;
  char* end = CopyText(node_name, name, text_limit);
  for (size_t i = 0; end && i < pairs; ++i) {
    attrs[i] = &pair[i];
    pair[i].name = end;
    end = CopyText(end, attributes[2 * i], text_limit += 16);
    if (!end) break;
    pair[i].value = end;
    end = CopyText(end, attributes[2 * i + 1], text_limit += 16);
  }
  if (!end) return nullptr;
  const XmlPool::Mark mark = m_pool.Position();
  m_pool.Keep(static_cast<size_t>(end - piece));
  return PlaceNode(parent, depth, piece, node_name, pairs, mark);
}

void CXMLParse::OnStartElement(const char* name, const char** attributes) {
  if (m_limitExceeded) return;
  if (m_text) {
    m_text[0] = '\0';
    m_textLength = 0;
  }
  // The usual element, inside the bounds, whose node fits as it is; anything else goes the
  // general way.
  if (name && name[0] != '?') {
    const auto depth = static_cast<int32_t>(m_open.size());
    XmlNode* parent = depth ? m_open.back().node : &m_root;
    if (depth <= m_maxDepth && m_pool.Used() + m_textLength <= m_maxTreeBytes) {
      if (XmlNode* node = TryPooledChild(parent, depth, name, attributes)) {
        if (!Fits(0, depth)) return;
        DoCallback(depth, 0, node);
        return;
      }
    }
  }
  StartElement(name, attributes);
}

void CXMLParse::StartElement(const char* name, const char** attributes) {
  if (!name || (name[0] == '?' && std::strcmp(name, "?xml") == 0)) return;
  const auto depth = static_cast<int32_t>(m_open.size());
  XmlNode* parent = depth ? m_open.back().node : &m_root;
  if (!Fits(0, depth)) return;
  XmlNode* node = MakeRoomForChild(parent) ? NewPooledChild(parent, depth, name, attributes) : nullptr;
  if (!node) return OutOfMemory(name);
  if (!Fits(0, depth)) return;
  DoCallback(depth, 0, node);
}

void CXMLParse::OnCharacterData(const char* data, int length) {
  if (m_limitExceeded || !data || length <= 0) return;
  // The usual piece, a few bytes between references or tags, fits the buffer as it is.
  const size_t n = static_cast<size_t>(length);
  if (n <= 16 && m_text && m_textLength + n < static_cast<size_t>(m_textCapacity) &&
      m_pool.Used() + m_textLength + n + 1 <= m_maxTreeBytes && m_maxDepth >= 0) {
    m_textPending = 1;
    CopyBytes(m_text + m_textLength, data, n);
    m_textLength += n;
    m_text[m_textLength] = '\0';
    return;
  }
  AppendText(data, n);
}

__attribute__((noinline)) void CXMLParse::AppendText(const char* data, size_t n) {
  if (!Fits(n + 1, 0)) return;
  m_textPending = 1;
  if (!m_text || m_textLength + n >= static_cast<size_t>(m_textCapacity)) {
    // Doubling keeps a long text that arrives in many small pieces linear to collect.
    const size_t wanted = std::max(m_textLength + n + kTextStep, 2 * static_cast<size_t>(m_textCapacity));
    void* grown = std::realloc(m_text, wanted);
    if (!grown) return OutOfMemory("text");
    m_text = static_cast<char*>(grown);
    m_textCapacity = static_cast<int32_t>(wanted);
  }
  CopyBytes(m_text + m_textLength, data, n);
  m_textLength += n;
  m_text[m_textLength] = '\0';
}

void CXMLParse::OnEndElement(const char* name) {
  if (m_limitExceeded) return;
  // The usual end: no text pending, a short name, and the element is the one being built.
  const size_t open = m_open.size();
  if (!m_textPending && m_textCapacity <= kKeptTextBytes && open && name) {
    if (m_text) {
      m_text[0] = '\0';
      m_textLength = 0;
    }
    XmlNode* node = m_open[open - 1].node;
    if (!node->name) return;
    const int same = SameShortName(node->name, name);
    if (same == 0) return;
    if (same == 1) {
      node->closed = 1;
      const auto depth = static_cast<uint32_t>(node->depth);
      if (depth < static_cast<uint32_t>(m_endCount) && m_endCallbacks[depth] && m_endCallbacks[depth]->callback) {
        EndWithCallback(node);
      } else {
        m_open.pop_back();
      }
      return;
    }
  }
  EndElement(name);
}

void CXMLParse::EndElement(const char* name) {
  const size_t open = m_open.size();
  XmlNode* node = open ? m_open[open - 1].node : &m_root;
  if (m_textPending) {
    if (m_text && open) {
      auto* text = static_cast<char*>(m_pool.Allocate(m_textLength + 1));
      if (!text) return OutOfMemory(node->name);
      CopyBytes(text, m_text, m_textLength + 1);
      node->text = text;
    }
    m_textPending = 0;
  }
  // The buffer serves the next element too, unless a long text made it large.
  if (m_textCapacity > kKeptTextBytes) {
    FreeTextBuffer();
  } else if (m_text) {
    m_text[0] = '\0';
    m_textLength = 0;
  }
  if (!open || !name || !node->name || !SameTagName(node->name, name)) return;
  node->closed = 1;
  EndWithCallback(node);
}

void CXMLParse::EndWithCallback(XmlNode* node) {
  const size_t open = m_open.size();
  const XmlPool::Mark mark = m_open[open - 1].mark;
  XmlNode* parent = open > 1 ? m_open[open - 2].node : &m_root;
  m_open.pop_back();
  if (DoCallback(node->depth, 1, node) != 0) return;
  // Top-level elements stay in the tree (their parent, the root, has no name). Everything
  // the pool gave out since this element began is its own, so it all goes back.
  if (!parent->name) return;
  const bool last = parent->child_count > 0 && parent->children[parent->child_count - 1] == node;
  if (Node_XmlDetachChild(parent, node) && last && node->pooled) m_pool.Rewind(mark);
}

int CXMLParse::DoCallback(int32_t depth, int32_t kind, XmlNode* node) {
  if (depth < 0) return 1;
  XmlCallbackEntry** entries = kind == 1 ? m_endCallbacks : m_startCallbacks;
  const int32_t count = kind == 1 ? m_endCount : m_startCount;
  if (depth >= count || !entries[depth] || !entries[depth]->callback) return 1;
  entries[depth]->callback(node, entries[depth]->user_data);
  return 0;
}

CXMLParserInterface::CXMLParserInterface() {
  Create();
  SetCallback(
      1, 0, [](XmlNode* node, void* self) { static_cast<CXMLParserInterface*>(self)->OnElement(node); }, this);
}

}  // namespace wirelane
