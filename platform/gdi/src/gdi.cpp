/*
 * Keeps 32-bit ARGB pictures in memory and offers them through GDI and GDI+ style calls, with
 * libpng and stb doing most of the coding. Handles from CreateBitmap and CreateSurface are
 * addresses of Surface objects, listed in two sets under one lock, and a call looks its handle up
 * there before using it. Bitmap::FromStream recognises a picture by its first bytes, checks its
 * size, then decodes it into one pixel vector per frame. Encode turns the current pixels back into
 * file bytes for both Save methods. Graphics holds a pointer into a bitmap's or surface's pixels
 * and blends images onto it, so its target must outlive it.
 */
#include "gdi/gdi.h"

#include <png.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "win32/textconv.h"

namespace Gdiplus {

const GUID ImageFormatMemoryBMP = {0xb96b3caa, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID ImageFormatBMP = {0xb96b3cab, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID ImageFormatJPEG = {0xb96b3cae, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID ImageFormatPNG = {0xb96b3caf, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID ImageFormatGIF = {0xb96b3cb0, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID ImageFormatIcon = {0xb96b3cb5, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID FrameDimensionTime = {0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};
const GUID FrameDimensionPage = {0x7462dc86, 0x6180, 0x4c7e, {0x8e, 0x3f, 0xee, 0x73, 0x33, 0xa7, 0xa4, 0x83}};

}  // namespace Gdiplus

using namespace Gdiplus;

namespace {

// Guards both handle sets. It is built on first use, so code running during static initialisation
// can already take it.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

// Backs both bitmap handles and surface contexts. Rows are stored top first without padding, so
// pixel (x, y) is at y * width + x, and both creators refuse sides of zero or less.
struct Surface {
  int width;
  int height;
  std::vector<uint32_t> pixels;
};

// Handles are object addresses; the sets refuse closed or foreign ones.
std::set<Surface*>& Surfaces() {
  static std::set<Surface*> surfaces;
  return surfaces;
}
// Kept apart from Surfaces() so that a surface context passed as a bitmap handle is not found, and
// the other way round.
std::set<Surface*>& Bitmaps() {
  static std::set<Surface*> bitmaps;
  return bitmaps;
}

int g_dpiX = 96;
int g_dpiY = 96;
// Startups minus shutdowns. It is atomic because it is changed without taking Lock().
std::atomic<int> g_started{0};

// Compares the address only and does not read through the handle, so a stale or made-up value
// simply yields null. The caller must hold Lock() and keep it while using the result.
Surface* FindIn(std::set<Surface*>& set, HANDLE handle) {
  auto it = set.find(static_cast<Surface*>(handle));
  return it == set.end() ? nullptr : *it;
}

// The sides are widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits
// and pass the test.
bool TooLarge(uint64_t width, uint64_t height, uint64_t frames = 1) {
  return width * height * frames > qv::gdi::kMaxPicturePixels;
}

// The frames a GIF holds, counted from its blocks without decoding them: each frame is
// decoded onto a canvas of its own.
uint64_t GifFrameCount(const unsigned char* data, size_t size) {
  // Steps over a colour table if bit 7 says there is one. The low three bits n give 2^(n+1)
  // entries of 3 bytes: 0xF7 has n = 7, so 256 entries, and a table at offset 13 ends at 781.
  auto skipTable = [&](size_t at, unsigned char packed) {
    return (packed & 0x80) ? at + 3 * (size_t(1) << ((packed & 7) + 1)) : at;
  };
  // Sub-blocks are a length byte followed by that many bytes, and a zero length ends the chain.
  // The result may lie past the end of the data, so callers must compare it with size before
  // reading.
  auto skipSubBlocks = [&](size_t at) {
    while (at < size) {
      const size_t length = data[at++];
      if (length == 0) break;
      at += length;
    }
    return at;
  };
  // The signature and screen descriptor take 13 bytes together, and the byte at offset 10
  // describes the global colour table.
  if (size < 13) return 0;
  size_t at = skipTable(13, data[10]);
  uint64_t frames = 0;
  while (at < size) {
    const unsigned char kind = data[at];
    if (kind == 0x21) {
      // An extension: two bytes, the introducer and its label, come before its sub-blocks.
      at = skipSubBlocks(at + 2);
    } else if (kind == 0x2C) {
      // An image descriptor is 10 bytes and its last byte describes the local colour table. A
      // descriptor cut short is not counted.
      if (at + 10 > size) break;
      ++frames;
      // The extra 1 steps over the code size byte between the local table and the compressed data.
      at = skipSubBlocks(skipTable(at + 10, data[at + 9]) + 1);
    } else {
      // The trailer, or a byte that starts no known block, ends the count. The frames found so far
      // still stand.
      break;
    }
  }
  return frames;
}

// Turns the byte order R, G, B, A of libpng and stb into one 0xAARRGGBB value: bytes 10 20 30 FF
// (hex) become 0xFF102030.
uint32_t FromRgba(const unsigned char* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

// The reverse of FromRgba for a whole picture. Shifts are used rather than a memory copy, so the
// byte order of the machine does not matter.
std::vector<unsigned char> ToRgba(const std::vector<uint32_t>& pixels) {
  std::vector<unsigned char> out(pixels.size() * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    out[i * 4 + 0] = static_cast<unsigned char>(pixels[i] >> 16);
    out[i * 4 + 1] = static_cast<unsigned char>(pixels[i] >> 8);
    out[i * 4 + 2] = static_cast<unsigned char>(pixels[i]);
    out[i * 4 + 3] = static_cast<unsigned char>(pixels[i] >> 24);
  }
  return out;
}

// The length is passed separately because the icon signature contains zero bytes, at which a C
// string comparison would stop.
bool StartsWith(const std::string& bytes, const char* prefix, size_t length) {
  return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}

// How the decoded formats begin: PNG, icon, GIF, JPEG, BMP.
const std::pair<const char*, size_t> kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", 8}, {"\0\0\1\0", 4}, {"GIF8", 4}, {"\xff\xd8", 2}, {"BM", 2}};

struct Encoder {
  CLSID clsid;
  // Encode chooses the writer by comparing this address, not the GUID's value, so it must point at
  // the ImageFormat constants themselves.
  const GUID* format;
  const char16_t* name;
  const char16_t* description;
  const char16_t* extensions;
  const char16_t* mime;
};

// GetImageEncoders hands the entries out in this order. Icons can be read but have no entry here,
// so they cannot be written.
const Encoder kEncoders[] = {
    {{0x557cf400, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}, &ImageFormatBMP,
     u"Built-in BMP Codec", u"BMP", u"*.BMP;*.DIB;*.RLE", u"image/bmp"},
    {{0x557cf401, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}, &ImageFormatJPEG,
     u"Built-in JPEG Codec", u"JPEG", u"*.JPG;*.JPEG;*.JPE;*.JFIF", u"image/jpeg"},
    {{0x557cf402, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}, &ImageFormatGIF,
     u"Built-in GIF Codec", u"GIF", u"*.GIF", u"image/gif"},
    {{0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}}, &ImageFormatPNG,
     u"Built-in PNG Codec", u"PNG", u"*.PNG", u"image/png"},
};

// One still GIF frame. Colours are exact when the picture has at most 255 of them, else
// a 6x7x6 colour cube; pixels with alpha below half are transparent (index 255). The
// image data uses 9-bit literal codes with a clear code before the table would widen
// them: valid for every decoder, and no LZW dictionary is needed.
std::string EncodeGif(const std::vector<uint32_t>& pixels, int width, int height) {
  constexpr uint32_t kTransparent = 255;
  std::map<uint32_t, uint32_t> exact;
  for (uint32_t p : pixels) {
    // Collecting stops at 256 colours, one more than fits beside the transparent index. That is
    // enough to know the cube is needed, and it keeps the map small for photographs.
    if ((p >> 24) >= 128 && exact.size() <= 255) exact.emplace(p & 0xFFFFFFu, 0);
  }
  bool cube = exact.size() > 255;
  std::vector<uint32_t> palette(256, 0);
  if (cube) {
    for (uint32_t i = 0; i < 252; ++i) {
      // Undoes index = r * 42 + g * 6 + b, with r and b from 0 to 5 and g from 0 to 6. For i = 251
      // this gives r = 5, g = 6, b = 5, which is white. The cube fills 0 to 251 and so leaves 255
      // free.
      palette[i] = ((i / 42) * 51) << 16 | (((i / 6) % 7) * 255 / 6) << 8 | ((i % 6) * 51);
    }
  } else {
    uint32_t next = 0;
    // The map is sorted by colour, so the same set of colours gives the same palette whatever the
    // order of the pixels.
    for (auto& entry : exact) {
      palette[next] = entry.first;
      entry.second = next++;
    }
  }
  auto index = [&](uint32_t p) -> uint32_t {
    // Must come before the lookup: transparent pixels were not collected, and exact[] would add
    // their colour with index 0.
    if ((p >> 24) < 128) return kTransparent;
    if (!cube) return exact[p & 0xFFFFFFu];
    // Rounds to the nearest cube level by looking at the remainder. For red 130, 650 / 255 is 2
    // with remainder 140, which is over 127, so level 3 (153) is taken rather than level 2 (102).
    uint32_t r = ((p >> 16) & 255) * 5 / 255 + (((p >> 16) & 255) * 5 % 255 > 127);
    uint32_t g = ((p >> 8) & 255) * 6 / 255 + (((p >> 8) & 255) * 6 % 255 > 127);
    uint32_t b = (p & 255) * 5 / 255 + ((p & 255) * 5 % 255 > 127);
    return r * 42 + g * 6 + b;
  };
  std::string out = "GIF89a";
  // GIF stores 16-bit numbers low byte first.
  auto put16 = [&](int v) {
    out += char(v & 255);
    out += char((v >> 8) & 255);
  };
  put16(width);
  put16(height);
  out += char(0xF7);  // global table of 256 colours
  out += '\0';
  out += '\0';
  for (uint32_t c : palette) {
    out += char((c >> 16) & 255);
    out += char((c >> 8) & 255);
    out += char(c & 255);
  }
  // Opens the graphic control extension, whose 4 payload bytes are the flags, a 16-bit delay and
  // the transparent index. A zero byte then closes it.
  out += "\x21\xF9\x04";
  out += char(0x01);  // a transparent index is given
  put16(0);
  out += char(kTransparent);
  out += '\0';
  out += ',';
  put16(0);
  put16(0);
  put16(width);
  put16(height);
  out += '\0';
  // A minimum code size of 8 makes 256 the clear code and 257 the end code, and codes start out 9
  // bits wide.
  out += char(8);
  std::string data;
  uint32_t bits = 0;
  int count = 0;
  // Packs codes from the lowest bit up. The first clear code, 256, gives a byte of 0 and leaves a
  // single 1 bit waiting, which becomes the lowest bit of the next byte.
  auto code = [&](uint32_t value) {
    bits |= value << count;
    count += 9;
    while (count >= 8) {
      data += char(bits & 255);
      bits >>= 8;
      count -= 8;
    }
  };
  int sinceClear = 0;
  code(256);
  for (uint32_t p : pixels) {
    // A decoder adds a table entry for each code after the first following a clear. 250 literals
    // add 249 entries, 258 to 506, so the table stays short of 512, where codes would grow to 10
    // bits and the stream would be misread.
    if (sinceClear == 250) {
      code(256);
      sinceClear = 0;
    }
    code(index(p));
    ++sinceClear;
  }
  code(257);
  // Writes the last bits, padded with zeros; without this the end code could be cut off.
  if (count > 0) data += char(bits & 255);
  // A sub-block's length must fit in one byte, so 600 bytes go out as 255, 255 and 90. The zero
  // byte after the loop ends the chain.
  for (size_t at = 0; at < data.size(); at += 255) {
    size_t piece = std::min<size_t>(255, data.size() - at);
    out += char(piece);
    out.append(data, at, piece);
  }
  out += '\0';
  out += ';';
  return out;
}

// The callback stb writes through. It may be called many times for one picture, so it appends.
void AppendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Reads byte by byte, so the pointer needs no alignment. The caller must have checked that four
// bytes are there.
uint32_t Le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Reading the header first lets the size be checked before memory for the pixels is reserved. The
// output arguments are changed only on success.
bool DecodePng(const unsigned char* data, size_t length, int& width, int& height, std::vector<uint32_t>& pixels) {
  png_image png;
  // libpng's simplified interface requires the struct to be zeroed, with the version set, before
  // the first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, length)) return false;
  if (TooLarge(png.width, png.height)) {
    png_image_free(&png);
    return false;
  }
  // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from the format. Libpng
  // then converts whatever the file holds to four 8-bit channels.
  png.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return false;
  }
  width = int(png.width);
  height = int(png.height);
  pixels.resize(size_t(width) * size_t(height));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = FromRgba(&rgba[i * 4]);
  return true;
}

// The largest picture of an icon file: a PNG, or a bottom-up DIB of 1, 4, 8, 24 or 32 bits
// followed by its 1-bit mask. Per-pixel alpha is kept when a 32-bit picture has values
// other than 0 and 255; otherwise the mask decides what is transparent, as the system's
// icon loader does.
bool DecodeIcon(const std::string& bytes, int& width, int& height, std::vector<uint32_t>& pixels) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  // The directory header is a zero word, type 1 for icons and the number of entries. Cursor files
  // have type 2 and are refused.
  if (size < 6 || Le16(data) != 0 || Le16(data + 2) != 1) return false;
  size_t count = Le16(data + 4);
  if (count == 0 || size < 6 + count * 16) return false;
  size_t best = 0;
  uint32_t bestArea = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* entry = data + 6 + i * 16;
    // A side is stored in one byte, where 0 stands for 256.
    uint32_t w = entry[0] ? entry[0] : 256, h = entry[1] ? entry[1] : 256;
    // The strict comparison keeps the first of several entries with equal area, so colour depth
    // plays no part in the choice.
    if (w * h > bestArea) {
      bestArea = w * h;
      best = i;
    }
  }
  const unsigned char* entry = data + 6 + best * 16;
  uint32_t length = Le32(entry + 8), offset = Le32(entry + 12);
  // The offset is tested first so that size - offset cannot wrap, and offset + length is not
  // computed because it could. The 40 bytes are the bitmap header read below.
  if (offset > size || length > size - offset || length < 40) return false;
  const unsigned char* image = data + offset;
  if (std::memcmp(image, "\x89PNG", 4) == 0) return DecodePng(image, length, width, height, pixels);
  uint32_t header = Le32(image);
  int32_t w = int32_t(Le32(image + 4)), doubled = int32_t(Le32(image + 8));
  uint16_t bits = Le16(image + 14);
  // The stored height counts the colour rows and the mask rows together, so a 32-pixel icon says
  // 64. This is why its limit is twice that of the width.
  if (header < 40 || header > length || w <= 0 || w > 4096 || doubled <= 0 || doubled > 8192) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  int h = doubled / 2;
  // A colour count of 0 means a full palette, such as 16 entries for 4 bits. Deeper pictures are
  // read without one.
  uint32_t colours = bits <= 8 ? (Le32(image + 32) ? Le32(image + 32) : 1u << bits) : 0;
  if (colours > 256) return false;
  size_t paletteAt = header, xorAt = paletteAt + colours * 4;
  // Rows are padded to whole 32-bit words. With w = 17 and 4 bits, 68 bits round up to 3 words, so
  // 12 bytes; the mask row's 17 bits take 4.
  size_t xorStride = ((size_t(w) * bits + 31) / 32) * 4, maskStride = ((size_t(w) + 31) / 32) * 4;
  size_t maskAt = xorAt + xorStride * size_t(h);
  if (maskAt > length) return false;
  // An icon whose data ends before the full mask is still accepted, and its mask is then ignored.
  bool hasMask = maskAt + maskStride * size_t(h) <= length;
  width = w;
  height = h;
  pixels.assign(size_t(w) * size_t(h), 0);
  bool partialAlpha = false;
  for (int y = 0; y < h; ++y) {
    // The file's last row is the top of the picture, so rows are fetched in reverse.
    const unsigned char* row = image + xorAt + xorStride * size_t(h - 1 - y);
    for (int x = 0; x < w; ++x) {
      uint32_t colour = 0;
      if (bits == 32) {
        colour = Le32(row + size_t(x) * 4);
        uint32_t alpha = colour >> 24;
        if (alpha != 0 && alpha != 255) partialAlpha = true;
      } else if (bits == 24) {
        colour = uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
      } else {
        size_t bit = size_t(x) * bits;
        // The leftmost pixel sits in the highest bits of a byte. With 4 bits, x = 0 shifts by 4
        // and takes the high half, and x = 1 shifts by 0 and takes the low half.
        uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= colours) return false;
        colour = Le32(image + paletteAt + index * 4) & 0xFFFFFFu;
      }
      pixels[size_t(y) * size_t(w) + size_t(x)] = colour;
    }
  }
  if (partialAlpha) return true;
  for (int y = 0; y < h; ++y) {
    const unsigned char* mask = hasMask ? image + maskAt + maskStride * size_t(h - 1 - y) : nullptr;
    for (int x = 0; x < w; ++x) {
      uint32_t& pixel = pixels[size_t(y) * size_t(w) + size_t(x)];
      bool transparent = mask && (mask[x / 8] >> (7 - x % 8)) & 1;
      // Overwrites the alpha left by the first pass, which is 0 for palette and 24-bit pictures.
      // Without a mask the whole picture becomes opaque.
      pixel = transparent ? 0 : (pixel & 0xFFFFFFu) | 0xFF000000u;
    }
  }
  return true;
}

}  // namespace

extern "C" {

int GetDeviceCaps(HDC, int index) {
  if (index == LOGPIXELSX) return g_dpiX;
  if (index == LOGPIXELSY) return g_dpiY;
  return 0;
}

// Takes 32-bit pixels only, as tightly packed rows with the top one first, and copies them. Null
// bits give a picture of zeros. The caller owns the handle until DeleteObject.
HBITMAP CreateBitmap(int width, int height, UINT, UINT bitsPerPixel, const void* bits) {
  if (width <= 0 || height <= 0 || bitsPerPixel != 32) return nullptr;
  auto* surface = new Surface{width, height, std::vector<uint32_t>(size_t(width) * size_t(height))};
  if (bits) std::memcpy(surface->pixels.data(), bits, surface->pixels.size() * 4);
  std::lock_guard<std::mutex> guard(Lock());
  Bitmaps().insert(surface);
  return surface;
}

// Frees only handles found in the bitmap set; a context from CreateSurface gives FALSE and stays
// alive.
BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::mutex> guard(Lock());
  Surface* surface = FindIn(Bitmaps(), object);
  if (!surface) return FALSE;
  Bitmaps().erase(surface);
  delete surface;
  return TRUE;
}

// The screen context: only its capabilities are read.
HDC GetDC(HWND) { return reinterpret_cast<HDC>(static_cast<intptr_t>(1)); }
int ReleaseDC(HWND, HDC) { return 1; }

}  // extern "C"

namespace qv::gdi {

// The new surface is all zeros, that is, fully transparent. It lives until DeleteSurface.
HDC CreateSurface(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto* surface = new Surface{width, height, std::vector<uint32_t>(size_t(width) * size_t(height))};
  std::lock_guard<std::mutex> guard(Lock());
  Surfaces().insert(surface);
  return surface;
}

void DeleteSurface(HDC dc) {
  std::lock_guard<std::mutex> guard(Lock());
  if (Surface* surface = FindIn(Surfaces(), dc)) {
    Surfaces().erase(surface);
    delete surface;
  }
}

// Returns 0 for an unknown context or a point outside, which cannot be told apart from a fully
// transparent black pixel.
uint32_t SurfacePixel(HDC dc, int x, int y) {
  std::lock_guard<std::mutex> guard(Lock());
  Surface* surface = FindIn(Surfaces(), dc);
  if (!surface || x < 0 || y < 0 || x >= surface->width || y >= surface->height) return 0;
  return surface->pixels[size_t(y) * size_t(surface->width) + size_t(x)];
}

void SetScreenDpi(int dpiX, int dpiY) {
  g_dpiX = dpiX;
  g_dpiY = dpiY;
}

int StartedCount() { return g_started.load(); }

// May be given fewer bytes than the longest signature: a signature that does not fit in them
// counts as no match.
bool IsPictureStart(const void* bytes, size_t size) {
  const std::string start(static_cast<const char*>(bytes), std::min(size, kPictureStartBytes));
  for (const auto& [signature, length] : kSignatures)
    if (StartsWith(start, signature, length)) return true;
  return false;
}

}  // namespace qv::gdi

namespace Gdiplus {

// Accepts version 1 only. The token is the new count of startups, so it is not zero after a first
// startup.
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void*) {
  if (!token || !input || input->GdiplusVersion != 1) return InvalidParameter;
  *token = static_cast<ULONG_PTR>(++g_started);
  return Ok;
}

void GdiplusShutdown(ULONG_PTR) { --g_started; }

// The first of two calls: the caller reserves size bytes and passes both numbers on to
// GetImageEncoders, which insists on this exact count.
Status GetImageEncodersSize(UINT* count, UINT* size) {
  if (!count || !size) return InvalidParameter;
  *count = static_cast<UINT>(std::size(kEncoders));
  *size = *count * sizeof(ImageCodecInfo);
  return Ok;
}

Status GetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
  if (!encoders || count != std::size(kEncoders) || size < count * sizeof(ImageCodecInfo)) return InvalidParameter;
  for (UINT i = 0; i < count; ++i) {
    encoders[i] = ImageCodecInfo{kEncoders[i].clsid, *kEncoders[i].format, kEncoders[i].name,
                                 kEncoders[i].description, kEncoders[i].extensions, kEncoders[i].mime};
  }
  return Ok;
}

