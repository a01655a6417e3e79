// Addresses given to ShellExecuteW: the shell stand-in, once loaded, says what becomes of them.
#include "win32/process.h"

#include <sys/stat.h>

#include <atomic>

#include "win32/textconv.h"

namespace {
std::atomic<qv::AddressOpener> opener{nullptr};

bool SchemeCharacter(char16_t c, bool first) {
  const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  return first ? letter : letter || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}
}  // namespace

namespace qv {

void SetAddressOpener(AddressOpener handler) { opener = handler; }

bool OpenShellAddress(LPCWSTR verb, LPCWSTR file, int showCommand, intptr_t* result) {
  const std::u16string_view text = WideView(file);
  // A scheme of two characters at least, so that "C:\..." stays a path.
  const size_t colon = text.find(u':');
  if (colon == std::u16string_view::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!SchemeCharacter(text[i], i == 0)) return false;
  struct stat info{};
  if (stat(Utf16ToUtf8(text).c_str(), &info) == 0) return false;  // a file of that name
  const std::u16string_view action = WideView(verb);
  AddressOpener handler = opener;
  if ((!action.empty() && action != u"open") || !handler)
    *result = SE_ERR_NOASSOC;
  else
    *result = handler(action.empty() ? u"open" : action, text, showCommand);
  return true;
}

}  // namespace qv
