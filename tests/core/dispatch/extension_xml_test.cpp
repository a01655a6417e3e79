/*
 * Checks the writers that turn message records into the <x> extension elements of an outgoing
 * stanza: image thumbnails and format, friend cards, application summary and uploaded file. Each
 * test fills the records by hand, runs the writer into a CKTStringA and compares the complete
 * text, so element order, escaping and omitted parts are pinned down together. The records hold
 * bare pointers, so a Store declared at the top of the test owns the texts and bytes and has to
 * outlive the calls. For skipped thumbnails the output shows nothing, and the tests look in the
 * journal for the reason.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/dispatch/ExtensionXml.h"
#include "journo/journo.h"
#include "records/NWOS.h"

namespace wirelane {
namespace {

// Keeps the texts and bytes that the hand-made records point at.
struct Store {
  // The returned pointer stays good while the store lives. An empty text still gives a non-null
  // pointer to a terminator, so records filled through here exercise the empty-string case, not
  // the null one.
  WCHAR* Text(const std::u16string& text) {
    texts.push_back(text);
    return texts.back().data();
  }
  // Unlike Text, the block has no terminator, so the caller has to set the length field of the
  // record itself.
  BYTE* Bytes(const std::string& bytes) {
    blocks.emplace_back(bytes.begin(), bytes.end());
    return blocks.back().data();
  }
  // A deque keeps its elements in place when more are added at the end. In a vector, growth would
  // move the strings, and a short text stored inside the string object would leave earlier records
  // with dangling pointers.
  std::deque<std::u16string> texts;
  std::deque<std::vector<BYTE>> blocks;
};

// A CKTStringA without content can have a null data(), from which a std::string must not be built.
// The marker text keeps that state apart from a buffer holding an empty string.
std::string Text(const CKTStringA& s) { return s.data() ? s.data() : "<no buffer>"; }

// Five thumbnails go in and two elements come out: the null entry, the one without an image buffer
// and the one whose buffer has length 0 are skipped, each with its own journal line, and the rest
// keep their order.
TEST(ExtensionXml, ImageThumbnailsAndFormat) {
  Store store;
  NWOS_ImageBuffer png{};
  png.pstrType = store.Text(u"png");
  png.pBuffer = store.Bytes("\x89PNG");
  png.length = 4;
  NWOS_ImageBuffer odd{};
  odd.pstrType = store.Text(u"a<b");
  odd.pBuffer = store.Bytes("abc");
  odd.length = 3;
  // The bytes are set but the length stays 0, so it is the length that decides that there is no
  // image.
  NWOS_ImageBuffer empty{};
  empty.pstrType = store.Text(u"png");
  empty.pBuffer = store.Bytes("x");
  NWOS_MsgImageThumb first{}, second{}, no_buffer{}, no_bytes{};
  first.pszImageID = store.Text(u"img-1");
  first.bIncludePhoto = 1;
  first.pImageBuffer = &png;
  second.pszImageID = store.Text(u"i&'2");
  second.pImageBuffer = &odd;
  no_bytes.pImageBuffer = &empty;
  // The null sits at index 1, which is the index the journal line must name.
  NWOS_MsgImageThumb* thumbs[] = {&first, nullptr, &no_buffer, &no_bytes, &second};

  // The old text must be gone from the result: this writer replaces what the string held, while
  // the friend card writer below appends.
  CKTStringA out("old text");
  journo::ClearRecent();
  NPF_CreateMsgImageThumbXml(thumbs, 5, &out);
  EXPECT_EQ(Text(out),
            "<x xmlns='eicms:thumb_msg'><type>png</type><imgid>img-1</imgid><include_photo>1</include_photo>"
            "<binval>iVBORw==</binval></x>"
            "<x xmlns='eicms:thumb_msg'><type>a&lt;b</type><imgid>i&amp;&apos;2</imgid>"
            "<include_photo>0</include_photo><binval>YWJj</binval></x>");
  EXPECT_TRUE(journo::Contains("ppImageThumb[1] is null", "unkown_error"));
  EXPECT_TRUE(journo::Contains("pBuffer is null", "unkown_error"));
  EXPECT_TRUE(journo::Contains("pImageThumb->length = 0", "unkown_error"));

  NPF_CreateMsgImageThumbXml(thumbs, 0, &out);
  EXPECT_EQ(out.data(), nullptr) << "emptied first";
  // A null output string is reported in the journal instead of being written to.
  NPF_CreateMsgImageThumbXml(thumbs, 1, nullptr);
  EXPECT_TRUE(journo::Contains("xml_xmlns_x is null", "unkown_error"));

  struct Case {
    const char* label;
    bool thumbs;
    std::u16string ids;
    uint8_t orig;
    std::string xml;
  };
  // The last case has both parts and fixes their order, thumbnails before the format element. The
  // ids go out as one text, commas included, and bOrigFormat picks 'orig' over 'comp'.
  const std::vector<Case> cases = {
      {"format only, comp", false, u"a,b", 0, "<x xmlns='eicms:img_format'><imgids format='comp'>a,b</imgids></x>"},
      {"format orig, escaped", false, u"<a>&'b", 1,
       "<x xmlns='eicms:img_format'><imgids format='orig'>&lt;a&gt;&amp;&apos;b</imgids></x>"},
      {"thumbnail then format", true, u"img-1", 0,
       "<x xmlns='eicms:thumb_msg'><type>png</type><imgid>img-1</imgid><include_photo>1</include_photo>"
       "<binval>iVBORw==</binval></x><x xmlns='eicms:img_format'><imgids format='comp'>img-1</imgids></x>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NWOS_MsgImageInfo info{};
    NWOS_MsgImageThumb* one[] = {&first};
    if (c.thumbs) {
      // Without thumbnails the pointer stays null and the count 0, and the format element must
      // still be written.
      info.ppImageThumb = one;
      info.nImageThumbNum = 1;
    }
    info.pszImageIds = store.Text(c.ids);
    info.bOrigFormat = c.orig;
    CKTStringA text;
    NPF_AppendMsgImageXInfo(&info, &text);
    EXPECT_EQ(Text(text), c.xml);
  }
}

TEST(ExtensionXml, FriendCards) {
  Store store;
  struct Card {
    std::u16string jid, account, name, corp_name, corp_id, photo_type;
    std::string photo;
  };
  struct Case {
    const char* label;
    std::vector<Card> cards;
    std::string xml;
  };
  // Empty fields leave out their elements. In the last case the first card has only a company id,
  // so corp carries cid without name, and its photo type alone, with no bytes, produces no photo
  // element.
  const std::vector<Case> cases = {
      {"full card",
       {{u"d@corp", u"dave", u"Dave", u"Acme", u"7", u"jpg", "abc"}},
       "<x xmlns='eicms:friend_card'><friend_card><jid>d@corp</jid><account>dave</account><name>Dave</name>"
       "<photo><type>jpg</type><binval>YWJj</binval></photo><corp name='Acme' cid='7'/></friend_card></x>"},
      {"special characters everywhere",
       {{u"o'b@c&d", u"a<b", u"N & 'M'", u"A&B 'Co'", u"<1>", u"p'g", "x"}},
       "<x xmlns='eicms:friend_card'><friend_card><jid>o&apos;b@c&amp;d</jid><account>a&lt;b</account>"
       "<name>N &amp; &apos;M&apos;</name><photo><type>p&apos;g</type><binval>eA==</binval></photo>"
       "<corp name='A&amp;B &apos;Co&apos;' cid='&lt;1&gt;'/></friend_card></x>"},
      {"company id alone, photo without bytes, two cards",
       {{u"", u"", u"", u"", u"9", u"png", ""}, {u"e@corp", u"", u"", u"", u"", u"", ""}},
       "<x xmlns='eicms:friend_card'><friend_card><corp cid='9'/></friend_card>"
       "<friend_card><jid>e@corp</jid></friend_card></x>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<NWOS_FriendcardItem> items(c.cards.size());
    for (size_t i = 0; i < c.cards.size(); ++i) {
      const Card& card = c.cards[i];
      items[i].jid = store.Text(card.jid);
      items[i].account = store.Text(card.account);
      items[i].name = store.Text(card.name);
      items[i].corp_name = store.Text(card.corp_name);
      items[i].corp_id = store.Text(card.corp_id);
      items[i].photo.pstrType = store.Text(card.photo_type);
      // With no bytes the pointer stays null and the length 0, as in a card without a picture.
      if (!card.photo.empty()) {
        items[i].photo.imageData = store.Bytes(card.photo);
        items[i].photo.length = static_cast<uint32_t>(card.photo.size());
      }
    }
    NWOS_Friendcard cards{};
    cards.friendcard_count = static_cast<uint32_t>(items.size());
    cards.friendcards = items.data();
    // The body that is already there must survive in front of the cards.
    CKTStringA out("<body>b</body>");
    NPF_AppendCreateFriendcardXInfo(&cards, &out);
    EXPECT_EQ(Text(out), "<body>b</body>" + c.xml);
  }
  // Neither a record with no cards nor a null record may add an empty <x> wrapper.
  NWOS_Friendcard none{};
  CKTStringA out("keep");
  NPF_AppendCreateFriendcardXInfo(&none, &out);
  NPF_AppendCreateFriendcardXInfo(nullptr, &out);
  EXPECT_EQ(Text(out), "keep");
}

TEST(ExtensionXml, ApplicationSummary) {
  Store store;
  NWOS_LocalConfig local{};
  local.relative_url_key = store.Text(u"k&1");
  local.query_parameter = store.Text(u"a=1&b='2'");
  NWOS_URLQueryPara link{};
  link.relative_url = store.Text(u"/app?x=1&y=<2>");
  link.local_config = &local;
  // Both pointers are null. The writer then leaves out relative_url but still writes an empty
  // local_config element.
  NWOS_URLQueryPara bare_link{};

  struct Case {
    const char* label;
    int32_t module_id;
    std::u16string module_name, title, content, owner;
    NWOS_URLQueryPara* link;
    std::string xml;
  };
  // A module id of 0 suppresses the whole element even though a title is set. With id 3 and an
  // empty name only the module element is dropped, so the id is not sent at all.
  const std::vector<Case> cases = {
      {"module id 0 writes nothing", 0, u"m", u"t", u"", u"", nullptr, ""},
      {"module, texts and link", 12, u"Work & Log", u"T<1>", u"C's", u"O", &link,
       "<x xmlns='eicms:app_summary'><module id='12'>Work &amp; Log</module><title>T&lt;1&gt;</title>"
       "<content>C&apos;s</content><owner>O</owner><url_query_parameter>"
       "<relative_url>/app?x=1&amp;y=&lt;2&gt;</relative_url><local_config><relative_url_key>k&amp;1"
       "</relative_url_key><query_parameter>a=1&amp;b=&apos;2&apos;</query_parameter></local_config>"
       "</url_query_parameter></x>"},
      {"no module name, link without local part", 3, u"", u"t", u"", u"", &bare_link,
       "<x xmlns='eicms:app_summary'><title>t</title><url_query_parameter><local_config></local_config>"
       "</url_query_parameter></x>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NWOS_BusinessDataInfo data{};
    data.module_id = c.module_id;
    data.module_name = store.Text(c.module_name);
    data.title = store.Text(c.title);
    data.content = store.Text(c.content);
    data.owner = store.Text(c.owner);
    // These two fields are filled so that the exact comparison fails if either of them ever
    // reaches the output.
    data.room_id = store.Text(u"room-not-written");
    data.muc_subject = store.Text(u"subject-not-written");
    data.url_query_parameter = c.link;
    CKTStringA out;
    NPF_AppendAppSummaryXInfo(&data, &out);
    // A null buffer counts as empty here, because the case with module id 0 expects "" and the
    // Text helper would return its marker instead.
    EXPECT_EQ(out.data() ? std::string(out.data()) : std::string(), c.xml);
  }
}

TEST(ExtensionXml, UploadedFile) {
  Store store;
  NWOS_UploadFileInfo file{};
  file.sid = store.Text(u"s1");
  file.filename = store.Text(u"a&b's <1>.txt");
  // The value needs more than 32 bits: cut to 32 it would come out as 705032704.
  file.size = 5000000000LL;
  file.hash = store.Text(u"ab12");
  CKTStringA out;
  NPF_AppendUploadFileXInfo(&file, &out);
  EXPECT_EQ(Text(out),
            "<x xmlns='eicms:upload_file'><file sid='s1' name='a&amp;b&apos;s &lt;1&gt;.txt' size='5000000000' "
            "hash='ab12'></file></x>");
  // Null texts become empty attributes and the size 0; unlike the other writers, this one leaves
  // nothing out.
  NWOS_UploadFileInfo empty{};
  CKTStringA blank;
  NPF_AppendUploadFileXInfo(&empty, &blank);
  EXPECT_EQ(Text(blank), "<x xmlns='eicms:upload_file'><file sid='' name='' size='0' hash=''></file></x>");
}

}  // namespace
}  // namespace wirelane