Bitmap::Bitmap(INT width, INT height, PixelFormat) {
  if (width <= 0 || height <= 0) {
    status_ = InvalidParameter;
    // A failed bitmap still gets one empty frame, so frames_ has an element 0 whichever way the
    // constructor ends.
    frames_.emplace_back();
    return;
  }
  width_ = static_cast<UINT>(width);
  height_ = static_cast<UINT>(height);
  format_ = ImageFormatMemoryBMP;
  frames_.emplace_back(size_t(width_) * height_, 0u);
}

// Copies the pixels while holding the lock, so the handle may be deleted afterwards without
// affecting this bitmap.
Bitmap::Bitmap(HBITMAP bitmap, HPALETTE) {
  std::lock_guard<std::mutex> guard(Lock());
  Surface* surface = FindIn(Bitmaps(), bitmap);
  if (!surface) {
    status_ = InvalidParameter;
    frames_.emplace_back();
    return;
  }
  width_ = static_cast<UINT>(surface->width);
  height_ = static_cast<UINT>(surface->height);
  format_ = ImageFormatMemoryBMP;
  frames_.push_back(surface->pixels);
}

// Returns an object even on failure, so the caller must check its status as well as own it.
Bitmap* Bitmap::FromStream(IStream* stream) {
  auto* image = new Bitmap();
  image->frames_.emplace_back();
  // Set in advance so that the early returns below report a failure without setting it themselves.
  // Ok is assigned only after a decoder has succeeded.
  image->status_ = UnknownImageFormat;
  if (!stream) {
    image->status_ = InvalidParameter;
    return image;
  }
  // The header first: a stream that begins as no known picture is not read on, and none is
  // read beyond the most bytes a picture may take (one that says it holds more, not at all).
  LARGE_INTEGER none{};
  ULARGE_INTEGER here{}, end{};
  // Measures what is left from the current position, then goes back there. If the stream cannot
  // seek, this is skipped and the limit inside the read loop does the work.
  if (SUCCEEDED(stream->Seek(none, STREAM_SEEK_CUR, &here)) && SUCCEEDED(stream->Seek(none, STREAM_SEEK_END, &end))) {
    LARGE_INTEGER back{static_cast<LONGLONG>(here.QuadPart)};
    if (FAILED(stream->Seek(back, STREAM_SEEK_SET, nullptr))) return image;
    if (end.QuadPart > here.QuadPart && end.QuadPart - here.QuadPart > qv::gdi::kMostPictureBytes) {
      image->status_ = OutOfMemory;
      return image;
    }
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    // Asks for no more than what the start still lacks, so the size reaches kPictureStartBytes
    // exactly even when the stream returns short pieces. The equality test below depends on that.
    const size_t wanted = bytes.size() < qv::gdi::kPictureStartBytes ? qv::gdi::kPictureStartBytes - bytes.size()
                                                                     : sizeof chunk;
    ULONG read = 0;
    if (FAILED(stream->Read(chunk, static_cast<ULONG>(wanted), &read))) return image;
    // The end of the stream. A picture shorter than the start bytes leaves the loop here and is
    // judged by the signature tests below.
    if (read == 0) break;
    bytes.append(chunk, read);
    if (bytes.size() == qv::gdi::kPictureStartBytes && !qv::gdi::IsPictureStart(bytes.data(), bytes.size()))
      return image;
    if (bytes.size() > qv::gdi::kMostPictureBytes) {
      image->status_ = OutOfMemory;
      return image;
    }
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int length = static_cast<int>(bytes.size());
  // stb's formats tell their size before they are decoded.
  if (StartsWith(bytes, "GIF8", 4) || StartsWith(bytes, "\xff\xd8", 2) || StartsWith(bytes, "BM", 2)) {
    int width = 0, height = 0, components = 0;
    // All frames are decoded at once, so they count together: 40 frames of 1000 x 1000 are 40
    // million pixels. At least one is assumed when no frame was counted.
    const uint64_t frames = StartsWith(bytes, "GIF8", 4) ? std::max<uint64_t>(GifFrameCount(data, bytes.size()), 1) : 1;
    if (stbi_info_from_memory(data, length, &width, &height, &components) && TooLarge(width, height, frames)) {
      image->status_ = OutOfMemory;
      return image;
    }
  }
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) {
    int width = 0, height = 0;
    if (!DecodePng(data, bytes.size(), width, height, image->frames_[0])) return image;
    image->width_ = static_cast<UINT>(width);
    image->height_ = static_cast<UINT>(height);
    image->format_ = ImageFormatPNG;
  } else if (StartsWith(bytes, "\0\0\1\0", 4)) {
    int width = 0, height = 0;
    if (!DecodeIcon(bytes, width, height, image->frames_[0])) return image;
    image->width_ = static_cast<UINT>(width);
    image->height_ = static_cast<UINT>(height);
    image->format_ = ImageFormatIcon;
  } else if (StartsWith(bytes, "GIF8", 4)) {
    int* delays = nullptr;
    int width = 0, height = 0, frames = 0, components = 0;
    // Returns all frames one after another in a single buffer, and the delays in a second one.
    // Both belong to this function and must be released on each way out.
    unsigned char* rgba = stbi_load_gif_from_memory(data, length, &delays, &width, &height, &frames, &components, 4);
    if (!rgba || frames <= 0) {
      stbi_image_free(rgba);
      stbi_image_free(delays);
      return image;
    }
    image->width_ = static_cast<UINT>(width);
    image->height_ = static_cast<UINT>(height);
    image->format_ = ImageFormatGIF;
    image->frames_.assign(size_t(frames), std::vector<uint32_t>(size_t(width) * size_t(height)));
    size_t perFrame = size_t(width) * size_t(height);
    for (int f = 0; f < frames; ++f) {
      // Frame f starts f * perFrame pixels into the buffer, at 4 bytes a pixel.
      for (size_t i = 0; i < perFrame; ++i) image->frames_[f][i] = FromRgba(&rgba[(f * perFrame + i) * 4]);
      // The loader reports milliseconds; the property holds hundredths of a second.
      image->delays_.push_back(delays ? static_cast<uint32_t>(delays[f] / 10) : 0);
    }
    stbi_image_free(rgba);
    stbi_image_free(delays);
  } else if (StartsWith(bytes, "\xff\xd8", 2) || StartsWith(bytes, "BM", 2)) {
    int width = 0, height = 0, components = 0;
    unsigned char* rgba = stbi_load_from_memory(data, length, &width, &height, &components, 4);
    if (!rgba) return image;
    image->width_ = static_cast<UINT>(width);
    image->height_ = static_cast<UINT>(height);
    // Only the BMP signature starts with 'B', so one byte tells the two formats apart here.
    image->format_ = bytes[0] == 'B' ? ImageFormatBMP : ImageFormatJPEG;
    image->frames_[0].resize(size_t(width) * size_t(height));
    for (size_t i = 0; i < image->frames_[0].size(); ++i) image->frames_[0][i] = FromRgba(&rgba[i * 4]);
    stbi_image_free(rgba);
  } else {
    return image;
  }
  image->status_ = Ok;
  return image;
}

