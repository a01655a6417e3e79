/*
 * Turns encoded picture bytes into records, shares them between controls under numeric ids, and
 * keeps GDI+ running while controls are counted. BuildRecord decodes through DecodeBytes and fills
 * a record that owns its bitmaps and arrays through plain pointers, so ReleaseRecord has to run
 * once for the last copy in use. ImageStore takes over such a record in Add and frees it when the
 * entry has been removed and no viewer is left. Nothing here takes a lock, so the store and the
 * GDI+ count rely on their callers not to overlap.
 */
#include "ImageStore.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ImageOleRender.h"
#include "win32/textconv.h"

namespace picpaint {

namespace {

// Copies the terminator too, and does not check the room in the target. The longest name used
// here, "jpeg", takes 5 of the 64 characters of a record's type name.
void SetText(WCHAR* target, const char16_t* text) {
  size_t length = std::char_traits<char16_t>::length(text);
  std::memcpy(target, text, (length + 1) * sizeof(WCHAR));
}

bool TypeIs(const WCHAR* typeName, std::u16string_view expected) { return qv::WideView(typeName) == expected; }

}  // namespace

// The caller owns the returned bitmap. On failure the type name is left as it was, because it is
// written only after a successful decode.
Gdiplus::Bitmap* DecodeBytes(const BYTE* bytes, LONG length, WCHAR* typeName) {
  if (!bytes || length <= 0) return nullptr;
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return nullptr;
  ULONG written = 0;
  LARGE_INTEGER start{0};
  // Writing leaves the stream position behind the last byte, so it goes back to the start before
  // GDI+ reads from it.
  if (FAILED(stream->Write(bytes, static_cast<ULONG>(length), &written)) ||
      FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) {
    stream->Release();
    return nullptr;
  }
  std::unique_ptr<Gdiplus::Bitmap> bitmap(Gdiplus::Bitmap::FromStream(stream));
  stream->Release();
  // GDI+ can hand back an object for data it could not decode, so the status has to be checked as
  // well as the pointer.
  if (!bitmap || bitmap->GetLastStatus() != Gdiplus::Ok) return nullptr;
  if (typeName) {
    // Cleared first, so a format outside the five below ends with an empty name instead of a
    // previous one.
    typeName[0] = 0;
    GUID format{};
    bitmap->GetRawFormat(&format);
    if (format == Gdiplus::ImageFormatBMP) SetText(typeName, u"bmp");
    if (format == Gdiplus::ImageFormatJPEG) SetText(typeName, u"jpeg");
    if (format == Gdiplus::ImageFormatPNG) SetText(typeName, u"png");
    if (format == Gdiplus::ImageFormatGIF) SetText(typeName, u"gif");
    if (format == Gdiplus::ImageFormatIcon) SetText(typeName, u"ico");
  }
  return bitmap.release();
}

// The record must hold nothing on entry: its pointers are overwritten without being freed.
int BuildRecord(const BYTE* bytes, LONG length, ImageRecord& record) {
  if (!bytes || length <= 0) return 0;
  Gdiplus::Bitmap* picture = DecodeBytes(bytes, length, record.typeName);
  if (!picture) return 0;
  // These two formats keep their original bytes, which saving writes out again instead of encoding
  // the picture anew.
  if (TypeIs(record.typeName, u"gif") || TypeIs(record.typeName, u"ico")) {
    record.rawBytes = new BYTE[static_cast<size_t>(length)];
    std::memcpy(record.rawBytes, bytes, static_cast<size_t>(length));
    record.rawLength = static_cast<uint32_t>(length);
  }
  record.frameWidth = picture->GetWidth();
  record.frameHeight = picture->GetHeight();
  GUID dimension{};
  picture->GetFrameDimensionsList(&dimension, 1);
  UINT frames = picture->GetFrameCount(&dimension);
  // The count is a signed 16-bit field; a picture with more frames plays its first 32767.
  frames = std::min<UINT>(frames, 0x7FFF);
  // A frame count of 0 is stored as 1, so a still picture always counts as one frame.
  record.frameCount = static_cast<int16_t>(std::max<UINT>(frames, 1));
  if (record.frameCount >= 2) {
    // The frames lie side by side in one bitmap: three frames of 100 x 50 give a strip of 300 x
    // 50, with frame 2 starting at x = 200.
    record.filmStrip = new Gdiplus::Bitmap(static_cast<INT>(record.frameWidth * frames),
                                           static_cast<INT>(record.frameHeight), Gdiplus::PixelFormat32bppARGB);
    Gdiplus::Graphics graphics(record.filmStrip);
    // The parentheses zero the array, so frames for which the file gives no delay keep 0.
    record.frameDelays = new uint32_t[frames]();
    UINT size = picture->GetPropertyItemSize(Gdiplus::PropertyTagFrameDelay);
    if (size) {
      // Whole 64-bit units give the property item suitable alignment. The size is rounded up: 20
      // bytes take (20 + 7) / 8 = 3 units, which is 24 bytes.
      std::vector<uint64_t> storage((size + 7) / 8);
      auto* item = reinterpret_cast<Gdiplus::PropertyItem*>(storage.data());
      if (picture->GetPropertyItem(Gdiplus::PropertyTagFrameDelay, size, item) == Gdiplus::Ok) {
        UINT values = item->length / 4;
        for (UINT i = 0; i < frames && i < values; ++i) {
          // GDI+ reports delays in hundredths of a second, so a value of 5 is stored as 50
          // milliseconds.
          record.frameDelays[i] = static_cast<const uint32_t*>(item->value)[i] * 10;
        }
      }
    }
    for (UINT i = 0; i < frames; ++i) {
      picture->SelectActiveFrame(&Gdiplus::FrameDimensionTime, i);
      graphics.DrawImage(picture, static_cast<INT>(i * record.frameWidth), 0, static_cast<INT>(record.frameWidth),
                         static_cast<INT>(record.frameHeight));
    }
    // Leaves the picture on its first frame, in step with the currentFrame of 0 set below.
    picture->SelectActiveFrame(&Gdiplus::FrameDimensionTime, 0);
  }
  record.picture = picture;
  record.currentFrame = 0;
  return 1;
}

int BuildRecordWithBadge(const BYTE* bytes, LONG length, const BYTE* badgeBytes, LONG badgeLength,
                         ImageRecord& record) {
  if (!BuildRecord(bytes, length, record)) return 0;
  record.badge = DecodeBytes(badgeBytes, badgeLength, record.badgeTypeName);
  if (!record.badge) {
    // Nothing half-built is left behind when the badge does not decode.
    ReleaseRecord(record);
    return 0;
  }
  return 1;
}

void ReleaseRecord(ImageRecord& record) {
  delete record.picture;
  delete record.filmStrip;
  delete record.badge;
  delete[] record.rawBytes;
  delete[] record.frameDelays;
  // Resetting the record clears the freed pointers, so releasing it a second time does nothing.
  record = ImageRecord();
}

bool IsAnimatedGif(const ImageRecord& record) { return TypeIs(record.typeName, u"gif") && record.frameCount > 1; }
bool IsIcon(const ImageRecord& record) { return TypeIs(record.typeName, u"ico"); }

ImageStore& ImageStore::Instance() {
  static ImageStore store;
  return store;
}

ImageStore::~ImageStore() {
  // The timers stop before the records go, so that no tick reaches a picture already freed.
  for (CImageOleRender* control : animated_) control->StopHostTimer();
  for (auto& entry : entries_) ReleaseRecord(entry.second.record);
  entries_.clear();
  animated_.clear();
}

// The record is copied with its pointers, so the store owns the bitmaps from here on and the
// caller must not release its own copy.
uint32_t ImageStore::Add(const ImageRecord& record) {
  // Ids only grow, so an id once removed never names another picture.
  uint32_t id = nextId_++;
  entries_[id] = Entry{record, 0, false};
  return id;
}

// A removed entry is no longer found, even while viewers keep it alive. The pointer stays valid
// until the entry is erased, since adding to a map does not move its other elements.
ImageRecord* ImageStore::Find(uint32_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() || it->second.removed ? nullptr : &it->second.record;
}

void ImageStore::Remove(uint32_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.removed) return;
  // Controls still showing the entry share its pictures, so they are released with the last of them.
  it->second.removed = true;
  if (it->second.viewers > 0) return;
  ReleaseRecord(it->second.record);
  entries_.erase(it);
}

