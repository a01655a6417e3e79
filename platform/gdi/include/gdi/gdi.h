// The GDI and GDI+ calls the code needs, headless: device contexts are in-memory pixel
// buffers that tests read back; pictures decode from PNG (libpng), GIF with all its frames
// and delays, JPEG and BMP (stb), icons (PNG or DIB pictures with their masks); encoders
// write PNG, BMP and JPEG (stb) and still GIF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/com.h"
#include "win32/wintypes.h"

typedef HANDLE HDC;
typedef HANDLE HBITMAP;
typedef HANDLE HPALETTE;
typedef HANDLE HGDIOBJ;

#define LOGPIXELSX 88
#define LOGPIXELSY 90

extern "C" {
int GetDeviceCaps(HDC dc, int index);
// A 32 bpp bitmap of top-down ARGB pixels (bits may be null: all zero).
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
BOOL DeleteObject(HGDIOBJ object);
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
}

namespace qv::gdi {
// A memory device context of the given size, all pixels 0; DeleteSurface ends it.
HDC CreateSurface(int width, int height);
void DeleteSurface(HDC dc);
// Pixel of a surface as 0xAARRGGBB; 0 outside it or for an unknown context.
uint32_t SurfacePixel(HDC dc, int x, int y);
// The screen's logical pixels per inch (96 unless a test says otherwise).
void SetScreenDpi(int dpiX, int dpiY);
// Number of GdiplusStartup calls not yet shut down, for tests of start-up ownership.
int StartedCount();

// A picture that declares more pixels than this (over all of a GIF's frames) is refused
// before it is decoded: a few bytes of header would otherwise have the decoder fill
// gigabytes (missing rows read as zeros), more than a 32-bit process can hold.
constexpr uint64_t kMaxPicturePixels = uint64_t(1) << 26;
// The most bytes of one picture that are read for decoding: the widest encoding any decoded
// format gives the largest picture (a PNG of 16-bit RGBA, 8 bytes a pixel), and 64 MiB for
// what the formats carry beside the pixels (metadata, comments, framing).
constexpr uint64_t kMostPictureBytes = kMaxPicturePixels * 8 + (uint64_t(64) << 20);
// Whether bytes begin as a picture of a decoded format does (PNG, GIF, JPEG, BMP, icon); the
// first kPictureStartBytes of them are enough to tell.
constexpr size_t kPictureStartBytes = 8;
bool IsPictureStart(const void* bytes, size_t size);
}  // namespace qv::gdi

namespace Gdiplus {

enum Status { Ok = 0, GenericError = 1, InvalidParameter = 2, OutOfMemory = 3, NotImplemented = 6,
              Win32Error = 7, UnknownImageFormat = 13, FileNotFound = 10 };
enum Unit { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2 };
typedef uint32_t ARGB;
typedef int PixelFormat;
constexpr PixelFormat PixelFormat32bppARGB = 0x26200A;
typedef ULONG PROPID;
constexpr PROPID PropertyTagFrameDelay = 0x5100;
#define PropertyTagTypeLong 4

extern const GUID ImageFormatBMP;
extern const GUID ImageFormatJPEG;
extern const GUID ImageFormatPNG;
extern const GUID ImageFormatGIF;
extern const GUID ImageFormatIcon;
extern const GUID ImageFormatMemoryBMP;
extern const GUID FrameDimensionTime;
extern const GUID FrameDimensionPage;

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(ULONG_PTR token);

struct PropertyItem {
  PROPID id;
  ULONG length;
  WORD type;
  void* value;
};

struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
};
Status GetImageEncodersSize(UINT* count, UINT* size);
Status GetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders);

struct EncoderParameters;

// A decoded picture; the frames of an animation share its size.
class Bitmap {
 public:
  Bitmap(INT width, INT height, PixelFormat format);
  Bitmap(HBITMAP bitmap, HPALETTE palette);
  static Bitmap* FromStream(IStream* stream);

  Status GetLastStatus() const { return status_; }
  UINT GetWidth() const { return width_; }
  UINT GetHeight() const { return height_; }
  Status GetRawFormat(GUID* format) const;
  UINT GetFrameDimensionsCount() const { return 1; }
  Status GetFrameDimensionsList(GUID* dimensions, UINT count) const;
  UINT GetFrameCount(const GUID* dimension) const;
  Status SelectActiveFrame(const GUID* dimension, UINT index);
  UINT GetPropertyItemSize(PROPID id) const;
  Status GetPropertyItem(PROPID id, UINT size, PropertyItem* item) const;
  Status Save(const WCHAR* path, const CLSID* encoder, const EncoderParameters* parameters = nullptr) const;
  // The same bytes as Save to a file, written to the stream.
  Status Save(IStream* stream, const CLSID* encoder, const EncoderParameters* parameters = nullptr) const;
  Status GetPixel(INT x, INT y, ARGB* color) const;
  Status SetPixel(INT x, INT y, ARGB color);

  // The active frame's pixels, row by row.
  const std::vector<uint32_t>& Pixels() const { return frames_[active_]; }
  std::vector<uint32_t>& Pixels() { return frames_[active_]; }

 private:
  Bitmap() = default;
  Status Encode(const CLSID* encoder, std::string& out) const;
  friend class Graphics;
  Status status_ = Ok;
  UINT width_ = 0;
  UINT height_ = 0;
  GUID format_{};
  std::vector<std::vector<uint32_t>> frames_;
  std::vector<uint32_t> delays_;  // hundredths of a second, one per frame
  UINT active_ = 0;
};
typedef Bitmap Image;

struct Rect {
  INT X, Y, Width, Height;
  Rect(INT x, INT y, INT width, INT height) : X(x), Y(y), Width(width), Height(height) {}
};

// Draws onto a bitmap or a device context; scaling is nearest-pixel, alpha blends source-over.
class Graphics {
 public:
  explicit Graphics(Bitmap* target);
  explicit Graphics(HDC dc);
  Status DrawImage(Bitmap* image, INT x, INT y, INT width, INT height);
  Status DrawImage(Bitmap* image, const Rect& destination, INT srcX, INT srcY, INT srcWidth, INT srcHeight, Unit unit);
  Status GetLastStatus() const { return status_; }

 private:
  std::vector<uint32_t>* pixels_ = nullptr;
  INT width_ = 0;
  INT height_ = 0;
  Status status_ = Ok;
};

}  // namespace Gdiplus