Status Bitmap::GetRawFormat(GUID* format) const {
  if (!format) return InvalidParameter;
  *format = format_;
  return Ok;
}

Status Bitmap::GetFrameDimensionsList(GUID* dimensions, UINT count) const {
  if (!dimensions || count < 1) return InvalidParameter;
  // GIFs list time as their dimension even with a single frame; other pictures list pages.
  dimensions[0] = format_ == ImageFormatGIF ? FrameDimensionTime : FrameDimensionPage;
  return Ok;
}

// The dimension is only checked for null; its value does not change the count.
UINT Bitmap::GetFrameCount(const GUID* dimension) const {
  if (!dimension) return 0;
  return static_cast<UINT>(frames_.size());
}

Status Bitmap::SelectActiveFrame(const GUID* dimension, UINT index) {
  if (!dimension || index >= frames_.size()) return InvalidParameter;
  active_ = index;
  return Ok;
}

// Room for the struct and 4 bytes for each frame's delay, so 12 extra bytes for three frames. 0
// means there is no such property.
UINT Bitmap::GetPropertyItemSize(PROPID id) const {
  if (id != PropertyTagFrameDelay || delays_.empty()) return 0;
  return static_cast<UINT>(sizeof(PropertyItem) + delays_.size() * sizeof(uint32_t));
}

