// The namespaces answered whatever the IQ type: service discovery and browse.
#include <cstring>
#include <string>

#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/NetworkProc.h"
#include "core/util/XmlEncode.h"

namespace wirelane {

namespace {

// Kept without a fragment: the look-up cuts the '#' part off before comparing, so one entry covers
// both disco#info and disco#items.
const char kDisco[] = "http://jabber.org/protocol/disco";
const char kBrowse[] = "jabber:iq:browse";

// Position of the '#' fragment when it follows the last '/', else npos.
size_t FragmentAt(const std::string& xmlns) {
  const size_t hash = xmlns.rfind('#');
  const size_t slash = xmlns.rfind('/');
  if (hash == std::string::npos || (slash != std::string::npos && hash < slash)) return std::string::npos;
  return hash;
}

// Goes into the answer as it stands, without escaping, so it must stay well-formed XML.
const char kInfoAnswer[] =
    "<identity category='user' type='client' name='Quorvel'/>"
    "<feature var='http://jabber.org/protocol/disco#info'/>"
    "<feature var='http://jabber.org/protocol/muc'/>"
    "<feature var='http://jabber.org/protocol/si'/>"
    "<feature var='http://jabber.org/protocol/si/profile/file-transfer'/>"
    "<feature var='http://jabber.org/protocol/bytestreams'/>"
    "<feature var='jabber:iq:agents'/>"
    "<feature var='jabber:iq:browse'/>"
    "<feature var='jabber:iq:oob'/>"
    "<feature var='jabber:iq:version'/>"
    "<feature var='jabber:x:data'/>"
    "<feature var='jabber:x:event'/>"
    "<feature var='vcard-temp'/>";

}  // namespace

IqQueryHandler VUV_FindXmlnsHandler(const char* xmlns) {
  if (!xmlns) return nullptr;
  const std::string text = xmlns;
  const size_t fragment = FragmentAt(text);
  const size_t compared = fragment == std::string::npos ? text.size() : fragment;
  // Length and text must both match (32 characters), so a longer name that merely begins with the
  // disco namespace finds no handler.
  if (compared == std::strlen(kDisco) && text.compare(0, compared, kDisco) == 0) return &VUV_XmlnsDisco;
  // Compared whole, so a browse namespace with a fragment is not matched.
  if (text == kBrowse) return &VUV_XmlnsBrowse;
  return nullptr;
}

void VUV_XmlnsDisco(int32_t, XmlNode* iq, CNetworkProc* proc) {
  if (!proc || !proc->queue() || !iq) return;
  const char* from = xml_GetAttr(iq, "from");
  const char* type = xml_GetAttr(iq, "type");
  const XmlNode* query = xml_GetChild(iq, "query");
  const char* xmlns = xml_GetAttr(query, "xmlns");
  if (!from || !type || !xmlns) return;
  const std::string ns = xmlns;
  const size_t fragment = FragmentAt(ns);
  // A bare disco namespace gets here through the look-up but is not answered. Neither is a result
  // or an error, so answers are not answered in turn.
  if (fragment == std::string::npos || std::strcmp(type, "get") != 0) return;

  // Texts taken from the query go back escaped: the parser handed them over unescaped.
  const CXMLEncodeStringA to(from);
  const CXMLEncodeStringA ns_escaped(xmlns);
  const CXMLEncodeStringA id(xml_GetAttr(iq, "id"));
  const std::string id_part = id.get() ? std::string(" id='") + id.get() + "'" : std::string();
  std::string answer;
  // The comparison runs to the end of the string, so exactly "#info" gets the feature list;
  // another fragment, such as "#items", gets an empty query element.
  if (ns.compare(fragment, std::string::npos, "#info") == 0) {
    answer = std::string("<iq type='result' to='") + to.c_str() + "'" + id_part + "><query xmlns='" +
             ns_escaped.c_str() + "'>" + kInfoAnswer + "</query></iq>";
  } else {
    answer = "<iq type='result'" + id_part + "><query xmlns='" + ns_escaped.c_str() + "'/></iq>";
  }
  proc->queue()->WriteString(answer.c_str(), ELEMENT_STANZA, nullptr);
}

void VUV_XmlnsBrowse(int32_t, XmlNode*, CNetworkProc*) {}

}  // namespace wirelane
