/*
 * Checks the streaming XML parser by comparing the trees it builds and the callbacks it makes with
 * expected text. Dump turns a subtree into one string, and Recorder stores start and end callbacks
 * in the order they arrive. FeedInPieces joins the two: it creates a parser, registers a Recorder,
 * feeds a stream cut at chosen places and returns the events. Nodes are dumped inside the
 * callback, because a completed stanza is detached from the tree afterwards. Later tests cover
 * registration, reset, malformed input, the size and depth bounds, memory block edges, and edits
 * to a parsed tree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/xml/XMLParse.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

// One line per node: name, attributes in order, text (- when null), children.
std::string Dump(const XmlNode* node) {
  std::string out = node->name ? node->name : "";
  out += "[";
  for (int i = 0; i < node->attr_count; ++i) {
    if (i) out += ",";
    out += std::string(node->attrs[i]->name) + "=" + node->attrs[i]->value;
  }
  out += "]";
  // Null text and empty text must stay distinguishable: null prints as a bare dash, an empty
  // string as two quotes.
  out += node->text ? "\"" + std::string(node->text) + "\"" : "-";
  if (node->child_count) {
    out += "(";
    for (int i = 0; i < node->child_count; ++i) {
      if (i) out += " ";
      out += Dump(node->children[i]);
    }
    out += ")";
  }
  return out;
}

// Registers start callbacks at depths 0 to 2 and end callbacks at depths 0 and 1, and keeps
// every call as text: "S<depth> <name>" or "E<depth> <dump of the completed element>".
struct Recorder {
  // The first argument of SetCallback picks start (0) or end (1), the second the depth, with the
  // top-level element at 0. The parser is handed this object's address, so the Recorder must stay
  // in place while data is fed.
  explicit Recorder(CXMLParse& parser) : parser(parser) {
    for (int depth = 0; depth <= 2; ++depth) parser.SetCallback(0, depth, &OnStart, this);
    parser.SetCallback(1, 0, &OnEnd, this);
    parser.SetCallback(1, 1, &OnEnd, this);
  }
  static void OnStart(XmlNode* node, void* self) {
    // At the start callback the element's children and text have not been read yet, so just the
    // depth and name are recorded.
    static_cast<Recorder*>(self)->events.push_back("S" + std::to_string(node->depth) + " " + node->name);
  }
  static void OnEnd(XmlNode* node, void* self) {
    // The whole subtree is complete here, which makes this the moment to dump it: a stanza at
    // depth 1 leaves the tree once its end has been handled.
    static_cast<Recorder*>(self)->events.push_back("E" + std::to_string(node->depth) + " " + Dump(node));
  }
  CXMLParse& parser;
  std::vector<std::string> events;
};

// The stream element is left open, so it sits at depth 0 and each stanza fed after it at depth 1.
// Text built on this head must be parsed as not final unless the end tag is added.
const char kStreamHead[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='es' id='s1'>";
const char kStreamHeadEvent[] = "S0 stream:stream";

struct StreamCase {
  const char* label;
  std::string stanzas;  // fed after the stream head
  std::vector<std::string> events;  // after the stream head's own start event
};

// The expected dumps pin how text is kept. A parent holds the run after its last child: in x, b, z
// the element a ends up with "z", and with null when nothing follows the child. An empty child
// that comes after text gets an empty string, while an empty element such as the query in the
// first case has null text. Elements at depth 3 or more cause no event of their own and show up
// just in the dump of their stanza.
std::vector<StreamCase> StreamCases() {
  return {
      {"empty query",
       "<iq type='result' id='WIN_11' from='es'><query xmlns='eicms:ping'/></iq>",
       {"S1 iq", "S2 query", "E1 iq[type=result,id=WIN_11,from=es]-(query[xmlns=eicms:ping]-)"}},
      {"text then child then text",
       "<message><a>x<b>y</b>z</a></message>",
       {"S1 message", "S2 a", "E1 message[]-(a[]\"z\"(b[]\"y\"))"}},
      {"text then empty child",
       "<message><a>x<b/></a></message>",
       {"S1 message", "S2 a", "E1 message[]-(a[]-(b[]\"\"))"}},
      {"entities and CDATA joined",
       "<message to='a&amp;b' q='&apos;&lt;'><body>1 &lt; 2 &amp;&#x4E2D;<![CDATA[<raw>]]></body></message>",
       {"S1 message", "S2 body",
        "E1 message[to=a&b,q='<]-(body[]\"1 < 2 &\xE4\xB8\xAD<raw>\")"}},
      {"whitespace between children",
       "<presence>\n <show>away</show>\n</presence>",
       {"S1 presence", "S2 show", "E1 presence[]\"\n\"(show[]\"away\")"}},
      {"two stanzas and deep nesting",
       "<iq id='1'/><iq id='2'><query><item><group>g</group></item></query></iq>",
       {"S1 iq", "E1 iq[id=1]-", "S1 iq", "S2 query",
        "E1 iq[id=2]-(query[]-(item[]-(group[]\"g\")))"}},
      {"prefixed names kept",
       "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>",
       {"S1 stream:features", "S2 starttls",
        "E1 stream:features[]-(starttls[xmlns=urn:ietf:params:xml:ns:xmpp-tls]-)"}},
      {"utf-8 text split anywhere",
       "<message><body>\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80</body></message>",
       {"S1 message", "S2 body", "E1 message[]-(body[]\"\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80\")"}},
  };
}

// Feeds the text in pieces whose lengths come from `cut` and returns the recorded events.
template <typename Cut>
std::vector<std::string> FeedInPieces(const std::string& text, Cut cut) {
  // The parser is created before the Recorder registers, and both live until the events are
  // returned by value, so the strings outlast the parser's tree.
  CXMLParse parser;
  EXPECT_TRUE(parser.Create());
  Recorder recorder(parser);
  size_t at = 0;
  while (at < text.size()) {
    // The callable must return a size_t, since std::min needs both arguments of one type, and at
    // least 1, since a length of 0 would keep the loop at the same place forever.
    const size_t n = std::min(text.size() - at, cut());
    EXPECT_TRUE(parser.Parse(text.data() + at, static_cast<int>(n), false)) << parser.GetErrorString();
    at += n;
  }
  // The stream stays open: the stream element is still the only, open, top-level node.
  EXPECT_EQ(parser.Root().child_count, 1);
  EXPECT_EQ(parser.Root().children[0]->closed, 0);
  EXPECT_EQ(parser.Root().children[0]->child_count, 0) << "completed stanzas are detached";
  return recorder.events;
}

TEST(XmlStreamParser, SameTreesAndCallbacksWholeInChunksAndByteByByte) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.label);
    const std::string text = std::string(kStreamHead) + c.stanzas;
    // The table leaves out the stream head's start event, so it is put in front of each case's own
    // events here.
    std::vector<std::string> expected{kStreamHeadEvent};
    expected.insert(expected.end(), c.events.begin(), c.events.end());

    EXPECT_EQ(FeedInPieces(text, [&] { return text.size(); }), expected);
    EXPECT_EQ(FeedInPieces(text, [] { return size_t{1}; }), expected);
    // Lengths of 1 to 17 bytes put cuts inside tags, entities, CDATA markers and multi-byte
    // characters. The seeds are fixed and printed on failure, so a failing split can be run again.
    for (unsigned seed : {1u, 7u, 42u, 1234u}) {
      std::mt19937 random(seed);
      std::uniform_int_distribution<size_t> length(1, 17);
      EXPECT_EQ(FeedInPieces(text, [&] { return length(random); }), expected) << "seed " << seed;
    }
  }
}

// A stanza must not wait for bytes behind it: on an open stream the peer may send nothing more
// until it gets an answer, so the end callback has to come with the closing bracket itself.
TEST(XmlStreamParser, StanzaIsDeliveredByItsLastByte) {
  const std::string head = kStreamHead;
  const std::string stanza = "<iq type='get' id='WIN_12'><query xmlns='eicms:time'></query></iq>";
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  Recorder recorder(parser);
  ASSERT_TRUE(parser.Parse(head.data(), static_cast<int>(head.size()), false));
  for (size_t i = 0; i < stanza.size(); ++i) {
    ASSERT_TRUE(parser.Parse(&stanza[i], 1, false));
    // Calling rfind with position 0 tests whether the event begins with "E1 ". The comparison
    // below then demands false after each earlier byte and true after the last one.
    const bool delivered = !recorder.events.empty() && recorder.events.back().rfind("E1 ", 0) == 0;
    EXPECT_EQ(delivered, i + 1 == stanza.size()) << "after byte " << i;
  }
}

TEST(XmlStreamParser, StreamEndCallsDepthZeroEnd) {
  const std::string text = std::string(kStreamHead) + "<iq id='1'/></stream:stream>";
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  Recorder recorder(parser);
  // A length of -1 makes the parser take the text up to its terminating zero, so it suits C
  // strings and not pieces of a buffer.
  ASSERT_TRUE(parser.Parse(text.c_str(), -1, false));
  // The four events are S0 for the stream, S1 and E1 for the iq, and E0 for the stream. The dump
  // in E0 shows no child, because the iq was detached when its own end callback had run.
  ASSERT_EQ(recorder.events.size(), 4u);
  EXPECT_EQ(recorder.events[3], "E0 stream:stream[xmlns=jabber:client,xmlns:stream=http://etherx.jabber.org/"
                                "streams,from=es,id=s1]-");
  // A top-level element is never detached: it stays, closed, until the tree is freed.
  ASSERT_EQ(parser.Root().child_count, 1);
  EXPECT_EQ(parser.Root().children[0]->closed, 1);
}

// Detaching goes with a registered end callback. With none registered, both children are still
// there after the document ends, and the caller can walk the finished tree.
TEST(XmlStreamParser, ElementsWithoutEndCallbackStayInTheTree) {
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  ASSERT_TRUE(parser.Parse("<r><a>1</a><b k='v'/></r>", -1, true));
  ASSERT_EQ(parser.Root().child_count, 1);
  EXPECT_EQ(Dump(parser.Root().children[0]), "r[]-(a[]\"1\" b[k=v]-)");
}

// Names and values of every length up to past the short-text copies' sizes come out whole.
TEST(XmlStreamParser, NamesAndValuesOfEveryLengthAreKeptWhole) {
  std::string element = "<r";
  std::string expected = "r[";
  for (int n = 0; n <= 40; ++n) {
    // Each name has a different length, from 1 to 41 characters, which also keeps the names
    // unique: XML forbids repeating an attribute within one element. The values run from 0 to 40
    // characters, so the first attribute is a='' and dumps as "a=".
    const std::string name = "a" + std::string(static_cast<size_t>(n), 'n');
    std::string value;
    // Cycling through the alphabet makes a cut or shifted copy visible, which a run of one letter
    // could hide.
    for (int i = 0; i < n; ++i) value += static_cast<char>('A' + i % 26);
    element += " " + name + "='" + value + "'";
    expected += (n ? "," : "") + name + "=" + value;
  }
  const std::string tag = "e" + std::string(20, 't');
  element += "><" + tag + "/></r>";
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  ASSERT_TRUE(parser.Parse(element.c_str(), -1, true));
  ASSERT_EQ(parser.Root().child_count, 1);
  EXPECT_EQ(Dump(parser.Root().children[0]), expected + "]-(" + tag + "[]-)");
}

TEST(XmlStreamParser, CallbackRegistration) {
  struct Case {
    const char* label;
    int kind;
    int depth;
    bool use_null_callback;
    std::vector<std::string> events;
  };
  // In the parsed document a is at depth 0, b and c at depth 1, and d at depth 2. The last three
  // registrations must have no effect, and the parse must still succeed with them.
  const std::vector<Case> cases = {
      {"end at depth 1", 1, 1, false, {"b", "c"}},
      {"start at depth 2", 0, 2, false, {"d"}},
      {"unknown kind", 2, 1, false, {}},
      {"null callback", 1, 1, true, {}},
      {"negative depth", 1, -1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> seen;
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    // The lambda captures nothing so that it converts to the plain function pointer type
    // XmlCallback; the vector reaches it through the user pointer instead.
    XmlCallback record = [](XmlNode* node, void* user) {
      static_cast<std::vector<std::string>*>(user)->push_back(node->name);
    };
    parser.SetCallback(c.kind, c.depth, c.use_null_callback ? nullptr : record, &seen);
    ASSERT_TRUE(parser.Parse("<a><b><d/></b><c/></a>", -1, true));
    EXPECT_EQ(seen, c.events);
  }
}

TEST(XmlStreamParser, SecondRegistrationReplacesFirstAndCallbacksSurviveCreate) {
  std::vector<std::string> first, second;
  XmlCallback record = [](XmlNode* node, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(node->name);
  };
  CXMLParse parser;
  // Both calls use the same kind and depth, so the second takes the place of the first instead of
  // adding to it. They are made before Create to show that registrations do not depend on a
  // created parser.
  parser.SetCallback(1, 1, record, &first);
  parser.SetCallback(1, 1, record, &second);
  ASSERT_TRUE(parser.Create());
  ASSERT_TRUE(parser.Parse("<a><b/></a>", -1, true));
  ASSERT_TRUE(parser.Create());  // frees the tree, keeps the registrations
  EXPECT_EQ(parser.Root().child_count, 0);
  ASSERT_TRUE(parser.Parse("<a><c/></a>", -1, true));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (std::vector<std::string>{"b", "c"}));
  // Once the callbacks are removed, the element d must add nothing, so the count stays at the two
  // names b and c.
  parser.UnsetAllCallback();
  ASSERT_TRUE(parser.Create());
  ASSERT_TRUE(parser.Parse("<a><d/></a>", -1, true));
  EXPECT_EQ(second.size(), 2u);
}

TEST(XmlStreamParser, XmlDeclarationElementMakesNoNode) {
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  std::vector<std::string> seen;
  parser.SetCallback(0, 0, [](XmlNode* node, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(node->name);
  }, &seen);
  const char* no_attributes[] = {nullptr};
  // The handler is called directly because no document can produce this name: an XML element name
  // cannot begin with a question mark. A null name must be ignored in the same way, with neither a
  // node nor a callback.
  parser.OnStartElement("?xml", no_attributes);
  parser.OnStartElement(nullptr, no_attributes);
  EXPECT_EQ(parser.Root().child_count, 0);
  EXPECT_TRUE(seen.empty());
}

TEST(XmlStreamParser, ResetKeepsTreeAndAppendsNextTopLevelElement) {
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  ASSERT_TRUE(parser.Parse("<first/>", -1, true));
  // The first document was ended by the final flag, and another top-level element would count as
  // junk after it. ResetParser allows a new document and keeps the tree, unlike Create, which
  // frees it, so the root ends up with two children.
  ASSERT_TRUE(parser.ResetParser(nullptr));
  std::vector<std::string> seen;
  // Registered after the first document, so the callback may report just the second element.
  parser.SetCallback(1, 0, [](XmlNode* node, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(node->name);
  }, &seen);
  ASSERT_TRUE(parser.Parse("<second a='1'/>", -1, true));
  ASSERT_EQ(parser.Root().child_count, 2);
  EXPECT_EQ(Dump(parser.Root().children[1]), "second[a=1]-");
  EXPECT_EQ(seen, std::vector<std::string>{"second"});
}

TEST(XmlStreamParser, FailuresAreReportedNotCrashedOn) {
  struct Case {
    const char* label;
    std::string text;
  };
  // Each text breaks well-formedness in its own way. In the last one 0xC3 opens a two-byte UTF-8
  // sequence, but 0x28 is no continuation byte.
  const std::vector<Case> cases = {
      {"mismatched end tag", "<a><b></a>"},
      {"bad attribute", "<a b=c/>"},
      {"undefined entity", "<a>&nope;</a>"},
      {"junk after the document", "<a/><b/>"},
      {"invalid utf-8", "<a>\xC3\x28</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    EXPECT_FALSE(parser.Parse(c.text.data(), static_cast<int>(c.text.size()), true));
    // A failed parse alone does not tell malformed input from input over a bound. LimitExceeded
    // makes that difference and must stay false here.
    EXPECT_FALSE(parser.LimitExceeded());
  }
  // External entities are never fetched: the reference is left out of the text.
  CXMLParse external;
  ASSERT_TRUE(external.Create());
  // The result of Parse is left open on purpose of the check below: a parser may refuse the
  // document or go on. If it yields text, the entity must have added nothing between the brackets.
  external.Parse("<!DOCTYPE a [<!ENTITY ext SYSTEM 'file:///etc/hostname'>]><a>[&ext;]</a>", -1, true);
  if (external.Root().child_count == 1 && external.Root().children[0]->text) {
    EXPECT_STREQ(external.Root().children[0]->text, "[]");
  }

  // Without Create, Parse must return false and leave the tree empty.
  CXMLParse never_created;
  EXPECT_FALSE(never_created.Parse("<a/>", -1, true));
  EXPECT_EQ(never_created.Root().child_count, 0);
}

TEST(XmlStreamParser, HostileStreamHitsTheBounds) {
  struct Case {
    const char* label;
    std::string stanza;
    const char* log_piece;
  };
  // Forty open elements inside the stream element pass the limit of 32 levels, although their text
  // is just 120 bytes long.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<d>";
  const std::vector<Case> cases = {
      {"nesting", deep, "XML nesting deeper than 32 levels"},
      {"endless start tag", "<message" + std::string(70000, ' '), "XML element larger than 65536 bytes"},
      {"long text", "<message><body>" + std::string(70000, 'x'), "XML element larger than 65536 bytes"},
      {"many attributes",
       [] {
         std::string s = "<message";
         // These attributes come to about 48,900 bytes of text and the 3000 children of the next
         // case to about 39,000, both under 65536. The bound therefore has to measure more than
         // the characters received, or these two would pass.
         for (int i = 0; i < 5000; ++i) s += " a" + std::to_string(i) + "='v'";
         return s + "/>";
       }(),
       "XML element larger than 65536 bytes"},
      {"many children", "<iq>" + [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "<item x='1'/>";
         return s;
       }() + "</iq>",
       "XML element larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Four of the cases expect the same log line, so a line left by an earlier case would satisfy
    // the check for a later one.
    journo::ClearRecent();
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    parser.SetLimits(65536, 32);
    Recorder recorder(parser);
    const std::string text = std::string(kStreamHead) + c.stanza;
    bool ok = true;
    // Feeding stops at the first refusal. The pieces of 1000 bytes matter for the start tag that
    // never ends: no element is ever completed there, so the bound has to act on unfinished input.
    for (size_t at = 0; ok && at < text.size(); at += 1000) {
      ok = parser.Parse(text.data() + at, static_cast<int>(std::min<size_t>(1000, text.size() - at)), false);
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(parser.LimitExceeded());
    EXPECT_TRUE(journo::Contains(c.log_piece, "client_debug"));
    // The stream head's start event is already recorded, so there is a last event to look at, and
    // it must not be the end of a stanza.
    EXPECT_EQ(recorder.events.back().rfind("E1", 0), std::string::npos) << "no stanza delivered";
  }
}

TEST(XmlStreamParser, LongStreamDoesNotAccumulateAgainstTheBound) {
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  parser.SetLimits(4096, 8);
  Recorder recorder(parser);
  ASSERT_TRUE(parser.Parse(kStreamHead, -1, false));
  // Each stanza is 15+1000+17 = 1032 bytes, well under the bound of 4096, while all 200 together
  // are 206,400. They pass only if the count starts again after each stanza.
  const std::string stanza = "<message><body>" + std::string(1000, 'y') + "</body></message>";
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(parser.Parse(stanza.data(), static_cast<int>(stanza.size()), false));
  // One start event for the stream, then three per stanza: the start of message, the start of body
  // and the end of message.
  EXPECT_EQ(recorder.events.size(), 1u + 200u * 3u);
}

// A stanza of many children whose names and values of every length up to past 16 bytes
// fill several of the parser's memory blocks: wherever a block runs out within an element's
// texts, every text comes out whole, in stanzas one after another.
TEST(XmlStreamParser, TextsOfEveryLengthAcrossMemoryBlockEdges) {
  std::string stanzas;
  std::vector<std::string> expected;
  for (int s = 0; s < 3; ++s) {
    std::string stanza = "<iq id='s" + std::to_string(s) + "'>";
    std::string dump = "iq[id=s" + std::to_string(s) + "]-(";
    for (int i = 0; i < 1500; ++i) {
      // Name, key and value lengths repeat after 23, 19 and 41 steps, so their combinations keep
      // shifting along the stanza, and s shifts them between stanzas. For s=0, i=0 gives the
      // element e with k0='', dumped as e[k0=]-. With i=1 the name is en and it has two
      // attributes: k0qqq with 7 letters starting at B, and k1qqqq with 12.
      const std::string name = "e" + std::string(static_cast<size_t>((i + s) % 23), 'n');
      std::string attrs, dumped;
      for (int a = 0; a < 1 + (i + s) % 4; ++a) {
        // The attribute's number comes before the padding, so keys within one element stay
        // different even where their lengths agree.
        const std::string key = "k" + std::to_string(a) + std::string(static_cast<size_t>((i * 3 + a) % 19), 'q');
        std::string value;
        for (int c = 0; c < (i * 7 + a * 5 + s) % 41; ++c) value += static_cast<char>('A' + (c + i) % 26);
        attrs += " " + key + "='" + value + "'";
        dumped += (a ? "," : "") + key + "=" + value;
      }
      stanza += "<" + name + attrs + "/>";
      dump += (i ? " " : "") + name + "[" + dumped + "]-";
    }
    stanzas += stanza + "</iq>";
    expected.push_back("E1 " + dump + ")");
  }
  // The larger piece holds many elements per call, while 777 bytes cuts the stream at changing
  // places inside tags and values.
  for (size_t piece : {size_t{65536}, size_t{777}}) {
    SCOPED_TRACE(piece);
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    std::vector<std::string> seen;
    parser.SetCallback(1, 1, [](XmlNode* node, void* user) {
      static_cast<std::vector<std::string>*>(user)->push_back("E1 " + Dump(node));
    }, &seen);
    const std::string stream = std::string(kStreamHead) + stanzas;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(parser.Parse(stream.data() + at, static_cast<int>(std::min(piece, stream.size() - at)), false));
    }
    // The counts must agree before the loop indexes both vectors. Comparing stanza by stanza names
    // the one that went wrong.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "stanza " << i;
  }
}

TEST(XmlStreamParser, LargeStanzasAndManyChildrenBetweenSmallOnes) {
  // Stanzas smaller and larger than the parser's memory blocks, one after another: each is
  // delivered whole, and a small one after a large one still reads right.
  std::string many = "<iq id='many'><query>";
  // The running number lets the callback below check the order of the children as well as their
  // count.
  for (int i = 0; i < 3000; ++i) many += "<item n='" + std::to_string(i) + "'/>";
  many += "</query></iq>";
  const std::string text = "<message id='a'><body>" + std::string(200000, 'x') + "</body></message>" +
                           "<iq id='small'><query a='1'/></iq>" + many + "<presence id='p'><show>away</show></presence>";
  for (size_t piece : {text.size(), size_t{4096}, size_t{1000}}) {
    SCOPED_TRACE(piece);
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    std::vector<std::string> seen;
    parser.SetCallback(1, 1, [](XmlNode* node, void* user) {
      auto* out = static_cast<std::vector<std::string>*>(user);
      const XmlNode* first = node->child_count ? node->children[0] : nullptr;
      // A short summary replaces the full dump, which would hold 200,000 characters for the first
      // stanza. The id goes straight into a std::string, so each stanza in this test must have
      // one.
      std::string line = std::string(xml_GetAttr(node, "id")) + " children " + std::to_string(node->child_count);
      // Text is reported only when the first child has some: the body gives 200000 and "away"
      // gives 4, while the two query elements have null text and add nothing.
      if (first && first->text) line += " text " + std::to_string(std::strlen(first->text));
      if (first && first->child_count) {
        line += " items " + std::to_string(first->child_count);
        for (int i = 0; i < first->child_count; ++i) {
          if (std::string(xml_GetAttr(first->children[i], "n")) != std::to_string(i)) line += " out of order";
        }
      }
      out->push_back(line);
    }, &seen);
    const std::string stream = std::string(kStreamHead) + text;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(parser.Parse(stream.data() + at, static_cast<int>(std::min(piece, stream.size() - at)), false));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a children 1 text 200000", "small children 1",
                                              "many children 1 items 3000", "p children 1 text 4"}));
    // Even the largest stanzas must be gone from the open stream element after delivery, or a long
    // connection would keep them all.
    EXPECT_EQ(parser.Root().children[0]->child_count, 0);
  }
}

TEST(XmlStreamParser, ParsedTreeRefusesHeapEditsButCanLoseChildren) {
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  ASSERT_TRUE(parser.Parse("<r><a k='v'/><b/><c/></r>", -1, true));
  ASSERT_EQ(parser.Root().child_count, 1);
  XmlNode* r = parser.Root().children[0];
  // The parser's tree is its own memory: the heap functions do not grow it.
  EXPECT_EQ(Node_XmlNewChild(r, "d"), nullptr);
  // Attributes are passed as name and value in turn, ended by a null pointer. The dump below must
  // not show x, since the call has to leave a parsed node as it was.
  const char* more[] = {"x", "1", nullptr};
  Node_XmlParseAttr(r->children[0], more);
  EXPECT_EQ(Dump(r), "r[]-(a[k=v]- b[]- c[]-)");
  // Removing a child detaches it; the memory goes when the parser frees its tree.
  Node_XmlRemoveChild(r, r->children[1]);
  // Removal closes the gap in the child array, so c moved to index 1 when b went. The element a is
  // still at index 0, and c alone remains after this call.
  Node_XmlRemoveChild(r, r->children[0]);
  EXPECT_EQ(Dump(r), "r[]-(c[]-)");
  // This frees the nodes that r points into, so r must not be used from here on. Create then makes
  // the parser ready for a new document.
  parser.XML_FreeNode();
  EXPECT_EQ(parser.Root().child_count, 0);
  ASSERT_TRUE(parser.Create());
  ASSERT_TRUE(parser.Parse("<s><t/></s>", -1, true));
  EXPECT_EQ(Dump(parser.Root().children[0]), "s[]-(t[]-)");
}

struct DocumentCollector : CXMLParserInterface {
  // The element is dumped during the call, so the collector holds strings and no pointers into the
  // parser's tree.
  void OnElement(XmlNode* node) override { elements.push_back(Dump(node)); }
  std::vector<std::string> elements;
};

TEST(XmlDocumentParser, CompletedTopLevelElementGoesToOnElement) {
  DocumentCollector collector;
  // Parse is called here without a Create before it, which CXMLParse would refuse. OnElement comes
  // once, for the top-level result, with the server element inside it as a child.
  ASSERT_TRUE(collector.Parse("<result code='0'><server ip='127.0.0.1' port='5222'/></result>", -1, true));
  EXPECT_EQ(collector.elements,
            std::vector<std::string>{"result[code=0]-(server[ip=127.0.0.1,port=5222]-)"});
}

}  // namespace
}  // namespace wirelane