Status Bitmap::GetPropertyItem(PROPID id, UINT size, PropertyItem* item) const {
  UINT needed = GetPropertyItemSize(id);
  if (!item || needed == 0 || size < needed) return InvalidParameter;
  item->id = id;
  item->length = static_cast<ULONG>(delays_.size() * sizeof(uint32_t));
  item->type = PropertyTagTypeLong;
  // The values lie directly behind the struct in the caller's own buffer. They are released with
  // it, and a copy of the struct alone still points into the old buffer.
  item->value = item + 1;
  std::memcpy(item->value, delays_.data(), item->length);
  return Ok;
}

// The stb writers append to out while the GIF branch replaces it, so callers pass an empty string,
// as both Save methods do.
Status Bitmap::Encode(const CLSID* encoder, std::string& out) const {
  if (!encoder || status_ != Ok) return InvalidParameter;
  const Encoder* chosen = nullptr;
  for (const Encoder& candidate : kEncoders) {
    if (candidate.clsid == *encoder) chosen = &candidate;
  }
  if (!chosen) return InvalidParameter;
  std::vector<unsigned char> rgba = ToRgba(Pixels());
  int w = static_cast<int>(width_), h = static_cast<int>(height_);
  int ok = 0;
  if (chosen->format == &ImageFormatPNG) ok = stbi_write_png_to_func(AppendBytes, &out, w, h, 4, rgba.data(), w * 4);
  if (chosen->format == &ImageFormatBMP) ok = stbi_write_bmp_to_func(AppendBytes, &out, w, h, 4, rgba.data());
  // 90 is stb's quality setting on a scale up to 100. JPEG has no alpha, so transparency is lost.
  if (chosen->format == &ImageFormatJPEG) ok = stbi_write_jpg_to_func(AppendBytes, &out, w, h, 4, rgba.data(), 90);
  if (chosen->format == &ImageFormatGIF) {
    out = EncodeGif(Pixels(), w, h);
    ok = 1;
  }
  return ok ? Ok : GenericError;
}

