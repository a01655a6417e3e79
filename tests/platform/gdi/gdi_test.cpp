/*
 * Checks decoding, encoding, drawing and bitmap handles of the GDI+ layer with pictures built in
 * memory, so the expected pixels are computed rather than read from sample files. Decode turns a
 * byte string into a Bitmap whose status tells whether it was understood, and the tests then
 * compare size, format and pixels. Checker serves both as the generator of input pictures and as
 * the source of expected pixels. The encoding tests go the other way round: they save a decoded
 * bitmap, then send the written bytes through Decode again.
 */
#include "gdi/gdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "ImageFixtures.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

using namespace Gdiplus;

namespace {

// The local stream reference is dropped as soon as the Bitmap is built, so a bitmap that needs the
// stream later must hold its own reference. Tests dereference the result without a null check: bad
// input has to show in GetLastStatus, not as a null pointer.
std::unique_ptr<Bitmap> Decode(const std::string& bytes) {
  IStream* stream = qv::com::MemoryStream(bytes);
  std::unique_ptr<Bitmap> bitmap(Bitmap::FromStream(stream));
  stream->Release();
  return bitmap;
}

// Squares of 4 x 4 pixels, opaque blue where x / 4 + y / 4 is even and opaque red where it is odd:
// (0, 0) is blue, while (8, 4) gives 2 + 1 = 3 and is red.
uint32_t Checker(int x, int y) { return ((x / 4 + y / 4) % 2) ? 0xFFFF0000u : 0xFF0000FFu; }

// Takes the largest difference over the four channels, alpha included, not their sum: 0xFF2080C0
// against 0xFF2284BF differs by 0, 2, 4 and 1, which gives 4.
int ChannelDistance(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    // Both bytes become int before the subtraction; an unsigned difference would wrap when the
    // second is larger.
    worst = std::max(worst, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
  }
  return worst;
}

struct DecodeCase {
  // Also selects the expected pixels in the loop below: a row with a name not handled there is
  // compared with Checker.
  const char* name;
  std::string bytes;
  const GUID* format;
  int tolerance;  // JPEG is lossy
};

TEST(GdiDecode, EachFormatGivesItsSizeFormatAndPixels) {
  // The jpeg row is one flat colour because lossy coding blurs sharp edges, and the gif fixture
  // takes one colour per frame, with a list of delays beside it.
  const DecodeCase cases[] = {
      {"png", fixtures::Png(16, 12, Checker), &ImageFormatPNG, 0},
      {"bmp", fixtures::Bmp(16, 12, Checker), &ImageFormatBMP, 0},
      {"jpeg", fixtures::Jpeg(16, 12, [](int, int) { return 0xFF2080C0u; }), &ImageFormatJPEG, 6},
      {"gif", fixtures::Gif(16, 12, {0xFF00FF00u}, {0}), &ImageFormatGIF, 0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto bitmap = Decode(c.bytes);
    ASSERT_EQ(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetWidth(), 16u);
    EXPECT_EQ(bitmap->GetHeight(), 12u);
    GUID format{};
    bitmap->GetRawFormat(&format);
    EXPECT_TRUE(format == *c.format);
    // Takes the first and last pixel and two between them. Under Checker (0, 0) is blue and the
    // other three are red, so swapped colour channels would fail.
    for (auto [x, y] : {std::pair{0, 0}, {5, 1}, {15, 11}, {8, 4}}) {
      ARGB pixel = 0;
      ASSERT_EQ(bitmap->GetPixel(x, y, &pixel), Ok);
      uint32_t expected = std::string(c.name) == "jpeg" ? 0xFF2080C0u
                          : std::string(c.name) == "gif" ? 0xFF00FF00u
                                                         : Checker(x, y);
      EXPECT_LE(ChannelDistance(pixel, expected), c.tolerance) << x << "," << y;
    }
  }
}

TEST(GdiDecode, BytesOfNoKnownFormatOrCutShortDoNotDecode) {
  std::string png = fixtures::Png(8, 8, Checker);
  // Plain text, nothing at all, a valid PNG cut in half, and GIF and BMP signatures without a
  // usable header behind them.
  for (const std::string& bytes : {std::string("hello world"), std::string(), png.substr(0, png.size() / 2),
                                   std::string("GIF89a\x01"), std::string("BM")}) {
    EXPECT_NE(Decode(bytes)->GetLastStatus(), Ok);
  }
}

// Headers that declare more pixels than a process can hold, with next to no pixel data.
TEST(GdiDecode, PicturesDeclaringHugeSizesAreRefused) {
  // Writes the low bytes of v, least significant first, as BMP and GIF headers store their
  // integers: le(9000, 2) gives 0x28, 0x23.
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 255);
    return out;
  };
  // A 24-bit BMP of 2,883,587 x 79 pixels (about 900 MB decoded) in 78 bytes.
  const std::string bmp = "BM" + le(78, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(2883587, 4) + le(79, 4) +
                          le(1, 2) + le(24, 2) + le(0, 4) + le(24, 4) + std::string(16, '\0') + std::string(24, '\x7f');
  // A GIF canvas of 9,000 x 9,000 around one 2 x 2 frame.
  std::string gif = fixtures::Gif(2, 2, {0xFF00FF00u}, {0});
  // The canvas width and height sit in bytes 6 to 9, right after the six-byte signature. The frame
  // itself stays 2 x 2.
  gif.replace(6, 4, le(9000, 2) + le(9000, 2));
  // A PNG of 100,000 x 100,000 pixels whose one row of data is all there is.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x01\x86\xa0\x00\x01\x86\xa0"
      "\x08\x06\x00\x00\x00\xa8\x52\x0b\xc8\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x00\x02\x00"
      "\x00\x05\x00\x01\x7a\x5e\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      68);
  // Twelve 2 x 2 frames, each decoded onto a canvas of 4,000 x 4,000 (16 million pixels apiece).
  std::string frames = "GIF89a" + le(4000, 2) + le(4000, 2) + std::string("\xf6\0\0", 3) + std::string(128 * 3, '\0');
  // At 4 bytes a pixel one canvas takes 64 MB, and twelve of them 768 MB, so it is the sum over
  // the frames that grows large here.
  for (int f = 0; f < 12; ++f) {
    frames += std::string("\x21\xf9\x04\x04\x0a\0\0\0\x2c", 9) + le(0, 4) + le(2, 2) + le(2, 2) + std::string(1, '\0') +
              std::string("\x07\x06\x80", 3) + std::string(4, char(f)) + std::string("\x81\0", 2);
  }
  frames += ';';
  for (const std::string& bytes : {bmp, gif, png, frames}) {
    // Three bytes tell the BMP and the PNG apart, but both GIF cases show as GIF.
    SCOPED_TRACE(bytes.substr(0, 3));
    EXPECT_NE(Decode(bytes)->GetLastStatus(), Ok);
  }
  // What fits decodes as before.
  EXPECT_EQ(Decode(fixtures::Bmp(300, 200, Checker))->GetLastStatus(), Ok);
}

// A stream of `size` bytes beginning with `start` (zeros after it), made on demand, that tells
// how far it was read.
class CountingStream final : public IStream {
 public:
  CountingStream(std::string start, uint64_t size) : start_(std::move(start)), size_(size) {}
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    // COM expects the out pointer to be null when an interface is refused, hence the line above.
    return E_NOINTERFACE;
  }
  // The tests keep these streams on the stack, so no count is kept and Release never deletes the
  // object.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    // Cuts the request to what is left: at position 90 of 100, a request for 32 gives 10. At the
    // end it gives 0 bytes with S_OK, so a reader sees the end by the count and not by an error.
    const uint64_t n = std::min<uint64_t>(size, size_ - position_);
    auto* out = static_cast<char*>(buffer);
    // The part of the read that still lies inside start_; the rest is filled with zeros. With a
    // 20-byte start, position 16 and n = 10, this is 4, and 6 zeros follow.
    const uint64_t fromStart = position_ < start_.size() ? std::min<uint64_t>(n, start_.size() - position_) : 0;
    std::memcpy(out, start_.data() + position_, fromStart);
    std::memset(out + fromStart, 0, n - fromStart);
    position_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return E_FAIL; }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    // An origin other than the start or the current position counts from the end. A negative move
    // wraps in the unsigned cast and wraps back in the addition, so 100 with a move of -10 gives
    // 90.
    const uint64_t from = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? position_ : size_;
    position_ = from + static_cast<uint64_t>(move.QuadPart);
    if (position) position->QuadPart = position_;
    return S_OK;
  }
  // The current position, held to the size, so seeks move it as well as reads. A reader that
  // measures the length by seeking to the end and then back to the start leaves 0 here.
  uint64_t BytesRead() const { return position_ > size_ ? size_ : position_; }

 private:
  std::string start_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// A stream that begins as no known picture is not read beyond its first bytes, however long
