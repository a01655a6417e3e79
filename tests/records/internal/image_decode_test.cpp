/*
 * Decodes Base64 text into image records and checks the bytes, the length and the ownership of the
 * block. Two tests go through the record's decode call; the last hands a record's pointer and
 * length straight to DecodeBase64Block. Block sizes and leaks are read from heapwell, logged
 * failures from journo.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "heapwell/heapwell.h"
#include "journo/journo.h"
#include "records/types/ImageDecode.h"

namespace {

using wirelane::records::DecodeBase64Block;

TEST(ImageDecode, ValidTextGivesTheBytesInABlockTwoBytesLonger) {
  const struct {
    const char* text;
    const char* bytes;
    uint32_t length;
  } cases[] = {
      {"AQID", "\x01\x02\x03", 3},
      {"/9j/4A==", "\xFF\xD8\xFF\xE0", 4},
      {"aGVsbG8gd29ybGQ=", "hello world", 11},
  };
  for (const auto& c : cases) {
    NWOS_ImageBuffer2* image = NWOS_ImageBuffer2_New(1);
    NWOS_ImageBuffer2_DecodeFromBase64(c.text, image);
    ASSERT_NE(image->imageData, nullptr) << c.text;
    // Fatal, so that memcmp never reads c.length bytes from a shorter result.
    ASSERT_EQ(image->length, c.length) << c.text;
    EXPECT_EQ(0, std::memcmp(image->imageData, c.bytes, c.length)) << c.text;
    heapwell::Tag tag;
    ASSERT_TRUE(heapwell::TagOf(image->imageData, &tag));
    // For AQID the block is 5 bytes while length stays 3.
    EXPECT_EQ(tag.size, c.length + 2);
    EXPECT_EQ(tag.function, "NWO_alloc");

    NWOS_ImageBuffer2* copy = NWOS_ImageBuffer2_Dup(image);  // a copy is exactly as long
    ASSERT_TRUE(heapwell::TagOf(copy->imageData, &tag));
    EXPECT_EQ(tag.size, c.length);
    NWOS_ImageBuffer2_Free(copy);
    NWOS_ImageBuffer2_Free(image);
  }
}

TEST(ImageDecode, NothingToDecodeLeavesTheImageAsItWas) {
  NWOS_ImageBuffer2* image = NWOS_ImageBuffer2_New(1);
  // Drops earlier messages, which could otherwise trip the check that no failure was logged.
  journo::ClearRecent();
  NWOS_ImageBuffer2_DecodeFromBase64(nullptr, image);
  NWOS_ImageBuffer2_DecodeFromBase64("", image);
  EXPECT_EQ(image->imageData, nullptr);
  EXPECT_FALSE(journo::Contains("base64 decode failed"));

  NWOS_ImageBuffer2_DecodeFromBase64("AQID", image);
  BYTE* kept = image->imageData;
  NWOS_ImageBuffer2_DecodeFromBase64("!!not base64!!", image);
  EXPECT_EQ(image->imageData, kept);
  EXPECT_EQ(image->length, 3u);
  EXPECT_TRUE(journo::Contains("base64 decode failed", "client_debug"));
  NWOS_ImageBuffer2_Free(image);
}

TEST(ImageDecode, DecodingOverAnEarlierBlockReleasesIt) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_ImageBuffer* image = NWOS_ImageBuffer_New(1);
  ASSERT_TRUE(DecodeBase64Block("AQID", &image->pBuffer, &image->length));
  // Overwrites the record's only pointer to the first block, so the final Free cannot reach it;
  // unless this call releases it, the live count ends too high.
  ASSERT_TRUE(DecodeBase64Block("AQIDBA==", &image->pBuffer, &image->length));
  EXPECT_EQ(image->length, 4u);
  NWOS_ImageBuffer_Free(image);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

}  // namespace
