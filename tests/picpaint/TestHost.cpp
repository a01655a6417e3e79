/*
 * Builds a Bstr from UTF-8 by converting it to UTF-16 first.
 */
#include "TestHost.h"

#include "win32/textconv.h"

namespace picpaint_test {

Bstr::Bstr(const std::string& utf8) : Bstr(qv::Utf8ToUtf16(utf8)) {}

}  // namespace picpaint_test