// it is; one that holds more than the most bytes a picture takes is not read at all.
TEST(GdiDecode, StreamsAreReadNoFurtherThanAPictureCanBe) {
  // 20 bytes of text followed by zeros up to 64 MB; a decoder that read the whole stream before
  // looking at the signature would end far beyond the limit checked below.
  CountingStream text("not a picture at all", uint64_t(64) << 20);
  std::unique_ptr<Bitmap> none(Bitmap::FromStream(&text));
  EXPECT_NE(none->GetLastStatus(), Ok);
  EXPECT_LE(text.BytesRead(), qv::gdi::kPictureStartBytes);

  const std::string png = fixtures::Png(8, 8, Checker);
  // One byte over the limit. The stream begins with a complete PNG, so the refusal has to come
  // from the length, before any byte is read.
  CountingStream beyond(png, qv::gdi::kMostPictureBytes + 1);
  std::unique_ptr<Bitmap> refused(Bitmap::FromStream(&beyond));
  EXPECT_NE(refused->GetLastStatus(), Ok);
  EXPECT_EQ(beyond.BytesRead(), 0u);
  // The same picture, with a little behind it, still decodes.
  CountingStream within(png, png.size() + 4096);
  EXPECT_EQ(std::unique_ptr<Bitmap>(Bitmap::FromStream(&within))->GetLastStatus(), Ok);
}

