/*
 * Fills records of fixed-size or pointer members, passes them to the conversion functions and
 * compares the result with hand-written expectations. Font records and addressee lists become XML
 * text, server records get an address and a port, and identifiers and photo files are split or
 * read into their parts. The tests are mostly tables run in a loop, with a trace naming the
 * failing row. Text and bytes that a function allocates belong to the test, which copies or
 * compares them and then calls NWO_free. Where a log line is part of the outcome, the recent
 * journal is cleared first, so that an earlier entry cannot satisfy the check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/JsonValue.h"
#include "core/util/NetworkUtil.h"
#include "core/xml/XMLParse.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Capacity counts characters, not bytes. The length must stay strictly below it because the copy
// takes one extra character, the terminator. A failed assertion leaves only this helper, so the
// calling test runs on with the member unfilled.
void SetText(WCHAR* member, size_t capacity, const std::u16string& text) {
  ASSERT_LT(text.size(), capacity);
  std::memcpy(member, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

// The text is copied into a std::string before the buffer is released. A null result is recorded
// as a failure without ending the test, since gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::string FontText(const NWOS_FontInfo* font) {
  char* text = nullptr;
  APF_Font_StructToUTF8(font, &text);
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  NWO_free(text);
  return out;
}

// Empty members are left out of the text, while RES=VUV closes it even when nothing else is set.
// Escaping has to work together with the separators: `A<b>` becomes `A&lt;b&gt;`, whose semicolons
// would split the value if the XML parser did not turn the entities back before the font reader
// sees them.
TEST(FontText, WrittenAsTheBodyAttributeAndReadBack) {
  struct Case {
    std::u16string name, effect, size, color;
    std::string text;
  };
  const std::vector<Case> cases = {
      {u"Arial", u"", u"10", u"", "FN=Arial;SZ=10;RES=VUV"},
      {u"", u"", u"", u"", "RES=VUV"},
      {u"\u5FAE\u8F6F\u96C5\u9ED1", u"B", u"12", u"255", "FN=\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91;EF=B;SZ=12;CO=255;RES=VUV"},
      {u"A<b>&'c\"", u"", u"", u"0", "FN=A&lt;b&gt;&amp;&apos;c&quot;;CO=0;RES=VUV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NWOS_FontInfo font{};
    SetText(font.szFontName, std::size(font.szFontName), c.name);
    SetText(font.szEffect, std::size(font.szEffect), c.effect);
    SetText(font.szSize, std::size(font.szSize), c.size);
    SetText(font.szColor, std::size(font.szColor), c.color);
    const std::string text = FontText(&font);
    EXPECT_EQ(text, c.text);

    // The text goes into the body's attribute as it is; the receiver reads it back.
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    // The attribute is delimited by single quotes, so an apostrophe in a font name would end it
    // early if the writer did not emit &apos; for it.
    ASSERT_TRUE(parser.Parse(("<body font='" + text + "'>x</body>").c_str(), -1, true));
    NWOS_FontInfo back{};
    // The text has no part for this member, so a nonzero value shows that reading leaves it alone
    // instead of resetting it.
    back.nDefaultFont = 7;
    APF_Font_UTF8ToStruct(xml_GetAttr(parser.Root().children[0], "font"), &back);
    EXPECT_EQ(std::u16string(back.szFontName), c.name);
    EXPECT_EQ(std::u16string(back.szEffect), c.effect);
    EXPECT_EQ(std::u16string(back.szSize), c.size);
    EXPECT_EQ(std::u16string(back.szColor), c.color);
    EXPECT_EQ(back.nDefaultFont, 7);
  }
  // A null font still gives a well-formed text, the same as a record whose members are all empty.
  EXPECT_EQ(FontText(nullptr), "RES=VUV");
}

// Reading updates a record in place: only the members named in the text change, so SZ=12 sets the
// size while the name and colour set before it survive.
TEST(FontText, ReadingKeepsAbsentMembersAndFitsLongValues) {
  NWOS_FontInfo font{};
  SetText(font.szFontName, std::size(font.szFontName), u"Keep");
  SetText(font.szColor, std::size(font.szColor), u"1");
  APF_Font_UTF8ToStruct("SZ=12", &font);
  EXPECT_EQ(std::u16string(font.szFontName), u"Keep");
  EXPECT_EQ(std::u16string(font.szSize), u"12");
  EXPECT_EQ(std::u16string(font.szColor), u"1");

  // A hostile peer's long value is cut to the member on a character boundary.
  std::string long_name = "FN=";
  for (int i = 0; i < 100; ++i) long_name += "\xF0\x9F\x98\x80";  // one surrogate pair each
  APF_Font_UTF8ToStruct((long_name + ";SZ=" + std::string(5000, '9') + ";RES=VUV").c_str(), &font);
  const std::u16string name = font.szFontName;
  // The 100 characters need 200 UTF-16 units, of which 48 are kept, that is 24 whole pairs. The
  // validity check would fail if the cut had left half a pair at the end.
  EXPECT_EQ(name.size(), 48u);
  EXPECT_TRUE(qv::IsValidUtf16(name));
  EXPECT_EQ(std::u16string(font.szSize), std::u16string(19, u'9'));
  // Neither call has a result to compare; the test only requires that a null text or a null record
  // does not crash the reader.
  APF_Font_UTF8ToStruct(nullptr, &font);
  APF_Font_UTF8ToStruct("FN=x", nullptr);
}

// A nonzero company replaces the sender's own lists: the first row also sets d1 and u1, yet
// neither appears in its XML. Buddy lists are written regardless of the company, and the none list
// comes last. Commas inside a list pass through unchanged, while markup characters are escaped.
TEST(AddresseeList, WritesCompanyOrListsThenBuddiesThenNone) {
  struct Case {
    const char* label;
    int32_t company;
    std::u16string depts, titles, groups, users;
    std::vector<std::vector<std::u16string>> buddies;  // id, depts, titles, users
    std::u16string none;
    std::string xml;
  };
  const std::vector<Case> cases = {
      {"company only, buddy lists follow", 1, u"d1", u"", u"", u"u1", {{u"b1", u"", u"", u"u2,u3"}}, u"",
       "<company>1</company><buddy id='b1'><users>u2,u3</users></buddy>"},
      {"own lists", 0, u"d1,d2", u"t1", u"g1", u"u1", {}, u"",
       "<depts>d1,d2</depts><titles>t1</titles><groups>g1</groups><users>u1</users>"},
      {"buddy without id", 0, u"", u"", u"", u"", {{u"", u"d", u"t", u""}}, u"",
       "<buddy id=''><depts>d</depts><titles>t</titles></buddy>"},
      {"none list", 0, u"", u"", u"", u"x", {}, u"n1",
       "<users>x</users><none>n1</none>"},
      {"special characters are escaped", 0, u"", u"", u"", u"a<b,c&d", {{u"o'b", u"", u"", u""}}, u"",
       "<users>a&lt;b,c&amp;d</users><buddy id='o&apos;b'></buddy>"},
      {"nothing", 0, u"", u"", u"", u"", {}, u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::u16string> texts;
    // The record keeps raw pointers into these strings, and a short string stores its characters
    // inside the object itself. Growing the vector would move them and leave the pointers
    // dangling, so the reserved room must exceed the number of texts in any row.
    texts.reserve(64);
    // Empty text becomes a null pointer, so the rows also cover absent members. A buddy whose id
    // is null is still written, with id=''.
    auto text = [&](const std::u16string& t) -> WCHAR* {
      if (t.empty()) return nullptr;
      texts.push_back(t);
      return const_cast<WCHAR*>(texts.back().c_str());
    };
    NWOS_TosInfo tos{};
    tos.stLocalTos.nCompany = c.company;
    tos.stLocalTos.cDepts = text(c.depts);
    tos.stLocalTos.cTitles = text(c.titles);
    tos.stLocalTos.cGroups = text(c.groups);
    tos.stLocalTos.cUsers = text(c.users);
    // Must stay alive and keep its size until ELD_TosXml returns, because the record only points
    // at its elements.
    std::vector<NWOS_BuddyTosInfo> buddies(c.buddies.size());
    for (size_t i = 0; i < c.buddies.size(); ++i) {
      buddies[i].cBudID = text(c.buddies[i][0]);
      buddies[i].cDepts = text(c.buddies[i][1]);
      buddies[i].cTitles = text(c.buddies[i][2]);
      buddies[i].cUsers = text(c.buddies[i][3]);
    }
    tos.nToBudListNum = static_cast<uint32_t>(buddies.size());
    tos.pToBudList = buddies.empty() ? nullptr : buddies.data();
    tos.cTo_none = text(c.none);
    char* xml = ELD_TosXml(&tos);
    // A record with nothing in it gives an allocated empty string, which is distinct from the null
    // returned for a null record below.
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(std::string(xml), c.xml);
    NWO_free(xml);
  }
  journo::ClearRecent();
  EXPECT_EQ(ELD_TosXml(nullptr), nullptr);
  EXPECT_TRUE(journo::Contains("The parm of pSrc is NULL", "client_debug"));
}

TEST(ServerAddress, PairsNamingTheHostWinElseTheResolverAnswers) {
  struct Case {
    const char* label;
    std::u16string host;
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    BYTE from_pairs;
    std::u16string address;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"pair in another letter case", u"IM.Corp.Example", {{u"x.example", u"10.0.0.9"}, {u"im.corp.example", u"10.0.0.1"}},
       1, u"10.0.0.1", nullptr},
      {"no pairs: resolved", u"localhost", {}, 0, u"127.0.0.1", "dns is empty"},
      {"empty domain and ip are skipped", u"localhost", {{u"", u"1.1.1.1"}, {u"localhost", u""}}, 0, u"127.0.0.1",
       "ip for localhost is empty"},
      {"an address that does not fit is not used", u"localhost", {{u"localhost", u"1234567890.1234567890"}}, 0,
       u"127.0.0.1", "ip for localhost is too long"},
      {"unresolvable host keeps the old address", u"no-such-host.invalid", {}, 0, u"9.9.9.9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journo::ClearRecent();
    NWOS_ServerInfo server{};
    std::memcpy(server.szHost, c.host.c_str(), (c.host.size() + 1) * sizeof(WCHAR));
    // A recognisable old address, so that the unresolvable host can show that failure leaves the
    // member as it was.
    std::memcpy(server.szAddress, u"9.9.9.9", sizeof(u"9.9.9.9"));
    std::vector<NWOS_DNSInfo> dns(c.pairs.size());
    std::vector<std::u16string> texts;
    // Two texts per pair is the exact number pushed below, so the vector never reallocates and the
    // pointers stored in dns stay valid.
    texts.reserve(c.pairs.size() * 2);
    for (size_t i = 0; i < c.pairs.size(); ++i) {
      texts.push_back(c.pairs[i].first);
      dns[i].domain = const_cast<WCHAR*>(texts.back().c_str());
      texts.push_back(c.pairs[i].second);
      dns[i].ip = const_cast<WCHAR*>(texts.back().c_str());
    }
    EXPECT_EQ(NWO_GetIPFromDNS(&server, dns.empty() ? nullptr : dns.data(), static_cast<int32_t>(dns.size())),
              c.from_pairs);
    EXPECT_EQ(std::u16string(server.szAddress), c.address);
    // A null log line means the row makes no claim about logging, not that nothing may be logged.
    if (c.log_line) {
      EXPECT_TRUE(journo::Contains(c.log_line, "unkown_error"));
    }
  }
}

// A port already set wins for any protocol, as 8443 does for protocol 4. With port 0 the protocol
// decides: 1 gives 5222, 2 gives 80 and 3 gives 443, while others give 0 and log the type.
TEST(ServerAddress, PortsByProtocol) {
  struct Case {
    int32_t proto;
    uint16_t port;
    uint16_t expected;
  };
  const std::vector<Case> cases = {
      {1, 0, 5222}, {2, 0, 80}, {3, 0, 443}, {4, 0, 0}, {0, 0, 0}, {4, 8443, 8443}, {1, 15222, 15222},
  };
  for (const Case& c : cases) {
    journo::ClearRecent();
    NWOS_ServiceInfo service{};
    service.nProto = c.proto;
    service.wPort = c.port;
    EXPECT_EQ(NWO_GetServerInfoPort(&service), c.expected) << c.proto << "/" << c.port;
    EXPECT_EQ(journo::Contains("Unsupport server type : " + std::to_string(c.proto), "client_debug"),
              c.expected == 0);
  }
}

TEST(JidParts, SplitsAtTheFirstSlashAndAt) {
  struct Case {
    const char16_t* jid;
    const char16_t* bare;
    const char16_t* domain;
    const char16_t* resource;
  };
  const std::vector<Case> cases = {
      {u"alice@corp.example/pc/1", u"alice@corp.example", u"corp.example", u"pc/1"},
      {u"alice@corp.example", u"alice@corp.example", u"corp.example", nullptr},
      {u"corp.example/pc", u"corp.example", nullptr, u"pc"},
      {u"", u"", nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    JidPartsW parts;
    JidSplitW(c.jid, parts);
    EXPECT_EQ(parts.whole, c.jid ? std::u16string(c.jid) : std::u16string());
    // Tells an absent part from an empty one: a null expectation demands a null pointer, whereas
    // the empty identifier must give a bare part that points to empty text.
    auto same = [](const WCHAR* got, const char16_t* want) {
      return want ? got && std::u16string(got) == want : got == nullptr;
    };
    EXPECT_TRUE(same(parts.bare, c.bare));
    EXPECT_TRUE(same(parts.domain, c.domain));
    EXPECT_TRUE(same(parts.resource, c.resource));
  }
  // The second identifier has no resource, so a splitter that did not reset the parts would leave
  // the c of the first one behind.
  JidPartsW reused;
  JidSplitW(u"a@b/c", reused);
  JidSplitW(u"d@e", reused);
  EXPECT_EQ(std::u16string(reused.bare), u"d@e");
  EXPECT_EQ(reused.resource, nullptr);
}

// The three bytes after the letter are one UTF-8 character and must become the single unit U+5F20.
TEST(NarrowToWide, NewTextOrNull) {
  WCHAR* wide = NWO_mb_to_oschar("a\xE5\xBC\xA0");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"a\u5F20");
  NWO_free(wide);
  EXPECT_EQ(NWO_mb_to_oschar(nullptr), nullptr);
}

}  // namespace
}  // namespace wirelane

namespace wirelane {
namespace {

class PhotoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/qv-photo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is handed out.
  std::u16string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    return qv::Utf8ToUtf16(folder + "/" + name);
  }
  std::string folder;
};

TEST_F(PhotoFile, ReadsTypeAndBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string type;
  };
  // The lengths are given explicitly because the bytes contain zeros, at which a plain literal
  // would be cut. The empty file shows that the .gif ending alone does not yield a type, and that
  // reading no bytes still counts as success.
  const std::vector<Case> cases = {
      {"a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"\xE5\xA4\xB4\xE5\x83\x8F.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), "image/jpeg"},
      {"empty.gif", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = Write(c.name, c.bytes);
    char type[200];
    BYTE* data = nullptr;
    // Starts at -1 so that the 0 expected for the empty file must have been written by the call.
    int32_t length = -1;
    ASSERT_EQ(NWO_ReadPhotoFile(path.c_str(), type, &data, &length), 0);
    EXPECT_EQ(std::string(type), c.type);
    ASSERT_EQ(length, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)), c.bytes);
    NWO_free(data);
  }
}

// A path that is null or names no file gives 4, a null output gives 1. The last three calls
// combine a missing file with a null output and still expect 1, so the outputs are checked before
// the file matters.
TEST_F(PhotoFile, MissingFileAndBadArguments) {
  char type[200];
  BYTE* data = nullptr;
  int32_t length = 0;
  const std::u16string missing = qv::Utf8ToUtf16(folder + "/none.png");
  EXPECT_EQ(NWO_ReadPhotoFile(missing.c_str(), type, &data, &length), 4);
  EXPECT_EQ(NWO_ReadPhotoFile(nullptr, type, &data, &length), 4);
  EXPECT_EQ(NWO_ReadPhotoFile(missing.c_str(), nullptr, &data, &length), 1);
  EXPECT_EQ(NWO_ReadPhotoFile(missing.c_str(), type, nullptr, &length), 1);
  EXPECT_EQ(NWO_ReadPhotoFile(missing.c_str(), type, &data, nullptr), 1);
  EXPECT_EQ(data, nullptr);
}

}  // namespace
}  // namespace wirelane
