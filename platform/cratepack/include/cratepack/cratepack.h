// Compression of memory buffers: gzip streams and zlib blocks. Callers load the library by
// name ("Cratepack.dll") and look the functions up, so every function is a plain C export.
//
// Result codes: 0 done; 2 the output buffer is too small (the in/out length then holds the
// size that would be needed when it is known, else it is unchanged); 1 bad arguments;
// 3 the input is not a valid stream.
#pragma once

#include "win32/wintypes.h"

extern "C" {
// Compresses input into a gzip stream. *outputLength is the output buffer's size on entry and
// the stream's size on return. The temporary file path is accepted for the callers' sake and
// not used: everything happens in memory.
int GZIPA_CompressBuffer(const char* temporaryFilePath, const char* input, int inputLength, char* output,
                         int* outputLength);
// Expands a gzip stream (the inverse of GZIPA_CompressBuffer).
int GZIPA_UncompressBuffer(const char* input, int inputLength, char* output, int* outputLength);
// zlib-format block compression and expansion.
int ZIPA_CompressBuffer(const unsigned char* input, int inputLength, unsigned char* output, int* outputLength);
int ZIPA_UncompressBuffer(const unsigned char* input, int inputLength, unsigned char* output, int* outputLength);
}

namespace cratepack {
constexpr int kDone = 0;
constexpr int kBadArguments = 1;
constexpr int kOutputTooSmall = 2;
constexpr int kBadStream = 3;
}  // namespace cratepack
