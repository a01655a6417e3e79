/*
 * Creates and destroys the picture control, loads its pictures and keeps its simple settings. File
 * loaders read the bytes and pass them to the matching buffer loader, which decodes them into an
 * ImageRecord. That record either goes into the control's own slot_ or is added to the shared
 * ImageStore under an id, which a control can take up later through SetLoadFromGlobal. globalId_
 * records who owns the bitmaps: at 0 the control releases them itself, otherwise it only detaches
 * from the store. Code that drops a slot has to respect that and take the control off the
 * animation list first.
 */
#include "ImageOleRender.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "gdi/gdi.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace picpaint {

// The lock is built at the first call, so it exists even if another file's static initialiser
// needs it first.
qv::com::ModuleLock& Module() {
  static qv::com::ModuleLock lock;
  return lock;
}

// Without an outer object the control answers for itself through inner_. An outer pointer is kept
// without AddRef, as COM aggregation requires: the outer object holds the inner one, and a counted
// reference back would keep both alive for good.
CImageOleRender::CImageOleRender(IUnknown* outer) : controlling_(outer ? outer : &inner_) {
  Module().Lock();
  InitGDIPlus::Count();
}

CImageOleRender::~CImageOleRender() {
  ImageStore& store = ImageStore::Instance();
  // Every control leaves the animation list, shown or not, so no tick reaches a freed control.
  store.Unregister(this);
  if (slot_) {
    if (slot_->hostWindow) {
      // A window's timer is shared by the controls shown in it, so it stops only when no other
      // animated control has the same window. This control has already left the list; otherwise it
      // would find itself here and the timer would keep running.
      bool sharedWindow = std::any_of(store.Animated().begin(), store.Animated().end(), [&](CImageOleRender* other) {
        return other->slot_ && other->slot_->hostWindow == slot_->hostWindow;
      });
      if (!sharedWindow) qv::host::KillTimer(slot_->hostWindow, AnimationTimer);
    }
    if (globalId_ == 0) {
      ReleaseRecord(slot_->record);
    } else {
      store.Detach(globalId_);
    }
    delete slot_;
  }
  if (adviseSink_) adviseSink_->Release();
  if (dataAdviseHolder_) dataAdviseHolder_->Release();
  if (inPlaceSite_) inPlaceSite_->Release();
  if (clientSite_) clientSite_->Release();
  // Comes after the bitmaps are released, since GDI+ objects must not outlive the library's
  // shutdown.
  InitGDIPlus::Uncount();
  SysFreeString(name_);
  Module().Unlock();
}

// ---- loading --------------------------------------------------------------------------

HRESULT CImageOleRender::LoadFileBytes(BSTR path, std::string& bytes) {
  if (!path) return E_FAIL;
  std::ifstream file(qv::Utf16ToUtf8(qv::WideView(path)), std::ios::binary);
  if (!file) return E_FAIL;
  // The header first: a file that begins as no picture, or is larger than any picture that
  // decodes, is refused without reading it (the cap also keeps lengths within 32 bits).
  char start[qv::gdi::kPictureStartBytes];
  file.read(start, sizeof start);
  if (!qv::gdi::IsPictureStart(start, static_cast<size_t>(file.gcount()))) return E_FAIL;
  // A file shorter than the start buffer leaves the stream in a failed state, and the seek to the
  // end would fail without this.
  file.clear();
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size <= 0 || static_cast<uint64_t>(size) > qv::gdi::kMostPictureBytes) return E_FAIL;
  bytes.resize(static_cast<size_t>(size));
  file.seekg(0);
  file.read(bytes.data(), size);
  // Keeps just the bytes that were really read, in case the file shrank after it was measured.
  bytes.resize(static_cast<size_t>(file.gcount()));
  return bytes.empty() ? E_FAIL : S_OK;
}

HRESULT CImageOleRender::LoadFromFile(BSTR lpsFileName) {
  std::string bytes;
  if (HRESULT hr = LoadFileBytes(lpsFileName, bytes); FAILED(hr)) return hr;
  return LoadFromBuffer(reinterpret_cast<BYTE*>(bytes.data()), static_cast<LONG>(bytes.size()));
}

HRESULT CImageOleRender::LoadFromBuffer(BYTE* lpBuffer, LONG len) {
  // A control showing a store picture keeps it: the call succeeds and changes nothing.
  if (globalId_ != 0) return S_OK;
  ImageRecord record;
  if (!BuildRecord(lpBuffer, len, record)) return E_FAIL;
  // A second load replaces the picture; the first one is released, not leaked.
  if (slot_) {
    // The new picture's frame count decides whether the control returns to the list, so a still
    // picture replacing an animated one gets no ticks.
    ImageStore::Instance().Unregister(this);
    ReleaseRecord(slot_->record);
    delete slot_;
  }
  slot_ = new ImageSlot();
  slot_->record = record;
  return ShowLoadedSlot();
}

