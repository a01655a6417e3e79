/*
 * Tells the application's own messages from other queued elements. The kind settles it for chat
 * messages; an ordinary stanza must pass a cheap look at its first bytes and then a full parse.
 * The parsed tree lives only as long as the ParsedStanza holding it, so ids are copied out as
 * strings.
 */
#include "core/dispatch/UnsentMessage.h"

#include <cstring>

#include "core/dispatch/SendQueue.h"
#include "core/xml/XMLParse.h"

namespace wirelane {
namespace {

// The parsed element of a queued stanza; node is null when the text is no single element.
struct ParsedStanza {
  explicit ParsedStanza(const CElement& element) {
    if (!parser.Create() || !parser.Parse(reinterpret_cast<const char*>(element.data()), element.length(), true))
      return;
    const XmlNode& root = parser.Root();
    if (root.child_count == 1) node = root.children[0];
  }
  CXMLParse parser;
  const XmlNode* node = nullptr;
};

bool NodeIsNamed(const XmlNode* node, const char* name) { return node && node->name && std::strcmp(node->name, name) == 0; }

std::string AttrOf(const XmlNode* node, const char* name) {
  const char* value = xml_GetAttr(node, name);
  return value ? value : "";
}

}  // namespace

bool UnsentMessageId(const CElement& element, std::string* id) {
  if (element.kind() != ELEMENT_SUC_CHAT && element.kind() != ELEMENT_GS_CHAT && element.kind() != ELEMENT_STANZA)
    return false;
  constexpr char kMessageStart[] = "<message";
  constexpr size_t kStartLength = sizeof kMessageStart - 1;
  // The length is tested first so that memcmp stays inside the buffer: "<message" is 8 bytes, so 7
  // bytes are refused. "<messages>" passes here but fails the name test after the parse.
  if (element.kind() == ELEMENT_STANZA &&
      (element.length() < static_cast<int32_t>(kStartLength) || std::memcmp(element.data(), kMessageStart, kStartLength) != 0))
    return false;
  const ParsedStanza parsed(element);
  const XmlNode* node = parsed.node;
  // A chat kind counts as a message even when its text does not parse; the id is then empty, so
  // true does not promise an id.
  if (element.kind() != ELEMENT_STANZA) {
    *id = NodeIsNamed(node, "message") ? AttrOf(node, "id") : "";
    return true;
  }
  if (!NodeIsNamed(node, "message") || AttrOf(node, "type") != "groupchat") return false;
  const XmlNode* body = xml_GetChild(node, "body");
  if (!body) return false;
  *id = AttrOf(body, "resp");
  return true;
}

// Errs only towards true: an ordinary stanza that starts with "<message" but is no groupchat
// passes here and fails UnsentMessageId.
bool MayBeUnsentMessage(const CElement& element) {
  if (element.kind() == ELEMENT_SUC_CHAT || element.kind() == ELEMENT_GS_CHAT) return true;
  constexpr char kMessageStart[] = "<message";
  constexpr size_t kStartLength = sizeof kMessageStart - 1;
  return element.kind() == ELEMENT_STANZA && element.length() >= static_cast<int32_t>(kStartLength) &&
         std::memcmp(element.data(), kMessageStart, kStartLength) == 0;
}

bool IsUnsentMessage(const CElement& element) {
  std::string id;
  return UnsentMessageId(element, &id);
}

}  // namespace wirelane
