/*
 * Checks the Base64, SHA-1 and MD5 functions against fixed vectors, then against input they must
 * refuse. The Base64 and SHA-1 functions give their result through an out pointer, which the tests
 * hand to Owned; the MD5 function fills a WCHAR buffer of the caller. Zero means success, and
 * after a refusal the tests also look at what the outputs hold. The digest vectors serve both the
 * string tests and the file tests, which first write each input into a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "Owned.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

namespace {

// RFC 4648, section 10.
const std::vector<std::pair<std::string, std::string>> kBase64Vectors = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(BasewellBase64, EncodesTheRfc4648Vectors) {
  for (const auto& [plain, encoded] : kBase64Vectors) {
    char* raw = nullptr;
    EXPECT_EQ(0, PALA_Base64Encode1(reinterpret_cast<const BYTE*>(plain.data()), static_cast<INT>(plain.size()), &raw));
    Owned<char> out(raw);
    EXPECT_EQ(encoded, Text(out)) << plain;
  }
}

TEST(BasewellBase64, DecodesTheRfc4648VectorsAndBinaryData) {
  for (const auto& [plain, encoded] : kBase64Vectors) {
    // The decoder refuses an empty text, as RefusesWhatIsNotBase64 checks, so this vector only
    // works for encoding.
    if (plain.empty()) continue;
    INT length = -1;
    BYTE* raw = nullptr;
    ASSERT_EQ(0, PALA_Base64Decode1(encoded.c_str(), &length, &raw)) << encoded;
    Owned<BYTE> block(raw);
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(block.get()), static_cast<size_t>(length)));
  }
  std::string binary;
  // Every byte value occurs once, zero included, so the result has to be compared by its length
  // and not as a C string. 256 is 85 * 3 + 1, so the last group holds one byte and the padding is
  // covered too.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  char* text = nullptr;
  ASSERT_EQ(0, PALA_Base64Encode1(reinterpret_cast<const BYTE*>(binary.data()), 256, &text));
  Owned<char> encoded(text);
  INT length = 0;
  BYTE* raw = nullptr;
  ASSERT_EQ(0, PALA_Base64Decode1(encoded.get(), &length, &raw));
  Owned<BYTE> block(raw);
  EXPECT_EQ(binary, std::string(reinterpret_cast<char*>(block.get()), static_cast<size_t>(length)));
}

TEST(BasewellBase64, DecodingToleratesLineBreaksAndMissingPadding) {
  // Without padding the size of the last group decides: in "Zm9vYg" two characters are left after
  // "Zm9v", 12 bits, which give one byte; in "Zm9vYmE" three are left, 18 bits, which give two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v\r\nYmFy", "foobar"}, {" Zm9vYg==\n", "foob"}, {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}};
  for (const auto& [encoded, plain] : cases) {
    INT length = 0;
    BYTE* raw = nullptr;
    ASSERT_EQ(0, PALA_Base64Decode1(encoded.c_str(), &length, &raw)) << encoded;
    Owned<BYTE> block(raw);
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(block.get()), static_cast<size_t>(length)));
  }
}

TEST(BasewellBase64, RefusesWhatIsNotBase64) {
  // "Z" carries 6 bits, too few for a byte. The others have a foreign character, data after the
  // padding, one "=" too many, padding inside a group, the URL alphabet's "-" and "_", or nothing
  // but blanks.
  for (const std::string bad : {"", "Z", "Zm9v!", "Zg==Zg==", "Zg===", "Z=g=", "Zm9v-_", "   "}) {
    INT length = 7;
    // The odd start values prove that a refusal itself clears both outputs. The pointer is only
    // compared, never followed.
    BYTE* raw = reinterpret_cast<BYTE*>(1);
    EXPECT_NE(0, PALA_Base64Decode1(bad.c_str(), &length, &raw)) << bad;
    EXPECT_EQ(nullptr, raw) << bad;
    EXPECT_EQ(0, length) << bad;
  }
  INT length = 0;
  BYTE* raw = nullptr;
  EXPECT_NE(0, PALA_Base64Decode1(nullptr, &length, &raw));
  char* text = reinterpret_cast<char*>(1);
  EXPECT_NE(0, PALA_Base64Encode1(nullptr, 3, &text));
  EXPECT_EQ(nullptr, text);
  EXPECT_NE(0, PALA_Base64Encode1(reinterpret_cast<const BYTE*>("abc"), -1, &text));
}

// FIPS 180 and RFC 1321 test vectors.
struct DigestCase {
  std::string input;
  std::string sha1;
  std::string md5;
};
const std::vector<DigestCase> kDigestVectors = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "8215ef0796a20bcaaae116d3876c664a"},
    {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
     "9e107d9d372bb6826bd81d3542a419d6"},
};

TEST(BasewellDigest, Sha1GivesLowerCaseHex) {
  for (const auto& c : kDigestVectors) {
    char* raw = nullptr;
    ASSERT_EQ(0, PALA_Sha1(c.input.c_str(), &raw));
    Owned<char> digest(raw);
    EXPECT_EQ(c.sha1, Text(digest)) << c.input;
    raw = nullptr;
    ASSERT_EQ(0, PALA_Sha1W(qv::Utf8ToUtf16(c.input).c_str(), &raw));
    Owned<char> wideDigest(raw);
    EXPECT_EQ(c.sha1, Text(wideDigest));
  }
  char* raw = reinterpret_cast<char*>(1);
  EXPECT_NE(0, PALA_Sha1(nullptr, &raw));
  EXPECT_EQ(nullptr, raw);
}

TEST(BasewellDigest, Sha1WHashesTheUtf8FormOfTheText) {
  char* raw = nullptr;
  // U+4E2D is the bytes e4 b8 ad in UTF-8. Hashing the UTF-16 units instead would give another
  // digest than the narrow call below.
  ASSERT_EQ(0, PALA_Sha1W(u"\u4e2d", &raw));
  Owned<char> wide(raw);
  raw = nullptr;
  ASSERT_EQ(0, PALA_Sha1("\xe4\xb8\xad", &raw));
  Owned<char> narrow(raw);
  EXPECT_EQ(Text(narrow), Text(wide));
}

// Each test has a folder that no other test process can name: the tests of this suite run
// side by side, and under the sanitizer their fixtures sit at the same address in each.
class BasewellFileDigest : public ::testing::Test {
 protected:
  std::u16string Write(const std::string& name, const std::string& content) {
    return qv::Utf8ToUtf16(temp_.Write(name, content));
  }
  testkit::TempFolder temp_{"basewell-md5"};
  // Refers to the path held by temp_, so it must stay declared after it: members are initialised
  // in the order of their declaration.
  const std::filesystem::path& folder_ = temp_.path();
};

TEST_F(BasewellFileDigest, Md5OfFileContentMatchesTheVectors) {
  int n = 0;
  for (const auto& c : kDigestVectors) {
    const std::u16string path = Write("f" + std::to_string(n++), c.input);
    WCHAR out[256];
    ASSERT_EQ(0, PALA_GetMD5ByFilePathW2(path.c_str(), out, 256));
    EXPECT_EQ(qv::Utf8ToUtf16(c.md5), std::u16string(out));
  }
  // A file larger than one read chunk.
  const std::u16string big = Write("big", std::string(200 * 1024, 'a'));
  WCHAR out[64];
  ASSERT_EQ(0, PALA_GetMD5ByFilePathW2(big.c_str(), out, 64));
  EXPECT_EQ(u"87803ac1cabd226eeb9c7665efe2a758", std::u16string(out));
}

TEST_F(BasewellFileDigest, MissingFileOrSmallBufferGivesAnEmptyText) {
  WCHAR out[64] = u"stale";
  const std::u16string missing = qv::Utf8ToUtf16((folder_ / "none").string());
  EXPECT_NE(0, PALA_GetMD5ByFilePathW2(missing.c_str(), out, 64));
  EXPECT_EQ(std::u16string(), out);
  const std::u16string path = Write("x", "abc");
  // The first call emptied the buffer. Without old text in it again, the last check would pass
  // even if the second call wrote nothing.
  std::u16string(u"stale").copy(out, 6);
  EXPECT_NE(0, PALA_GetMD5ByFilePathW2(path.c_str(), out, 32));  // 32 digits need 33
  EXPECT_EQ(std::u16string(), out);
}

}  // namespace
