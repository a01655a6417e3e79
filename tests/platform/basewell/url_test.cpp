/*
 * Runs the PALA URL, encoding and version functions over tables of inputs and expected outputs.
 * Parsing and scheme detection exist in a narrow and a wide form, and one row drives both, the
 * wide text being converted from the same UTF-8, so the two forms must agree. Encoded strings come
 * back through an out pointer, which Owned takes over before the comparison. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Owned.h"
#include "win32/textconv.h"

namespace {

struct ParseCase {
  std::string url;
  int scheme;
  std::string host;
  std::string path;
  // The explicit port, or the scheme's default when the URL names none: 80 for http, 443 for
  // https, 21 for ftp.
  int port;
};

TEST(BasewellUrl, SplitsUrlsIntoSchemeHostPathAndPort) {
  const std::vector<ParseCase> cases = {
      {"http://example.com", 3, "example.com", "/", 80},
      {"https://example.com/", 4, "example.com", "/", 443},
      {"https://im.example.com:8443/serv/upload?a=1&b=2", 4, "im.example.com", "/serv/upload?a=1&b=2", 8443},
      {"HTTP://Example.com/Path", 3, "Example.com", "/Path", 80},
      {"http://user:pw@10.0.0.1:8080/x#frag", 3, "10.0.0.1", "/x", 8080},
      {"http://[::1]:9000/v6", 3, "[::1]", "/v6", 9000},
      {"ftp://files.example.com/pub", 1, "files.example.com", "/pub", 21},
      {"http://example.com/a b?q=x y", 3, "example.com", "/a b?q=x y", 80},
      {"http://example.com?only=query", 3, "example.com", "/?only=query", 80},
  };
  for (const auto& c : cases) {
    // No row expects -9, so a parser that succeeds without writing the scheme still fails the
    // comparison.
    INT scheme = -9;
    char host[128], path[128];
    WORD port = 0;
    ASSERT_EQ(0, PALA_ParseURLA(c.url.c_str(), &scheme, host, 128, path, 128, &port)) << c.url;
    EXPECT_EQ(c.scheme, scheme) << c.url;
    EXPECT_EQ(c.host, std::string(host)) << c.url;
    EXPECT_EQ(c.path, std::string(path)) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    WCHAR wideHost[128], widePath[128];
    // Reset, or the wide call could pass on what the narrow call left behind.
    scheme = -9;
    port = 0;
    ASSERT_EQ(0, PALA_ParseURLW(qv::Utf8ToUtf16(c.url).c_str(), &scheme, wideHost, 128, widePath, 128, &port));
    EXPECT_EQ(qv::Utf8ToUtf16(c.host), std::u16string(wideHost));
    EXPECT_EQ(qv::Utf8ToUtf16(c.path), std::u16string(widePath));
    EXPECT_EQ(c.port, port);
  }
}

TEST(BasewellUrl, RefusesUrlsWithoutSchemeOrHostAndPartsThatDoNotFit) {
  for (const std::string bad : {"", "example.com/path", "/relative", "http://", "http:///path", "://x"}) {
    INT scheme = 7;
    // Filled beforehand so the checks below prove that a refused URL clears its outputs instead of
    // leaving them untouched.
    char host[64] = "stale", path[64] = "stale";
    WORD port = 7;
    EXPECT_NE(0, PALA_ParseURLA(bad.c_str(), &scheme, host, 64, path, 64, &port)) << bad;
    EXPECT_EQ(0, scheme) << bad;
    EXPECT_STREQ("", host);
    EXPECT_STREQ("", path);
    EXPECT_EQ(0, port);
  }
  INT scheme = 0;
  // The host has 23 characters and this buffer holds 7 plus the terminator. The call must fail
  // with an empty host, not a shortened one.
  char host[8], path[64];
  WORD port = 0;
  EXPECT_NE(0, PALA_ParseURLA("https://a-long-host.example.com/", &scheme, host, 8, path, 64, &port));
  EXPECT_STREQ("", host);
}

TEST(BasewellUrl, TellsWhetherATextStartsWithAScheme) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"http://a", 3},   {"HTTPS://a", 4}, {"ftp://a", 1},     {"file:///tmp", 5}, {"ws://a", -1},
      {"svn+ssh://a", -1}, {"a.com", 0},    {"a.com/x://y", 0}, {"://a", 0},        {"1http://a", 0}, {"", 0},
  };
  for (const auto& [url, type] : cases) {
    EXPECT_EQ(type, PALA_GetURLTypeA(url.c_str())) << url;
    EXPECT_EQ(type, PALA_GetURLTypeW(qv::Utf8ToUtf16(url).c_str())) << url;
  }
  EXPECT_EQ(0, PALA_GetURLTypeA(nullptr));
}

TEST(BasewellUrl, EncodeUrlHeader2EncodesAllButUnreservedCharacters) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"report.docx", u"report.docx"},
      {u"my file (1).txt", u"my%20file%20%281%29.txt"},
      {u"a&b=c/d?e#f", u"a%26b%3Dc%2Fd%3Fe%23f"},
      {u"\u62a5\u544a.pdf", u"%E6%8A%A5%E5%91%8A.pdf"},
      {u"~-._", u"~-._"},
      {u"", u""},
  };
  for (const auto& [plain, encoded] : cases) {
    WCHAR* raw = nullptr;
    ASSERT_EQ(0, PALA_EncodeUrlHeader2(plain.c_str(), &raw));
    Owned<WCHAR> out(raw);
    EXPECT_EQ(encoded, Text(out));
  }
}

TEST(BasewellUrl, EncodeUrlHeader3EncodesOnlyTheGivenSet) {
  // '&' and '=' are not in the set, so query separators survive while '+' and '%' are encoded. The
  // tab and the Chinese character are encoded although the set lacks them too.
  const std::u16string reserved = u"\"<>%\\^[]`+$,@:;/!# ";
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"a=1&b=2", u"a=1&b=2"},
      {u"name=John Doe&x=a+b", u"name=John%20Doe&x=a%2Bb"},
      {u"t=2024-03-01T12:00:00", u"t=2024-03-01T12%3A00%3A00"},
      {u"p=50%&q=\"x\"", u"p=50%25&q=%22x%22"},
      {u"n=\u4e2d\t", u"n=%E4%B8%AD%09"},
  };
  for (const auto& [plain, encoded] : cases) {
    WCHAR* raw = nullptr;
    ASSERT_EQ(0, PALA_EncodeUrlHeader3(plain.c_str(), reserved.c_str(), &raw));
    Owned<WCHAR> out(raw);
    EXPECT_EQ(encoded, Text(out));
  }
  // A non-null start value shows that the failing call itself writes null.
  WCHAR* raw = reinterpret_cast<WCHAR*>(1);
  EXPECT_NE(0, PALA_EncodeUrlHeader3(nullptr, reserved.c_str(), &raw));
  EXPECT_EQ(nullptr, raw);
}

TEST(BasewellUrl, ComparesVersionsNumberByNumber) {
  struct Case {
    std::u16string left, right;
    int sign;
  };
  // Parts compare as numbers, so 1.2 is below 1.10, and absent parts count as zero, so 1.0 equals
  // 1.0.0.
  const std::vector<Case> cases = {
      {u"1.0", u"1.0", 0},       {u"1.0", u"1.0.0", 0},     {u"1.2", u"1.10", -1},   {u"2.0", u"1.99.99", 1},
      {u"1.0.1", u"1.0", 1},     {u"", u"0", 0},            {u"3.1a", u"3.1", 1},    {u"3.1a", u"3.1b", -1},
      {u"10.0.0.1", u"9.9.9.9", 1}, {u"1.02", u"1.2", 0},
  };
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sign, sign(PALA_VersionCompare(c.left.c_str(), c.right.c_str())))
        << qv::Utf16ToUtf8(c.left) << " vs " << qv::Utf16ToUtf8(c.right);
    EXPECT_EQ(-c.sign, sign(PALA_VersionCompare(c.right.c_str(), c.left.c_str())));
  }
  EXPECT_EQ(0, PALA_VersionCompare(nullptr, nullptr));
}

}  // namespace