// Each frame has one colour of its own, so a single pixel tells which frame is active. The delays
// are in hundredths of a second, and the 0 must come back as 0 rather than as some default.
TEST(GdiDecode, AnimatedGifKeepsEveryFrameAndItsDelay) {
  auto bitmap = Decode(fixtures::Gif(5, 3, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}, {0, 7, 25}));
  ASSERT_EQ(bitmap->GetLastStatus(), Ok);
  GUID dimension{};
  ASSERT_EQ(bitmap->GetFrameDimensionsList(&dimension, 1), Ok);
  EXPECT_TRUE(dimension == FrameDimensionTime);
  EXPECT_EQ(bitmap->GetFrameCount(&dimension), 3u);
  UINT size = bitmap->GetPropertyItemSize(PropertyTagFrameDelay);
  ASSERT_GT(size, 0u);
  // Elements of 8 bytes give the PropertyItem the alignment its pointer member needs. The division
  // rounds up, so a size of 36 gives 5 elements, or 40 bytes.
  std::vector<uint64_t> storage((size + 7) / 8);
  auto* item = reinterpret_cast<PropertyItem*>(storage.data());
  ASSERT_EQ(bitmap->GetPropertyItem(PropertyTagFrameDelay, size, item), Ok);
  // Three frames with one 32-bit delay each. This must hold before delays[2] is read.
  ASSERT_EQ(item->length, 12u);
  const auto* delays = static_cast<const uint32_t*>(item->value);
  EXPECT_EQ(delays[0], 0u);
  EXPECT_EQ(delays[1], 7u);
  EXPECT_EQ(delays[2], 25u);
  const uint32_t colours[] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
  for (UINT f = 0; f < 3; ++f) {
    ASSERT_EQ(bitmap->SelectActiveFrame(&FrameDimensionTime, f), Ok);
    ARGB pixel = 0;
    bitmap->GetPixel(4, 2, &pixel);
    EXPECT_EQ(pixel, colours[f]) << f;
  }
  // Frames count from 0, so with three of them 3 is the first index past the end.
  EXPECT_NE(bitmap->SelectActiveFrame(&FrameDimensionTime, 3), Ok);
}

