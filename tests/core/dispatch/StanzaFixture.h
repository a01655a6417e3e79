// Stanzas parsed by the real stream parser and a network object whose send queue the
// tests read, for the dispatcher and builder tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatch/NetworkProc.h"
#include "core/xml/XMLParse.h"

namespace wirelane {

// One top-level element parsed from text; the node lives as long as the object.
class ParsedStanza {
 public:
  explicit ParsedStanza(const std::string& text) {
    EXPECT_TRUE(m_parser.Create());
    EXPECT_TRUE(m_parser.Parse(text.data(), static_cast<int>(text.size()), true)) << text;
    if (m_parser.Root().child_count > 0) m_node = m_parser.Root().children[0];
  }
  XmlNode* node() const { return m_node; }

 private:
  CXMLParse m_parser;
  XmlNode* m_node = nullptr;
};

struct Queued {
  std::string text;
  int32_t kind;
};

// A network object that keeps what reaches its callback procedure.
class TestProc : public CNetworkProc {
 public:
  struct Callback {
    int32_t kind;
    int32_t code;
    void* input;
    void* result;
  };
  void NWO_CallbackProc(int32_t kind, int32_t code, void* input, void* result, void*,
                        NWOS_CallbackFucInfo*) override {
    callbacks.push_back({kind, code, input, result});
    // The records are freed when this returns: a test that needs them reads them here.
    if (onCallback) onCallback(callbacks.back());
  }
  // Takes everything off the send queue, oldest first.
  std::vector<Queued> Drain() {
    std::vector<Queued> out;
    while (CElement* element = queue()->ReadMsg()) {
      out.push_back({std::string(reinterpret_cast<const char*>(element->data()),
                                 static_cast<size_t>(element->length())),
                     element->kind()});
      element->Release();
    }
    return out;
  }
  std::vector<Callback> callbacks;
  std::function<void(const Callback&)> onCallback;
};

}  // namespace wirelane