HRESULT CImageOleRender::ShowLoadedSlot() {
  slot_->shown = 1;
  if (slot_->record.frameCount > 1) ImageStore::Instance().RegisterAnimated(this);
  // The extent is two pixels larger than the frame each way: a 100 by 50 picture gives 102 by 52.
  SetExtentPixels(static_cast<LONG>(slot_->record.frameWidth) + 2, static_cast<LONG>(slot_->record.frameHeight) + 2);
  ShowInHost();
  return S_OK;
}

HRESULT CImageOleRender::LoadFileToGlobal(BSTR lpsFileName, ULONG* pID) {
  std::string bytes;
  if (HRESULT hr = LoadFileBytes(lpsFileName, bytes); FAILED(hr)) return hr;
  return LoadBufferToGlobal(reinterpret_cast<BYTE*>(bytes.data()), static_cast<LONG>(bytes.size()), pID);
}

// Leaves this control's own picture alone. On failure pID is not written.
HRESULT CImageOleRender::LoadBufferToGlobal(BYTE* lpBuffer, LONG len, ULONG* pID) {
  if (!pID) return E_POINTER;
  ImageRecord record;
  if (!BuildRecord(lpBuffer, len, record)) return E_FAIL;
  *pID = ImageStore::Instance().Add(record);
  return S_OK;
}

HRESULT CImageOleRender::LoadFileAndZoomFileToGlobal(BSTR lpsFileName, BSTR lpsFileNameZoom, ULONG* pID) {
  std::string bytes, badge;
  if (HRESULT hr = LoadFileBytes(lpsFileName, bytes); FAILED(hr)) return hr;
  // Both files must be readable; if the second fails, nothing is added to the store.
  if (HRESULT hr = LoadFileBytes(lpsFileNameZoom, badge); FAILED(hr)) return hr;
  return LoadBufferAndZoomBufferToGlobal(reinterpret_cast<BYTE*>(bytes.data()), static_cast<LONG>(bytes.size()),
                                         reinterpret_cast<BYTE*>(badge.data()), static_cast<LONG>(badge.size()), pID);
}

HRESULT CImageOleRender::LoadBufferAndZoomBufferToGlobal(BYTE* lpBuffer, LONG len, BYTE* lpBufferZoom, LONG lenZoom,
                                                         ULONG* pID) {
  if (!pID) return E_POINTER;
  ImageRecord record;
  if (!BuildRecordWithBadge(lpBuffer, len, lpBufferZoom, lenZoom, record)) return E_FAIL;
  *pID = ImageStore::Instance().Add(record);
  return S_OK;
}

HRESULT CImageOleRender::RemoveGlobal(LONG id) {
  ImageStore::Instance().Remove(static_cast<uint32_t>(id));
  return S_OK;
}

HRESULT CImageOleRender::SetLoadFromGlobal(LONG id) {
  // Works only on a control that has no picture yet; otherwise it reports success and keeps the
  // current one.
  if (slot_) return S_OK;
  ImageRecord* entry = ImageStore::Instance().Find(static_cast<uint32_t>(id));
  if (!entry) return E_FAIL;
  globalId_ = static_cast<uint32_t>(id);
  ImageStore::Instance().Attach(globalId_);
  slot_ = new ImageSlot();
  // The record is copied but its bitmaps remain the store's. The copy has its own currentFrame, so
  // each control starts its animation at the first frame.
  slot_->record = *entry;
  slot_->record.currentFrame = 0;
  return ShowLoadedSlot();
}

HRESULT CImageOleRender::LoadZoomImageFromFile(BSTR lpsFileName) {
  std::string bytes;
  if (HRESULT hr = LoadFileBytes(lpsFileName, bytes); FAILED(hr)) return hr;
  return LoadZoomImageFromBuffer(reinterpret_cast<BYTE*>(bytes.data()), static_cast<LONG>(bytes.size()));
}

HRESULT CImageOleRender::LoadZoomImageFromBuffer(BYTE* lpBuffer, LONG len) {
  // A store picture's badge is shared, so it is not replaced from here.
  if (globalId_ != 0) return S_OK;
  if (!slot_) return E_FAIL;
  WCHAR typeName[64] = {};
  // Decoded before the old badge is deleted, so bad bytes leave the old one in place.
  Gdiplus::Bitmap* badge = DecodeBytes(lpBuffer, len, typeName);
  if (!badge) return E_FAIL;
  delete slot_->record.badge;
  slot_->record.badge = badge;
  std::memcpy(slot_->record.badgeTypeName, typeName, sizeof typeName);
  return S_OK;
}

