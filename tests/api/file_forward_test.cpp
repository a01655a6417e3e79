// Forwarding a file that is already on the file server: the request byte for byte for each
// kind of addressee, and its answers as the application gets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/LoggedInSession.h"

extern "C" {
// The return value only reports how the call itself went; the server's answer arrives later as an
// FT_FORWARD event, which the second test waits for.
WIRELANE_API NWOA_RESULT NWOA_FT_FileForward(const NWOS_FileForwardInParam* record);
}

namespace wirelane {
namespace {

class FileForwardTest : public testing::LoggedInSession {
 protected:
  // The record starts zeroed, so desc stays null unless the caller sets it afterwards.
  static NWOS_FileForwardInParam Forward(const char16_t* to, uint8_t form, uint8_t toType) {
    NWOS_FileForwardInParam forward{};
    CopyWideFit(forward.szSid, u"sid-1");
    CopyWideFit(forward.szTo, to);
    forward.bForm = form;
    forward.bToType = toType;
    return forward;
  }
};

TEST_F(FileForwardTest, TheRequestNamesTheFileTheFormAndTheAddressee) {
  IgnoreIq("set", "eicms:ft");
  struct Case {
    const char16_t* to;
    uint8_t form;
    uint8_t toType;
    const char16_t* desc;
    std::string address;
    std::string tail;  // after the sid
  };
  // The stanza's own address differs from the addressee: chat and muc rows go to "es", while the
  // group row puts its name before "@gs", so grp-1 gives grp-1@gs. A null and an empty desc both
  // give an empty desc element. The last two rows hold values outside 1 to 3: zeros give "man"
  // with an empty type and address, and form 9 with toType 1 still gives "chat".
  const std::vector<Case> cases = {
      {u"bob@corp", 1, 1, u"see <this> & that", "es",
       "<form>chat</form><desc>see &lt;this&gt; &amp; that</desc><to type='chat'>bob@corp</to>"},
      {u"room'1", 2, 2, nullptr, "es", "<form>muc</form><desc></desc><to type='muc'>room&apos;1</to>"},
      {u"grp-1", 3, 3, u"", "grp-1@gs", "<form>group</form><desc></desc><to type='group'>grp-1</to>"},
      {u"x", 0, 0, nullptr, "", "<form>man</form><desc></desc><to type=''>x</to>"},
      {u"y", 9, 1, nullptr, "es", "<form>chat</form><desc></desc><to type='chat'>y</to>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qv::Utf16ToUtf8(c.to));
    NWOS_FileForwardInParam forward = Forward(c.to, c.form, c.toType);
    forward.desc = const_cast<WCHAR*>(c.desc);
    // Must come before the call, since it tells the id that the next call will take.
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(NWOA_FT_FileForward(&forward), NWOA_RESULT_OK);
    EXPECT_EQ(SentById(id), "<iq type='set' from='alice@corp/PC' to='" + c.address + "' id='" + StanzaId(id) +
                                "'><query xmlns='eicms:ft'><action type='forward'/><sid>sid-1</sid>" + c.tail +
                                "</query></iq>");
  }
}

// The forward's answer goes to the application itself (the transmitter takes no part in
// it): the new sid, or the error, with the record that asked.
TEST_F(FileForwardTest, TheAnswerGivesTheNewSidOrTheError) {
  struct Case {
    std::string answer;
    int32_t code;
    std::string newSid;  // "" no record
  };
  // Only a new-sid inside an eicms:ft query counts as success. A plain sid or another namespace
  // gives REQUEST_NO_ERROR_INFO, while an error stanza's own code, here 404, is passed through.
  const std::vector<Case> cases = {
      {"<iq type='result' id='{id}'><query xmlns='eicms:ft'><new-sid>s&amp;2</new-sid></query></iq>", 0, "s&2"},
      {"<iq type='result' id='{id}'><query xmlns='eicms:ft'><sid>s2</sid></query></iq>", REQUEST_NO_ERROR_INFO, ""},
      {"<iq type='result' id='{id}'><query xmlns='eicms:other'><new-sid>s2</new-sid></query></iq>",
       REQUEST_NO_ERROR_INFO, ""},
      {"<iq type='error' id='{id}'><error code='404'><odd/></error></iq>", 404, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.answer);
    // Set up before the forward is sent, so that the answer is ready when the request arrives.
    AnswerIq("set", "eicms:ft", c.answer);
    const NWOS_FileForwardInParam forward = Forward(u"bob@corp", 1, 1);
    ASSERT_EQ(NWOA_FT_FileForward(&forward), NWOA_RESULT_OK);
    // Events of earlier rows stay counted within the test, so row i waits for the FT_FORWARD with
    // zero-based index i.
    const auto seen = WaitFor(FT_FORWARD, i);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, c.code);
    const auto* asked = seen->input.As<NWOS_FileForwardInParam>();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(qv::Utf16ToUtf8(WideFieldView(asked->szTo)), "bob@corp");
    const auto* sid = seen->result.As<NWOS_String>();
    if (c.newSid.empty()) {
      EXPECT_TRUE(seen->result.IsNull());
      continue;
    }
    // Checked only here, because the error rows expect a null result.
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(testing::Utf8(sid->string), c.newSid);
  }
}

}  // namespace
}  // namespace wirelane
