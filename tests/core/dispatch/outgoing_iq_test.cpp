/*
 * Pins the exact text of outgoing iq stanzas. Each test hands an NPF_ builder a sender, a request
 * number and the request's fields, then compares the whole string, so attribute order, quotes,
 * escaping and even stray spaces count. The id attribute joins a process-wide prefix to the
 * number, which is why the fixture resets that prefix around each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/dispatch/OutgoingIq.h"
#include "core/dispatch/StanzaId.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// N is deduced from the member, so the bound is the field's own capacity. A text of exactly N
// units is refused because the terminator needs a slot. A failed ASSERT leaves this helper only;
// the calling test goes on with the field unchanged.
template <size_t N>
void Set(WCHAR (&member)[N], const std::u16string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(member, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

const IqFrom kAlice{"alice@corp.example", "pc"};

class OutgoingIq : public ::testing::Test {
 protected:
  // An empty node gives the bare prefix, so number 11 becomes WIN_11. The prefix is global and
  // would otherwise leak from one test into the next.
  void SetUp() override { NWO_SetStanzaIdPrefixForNode(u""); }
  void TearDown() override { NWO_SetStanzaIdPrefixForNode(u""); }
};

TEST_F(OutgoingIq, KeepAliveAndClockQuery) {
  EXPECT_EQ(NPF_PingText(kAlice, 11),
            "<iq type='set' from='alice@corp.example/pc' to='es' id='WIN_11'><query xmlns='eicms:ping'></query></iq>");
  NWO_SetStanzaIdPrefixForNode(u"alice");
  EXPECT_EQ(NPF_TimeSyncText(kAlice, 12),
            "<iq type='get' from='alice@corp.example/pc' to='es' id='WIN_alice_12'><query xmlns='eicms:time'></query>"
            "</iq>");
  // Attributes are delimited by single quotes, so an apostrophe in the resource has to become
  // &apos; or it would end the from value early.
  EXPECT_EQ(NPF_PingText({"a@b", "o'r<&>"}, 13),
            "<iq type='set' from='a@b/o&apos;r&lt;&amp;&gt;' to='es' id='WIN_alice_13'><query xmlns='eicms:ping'>"
            "</query></iq>");
}

TEST_F(OutgoingIq, UploadRequestForms) {
  struct Case {
    const char* label;
    uint8_t form;
    uint8_t send_type;
    std::string form_element;
  };
  // The form value picks the element's text (0 man, 1 chat, 2 muc) and the send type picks its
  // type attribute (1 simg, 2 uface, 3 audio). Audio has no orig_photo but keeps the space before
  // the bracket. The room id is set in every row yet shows up for form 2 alone, and an unknown
  // form drops the element.
  const std::vector<Case> cases = {
      {"by hand", 0, 0, "<form>man</form>"},
      {"chat image", 1, 1, "<form type='simg' imgid='i&amp;1' orig_photo='1'>chat</form>"},
      {"chat audio", 1, 3, "<form type='audio' imgid='i&amp;1' >chat</form>"},
      {"room image", 2, 1, "<form roomid='r1' type='simg' imgid='i&amp;1' orig_photo='1'>muc</form>"},
      {"room face", 2, 2, "<form roomid='r1' type='uface' imgid='i&amp;1' orig_photo='1'>muc</form>"},
      {"unknown form", 5, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NWOS_FT_SendOneFile send{};
    send.bFormType = c.form;
    send.bSendType = c.send_type;
    Set(send.szImgId, u"i&1");
    Set(send.szRoomId, u"r1");
    // A file that cannot be found still yields a stanza: its date falls back to 19700101T00:00:00,
    // while size and hash come from the arguments.
    Set(send.szFilePath, u"/no/such/file");
    Set(send.szFileName, u"a.txt");
    EXPECT_EQ(NPF_FileUploadRequestText(kAlice, 20, send, u"ab12", 7),
              "<iq type='set' from='alice@corp.example/pc' to='es' id='WIN_20'><query xmlns='eicms:ft'>"
              "<action type='upload' ranged='1'/><range job='new'/>" + c.form_element +
              "<file name='a.txt' size='7' hash='ab12' date='19700101T00:00:00' num='1' pack='0'><desc></desc>"
              "</file><receiver></receiver></query></iq>");
  }
}

TEST_F(OutgoingIq, UploadRequestWithEverything) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char folder[] = "/tmp/qv-upload-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/report <1>.txt";
  // The temporary stream closes at the end of this statement, so no later flush can disturb the
  // modification time set next.
  std::ofstream(path) << "hello";
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));

  NWOS_FT_SendOneFile send{};
  send.bFormType = 0;
  Set(send.szFilePath, qv::Utf8ToUtf16(path));
  Set(send.szFileName, u"report <1>.txt");
  std::u16string desc = u"Q3 & 'final'";
  // The struct takes plain pointers for the description, thumbnail and users, so these locals must
  // live until the builder has run.
  send.cDesc = desc.data();
  Set(send.stImageAbbr.szType, u"png");
  BYTE thumb[] = {'a', 'b', 'c'};
  send.stImageAbbr.cImg_abbr_Buffer = thumb;
  // The thumbnail has no terminator, so its length is given apart; the three bytes abc encode to
  // YWJj without padding.
  send.stImageAbbr.nImgAbbrLength = 3;
  std::u16string users = u"bob@corp,carol@corp";
  send.stTos.stLocalTos.cUsers = users.data();

  // The size is past 32 bits to catch a narrowing, and is the argument rather than the five bytes
  // on disk. The date 1700000000 prints as 22:13:20, which is UTC.
  EXPECT_EQ(NPF_FileUploadRequestText(kAlice, 21, send, u"h'1", 5000000000LL),
            "<iq type='set' from='alice@corp.example/pc' to='es' id='WIN_21'><query xmlns='eicms:ft'>"
            "<action type='upload' ranged='1'/><range job='new'/><form>man</form>"
            "<file name='report &lt;1&gt;.txt' size='5000000000' hash='h&apos;1' date='20231114T22:13:20' num='1' "
            "pack='0'><desc>Q3 &amp; &apos;final&apos;</desc><img-abbr><type>png</type><binval>YWJj</binval>"
            "</img-abbr></file><receiver><users>bob@corp,carol@corp</users></receiver></query></iq>");
  std::filesystem::remove_all(folder);
}

TEST_F(OutgoingIq, ResetsAndActivations) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  const std::string head = "<iq type='set' from='alice@corp.example/pc' to='es' id='WIN_30'><query xmlns='eicms:ft'>";
  // The last argument of the reset decides its shape: 4 asks for a token with attributes, while 3
  // and 1 ask for a download with child elements. For the receive activation, offset 0 still
  // writes a range and -1 leaves it out. The 6000-character id would expose a fixed-size buffer.
  const std::vector<Case> cases = {
      {"reset for a token", NPF_RecvFileResetText(kAlice, 30, u"s-1", u"bob@corp/pc", 4),
       head + "<action type='get-token' fsid='s-1' sender='bob@corp/pc'/></query></iq>"},
      {"reset for a download", NPF_RecvFileResetText(kAlice, 30, u"s-1", u"b&o'b", 3),
       head + "<action type='download'/><sid>s-1</sid><sender>b&amp;o&apos;b</sender></query></iq>"},
      {"reset without sender", NPF_RecvFileResetText(kAlice, 30, u"s<2>", nullptr, 1),
       head + "<action type='download'/><sid>s&lt;2&gt;</sid><sender></sender></query></iq>"},
      {"send activation", NPF_SendFileActiveText(kAlice, 30, u"h&1", u"s'1"),
       head + "<action type='upload'/><hostid>h&amp;1</hostid><sid>s&apos;1</sid><activate/></query></iq>"},
      {"receive activation from the start", NPF_RecvFileActiveText(kAlice, 30, u"h1", u"s1", 0),
       head + "<action type='download'/><hostid>h1</hostid><sid>s1</sid><activate/><range offset='0' length='0'/>"
              "</query></iq>"},
      {"receive activation resumed", NPF_RecvFileActiveText(kAlice, 30, u"h1", u"s1", 6000000000LL),
       head + "<action type='download'/><hostid>h1</hostid><sid>s1</sid><activate/>"
              "<range offset='6000000000' length='0'/></query></iq>"},
      {"receive activation without range", NPF_RecvFileActiveText(kAlice, 30, u"h1", u"s1", -1),
       head + "<action type='download'/><hostid>h1</hostid><sid>s1</sid><activate/></query></iq>"},
      {"long ids are not cut", NPF_SendFileActiveText(kAlice, 30, std::u16string(6000, u'h').c_str(), u"s"),
       head + "<action type='upload'/><hostid>" + std::string(6000, 'h') + "</hostid><sid>s</sid><activate/>"
              "</query></iq>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.label;
}

}  // namespace
}  // namespace wirelane
