// Reads the client's side of the stream as bytes arrive: the stream header, each complete
// top-level element, and the stream's end. A stream header that arrives inside the open
// stream (a restart without a new connection) starts a new stream.
#pragma once

#include "testkit/xmpp/Stanza.h"

#include <expat.h>

#include <string>
#include <string_view>
#include <vector>

namespace testkit::xmpp {

struct StreamEvent {
  enum class Kind { Header, Element, End };
  Kind kind;
  Stanza element;  // the header's attributes for Header
};

class StanzaReader {
 public:
  StanzaReader();
  ~StanzaReader();
  StanzaReader(const StanzaReader&) = delete;
  StanzaReader& operator=(const StanzaReader&) = delete;

  // Parses the bytes and appends what they completed to `events`; false (with a reason in
  // Error()) when the input is not well-formed.
  bool Feed(std::string_view bytes, std::vector<StreamEvent>& events);
  // Forgets everything read (after TLS the stream starts afresh).
  void Restart();
  const std::string& Error() const { return error_; }

 private:
  static void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** attributes);
  static void XMLCALL OnEnd(void* user, const XML_Char* name);
  static void XMLCALL OnText(void* user, const XML_Char* text, int length);
  void NewParser();
  // Everything up to stream offset `end` belongs to finished parts of the stream.
  void Consumed(long long end);

  XML_Parser parser_ = nullptr;
  std::vector<Stanza> open_;  // the element being built, outermost first (depth 1 up)
  int depth_ = 0;
  // Bytes of the current parser not yet part of a finished top-level element, starting
  // at stream offset `heldFrom_`; a restart found inside them is parsed again from there.
  std::string held_;
  long long heldFrom_ = 0;
  long long restartAt_ = -1;
  long long startTagEnd_ = 0;
  std::vector<StreamEvent>* out_ = nullptr;
  std::string error_;
};

}  // namespace testkit::xmpp