// The mask decides where the pixels carry no partial alpha. The two pixels checked lie on either
// side of the masked columns 0 and 1, so each row shows both outcomes.
TEST(GdiDecode, IconsKeepPartialAlphaElseTakeTheirMask) {
  auto noMask = [](int, int) { return false; };
  auto leftMasked = [](int x, int) { return x < 2; };
  struct Case {
    const char* label;
    std::string bytes;
    uint32_t at0, at3;  // pixels (0, 0) and (3, 1)
  };
  // In the first row alpha 0x80 on the left half keeps the stored alphas, masked or not. In the
  // second every alpha is 0, so the mask takes over: (0, 0) is masked and becomes 0, and (3, 1)
  // becomes opaque.
  const Case cases[] = {
      {"32-bit with partial alpha ignores the mask",
       fixtures::Ico(4, 2, 32, [](int x, int) { return x < 2 ? 0x80FF0000u : 0xFF00FF00u; }, leftMasked), 0x80FF0000u,
       0xFF00FF00u},
      {"32-bit with alpha 0 and 255 takes the mask",
       fixtures::Ico(4, 2, 32, [](int, int) { return 0x000000FFu; }, leftMasked), 0u, 0xFF0000FFu},
      {"24-bit takes the mask", fixtures::Ico(4, 2, 24, [](int, int) { return 0x123456u; }, leftMasked), 0u,
       0xFF123456u},
      {"24-bit without masked pixels", fixtures::Ico(4, 2, 24, [](int, int) { return 0x123456u; }, noMask),
       0xFF123456u, 0xFF123456u},
      {"png inside", fixtures::Ico(4, 2, 32, [](int x, int) { return x ? 0x40FFFFFFu : 0xFF000000u; }, noMask, true),
       0xFF000000u, 0x40FFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bitmap = Decode(c.bytes);
    ASSERT_EQ(bitmap->GetLastStatus(), Ok);
    GUID format{};
    bitmap->GetRawFormat(&format);
    EXPECT_TRUE(format == ImageFormatIcon);
    EXPECT_EQ(bitmap->GetWidth(), 4u);
    EXPECT_EQ(bitmap->GetHeight(), 2u);
    ARGB pixel = 0;
    bitmap->GetPixel(0, 0, &pixel);
    EXPECT_EQ(pixel, c.at0);
    bitmap->GetPixel(3, 1, &pixel);
    EXPECT_EQ(pixel, c.at3);
  }
  // Directories that point outside the file are refused.
  std::string icon = fixtures::Ico(4, 2, 24, [](int, int) { return 0u; }, noMask);
  // An icon starts with a 6-byte header and 16 bytes per entry. Cut at 30 bytes, the directory is
  // whole but its image is not; cut at 6, even the entry is gone.
  for (std::string broken : {icon.substr(0, 30), icon.substr(0, 6)}) EXPECT_NE(Decode(broken)->GetLastStatus(), Ok);
  // The entry starts at byte 6 and holds its image offset, low byte first, in bytes 18 to 21, so
  // this makes the offset at least 255.
  icon[18] = char(0xFF);  // offset far past the end
  EXPECT_NE(Decode(icon)->GetLastStatus(), Ok);
}

// Goes through whatever encoders the library lists, so a new one is covered without a change here,
// provided Decode can read what it writes.
TEST(GdiEncode, EncodersRoundTripThroughTheirDecoders) {
  UINT count = 0, size = 0;
  ASSERT_EQ(GetImageEncodersSize(&count, &size), Ok);
  std::vector<ImageCodecInfo> encoders(count);
  ASSERT_EQ(GetImageEncoders(count, size, encoders.data()), Ok);
  auto source = Decode(fixtures::Png(9, 7, Checker));
  testkit::TempFolder folder("gdi");
  for (const ImageCodecInfo& encoder : encoders) {
    std::string mime = qv::Utf16ToUtf8(qv::WideView(encoder.MimeType));
    SCOPED_TRACE(mime);
    std::u16string path = qv::Utf8ToUtf16((folder.path() / "out.img").string());
    // The Clsid picks the format, not the file's extension. Each encoder writes to the same path,
    // so Save has to replace what the one before left there.
    ASSERT_EQ(source->Save(path.c_str(), &encoder.Clsid), Ok);
    std::ifstream in((folder.path() / "out.img").string(), std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto back = Decode(written);
    ASSERT_EQ(back->GetLastStatus(), Ok);
    GUID format{};
    back->GetRawFormat(&format);
    EXPECT_TRUE(format == encoder.FormatID);
    EXPECT_EQ(back->GetWidth(), 9u);
    // JPEG does not keep exact pixels. The two colours of Checker fit into a GIF palette, so GIF
    // is held to exact pixels too.
    if (mime != "image/jpeg") {
      for (auto [x, y] : {std::pair{0, 0}, {4, 0}, {8, 6}, {5, 3}}) {
        ARGB pixel = 0;
        back->GetPixel(x, y, &pixel);
        EXPECT_EQ(pixel, Checker(x, y)) << x << "," << y;
      }
    }
    // The file and the stream get the same bytes.
    IStream* stream = nullptr;
    // TRUE makes the stream own its memory, which goes with the last Release.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ASSERT_EQ(source->Save(stream, &encoder.Clsid), Ok);
    EXPECT_EQ(qv::com::StreamBytes(stream), written);
    stream->Release();
  }
}

TEST(GdiEncode, GifOfManyColoursAndTransparencyStaysClose) {
  // 32 x 16 distinct colours need the colour cube; the last column is transparent.
  auto colourful = [](int x, int y) -> uint32_t {
    if (x == 31) return 0x00000000u;
    // Red follows x and green follows y, so the 31 x 16 opaque pixels have 496 different colours,
    // more than the 256 of a GIF palette. The largest channel is 240, so none spills into the
    // next; (2, 3) gives 0xFF103014.
    return 0xFF000000u | uint32_t(x * 8) << 16 | uint32_t(y * 16) << 8 | uint32_t((x + y) * 4);
  };
  auto source = Decode(fixtures::Png(32, 16, colourful));
  UINT count = 0, size = 0;
  GetImageEncodersSize(&count, &size);
  std::vector<ImageCodecInfo> encoders(count);
  GetImageEncoders(count, size, encoders.data());
  const ImageCodecInfo* gif = nullptr;
  for (const ImageCodecInfo& encoder : encoders) {
    // The pointer refers into encoders, so the vector must neither grow nor go away before Save.
    if (qv::WideView(encoder.MimeType) == u"image/gif") gif = &encoder;
  }
  ASSERT_NE(gif, nullptr);
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  ASSERT_EQ(source->Save(stream, &gif->Clsid), Ok);
  auto back = Decode(qv::com::StreamBytes(stream));
  stream->Release();
  ASSERT_EQ(back->GetLastStatus(), Ok);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      ARGB pixel = 0;
      back->GetPixel(x, y, &pixel);
      if (x == 31) {
        // Only alpha counts here; the colour behind a transparent pixel is not seen.
        EXPECT_EQ(pixel >> 24, 0u);
      } else {
        // Alpha is part of the distance, so an opaque pixel that came back transparent would be
        // 255 off and fail.
        EXPECT_LE(ChannelDistance(pixel, colourful(x, y)), 26) << x << "," << y;
      }
    }
  }
}

