// JIDs: the bare JID is the text before the first '/', the resource the text after it.
#include "Output.h"
#include "win32/textconv.h"

using namespace basewell;
using namespace basewell::detail;

namespace {
template <typename View>
View BarePart(View jid) {
  // Without a '/', find gives npos and substr keeps the whole text. "a@b/c/d" gives "a@b". The
  // result is a view into the caller's text.
  return jid.substr(0, jid.find('/'));
}
}  // namespace

extern "C" {

INT PALA_StripJid1(const char* jid, char* out, INT bytes) {
  return Guard<INT>(kFailed, [&] {
    if (!jid) return Fail(out, bytes);
    return CopyNarrow(BarePart(std::string_view(jid)), out, bytes);
  });
}

INT PALA_StripJidW1(const char* jid, WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    if (!jid) return Fail(out, chars);
    return CopyWide(qv::Utf8ToUtf16(BarePart(std::string_view(jid))), out, chars);
  });
}

INT PALA_StripJidW2(const WCHAR* jid, WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    if (!jid) return Fail(out, chars);
    return CopyWide(BarePart(qv::WideView(jid)), out, chars);
  });
}

INT PALA_StripLoginResourceW(const char* jid, WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    const std::string_view text = NarrowView(jid);
    const size_t slash = text.find('/');
    // A missing '/' fails and empties the buffer, and so does a null jid, which NarrowView turns
    // into empty text. "a@b/" succeeds with an empty resource, and "a@b/c/d" gives "c/d".
    if (slash == std::string_view::npos) return Fail(out, chars);
    return CopyWide(qv::Utf8ToUtf16(text.substr(slash + 1)), out, chars);
  });
}

}  // extern "C"
