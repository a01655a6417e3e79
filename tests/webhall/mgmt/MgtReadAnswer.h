// Reads one management-site answer with one reader, for the tests of the readers on their own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/XmlLookup.h"

namespace mgmttest {

using webhall::CXMLParse;
using webhall::XmlNode;

// Parses one answer and runs the reader on its root, which must accept it.
template <class R>
void ReadAnswer(const std::string& xml, int (*reader)(XmlNode*, R*), R* record) {
  struct Context {
    int (*reader)(XmlNode*, R*);
    R* record;
    int result;
  } context{reader, record, -1};
  CXMLParse parser;
  ASSERT_TRUE(parser.Create());
  parser.SetCallback(1, 0, [](XmlNode* node, void* user) {
    auto* c = static_cast<Context*>(user);
    c->result = c->reader(node, c->record);
  }, &context);
  ASSERT_TRUE(parser.Parse(xml.data(), static_cast<int>(xml.size()), true));
  EXPECT_EQ(1, context.result);
}

}  // namespace mgmttest
