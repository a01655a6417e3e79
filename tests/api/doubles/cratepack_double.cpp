// A zip library whose buffer compression works on the first call and fails on the next, and
// so on by turns: a folder-share answer then packs its first chunk and fails on its second.
// Uncompressing always works, so what it packed can be read back.
#include <zlib.h>

#include <atomic>

namespace {
std::atomic<unsigned> g_compressCalls{0};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ZIPA_CompressBuffer(const unsigned char* input, int inputLength,
                                                               unsigned char* output, int* outputLength) {
  if (++g_compressCalls % 2 == 0) return -1;
  if (!input || inputLength < 0 || !output || !outputLength || *outputLength < 0) return -1;
  uLongf length = static_cast<uLongf>(*outputLength);
  const int rc = compress2(output, &length, input, static_cast<uLong>(inputLength), Z_DEFAULT_COMPRESSION);
  if (rc == Z_BUF_ERROR) return 2;
  if (rc != Z_OK) return -1;
  *outputLength = static_cast<int>(length);
  return 0;
}

__attribute__((visibility("default"))) int ZIPA_UncompressBuffer(const unsigned char* input, int inputLength,
                                                                 unsigned char* output, int* outputLength) {
  if (!input || inputLength < 0 || !output || !outputLength || *outputLength < 0) return -1;
  uLongf length = static_cast<uLongf>(*outputLength);
  const int rc = uncompress(output, &length, input, static_cast<uLong>(inputLength));
  if (rc == Z_BUF_ERROR) return 2;
  if (rc != Z_OK) return -1;
  *outputLength = static_cast<int>(length);
  return 0;
}

}  // extern "C"
