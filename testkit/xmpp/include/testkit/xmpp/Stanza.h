// A received XML element of the protocol stream, as the test server parsed it, and the
// matchers that scripts use to pick stanzas.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit::xmpp {

struct Stanza {
  std::string name;  // as written, prefix included ("stream:features", "iq")
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Stanza> children;
  std::string text;  // character data directly inside this element

  // The attribute's value, or "" when absent.
  std::string Attr(std::string_view attribute) const;
  bool HasAttr(std::string_view attribute) const;
  // The first child of that name, or null.
  const Stanza* Child(std::string_view childName) const;
  // The xmlns of the first child element (query, bind, session, ...), or "".
  std::string PayloadXmlns() const;
  // The element written out again (attributes in their order, text escaped).
  std::string Xml() const;
};

using Matcher = std::function<bool(const Stanza&)>;

namespace match {
Matcher Any();
Matcher Name(std::string name);
// An iq of that type ("" any) whose first child has that xmlns ("" any).
Matcher Iq(std::string type, std::string payloadXmlns = {});
// Any element whose first child has that xmlns.
Matcher Payload(std::string xmlns);
// The written-out element contains the text.
Matcher Contains(std::string text);
Matcher All(std::vector<Matcher> matchers);
}  // namespace match

// Texts the server sends on demand.
namespace texts {
// <failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><child/>...</failure>; an empty list
// writes an empty failure. A child may be a whole element ("<item-not-found>...</...>").
std::string SaslFailure(const std::vector<std::string>& children);
// <success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>, with jid='...' when given.
std::string SaslSuccess(std::string_view jid = {});
// <restore_session respond='..' error='..'>inner</restore_session>; empty values are left out.
std::string RestoreSession(std::string_view respond, std::string_view error, std::string_view inner = {});
// <stream:error>inner</stream:error>
std::string StreamError(std::string_view inner);
// A redirect list: <eimserver><item proto='..' host='..' port='..'/>...</eimserver>.
struct RedirectItem {
  std::string proto;
  std::string host;
  int port = 0;
};
std::string EimServer(const std::vector<RedirectItem>& items);
// <iq type='error' id='id'><error condition='condition'>inner</error></iq>
std::string IqError(std::string_view id, std::string_view condition, std::string_view inner = {});
// &, <, >, ' and " written as references.
std::string Escape(std::string_view text);
}  // namespace texts

}  // namespace testkit::xmpp
