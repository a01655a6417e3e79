#include "testkit/xmpp/Stanza.h"

namespace testkit::xmpp {

std::string Stanza::Attr(std::string_view attribute) const {
  for (const auto& [key, value] : attributes) {
    if (key == attribute) return value;
  }
  return {};
}

bool Stanza::HasAttr(std::string_view attribute) const {
  for (const auto& entry : attributes) {
    if (entry.first == attribute) return true;
  }
  return false;
}

const Stanza* Stanza::Child(std::string_view childName) const {
  for (const auto& child : children) {
    if (child.name == childName) return &child;
  }
  return nullptr;
}

std::string Stanza::PayloadXmlns() const { return children.empty() ? std::string() : children.front().Attr("xmlns"); }

std::string Stanza::Xml() const {
  std::string out = "<" + name;
  for (const auto& [key, value] : attributes) out += " " + key + "='" + texts::Escape(value) + "'";
  if (children.empty() && text.empty()) return out + "/>";
  out += ">" + texts::Escape(text);
  for (const auto& child : children) out += child.Xml();
  return out + "</" + name + ">";
}

namespace match {

Matcher Any() {
  return [](const Stanza&) { return true; };
}

Matcher Name(std::string name) {
  return [name = std::move(name)](const Stanza& s) { return s.name == name; };
}

Matcher Iq(std::string type, std::string payloadXmlns) {
  return [type = std::move(type), xmlns = std::move(payloadXmlns)](const Stanza& s) {
    return s.name == "iq" && (type.empty() || s.Attr("type") == type) && (xmlns.empty() || s.PayloadXmlns() == xmlns);
  };
}

Matcher Payload(std::string xmlns) {
  return [xmlns = std::move(xmlns)](const Stanza& s) { return s.PayloadXmlns() == xmlns; };
}

Matcher Contains(std::string text) {
  return [text = std::move(text)](const Stanza& s) { return s.Xml().find(text) != std::string::npos; };
}

Matcher All(std::vector<Matcher> matchers) {
  return [matchers = std::move(matchers)](const Stanza& s) {
    for (const auto& m : matchers) {
      if (!m(s)) return false;
    }
    return true;
  };
}

}  // namespace match

namespace texts {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SaslFailure(const std::vector<std::string>& children) {
  std::string out = "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
  for (const auto& child : children) out += child.starts_with("<") ? child : "<" + child + "/>";
  return out + "</failure>";
}

std::string SaslSuccess(std::string_view jid) {
  if (jid.empty()) return "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
  return "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl' jid='" + Escape(jid) + "'/>";
}

std::string RestoreSession(std::string_view respond, std::string_view error, std::string_view inner) {
  std::string out = "<restore_session";
  if (!respond.empty()) out += " respond='" + Escape(respond) + "'";
  if (!error.empty()) out += " error='" + Escape(error) + "'";
  if (inner.empty()) return out + "/>";
  return out + ">" + std::string(inner) + "</restore_session>";
}

std::string StreamError(std::string_view inner) { return "<stream:error>" + std::string(inner) + "</stream:error>"; }

std::string EimServer(const std::vector<RedirectItem>& items) {
  std::string out = "<eimserver>";
  for (const auto& item : items) {
    out += "<item proto='" + Escape(item.proto) + "' host='" + Escape(item.host) + "' port='" +
           std::to_string(item.port) + "'/>";
  }
  return out + "</eimserver>";
}

std::string IqError(std::string_view id, std::string_view condition, std::string_view inner) {
  std::string out = "<iq type='error' id='" + Escape(id) + "'><error condition='" + Escape(condition) + "'";
  if (inner.empty()) return out + "/></iq>";
  return out + ">" + std::string(inner) + "</error></iq>";
}

}  // namespace texts

}  // namespace testkit::xmpp
