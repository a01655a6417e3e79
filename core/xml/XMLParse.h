// The expat-based stream parser: builds an XmlNode tree while bytes arrive and calls the
// functions its owner registered for a nesting depth, at the start or the end of each
// element of that depth. On a protocol stream the stream element is depth 0 and each
// stanza depth 1; a stanza with an end callback is freed right after the callback. The tree
// lives in the parser's pool, so freeing a stanza is one rewind, not a free per part.
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/xml/XmlNode.h"
#include "core/xml/XmlPool.h"

namespace wirelane {

// Owns the expat parser handle and routes expat's events to the virtual handlers.
template <class T>
class CExpatImpl {
 public:
  CExpatImpl() = default;
  CExpatImpl(const CExpatImpl&) = delete;
  CExpatImpl& operator=(const CExpatImpl&) = delete;
  virtual ~CExpatImpl() {
    if (m_parser) XML_ParserFree(m_parser);
  }

  // Frees a previous parser (and the tree) first; registered callbacks survive.
  bool Create();
  void Destroy();
  // A negative length means NUL-terminated text. Every callback runs inside this call.
  bool Parse(const char* data, int length, bool is_final);
  bool IsCreated() const { return m_parser != nullptr; }
  XML_Error GetErrorCode() const { return m_parser ? XML_GetErrorCode(m_parser) : XML_ERROR_NO_MEMORY; }
  const char* GetErrorString() const;

  virtual void OnPostCreate() {}
  virtual void OnPreDestroy() {}
  virtual void OnStartElement(const char* /*name*/, const char** /*attributes*/) {}
  virtual void OnEndElement(const char* /*name*/) {}
  virtual void OnCharacterData(const char* /*data*/, int /*length*/) {}
  virtual void OnProcessingInstruction(const char* /*target*/, const char* /*data*/) {}
  virtual void OnComment(const char* /*data*/) {}
  virtual void OnStartCdataSection() {}
  virtual void OnEndCdataSection() {}
  virtual void OnDefault(const char* /*data*/, int /*length*/) {}
  virtual bool OnExternalEntityRef(const char*, const char*, const char*, const char*) { return false; }
  virtual bool OnUnknownEncoding(const char*, XML_Encoding*) { return false; }
  virtual void OnStartNamespaceDecl(const char* /*prefix*/, const char* /*uri*/) {}
  virtual void OnEndNamespaceDecl(const char* /*prefix*/) {}
  virtual void OnXmlDecl(const char*, const char*, int) {}
  virtual void OnStartDoctypeDecl(const char*, const char*, const char*, int) {}
  virtual void OnEndDoctypeDecl() {}

 protected:
  // Installs the handlers that forward to the virtual slots.
  void InstallHandlers();
  // Sees the outcome of each Parse call (after its callbacks) and may turn it into a failure.
  virtual bool OnParsed(int /*length*/, bool ok) { return ok; }
  // Asks expat to stop at once; Parse then fails.
  void StopParser() {
    if (m_parser) XML_StopParser(m_parser, XML_FALSE);
  }

  XML_Parser m_parser = nullptr;
};

class CExpat : public CExpatImpl<CExpat> {};

using XmlCallback = void (*)(XmlNode* node, void* user_data);

struct XmlCallbackEntry {
  int32_t depth;
  int32_t kind;  // 0 element start, 1 element end
  XmlCallback callback;
  void* user_data;
};

class CXMLParse : public CExpat {
 public:
  // A hostile peer must not exhaust memory or the stack: the tree held at once and the
  // nesting depth are bounded. Past a bound the parse fails as on malformed text.
  static constexpr size_t kDefaultMaxTreeBytes = 32u * 1024 * 1024;
  static constexpr int32_t kDefaultMaxDepth = 256;

  CXMLParse() = default;
  ~CXMLParse() override;

  void SetCallback(int32_t kind, int32_t depth, XmlCallback callback, void* user_data);
  void UnsetAllCallback();
  void XML_FreeNode();
  void SetLimits(size_t max_tree_bytes, int32_t max_depth) {
    m_maxTreeBytes = max_tree_bytes;
    m_maxDepth = max_depth;
  }
  // True when the last parse stopped at a size or depth bound.
  bool LimitExceeded() const { return m_limitExceeded; }
  const XmlNode& Root() const { return m_root; }

  void OnPostCreate() override;
  void OnPreDestroy() override;
  void OnStartElement(const char* name, const char** attributes) override;
  void OnEndElement(const char* name) override;
  void OnCharacterData(const char* data, int length) override;
  virtual bool ResetParser(const char* encoding);

 protected:
  bool OnParsed(int length, bool ok) override;
  int DoCallback(int32_t depth, int32_t kind, XmlNode* node);

 private:
  // Appends a pooled element with its attributes to parent and opens it; null when memory
  // runs out. The parent's array and the open list have room (MakeRoomForChild).
  XmlNode* NewPooledChild(XmlNode* parent, int32_t depth, const char* name, const char** attributes);
  // The same for the usual element, whose node fits the pool's current block; null for any
  // other, with nothing changed but the room made for a child.
  XmlNode* TryPooledChild(XmlNode* parent, int32_t depth, const char* name, const char** attributes);
  // Grows the parent's child array and the open list when full; false when memory runs out.
  bool MakeRoomForChild(XmlNode* parent);
  // Makes the node at the start of its piece (the attribute array and pairs, already filled,
  // follow it), appends it to parent and opens it.
  XmlNode* PlaceNode(XmlNode* parent, int32_t depth, char* piece, char* name, size_t pairs, const XmlPool::Mark& mark);
  // The element start and end for any element, where the usual one takes a shorter way.
  void StartElement(const char* name, const char** attributes);
  void EndElement(const char* name);
  // Character data for any piece: checks the bounds and grows the buffer.
  void AppendText(const char* data, size_t n);
  bool WithinBounds(size_t extra_bytes, int32_t depth);
  bool Fits(size_t extra_bytes, int32_t depth);
  // The rest of an element's end once it is closed: its end callback, after which a
  // completed child goes back to the pool.
  void EndWithCallback(XmlNode* node);
  void FreeTextBuffer();
  void NoteEvent();
  void ForgetBytes();
  void OutOfMemory(const char* what);

  int32_t m_textPending = 0;
  char* m_text = nullptr;
  int32_t m_textCapacity = 0;
  size_t m_textLength = 0;
  XmlNode m_root{};
  // The tree's memory, and the open elements from the top level down (the last one is the
  // element being built), each with the mark where its memory begins. Only the parser
  // opens and closes elements, so this is the chain of last, unclosed children below the
  // root, kept instead of walked at every event.
  struct OpenElement {
    XmlNode* node;
    XmlPool::Mark mark;
  };
  XmlPool m_pool;
  std::vector<OpenElement> m_open;
  XmlCallbackEntry** m_startCallbacks = nullptr;
  int32_t m_startCount = 0;
  XmlCallbackEntry** m_endCallbacks = nullptr;
  int32_t m_endCount = 0;

  size_t m_maxTreeBytes = kDefaultMaxTreeBytes;
  int32_t m_maxDepth = kDefaultMaxDepth;
  bool m_limitExceeded = false;
  // Bytes handed to expat, and where its latest event began: what lies between is held
  // inside expat (an unfinished tag, for example).
  uint64_t m_fedBytes = 0;
  uint64_t m_eventIndex = 0;
};

// A parser for whole documents: each completed top-level element goes to OnElement.
class CXMLParserInterface : public CXMLParse {
 public:
  CXMLParserInterface();
  virtual void OnElement(XmlNode* node) = 0;
};

}  // namespace wirelane