Status Bitmap::Save(const WCHAR* path, const CLSID* encoder, const EncoderParameters*) const {
  if (!path) return InvalidParameter;
  std::string out;
  // Encoding comes before the file is opened: opening truncates it, so a failed encode leaves an
  // existing file as it was.
  if (Status status = Encode(encoder, out); status != Ok) return status;
  std::ofstream file(qv::Utf16ToUtf8(qv::WideView(path)), std::ios::binary | std::ios::trunc);
  if (!file) return Win32Error;
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  return file ? Ok : Win32Error;
}

Status Bitmap::Save(IStream* stream, const CLSID* encoder, const EncoderParameters*) const {
  if (!stream) return InvalidParameter;
  std::string out;
  if (Status status = Encode(encoder, out); status != Ok) return status;
  ULONG written = 0;
  // A write that takes only part of the bytes counts as a failure too.
  if (FAILED(stream->Write(out.data(), static_cast<ULONG>(out.size()), &written)) || written != out.size()) {
    return Win32Error;
  }
  return Ok;
}

Status Bitmap::GetPixel(INT x, INT y, ARGB* color) const {
  // Negative values are refused before the casts to UINT, which would turn them into large
  // numbers.
  if (!color || x < 0 || y < 0 || UINT(x) >= width_ || UINT(y) >= height_) return InvalidParameter;
  *color = Pixels()[size_t(y) * width_ + size_t(x)];
  return Ok;
}

