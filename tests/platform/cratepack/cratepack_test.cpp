/*
 * Tests the gzip and zlib buffer functions by packing samples, expanding them with zlib itself and
 * then with the library's own functions. Length arguments carry the buffer's capacity in and the
 * byte count out. The tests expect 0 for success, 1 for bad arguments, 2 for too small an output
 * buffer and 3 for damaged input. A last test loads the shared library and looks the functions up
 * by name.
 */
#include "cratepack/cratepack.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Expands with zlib directly, so the check does not trust the library under test.
std::string GunzipIndependently(const char* data, int length) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper.
  EXPECT_EQ(Z_OK, inflateInit2(&stream, 15 + 16));
  // Z_FINISH in one call needs room for the whole result; 1 MiB is ample for the largest sample of
  // 100000 bytes.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&stream, Z_FINISH));
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

std::string RandomBytes(size_t n) {
  // The fixed seed gives the same bytes on each run. Such data hardly compresses, so it tests
  // output that is no smaller than its input.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Sample {
  const char* name;
  std::string data;
};

// The last sample passes its length of 5, since the string would otherwise end at the first zero
// byte.
std::vector<Sample> Samples() {
  return {{"one byte", "x"},
          {"json line", "{\"app\":\"quorvel_vuv\",\"os\":\"windows\"}"},
          {"repetitive", std::string(100000, 'a')},
          {"random", RandomBytes(5000)},
          {"zero bytes inside", std::string("a\0b\0c", 5)}};
}

TEST(Cratepack, GzipStreamsExpandToTheInput) {
  for (const auto& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    const int n = static_cast<int>(sample.data.size());
    // The spare room is needed because tiny or random input grows when packed.
    std::vector<char> out(n + 1024);
    int outLength = static_cast<int>(out.size());
    ASSERT_EQ(0, GZIPA_CompressBuffer("/tmp/unused.gz", sample.data.data(), n, out.data(), &outLength));
    // A gzip header of 10 bytes and a trailer of 8 make 18, so a valid stream must be longer.
    ASSERT_GT(outLength, 18);
    EXPECT_EQ('\x1f', out[0]);
    EXPECT_EQ('\x8b', out[1]);
    EXPECT_EQ(sample.data, GunzipIndependently(out.data(), outLength));

    std::string back(n, '\0');
    // The capacity is exactly the plain size: expanding must not demand spare room.
    int backLength = n;
    ASSERT_EQ(0, GZIPA_UncompressBuffer(out.data(), outLength, back.data(), &backLength));
    EXPECT_EQ(n, backLength);
    EXPECT_EQ(sample.data, back);
  }
}

TEST(Cratepack, ZlibBlocksRoundTrip) {
  for (const auto& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    const int n = static_cast<int>(sample.data.size());
    std::vector<unsigned char> packed(n + 1024);
    int packedLength = static_cast<int>(packed.size());
    const auto* in = reinterpret_cast<const unsigned char*>(sample.data.data());
    ASSERT_EQ(0, ZIPA_CompressBuffer(in, n, packed.data(), &packedLength));

    uLongf plainLength = n;
    std::string plain(n, '\0');
    // zlib's own call expects a zlib wrapper, so this also shows that the ZIPA functions do not
    // write gzip.
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLength, packed.data(), packedLength));
    EXPECT_EQ(sample.data, plain);

    std::string back(n, '\0');
    int backLength = n;
    ASSERT_EQ(0, ZIPA_UncompressBuffer(packed.data(), packedLength, reinterpret_cast<unsigned char*>(back.data()),
                                       &backLength));
    EXPECT_EQ(sample.data, back);
  }
}

TEST(Cratepack, SmallOutputAsksForMoreUntilItFits) {
  const std::string text(50000, 'q');
  std::vector<unsigned char> packed(text.size());
  int packedLength = static_cast<int>(packed.size());
  ASSERT_EQ(0, ZIPA_CompressBuffer(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                                   packed.data(), &packedLength));
  // The caller's loop: double the buffer while the answer is 2.
  std::vector<unsigned char> out(16);
  int attempts = 0;
  int outLength = 0;
  int rc = 2;
  while (rc == 2) {
    // The buffer doubles before each try, so the capacities run 32, 64 and so on; 50000 bytes
    // first fit at 65536, the twelfth attempt, well under the limit of 20.
    out.resize(out.size() * 2);
    // The call overwrites the length, so the capacity must be stored again for each try.
    outLength = static_cast<int>(out.size());
    rc = ZIPA_UncompressBuffer(packed.data(), packedLength, out.data(), &outLength);
    ASSERT_LT(++attempts, 20);
  }
  ASSERT_EQ(0, rc);
  EXPECT_EQ(text, std::string(out.begin(), out.begin() + outLength));

  char tiny[4];
  int tinyLength = sizeof tiny;
  // When compressing into too small a buffer, the length must come back larger than the capacity
  // given.
  EXPECT_EQ(2, GZIPA_CompressBuffer(nullptr, text.data(), static_cast<int>(text.size()), tiny, &tinyLength));
  EXPECT_GT(tinyLength, 4);
}

TEST(Cratepack, DamagedOrMissingInputFails) {
  const std::string garbage = "this is not a compressed stream at all";
  char out[256];
  int outLength = sizeof out;
  EXPECT_EQ(3, GZIPA_UncompressBuffer(garbage.data(), static_cast<int>(garbage.size()), out, &outLength));
  // The failed call may have changed the length, so it is restored.
  outLength = sizeof out;
  EXPECT_EQ(3, ZIPA_UncompressBuffer(reinterpret_cast<const unsigned char*>(garbage.data()),
                                     static_cast<int>(garbage.size()), reinterpret_cast<unsigned char*>(out),
                                     &outLength));
  // Null input, a null length pointer and a negative size must each be reported as bad arguments.
  EXPECT_EQ(1, GZIPA_CompressBuffer(nullptr, nullptr, 3, out, &outLength));
  EXPECT_EQ(1, GZIPA_CompressBuffer(nullptr, "abc", 3, out, nullptr));
  EXPECT_EQ(1, ZIPA_CompressBuffer(reinterpret_cast<const unsigned char*>("abc"), -1,
                                   reinterpret_cast<unsigned char*>(out), &outLength));
}

TEST(Cratepack, CallersFindTheFunctionsByName) {
  // RTLD_NOW resolves symbols while loading, so an unresolved function fails here and not at its
  // first call.
  void* module = dlopen("libCratepack.so", RTLD_NOW);
  ASSERT_NE(nullptr, module) << dlerror();
  for (const char* name : {"GZIPA_CompressBuffer", "GZIPA_UncompressBuffer", "ZIPA_CompressBuffer",
                           "ZIPA_UncompressBuffer"}) {
    // The lookup uses plain names, so the functions must be exported without C++ name mangling.
    EXPECT_NE(nullptr, dlsym(module, name)) << name;
  }
  dlclose(module);
}

}  // namespace
