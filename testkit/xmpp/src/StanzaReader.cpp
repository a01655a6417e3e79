/*
 * Turns a byte stream cut at arbitrary points into header, element and end events, through expat
 * callbacks that run inside Feed. OnStart stacks each element below the stream root, OnText fills
 * the top one, and OnEnd folds it into its parent or, once the stack is empty, reports it as a
 * finished stanza. Unfinished bytes are kept beside the parser, so that a second stream header and
 * what follows it can go to a new parser.
 */
#include "StanzaReader.h"

#include <cstring>

namespace testkit::xmpp {

StanzaReader::StanzaReader() { NewParser(); }

StanzaReader::~StanzaReader() {
  if (parser_) XML_ParserFree(parser_);
}

void StanzaReader::NewParser() {
  if (parser_) XML_ParserFree(parser_);
  parser_ = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &StanzaReader::OnStart, &StanzaReader::OnEnd);
  XML_SetCharacterDataHandler(parser_, &StanzaReader::OnText);
  open_.clear();
  depth_ = 0;
  held_.clear();
  heldFrom_ = 0;
  restartAt_ = -1;
}

void StanzaReader::Restart() {
  NewParser();
  error_.clear();
}

bool StanzaReader::Feed(std::string_view bytes, std::vector<StreamEvent>& events) {
  out_ = &events;
  held_.append(bytes);
  std::string again;
  std::string_view pending = bytes;
  for (;;) {
    restartAt_ = -1;
    const XML_Status status = XML_Parse(parser_, pending.data(), static_cast<int>(pending.size()), XML_FALSE);
    // Checked before the status, because XML_StopParser makes XML_Parse return an error too, and
    // this stop is no failure. With heldFrom_ at 250 and the new header at 252, the fresh parser
    // starts from index 2 of held_.
    if (restartAt_ >= 0) {
      // A new stream header inside the open stream: parse it again with a fresh parser.
      again = held_.substr(static_cast<std::size_t>(restartAt_ - heldFrom_));
      NewParser();
      held_ = again;
      pending = again;
      continue;
    }
    out_ = nullptr;
    if (status == XML_STATUS_ERROR) {
      error_ = XML_ErrorString(XML_GetErrorCode(parser_));
      return false;
    }
    return true;
  }
}

void XMLCALL StanzaReader::OnStart(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* self = static_cast<StanzaReader*>(user);
  if (self->depth_ == 1 && std::strcmp(name, "stream:stream") == 0) {
    self->restartAt_ = XML_GetCurrentByteIndex(self->parser_);
    XML_StopParser(self->parser_, XML_FALSE);
    return;
  }
  // An empty-element tag reports no bytes of its own at its end; its end is this tag's end.
  self->startTagEnd_ = XML_GetCurrentByteIndex(self->parser_) + XML_GetCurrentByteCount(self->parser_);
  Stanza element;
  element.name = name;
  for (const XML_Char** a = attributes; a && a[0]; a += 2) element.attributes.emplace_back(a[0], a[1]);
  ++self->depth_;
  if (self->depth_ == 1) {
    self->Consumed(self->startTagEnd_);
    self->out_->push_back({StreamEvent::Kind::Header, std::move(element)});
    return;
  }
  self->open_.push_back(std::move(element));
}

void XMLCALL StanzaReader::OnEnd(void* user, const XML_Char*) {
  auto* self = static_cast<StanzaReader*>(user);
  --self->depth_;
  if (self->depth_ == 0) {
    self->out_->push_back({StreamEvent::Kind::End, {}});
    return;
  }
  Stanza done = std::move(self->open_.back());
  self->open_.pop_back();
  if (!self->open_.empty()) {
    self->open_.back().children.push_back(std::move(done));
    return;
  }
  const int count = XML_GetCurrentByteCount(self->parser_);
  // An empty-element tag of 4 bytes at offset 40 has count 0 here, so its end is startTagEnd_, 44.
  self->Consumed(count > 0 ? XML_GetCurrentByteIndex(self->parser_) + count : self->startTagEnd_);
  self->out_->push_back({StreamEvent::Kind::Element, std::move(done)});
}

void StanzaReader::Consumed(long long end) {
  held_.erase(0, static_cast<std::size_t>(end - heldFrom_));
  heldFrom_ = end;
}

void XMLCALL StanzaReader::OnText(void* user, const XML_Char* text, int length) {
  auto* self = static_cast<StanzaReader*>(user);
  // Expat may deliver one run of text in several calls, hence the append. Text directly under the
  // stream root, such as whitespace between stanzas, has no open element and is dropped.
  if (!self->open_.empty()) self->open_.back().text.append(text, static_cast<std::size_t>(length));
}

}  // namespace testkit::xmpp