Status Bitmap::SetPixel(INT x, INT y, ARGB color) {
  if (x < 0 || y < 0 || UINT(x) >= width_ || UINT(y) >= height_) return InvalidParameter;
  Pixels()[size_t(y) * width_ + size_t(x)] = color;
  return Ok;
}

Graphics::Graphics(Bitmap* target) {
  if (!target || target->status_ != Ok) {
    status_ = InvalidParameter;
    return;
  }
  // The pointer is taken once, here. The bitmap must stay alive, and its frames must not be
  // replaced, while this object draws.
  pixels_ = &target->Pixels();
  width_ = static_cast<INT>(target->width_);
  height_ = static_cast<INT>(target->height_);
}

// The lock covers the lookup only, so the surface must not be deleted until drawing through this
// object has ended.
Graphics::Graphics(HDC dc) {
  std::lock_guard<std::mutex> guard(Lock());
  Surface* surface = FindIn(Surfaces(), dc);
  if (!surface) {
    status_ = InvalidParameter;
    return;
  }
  pixels_ = &surface->pixels;
  width_ = surface->width;
  height_ = surface->height;
}

// Scales the whole image to fill the given rectangle.
Status Graphics::DrawImage(Bitmap* image, INT x, INT y, INT width, INT height) {
  if (!image) return InvalidParameter;
  return DrawImage(image, Rect(x, y, width, height), 0, 0, static_cast<INT>(image->width_),
                   static_cast<INT>(image->height_), UnitPixel);
}