HRESULT CImageOleRender::LoadFromHBITMAP(HBITMAP hBmpSrc) {
  auto* picture = new Gdiplus::Bitmap(hBmpSrc, nullptr);
  // The constructor yields an object even when the handle is unusable; only the status tells.
  // Checking it first keeps the current picture on failure.
  if (picture->GetLastStatus() != Gdiplus::Ok) {
    delete picture;
    return E_FAIL;
  }
  if (slot_) {
    ImageStore::Instance().Unregister(this);
    if (globalId_ == 0) {
      ReleaseRecord(slot_->record);
    } else {
      ImageStore::Instance().Detach(globalId_);
    }
    delete slot_;
  }
  // The control now owns its picture, so it persists the picture rather than a store id.
  globalId_ = 0;
  slot_ = new ImageSlot();
  slot_->record.picture = picture;
  slot_->record.frameWidth = picture->GetWidth();
  slot_->record.frameHeight = picture->GetHeight();
  slot_->record.frameCount = 1;
  slot_->shown = 1;
  return S_OK;
}

// ---- simple state ---------------------------------------------------------------------

HRESULT CImageOleRender::GetImageTypeName(BSTR* pszName) {
  if (!slot_ || !slot_->record.picture) return E_NOTIMPL;
  if (!pszName) return E_POINTER;
  *pszName = SysAllocString(slot_->record.typeName);
  return S_OK;
}

HRESULT CImageOleRender::NoInvalidateDraw(ULONG clrBK) {
  invalidate_ = 0;
  backgroundColour_ = clrBK;
  return S_OK;
}

// Appends rather than replaces: "ab" followed by "cd" gives "abcd", and an empty name changes
// nothing. The old string is freed only once the new one exists, so running out of memory keeps
// the old name.
HRESULT CImageOleRender::SetName(BSTR lpsName) {
  std::u16string_view added = qv::WideView(lpsName);
  if (added.empty()) return S_OK;
  std::u16string joined(qv::WideView(name_));
  joined += added;
  BSTR name = SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
  if (!name) return E_OUTOFMEMORY;
  SysFreeString(name_);
  name_ = name;
  return S_OK;
}

// The caller gets its own copy to free, or null if no name was set.
HRESULT CImageOleRender::GetName(BSTR* lpsName) {
  if (!lpsName) return E_POINTER;
  *lpsName = name_ ? SysAllocStringLen(name_, SysStringLen(name_)) : nullptr;
  return S_OK;
}

HRESULT CImageOleRender::SetZoom(LONG bZoom) {
  zoom_ = bZoom;
  return S_OK;
}

HRESULT CImageOleRender::GetZoom(LONG* bZoom) {
  if (!bZoom) return E_POINTER;
  *bZoom = zoom_;
  return S_OK;
}

HRESULT CImageOleRender::GetZoomPercent(INT* percent) {
  if (!percent) return E_POINTER;
  *percent = zoomPercent_;
  return S_OK;
}

// SetZoom only stores its value; the view is notified here, and only when that value is nonzero.
HRESULT CImageOleRender::ZoomDeal() {
  if (zoom_) FireViewChange();
  return S_OK;
}

HRESULT CImageOleRender::GetImgWidth(INT* width) {
  // S_FALSE counts as success and leaves width unwritten, so callers must compare with S_OK.
  if (!slot_ || !slot_->record.picture) return S_FALSE;
  if (!width) return E_POINTER;
  *width = static_cast<INT>(slot_->record.frameWidth);
  return S_OK;
}

HRESULT CImageOleRender::GetImgHeight(INT* height) {
  if (!slot_ || !slot_->record.picture) return S_FALSE;
  if (!height) return E_POINTER;
  *height = static_cast<INT>(slot_->record.frameHeight);
  return S_OK;
}

HRESULT CImageOleRender::IsGifImage(LONG* bGif) {
  if (!slot_ || !slot_->record.picture) return S_OK;
  if (!bGif) return E_POINTER;
  *bGif = qv::WideView(slot_->record.typeName) == u"gif" ? 1 : 0;
  return S_OK;
}

HRESULT CImageOleRender::SetTextHostServices(IUnknown* pTextHost, IUnknown* pTextServices) {
  // Windowless() needs both pointers, so one alone is refused and the earlier pair stays.
  if (!pTextHost || !pTextServices) return E_FAIL;
  textHost_ = reinterpret_cast<ITextHost*>(pTextHost);
  textServices_ = reinterpret_cast<ITextServices*>(pTextServices);
  return S_OK;
}

HRESULT CImageOleRender::CustomSize(LONG bCustomSize) {
  customSize_ = bCustomSize;
  return S_OK;
}

HRESULT CImageOleRender::IsCustomSize(LONG* pbCustomSize) {
  if (!pbCustomSize) return E_POINTER;
  *pbCustomSize = customSize_;
  return S_OK;
}

// One definition serves both IPersistStreamInit and IPersistStorage, which each inherit this
// method.
HRESULT CImageOleRender::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_ImageOleRender;
  return S_OK;
}

}  // namespace picpaint