void ImageStore::Attach(uint32_t id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) ++it->second.viewers;
}

void ImageStore::Detach(uint32_t id) {
  auto it = entries_.find(id);
  // The order of the tests matters: the count drops only for a known id, and the entry goes only
  // at zero and after Remove. With two viewers and a Remove, the first Detach leaves 1 and the
  // second frees the record.
  if (it == entries_.end() || --it->second.viewers > 0 || !it->second.removed) return;
  ReleaseRecord(it->second.record);
  entries_.erase(it);
}

void ImageStore::RegisterAnimated(CImageOleRender* control) {
  if (std::find(animated_.begin(), animated_.end(), control) == animated_.end()) animated_.push_back(control);
}

// The list holds plain pointers it does not own, so a control has to leave it before it is
// destroyed.
void ImageStore::Unregister(CImageOleRender* control) {
  animated_.erase(std::remove(animated_.begin(), animated_.end(), control), animated_.end());
}

namespace {
struct GdiPlusState {
  bool started = false;
  ULONG_PTR token = 0;
  long controls = 0;
};
GdiPlusState& State() {
  static GdiPlusState state;
  return state;
}
}  // namespace

// The control is counted even when GDI+ fails to start, so that each Uncount still has its match.
// The next Count then tries the start again.
void InitGDIPlus::Count() {
  GdiPlusState& state = State();
  if (!state.started) {
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&state.token, &input, nullptr) == Gdiplus::Ok) state.started = true;
  }
  ++state.controls;
}

void InitGDIPlus::Uncount() {
  GdiPlusState& state = State();
  // Bitmaps have to be deleted before this point, since GDI+ objects must not outlive the
  // shutdown. A later Count starts GDI+ afresh.
  if (--state.controls == 0 && state.started) {
    Gdiplus::GdiplusShutdown(state.token);
    state.started = false;
  }
}

}  // namespace picpaint