// Scales by taking the nearest source pixel, without smoothing. Parts outside the target or the
// source are skipped one by one, so the scale stays the same when a picture is clipped.
Status Graphics::DrawImage(Bitmap* image, const Rect& destination, INT srcX, INT srcY, INT srcWidth, INT srcHeight,
                           Unit) {
  if (!pixels_ || !image || image->status_ != Ok) return InvalidParameter;
  // An empty rectangle is not an error: nothing is drawn.
  if (destination.Width <= 0 || destination.Height <= 0 || srcWidth <= 0 || srcHeight <= 0) return Ok;
  const std::vector<uint32_t>& source = image->Pixels();
  INT sourceWidth = static_cast<INT>(image->width_), sourceHeight = static_cast<INT>(image->height_);
  for (INT dy = 0; dy < destination.Height; ++dy) {
    INT ty = destination.Y + dy;
    if (ty < 0 || ty >= height_) continue;
    // Multiplies in 64 bits because dy * srcHeight can exceed an int. Stretching 4 rows to 8, dy =
    // 5 gives 5 * 4 / 8 = row 2.
    INT sy = srcY + static_cast<INT>(int64_t(dy) * srcHeight / destination.Height);
    if (sy < 0 || sy >= sourceHeight) continue;
    for (INT dx = 0; dx < destination.Width; ++dx) {
      INT tx = destination.X + dx;
      if (tx < 0 || tx >= width_) continue;
      INT sx = srcX + static_cast<INT>(int64_t(dx) * srcWidth / destination.Width);
      if (sx < 0 || sx >= sourceWidth) continue;
      uint32_t s = source[size_t(sy) * size_t(sourceWidth) + size_t(sx)];
      uint32_t& d = (*pixels_)[size_t(ty) * size_t(width_) + size_t(tx)];
      uint32_t alpha = s >> 24;
      // Opaque pixels replace the target and fully transparent ones leave it alone, so only the
      // values between need blending.
      if (alpha == 255) {
        d = s;
      } else if (alpha != 0) {
        uint32_t result = 0;
        for (int shift = 0; shift < 24; shift += 8) {
          uint32_t sc = (s >> shift) & 255, dc = (d >> shift) & 255;
          // Weights each colour channel by the source alpha: 255 over 0 at alpha 128 gives 128.
          result |= ((sc * alpha + dc * (255 - alpha)) / 255) << shift;
        }
        uint32_t da = d >> 24;
        // The target keeps the share of its alpha that the source leaves open: at source alpha
        // 128, a target of 255 stays 128 + 127 = 255, and a target of 0 becomes 128.
        d = result | ((alpha + da * (255 - alpha) / 255) << 24);
      }
    }
  }
  return Ok;
}

}  // namespace Gdiplus
