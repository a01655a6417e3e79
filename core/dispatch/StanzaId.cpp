/*
 * Keeps one process-wide id prefix in a narrow and a wide form, and uses it to build and to read
 * request ids. Each access takes the same mutex, so the two forms change together, and callers get
 * a copy.
 */
#include "core/dispatch/StanzaId.h"

#include <cstring>
#include <mutex>

#include "core/util/NumberText.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

// Set by the log-in thread, read by the receive and sending threads.
struct Prefix {
  std::mutex mutex;
  std::string narrow = "WIN_";
  std::u16string wide = u"WIN_";
};

Prefix& GetPrefix() {
  static Prefix prefix;
  return prefix;
}

}  // namespace

void NWO_SetStanzaIdPrefix(const std::u16string& prefix) {
  Prefix& p = GetPrefix();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.wide = prefix;
  p.narrow = qv::Utf16ToUtf8(prefix);
}

void NWO_SetStanzaIdPrefixForNode(const std::u16string& node) {
  NWO_SetStanzaIdPrefix(node.empty() ? u"WIN_" : u"WIN_" + node + u"_");
}

std::string NWO_GetStanzaIdPrefixA() {
  Prefix& p = GetPrefix();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.narrow;
}

std::u16string NWO_GetStanzaIdPrefixW() {
  Prefix& p = GetPrefix();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.wide;
}

std::string NWO_StanzaIdOf(int32_t requestId) { return NWO_GetStanzaIdPrefixA() + std::to_string(requestId); }

// Only the prefix in force now is accepted: once it is "WIN_ann_", the id "WIN_ann_7" gives 7,
// while "WIN_7" from before the change gives -1.
int32_t NWO_RequestIdOf(const char* id) {
  if (!id) return -1;
  const std::string prefix = NWO_GetStanzaIdPrefixA();
  if (std::strncmp(id, prefix.c_str(), prefix.size()) != 0) return -1;
  return TextToInt(id + prefix.size());
}

}  // namespace wirelane
