/*
 * Checks three steps in handling incoming iq stanzas: finding a handler by the query's xmlns, the
 * replies that handler queues, and reading a request number back out of a stanza id. The lookup
 * returns a function pointer or null; the reply test calls it with a parsed stanza and a TestProc,
 * then drains that object's queue and compares the texts. The id test changes a process-wide
 * prefix and ends by setting it back to empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StanzaFixture.h"
#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/StanzaId.h"

namespace wirelane {
namespace {

TEST(XmlnsPrefixTable, FindsDiscoUpToItsFragmentAndBrowseExactly) {
  struct Case {
    const char* xmlns;
    IqQueryHandler handler;
  };
  // Only the part before the # is compared for disco, and it must match whole: discover and
  // disco/x#info both fail, while a bare disco is found. Browse takes no fragment, so browse#x
  // fails. Case counts for both.
  const std::vector<Case> cases = {
      {"http://jabber.org/protocol/disco#info", &VUV_XmlnsDisco},
      {"http://jabber.org/protocol/disco#items", &VUV_XmlnsDisco},
      {"http://jabber.org/protocol/disco", &VUV_XmlnsDisco},
      {"http://jabber.org/protocol/discover", nullptr},
      {"http://jabber.org/protocol/disco/x#info", nullptr},
      {"http://jabber.org/protocol/DISCO#info", nullptr},
      {"jabber:iq:browse", &VUV_XmlnsBrowse},
      {"jabber:iq:browse#x", nullptr},
      {"jabber:iq:Browse", nullptr},
      {"eicms:ping", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(VUV_FindXmlnsHandler(c.xmlns), c.handler) << (c.xmlns ? c.xmlns : "null");
}

TEST(XmlnsPrefixTable, DiscoGetsAreAnsweredByteExactly) {
  const std::string features =
      "<identity category='user' type='client' name='Quorvel'/>"
      "<feature var='http://jabber.org/protocol/disco#info'/><feature var='http://jabber.org/protocol/muc'/>"
      "<feature var='http://jabber.org/protocol/si'/>"
      "<feature var='http://jabber.org/protocol/si/profile/file-transfer'/>"
      "<feature var='http://jabber.org/protocol/bytestreams'/><feature var='jabber:iq:agents'/>"
      "<feature var='jabber:iq:browse'/><feature var='jabber:iq:oob'/><feature var='jabber:iq:version'/>"
      "<feature var='jabber:x:data'/><feature var='jabber:x:event'/><feature var='vcard-temp'/>";
  struct Case {
    const char* label;
    std::string stanza;
    // Empty means the handler was found and ran but queued nothing.
    std::vector<std::string> answers;
  };
  // The info reply carries a to attribute and the items reply does not. A request without an id
  // gets a reply without one. The sender is unescaped by the parser, so the reply has to escape it
  // again. A result, a missing sender or a missing fragment ends in silence.
  const std::vector<Case> cases = {
      {"info",
       "<iq type='get' from='bob@corp/pc' id='d1'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
       {"<iq type='result' to='bob@corp/pc' id='d1'><query xmlns='http://jabber.org/protocol/disco#info'>" +
        features + "</query></iq>"}},
      {"info without id, sender with special characters",
       "<iq type='get' from='o&apos;brien&amp;co@corp/&lt;pc&gt;'><query "
       "xmlns='http://jabber.org/protocol/disco#info'/></iq>",
       {"<iq type='result' to='o&apos;brien&amp;co@corp/&lt;pc&gt;'><query "
        "xmlns='http://jabber.org/protocol/disco#info'>" + features + "</query></iq>"}},
      {"items",
       "<iq type='get' from='bob@corp/pc' id='x&amp;1'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
       {"<iq type='result' id='x&amp;1'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>"}},
      {"result is not answered",
       "<iq type='result' from='bob@corp/pc' id='d2'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
       {}},
      {"no fragment",
       "<iq type='get' from='bob@corp/pc' id='d3'><query xmlns='http://jabber.org/protocol/disco'/></iq>", {}},
      {"no sender", "<iq type='get' id='d4'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>", {}},
      {"browse is accepted silently",
       "<iq type='get' from='bob@corp/pc' id='b1'><query xmlns='jabber:iq:browse'/></iq>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh object per row keeps the drained queue to this row's replies.
    TestProc proc;
    ParsedStanza stanza(c.stanza);
    const char* xmlns = xml_GetAttr(xml_GetChild(stanza.node(), "query"), "xmlns");
    // Going through the lookup ties the table and the handler together, as a dispatched stanza
    // would need.
    IqQueryHandler handler = VUV_FindXmlnsHandler(xmlns);
    // Even the rows that expect silence need a handler here; a null one would crash the call
    // below.
    ASSERT_NE(handler, nullptr);
    handler(-1, stanza.node(), &proc);
    std::vector<std::string> sent;
    for (const Queued& q : proc.Drain()) {
      EXPECT_EQ(q.kind, 0);
      sent.push_back(q.text);
    }
    EXPECT_EQ(sent, c.answers);
  }
}

TEST(StanzaIdPrefix, RequestIdsCarryTheCurrentPrefix) {
  struct Case {
    std::u16string node;
    const char* id;
    int32_t request_id;
  };
  // Digits are read after the current prefix up to the first other character, so WIN_12abc gives
  // 12 and WIN_ alone gives 0. A null id or another prefix gives -1: once the node is alice,
  // WIN_42 no longer matches. The last row shows the node encoded as UTF-8, three bytes for each
  // of its two characters.
  const std::vector<Case> cases = {
      {u"", "WIN_11", 11},
      {u"", "WIN_12abc", 12},
      {u"", "win_11", -1},
      {u"", "WIN_", 0},
      {u"", "push1", -1},
      {u"", nullptr, -1},
      {u"alice", "WIN_alice_42", 42},
      {u"alice", "WIN_42", -1},
      {u"alice", "WIN_bob_42", -1},
      {u"\u5F20\u4E09", "WIN_\xE5\xBC\xA0\xE4\xB8\x89_7", 7},
  };
  for (const Case& c : cases) {
    NWO_SetStanzaIdPrefixForNode(c.node);
    EXPECT_EQ(NWO_RequestIdOf(c.id), c.request_id) << (c.id ? c.id : "null");
  }
  // One call has to update the narrow and the wide prefix together.
  NWO_SetStanzaIdPrefixForNode(u"bob");
  EXPECT_EQ(NWO_GetStanzaIdPrefixA(), "WIN_bob_");
  EXPECT_EQ(NWO_GetStanzaIdPrefixW(), u"WIN_bob_");
  NWO_SetStanzaIdPrefixForNode(u"");
  EXPECT_EQ(NWO_GetStanzaIdPrefixA(), "WIN_");
}

}  // namespace
}  // namespace wirelane
