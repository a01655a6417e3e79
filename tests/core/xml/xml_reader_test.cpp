/*
 * Parses one small document for each test and checks what the xml_ readers return for it:
 * attributes, child text, children by position, numbers and wide copies. The fixture builds the
 * tree and keeps its iq and query nodes; the tests loop over tables of reads or lookup arguments
 * with their expected results. The number and wide-copy tests also check the journal, which is
 * shared state, so it is cleared before a read to make sure that the lines found belong to that
 * read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/xml/XMLParse.h"
#include "journo/journo.h"
#include "records/NWOS.h"

namespace wirelane {
namespace {

// The layout matters to the tests. query has six children: Item 0, item 1, count 2, size 3, blank
// 4, name 5; inserting one shifts the positions used below. Item and item differ in case alone,
// which separates exact lookups from case-blind ones. The size text is 2^33, so a reading cut to
// its low 32 bits would give 0.
const char kDocument[] =
    "<iq type='result' id='WIN_11' num='42abc' neg=' -7' empty='' big='9000000000' over='99999999999'>"
    "<query xmlns='eicms:test'>"
    "<Item name='first' n='3'/><item name='second'/>"
    "<count>12 apples</count><size>8589934592</size><blank></blank>"
    "<name>\xE5\xBC\xA0\xE4\xB8\x89 &amp; co</name>"
    "</query></iq>";

class XmlReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(parser.Create());
    ASSERT_TRUE(parser.Parse(kDocument, -1, true));
    // Root() is a node above the document element, so iq is its first child. A failed Parse leaves
    // SetUp at the assertion, before children[0] is read.
    iq = parser.Root().children[0];
    query = xml_GetChild(iq, "query");
    ASSERT_NE(query, nullptr);
    journo::ClearRecent();
  }
  CXMLParse parser;
  // Both nodes are reached through parser and are not freed here, so they are used only while
  // parser lives.
  XmlNode* iq = nullptr;
  XmlNode* query = nullptr;
};

TEST_F(XmlReaders, TextLookups) {
  struct Case {
    const char* label;
    std::function<const char*()> read;
    const char* expected;  // null: no result
  };
  // Names match by exact case: "item" passes over the first child, Item, and finds "second". An
  // empty attribute yields "", which is a result, while a child without text yields null.
  const std::vector<Case> cases = {
      {"attribute", [&] { return xml_GetAttr(iq, "id"); }, "WIN_11"},
      {"attribute name is case-sensitive", [&] { return xml_GetAttr(iq, "ID"); }, nullptr},
      {"missing attribute", [&] { return xml_GetAttr(iq, "to"); }, nullptr},
      {"empty attribute", [&] { return xml_GetAttr(iq, "empty"); }, ""},
      {"null node", [&] { return xml_GetAttr(nullptr, "id"); }, nullptr},
      {"child text", [&] { return xml_GetChildText(query, "count"); }, "12 apples"},
      {"child text with entities", [&] { return xml_GetChildText(query, "name"); },
       "\xE5\xBC\xA0\xE4\xB8\x89 & co"},
      {"empty child right after an element end has no text", [&] { return xml_GetChildText(query, "blank"); },
       nullptr},
      {"child without text", [&] { return xml_GetChildText(query, "item"); }, nullptr},
      {"missing child", [&] { return xml_GetChildText(query, "nothing"); }, nullptr},
      {"child attribute", [&] { return xml_GetChildAttr(query, "item", "name"); }, "second"},
      {"child name is case-sensitive", [&] { return xml_GetChildAttr(query, "Item", "name"); }, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* got = c.read();
    if (!c.expected) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
    }
  }
}

TEST_F(XmlReaders, ChildAtIndexIgnoresCaseAndChecksRange) {
  struct Case {
    const char* name;
    int index;
    const char* expected_name_attr;
  };
  // The index counts children of any name, and the child at that position must then have the given
  // name. "count" at 0 gives null because Item is there and count sits at 2. With six children, 6
  // is the first index past the end; "blank" at 5 is in range but meets name.
  const std::vector<Case> cases = {
      {"item", 0, "first"}, {"ITEM", 1, "second"}, {"count", 0, nullptr},
      {"item", -1, nullptr}, {"item", 6, nullptr}, {"blank", 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.index));
    XmlNode* child = xml_GetChildAtIndex(c.name, query, c.index);
    if (!c.expected_name_attr) {
      EXPECT_EQ(child, nullptr);
    } else {
      ASSERT_NE(child, nullptr);
      EXPECT_STREQ(xml_GetAttr(child, "name"), c.expected_name_attr);
    }
  }
  // blank has no name attribute to compare, and null in the table means no child, so this hit is
  // checked on its own.
  EXPECT_NE(xml_GetChildAtIndex("BLANK", query, 4), nullptr);
}

TEST_F(XmlReaders, NumbersAndTheirLogLines) {
  struct Case {
    const char* label;
    // int64_t holds the results of the 32-bit and the 64-bit readers, so one table serves both.
    // The read is deferred so that it runs after the journal is cleared.
    std::function<int64_t()> read;
    int64_t expected;
    const char* log_line;  // null: nothing logged
  };
  // Where a read should succeed, the default differs from the value: "42abc" must give 42, not -5.
  // A missing child and an element without text both give 0, and the log line tells them apart.
  const std::vector<Case> cases = {
      {"leading digits of an attribute", [&] { return xml_GetAttrIntValue(iq, "num", -5); }, 42, nullptr},
      {"blank and sign", [&] { return xml_GetAttrIntValue(iq, "neg", 0); }, -7, nullptr},
      {"empty attribute gives the default", [&] { return xml_GetAttrIntValue(iq, "empty", 99); }, 99,
       "The attr is null or emtpy"},
      {"missing attribute gives the default", [&] { return xml_GetAttrIntValue(iq, "nope", -1); }, -1,
       "The attr is null or emtpy"},
      {"null node gives the default", [&] { return xml_GetAttrIntValue(nullptr, "num", 8); }, 8, "Node is null"},
      {"32-bit reading saturates", [&] { return xml_GetAttrIntValue(iq, "over", 0); }, 2147483647, nullptr},
      {"64-bit attribute", [&] { return xml_GetAttrInt64Value(iq, "big"); }, 9000000000LL, nullptr},
      {"64-bit empty attribute", [&] { return xml_GetAttrInt64Value(iq, "empty"); }, 0,
       "The attr is null or emtpy"},
      {"child number", [&] { return xml_GetChildIntValue(query, "count"); }, 12, nullptr},
      {"child 64-bit number", [&] { return xml_GetChildInt64Value(query, "size"); }, 8589934592LL, nullptr},
      {"missing child", [&] { return xml_GetChildIntValue(query, "nothing"); }, 0, "Node is null"},
      {"null child name", [&] { return xml_GetChildIntValue(query, nullptr); }, 0, "childName is null"},
      {"null parent", [&] { return xml_GetChildIntValue(nullptr, "count"); }, 0, "node is null"},
      {"element without text", [&] { return xml_GetIntValue(xml_GetChild(query, "item")); }, 0, nullptr},
      {"child attribute number", [&] { return xml_GetChildAttrIntValue(query, "Item", "n", 0); }, 3, nullptr},
      {"child attribute missing child", [&] { return xml_GetChildAttrIntValue(query, "x", "n", 4); }, 4,
       "not found the child for x"},
      {"child attribute empty child name", [&] { return xml_GetChildAttrIntValue(query, "", "n", 4); }, 4,
       "child_name is empty"},
      {"child attribute null node", [&] { return xml_GetChildAttrIntValue(nullptr, "Item", "n", 4); }, 4,
       "node is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journo::ClearRecent();
    EXPECT_EQ(c.read(), c.expected);
    if (c.log_line) {
      EXPECT_TRUE(journo::Contains(c.log_line, "client_debug"));
    } else {
      // A row without a log line requires an empty journal, so a new message on a quiet path fails
      // here.
      EXPECT_TRUE(journo::RecentLines().empty());
    }
  }
}

TEST_F(XmlReaders, WideCopiesAndTheirLogLines) {
  struct Case {
    const char* label;
    std::function<WCHAR*()> read;
    const char16_t* expected;  // null: no copy
    const char* log_line;      // null: nothing logged
  };
  // Unlike xml_GetAttr, the wide copy gives null for an empty attribute. For blank, xml_DupTextW
  // logs the lack of text but xml_DupChildTextW stays quiet. The six UTF-8 bytes in name become
  // two UTF-16 units.
  const std::vector<Case> cases = {
      {"attribute", [&] { return xml_DupAttrStringW(iq, "id", 0); }, u"WIN_11", nullptr},
      {"empty attribute", [&] { return xml_DupAttrStringW(iq, "empty", 0); }, nullptr, nullptr},
      {"missing attribute", [&] { return xml_DupAttrStringW(iq, "nope", 1); }, nullptr, nullptr},
      {"child attribute", [&] { return xml_DupChildAttrStringW(query, "item", "name", 0); }, u"second", nullptr},
      {"child attribute of a missing child", [&] { return xml_DupChildAttrStringW(query, "x", "name", 0); },
       nullptr, nullptr},
      {"child attribute, empty attribute name", [&] { return xml_DupChildAttrStringW(query, "item", "", 0); },
       nullptr, "child_name is empty"},
      {"child attribute, null node", [&] { return xml_DupChildAttrStringW(nullptr, "item", "name", 0); }, nullptr,
       "node is empty"},
      {"text", [&] { return xml_DupTextW(xml_GetChild(query, "name"), 1); }, u"\u5F20\u4E09 & co", nullptr},
      {"no text", [&] { return xml_DupTextW(xml_GetChild(query, "blank"), 0); }, nullptr,
       "The node has not text"},
      {"null node", [&] { return xml_DupTextW(nullptr, 0); }, nullptr, "The node has not text"},
      {"child text", [&] { return xml_DupChildTextW(query, "count", 0); }, u"12 apples", nullptr},
      {"child without text", [&] { return xml_DupChildTextW(query, "blank", 0); }, nullptr, nullptr},
      {"missing child", [&] { return xml_DupChildTextW(query, "nope", 0); }, nullptr, nullptr},
      {"empty child name", [&] { return xml_DupChildTextW(query, "", 0); }, nullptr,
       "The child name is null or emtpy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journo::ClearRecent();
    WCHAR* copy = c.read();
    if (c.expected) {
      ASSERT_NE(copy, nullptr);
      // Wrapped in a string to compare contents; two raw pointers would be compared by address.
      EXPECT_EQ(std::u16string(copy), c.expected);
    } else {
      EXPECT_EQ(copy, nullptr);
    }
    // The caller owns the copy. Rows that expect null pass null here too, so NWO_free has to
    // accept it. A wrong text still gets here, since EXPECT_EQ does not leave the test.
    NWO_free(copy);
    if (c.log_line) {
      EXPECT_TRUE(journo::Contains(c.log_line, "client_debug"));
    } else {
      EXPECT_TRUE(journo::RecentLines().empty());
    }
  }
}

}  // namespace
}  // namespace wirelane
