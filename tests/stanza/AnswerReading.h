// Reading one answer into a request, as the pending list does, for the reader tests.
#pragma once

#include <string>

#include "records/NWOS.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {

// A record's wide text as UTF-8 ("<null>" for a null text).
inline std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : "<null>"; }

// Parses `answer` with the stream parser, hands it to the request's reader and gives the
// result record (null when none was stored).
template <class Record, class Request> const Record* Read(Request& request, const std::string& answer) {
  ParsedStanza stanza(answer);
  TestProc proc;
  request.IqResult(stanza.node(), &proc);
  return request.result ? static_cast<const Record*>(request.result->GetValue()) : nullptr;
}

}  // namespace wirelane