TEST(GdiDraw, DrawImageScalesIntoTheSurfaceAndClipsAtItsEdges) {
  HDC dc = qv::gdi::CreateSurface(20, 10);
  auto picture = Decode(fixtures::Png(2, 1, [](int x, int) { return x ? 0xFF00FF00u : 0xFFFF0000u; }));
  Graphics graphics(dc);
  // Twice the size, partly outside the surface.
  ASSERT_EQ(graphics.DrawImage(picture.get(), Rect(16, 8, 8, 4), 0, 0, 2, 1, UnitPixel), Ok);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 16, 8), 0xFFFF0000u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 19, 9), 0xFFFF0000u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 15, 8), 0u);
  // Only the right half of the source, stretched.
  ASSERT_EQ(graphics.DrawImage(picture.get(), Rect(0, 0, 4, 2), 1, 0, 1, 1, UnitPixel), Ok);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 0, 0), 0xFF00FF00u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 3, 1), 0xFF00FF00u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 4, 0), 0u);
  qv::gdi::DeleteSurface(dc);
  // A deleted surface reads as 0, the same as a pixel never drawn on.
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 0, 0), 0u);
}

TEST(GdiHandles, BitmapHandlesAreCopiedAndRefusedOnceDeleted) {
  // Rows of three, so the last value lies at index 1 * 3 + 2 = 5, which is pixel (2, 1).
  uint32_t pixels[6] = {1, 2, 3, 4, 5, 0xFFABCDEFu};
  HBITMAP handle = CreateBitmap(3, 2, 1, 32, pixels);
  ASSERT_NE(handle, nullptr);
  Bitmap copy(handle, nullptr);
  ASSERT_EQ(copy.GetLastStatus(), Ok);
  ARGB pixel = 0;
  copy.GetPixel(2, 1, &pixel);
  EXPECT_EQ(pixel, 0xFFABCDEFu);
  EXPECT_TRUE(DeleteObject(handle));
  // The second delete reports failure, and a Bitmap made from the dead handle carries an error
  // status instead of old pixels.
  EXPECT_FALSE(DeleteObject(handle));
  Bitmap refused(handle, nullptr);
  EXPECT_NE(refused.GetLastStatus(), Ok);
}

}  // namespace
