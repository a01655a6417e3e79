// Decoded pictures (records), the per-control slot and the process-wide store of shared
// pictures, plus GDI+ start-up counted by the controls.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "gdi/gdi.h"

namespace picpaint {

class CImageOleRender;

struct ImageRecord {
  Gdiplus::Bitmap* picture = nullptr;
  Gdiplus::Bitmap* filmStrip = nullptr;
  Gdiplus::Bitmap* badge = nullptr;
  BYTE* rawBytes = nullptr;
  uint32_t rawLength = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  int16_t frameCount = 0;
  int16_t currentFrame = 0;
  uint32_t* frameDelays = nullptr;
  WCHAR typeName[64] = {};
  WCHAR badgeTypeName[64] = {};
};

struct ImageSlot {
  ImageRecord record;
  HWND hostWindow = nullptr;
  DWORD lastChangeTick = 0;
  BYTE shown = 0;
};

// Decodes the bytes; sets the type name ("bmp", "jpeg", "png", "gif", "ico" or empty) when given.
Gdiplus::Bitmap* DecodeBytes(const BYTE* bytes, LONG length, WCHAR* typeName);
// 1 when the record was filled from the bytes, 0 otherwise (the record is left empty).
int BuildRecord(const BYTE* bytes, LONG length, ImageRecord& record);
int BuildRecordWithBadge(const BYTE* bytes, LONG length, const BYTE* badgeBytes, LONG badgeLength,
                         ImageRecord& record);
// Releases everything the record holds and empties it.
void ReleaseRecord(ImageRecord& record);
bool IsAnimatedGif(const ImageRecord& record);
bool IsIcon(const ImageRecord& record);

class ImageStore {
 public:
  static ImageStore& Instance();
  ~ImageStore();

  uint32_t Add(const ImageRecord& record);
  ImageRecord* Find(uint32_t id);
  void Remove(uint32_t id);
  // A control that shows an entry holds it: a removed entry is released with its last viewer.
  void Attach(uint32_t id);
  void Detach(uint32_t id);

  void RegisterAnimated(CImageOleRender* control);
  void Unregister(CImageOleRender* control);
  const std::vector<CImageOleRender*>& Animated() const { return animated_; }

 private:
  ImageStore() = default;
  std::vector<CImageOleRender*> animated_;
  struct Entry {
    ImageRecord record;
    int viewers = 0;
    bool removed = false;
  };
  std::map<uint32_t, Entry> entries_;
  uint32_t nextId_ = 1;
};

// Starts GDI+ with the first live control of the module and stops it with the last.
class InitGDIPlus {
 public:
  static void Count();
  static void Uncount();
};

}  // namespace picpaint
