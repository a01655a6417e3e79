/*
 * Compresses and expands whole memory buffers with zlib, in one call each and with no state kept
 * between calls. The four exports only choose the wrapper, gzip or zlib, and pass on to Deflate or
 * Inflate, which share the argument check. The length pointer carries the output's capacity in and
 * the number of bytes written out.
 */
#include "cratepack/cratepack.h"

#include <zlib.h>

#include <climits>

namespace cratepack {
namespace {

// zlib's window bits: 15 for the zlib wrapper, +16 for the gzip wrapper.
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;

// A null output passes only with a capacity of 0. Deflate then reports kOutputTooSmall with the
// size to allocate, so it can serve as a size query.
bool ValidArguments(const void* input, int inputLength, const void* output, const int* outputLength) {
  return input && inputLength >= 0 && outputLength && *outputLength >= 0 && (output || *outputLength == 0);
}

int Deflate(const void* input, int inputLength, void* output, int* outputLength, int windowBits) {
  if (!ValidArguments(input, inputLength, output, outputLength)) return kBadArguments;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return kBadArguments;
  // Must be asked while the stream is still open, before deflateEnd. It is a worst case, so a
  // buffer of this size is enough for a second try.
  const uLong bound = deflateBound(&stream, static_cast<uLong>(inputLength));
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  stream.avail_in = static_cast<uInt>(inputLength);
  stream.next_out = static_cast<Bytef*>(output);
  stream.avail_out = static_cast<uInt>(*outputLength);
  // All input is supplied at once, so anything but Z_STREAM_END is treated as a lack of output
  // space.
  const int rc = deflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    // A bound that an int can't hold is not reported; the length then stays unchanged.
    if (bound <= static_cast<uLong>(INT_MAX)) *outputLength = static_cast<int>(bound);
    return kOutputTooSmall;
  }
  *outputLength = static_cast<int>(produced);
  return kDone;
}

// Unlike Deflate, it can't tell the size needed in advance, so *outputLength changes only on
// success.
int Inflate(const void* input, int inputLength, void* output, int* outputLength, int windowBits) {
  if (!ValidArguments(input, inputLength, output, outputLength)) return kBadArguments;
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return kBadArguments;
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  stream.avail_in = static_cast<uInt>(inputLength);
  stream.next_out = static_cast<Bytef*>(output);
  stream.avail_out = static_cast<uInt>(*outputLength);
  const int rc = inflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  inflateEnd(&stream);
  if (rc == Z_STREAM_END) {
    *outputLength = static_cast<int>(produced);
    return kDone;
  }
  // Z_BUF_ERROR with the whole output used means the stream goes on past the buffer.
  if ((rc == Z_BUF_ERROR || rc == Z_OK) && stream.avail_out == 0) return kOutputTooSmall;
  // Covers damaged data, the wrong wrapper, and input that ends too early while output space
  // remains.
  return kBadStream;
}

}  // namespace
}  // namespace cratepack

extern "C" {

int GZIPA_CompressBuffer(const char* /*temporaryFilePath*/, const char* input, int inputLength, char* output,
                         int* outputLength) {
  return cratepack::Deflate(input, inputLength, output, outputLength, cratepack::kGzipWindow);
}

int GZIPA_UncompressBuffer(const char* input, int inputLength, char* output, int* outputLength) {
  return cratepack::Inflate(input, inputLength, output, outputLength, cratepack::kGzipWindow);
}

int ZIPA_CompressBuffer(const unsigned char* input, int inputLength, unsigned char* output, int* outputLength) {
  return cratepack::Deflate(input, inputLength, output, outputLength, cratepack::kZlibWindow);
}

int ZIPA_UncompressBuffer(const unsigned char* input, int inputLength, unsigned char* output, int* outputLength) {
  return cratepack::Inflate(input, inputLength, output, outputLength, cratepack::kZlibWindow);
}

}  // extern "C"
