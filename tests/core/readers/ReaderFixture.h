// Feeds stanza texts through the real parser and the stanza entry, as a transport does, and
// keeps a copy of every record that reaches the callback (the originals are freed when the
// callback returns).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "records/NWOS.h"
#include "records/runtime/RecordInfo.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {

constexpr int32_t kPendingKind = 77;

// A pending request of this client: its completion reaches the callback with kind 77.
class PendingRequest : public CRequest {
 public:
  explicit PendingRequest(CNetworkProc* owner) : CRequest(owner, kPendingKind) {}
  void IqResult(XmlNode*, CNetworkProc*) override {}
};

template <size_t N> std::string U8(const WCHAR (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length]) ++length;
  return qv::Utf16ToUtf8(std::u16string_view(field, length));
}
inline std::string U8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(std::u16string_view(text)) : "(null)"; }

class ReaderTest : public ::testing::Test {
 protected:
  struct Push {
    int32_t kind;
    int32_t code;
    void* record;       // a copy, or null
    std::string text;   // the text result of a pending request
  };

  void SetUp() override {
    NWO_SetStanzaIdPrefixForNode(u"");
    proc.onCallback = [this](const TestProc::Callback& c) {
      Push push{c.kind, c.code, nullptr, {}};
      if (c.kind == kPendingKind) {
        if (c.result) push.text = qv::Utf16ToUtf8(static_cast<const char16_t*>(c.result));
      } else if (c.result) {
        auto* header = static_cast<NWOS_Header*>(c.result);
        push.record = header->vt->Clone(c.result);
      }
      pushes.push_back(push);
    };
  }
  void TearDown() override {
    for (Push& push : pushes) {
      if (push.record) static_cast<NWOS_Header*>(push.record)->vt->Destroy(push.record);
    }
    CRequestList::Clear();
  }

  void Receive(const std::string& stanza) {
    ParsedStanza parsed(stanza);
    ASSERT_NE(parsed.node(), nullptr) << stanza;
    ENR_DispatchStanza(parsed.node(), &proc);
  }

  int32_t AddPending() {
    auto* request = new PendingRequest(&proc);
    const int32_t id = request->id;
    EXPECT_TRUE(CRequestList::Add(request));
    return id;
  }

  std::vector<int32_t> Kinds() const {
    std::vector<int32_t> kinds;
    for (const Push& push : pushes) kinds.push_back(push.kind);
    return kinds;
  }

  // The record of the one push of that kind.
  template <class T> T* Only(int32_t kind) {
    T* found = nullptr;
    int count = 0;
    for (const Push& push : pushes) {
      if (push.kind != kind) continue;
      ++count;
      found = records::RecordOps<T>::Cast(push.record);
    }
    EXPECT_EQ(count, 1) << "pushes of kind " << kind;
    EXPECT_NE(found, nullptr) << "record of kind " << kind;
    return count == 1 ? found : nullptr;
  }

  void Clear() {
    TearDown();
    pushes.clear();
  }

  TestProc proc;
  std::vector<Push> pushes;
};

}  // namespace wirelane
