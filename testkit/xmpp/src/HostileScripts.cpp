#include "testkit/xmpp/HostileScripts.h"

#include <string>

namespace testkit::xmpp {

Rule StallAfterProceed() {
  Rule rule;
  rule.when = match::Name("starttls");
  rule.then = {act::Send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"), act::Stall()};
  return rule;
}

std::uint64_t SendEndlessElement(XmppSession& session, std::uint64_t limit, std::size_t piece,
                                 const std::function<void(std::uint64_t)>& each) {
  const std::string start = "<message from='mallory@corp/pc' type='chat' id='endless'><body>";
  // Slices of one stanza that never ends: the server's own answers never go inside it.
  if (!session.SendSlice(start, false)) return 0;
  const std::string text(piece, 'a');
  std::uint64_t sent = start.size();
  while (sent < limit && session.SendSlice(text, false)) {
    sent += text.size();
    if (each) each(sent);
  }
  return sent;
}

}  // namespace testkit::xmpp
