// Which queued elements are the application's own messages: those a lost connection keeps to
// send again (the offline cache of the process object) and whose failed sends the writers
// report apart from the engine's own stanzas.
//
//   std::string id;
//   if (UnsentMessageId(*element, &id)) keep(id, *element);
#pragma once

#include <string>

namespace wirelane {

class CElement;

// Whether a queued element is a message of the application, and the id it is reported by:
// one-to-one and group messages carry their kinds and their id; a room message is an
// ordinary stanza, a "groupchat" message with a body, known by the body's resp.
bool UnsentMessageId(const CElement& element, std::string* id);
bool IsUnsentMessage(const CElement& element);
// Whether it may be one, from its kind and first bytes alone (nothing is parsed): a writer asks
// this of every element it sends.
bool MayBeUnsentMessage(const CElement& element);

}  // namespace wirelane
