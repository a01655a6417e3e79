/*
 * Runs short XML answers through CXMLParse and checks the node tree it builds, the child and
 * attribute lookups on it, and which element each piece of text ends up in. Each test constructs a
 * Parsed, which parses at once and gathers nodes from the end callback. The tests then read those
 * nodes while the Parsed, and so its parser, is in scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/XmlLookup.h"
#include "shared/WebCommon.h"

namespace {

using namespace webhall;

// Parses one answer the way the management-site readers do: one end callback at depth 0, the
// whole text in one final call; the callback sees each top-level element complete.
struct Parsed {
  explicit Parsed(const std::string& text, int depth = 0) {
    EXPECT_TRUE(parser.Create());
    parser.SetCallback(1, depth, [](XmlNode* node, void* self) { static_cast<Parsed*>(self)->ended.push_back(node); },
                       this);
    ok = parser.Parse(text.c_str(), -1, true);
  }
  CXMLParse parser;
  // Borrowed from the parser; with depth 1 they are freed after the callback, so only their count
  // may be used.
  std::vector<XmlNode*> ended;
  bool ok = false;
};

TEST(WebhallXml, LookupsFindChildrenAndAttributesByTheirRules) {
  Parsed p("<result code='0' Name='x'><Item id='1'>a</Item><item id='2' t='\xe4\xb8\xad'/><other/></result>");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(1u, p.ended.size());
  XmlNode* root = p.ended[0];
  EXPECT_EQ(1, root->closed);

  XmlNode* child = nullptr;
  // Ignores case, so the first child "Item" matches; Node_FindChild below compares exactly and
  // skips to the second.
  EXPECT_EQ(0, Node_GetChild("item", root, &child));
  EXPECT_STREQ("Item", child->name);
  EXPECT_EQ(10, Node_GetChild("missing", root, &child));
  EXPECT_EQ(1, Node_GetChild("", root, &child));
  EXPECT_EQ(1, Node_GetChild("item", nullptr, &child));
  EXPECT_EQ(nullptr, Node_FindChild(root, "Other"));
  EXPECT_STREQ("item", Node_FindChild(root, "item")->name);
  EXPECT_NE(nullptr, Node_GetChildAt("ITEM", root, 1));
  EXPECT_EQ(nullptr, Node_GetChildAt("item", root, 2));
  EXPECT_EQ(nullptr, Node_GetChildAt("other", root, 3));
  EXPECT_EQ(nullptr, Node_GetChildAt("", root, 0));

  const char* value = nullptr;
  EXPECT_EQ(0, Node_GetAttr(root, "code", &value));
  EXPECT_STREQ("0", value);
  EXPECT_EQ(10, Node_GetAttr(root, "name", &value));
  XmlNode* other = Node_FindChild(root, "other");
  // An element with no attributes gives 1 here, not the 10 of a failed match, while
  // Node_GetAttrTextW gives 10 for both.
  EXPECT_EQ(1, Node_GetAttr(other, "code", &value));
  EXPECT_EQ(nullptr, Node_FindAttr(other, "code"));

  WCHAR* text = nullptr;
  EXPECT_EQ(0, Node_GetAttrTextW(Node_FindChild(root, "item"), "t", &text));
  // The UTF-8 bytes e4 b8 ad become the single unit 4e2d, in a buffer the caller frees with
  // TrackedFree.
  EXPECT_EQ(std::u16string(u"\u4e2d"), text);
  TrackedFree(text);
  EXPECT_EQ(10, Node_GetAttrTextW(other, "t", &text));
  EXPECT_EQ(1, Node_GetAttrTextW(other, nullptr, &text));
}

TEST(WebhallXml, TextsFollowTheLastElementEnd) {
  Parsed a("<a><b>x</b>y</a>");
  ASSERT_TRUE(a.ok);
  XmlNode* root = a.ended[0];
  EXPECT_STREQ("x", Node_FindChild(root, "b")->text);
  EXPECT_STREQ("y", root->text);

  Parsed b("<a><b/>m<c/></a>");
  root = b.ended[0];
  EXPECT_EQ(nullptr, Node_FindChild(root, "b")->text);
  // The "m" before c reaches no element, and text may be null or empty.
  EXPECT_STREQ("", Node_FindChild(root, "c")->text);
  EXPECT_EQ(nullptr, root->text);

  Parsed c("<a> </a>");
  EXPECT_STREQ(" ", c.ended[0]->text);
}

TEST(WebhallXml, ElementsBelowTheTopLevelAreFreedAfterTheirCallback) {
  Parsed deep("<a><b/><c/></a>", 1);
  ASSERT_TRUE(deep.ok);
  EXPECT_EQ(2u, deep.ended.size());
  const XmlNode& root = deep.parser.Root();
  ASSERT_EQ(1, root.child_count);
  EXPECT_EQ(0, root.children[0]->child_count);

  // A malformed answer fails; what ended before the error stays done.
  Parsed broken("<a/><b><c></b>");
  // The mismatched end tag stops b and c from ending, leaving only a.
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(1u, broken.ended.size());
}

}  // namespace
