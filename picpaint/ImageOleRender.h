// The image control: one object per picture embedded in a rich edit.
#pragma once

#include <atomic>
#include <string>

#include "IImageOleRender.h"
#include "ImageStore.h"

namespace picpaint {

inline constexpr UINT_PTR AnimationTimer = 2025;
inline constexpr UINT AnimationPeriodMs = 50;

// Live objects and server locks of the module (DllCanUnloadNow).
qv::com::ModuleLock& Module();

class CImageOleRender final : public IImageOleRender,
                              public IOleObject,
                              public IViewObject,
                              public IPersistStreamInit,
                              public IPersistStorage {
 public:
  CImageOleRender();

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch: the methods are called through the interface; no type library is served.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  // IImageOleRender
  HRESULT LoadFromFile(BSTR lpsFileName) override;
  HRESULT LoadFromBuffer(BYTE* lpBuffer, LONG len) override;
  HRESULT SaveAs(BSTR lpsFileName) override;
  HRESULT GetImageTypeName(BSTR* pszName) override;
  HRESULT NoInvalidateDraw(ULONG clrBK) override;
  HRESULT SetName(BSTR lpsName) override;
  HRESULT GetName(BSTR* lpsName) override;
  HRESULT SetZoom(LONG bZoom) override;
  HRESULT GetZoom(LONG* bZoom) override;
  HRESULT GetZoomPercent(INT* percent) override;
  HRESULT ZoomDeal() override;
  HRESULT GetImgWidth(INT* width) override;
  HRESULT GetImgHeight(INT* height) override;
  HRESULT GetCurObjectRect(INT* left, INT* top, INT* right, INT* bottom) override;
  HRESULT IsGifImage(LONG* bGif) override;
  HRESULT LoadFileToGlobal(BSTR lpsFileName, ULONG* pID) override;
  HRESULT LoadBufferToGlobal(BYTE* lpBuffer, LONG len, ULONG* pID) override;
  HRESULT RemoveGlobal(LONG id) override;
  HRESULT SetLoadFromGlobal(LONG id) override;
  HRESULT LoadZoomImageFromFile(BSTR lpsFileName) override;
  HRESULT LoadZoomImageFromBuffer(BYTE* lpBuffer, LONG len) override;
  HRESULT LoadFileAndZoomFileToGlobal(BSTR lpsFileName, BSTR lpsFileNameZoom, ULONG* pID) override;
  HRESULT LoadBufferAndZoomBufferToGlobal(BYTE* lpBuffer, LONG len, BYTE* lpBufferZoom, LONG lenZoom,
                                          ULONG* pID) override;
  HRESULT GetCurObjectZoomRect(INT* left, INT* top, INT* right, INT* bottom) override;
  HRESULT SetTextHostServices(IUnknown* pTextHost, IUnknown* pTextServices) override;
  HRESULT GetImgBufferSize(BYTE* pBuffer, INT bufferLen, INT* bufferLenOut) override;
  HRESULT SaveAsByExtension(BSTR lpsFileName) override;
  HRESULT CustomSize(LONG bCustomSize) override;
  HRESULT IsCustomSize(LONG* pbCustomSize) override;
  HRESULT LoadFromHBITMAP(HBITMAP hBmpSrc) override;

  // Only persistence calls it.
  virtual HRESULT SaveZoomImageAs(BSTR path);

  // IOleObject
  HRESULT SetClientSite(IOleClientSite* site) override;
  HRESULT GetClientSite(IOleClientSite** site) override;
  HRESULT Close(DWORD saveOption) override;
  HRESULT DoVerb(LONG verb, void* message, IOleClientSite* site, LONG index, HWND parent,
                 const RECT* position) override;
  HRESULT SetExtent(DWORD aspect, SIZEL* size) override;
  HRESULT GetExtent(DWORD aspect, SIZEL* size) override;

  // IViewObject
  HRESULT Draw(DWORD aspect, HDC dc, const RECT* bounds) override;
  HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;

  // IPersistStreamInit
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clearDirty) override;
  HRESULT InitNew() override { return S_OK; }

  // IPersistStorage
  HRESULT Load(IStorage* storage) override;
  HRESULT Save(IStorage* storage, BOOL sameAsLoad) override;

  // Serves every animated control; installed as the host window's timer procedure.
  static void CALLBACK AnimationTick(HWND window, UINT message, UINT_PTR id, DWORD time);
  // Kills the animation timer of this control's host window (the store does it at exit).
  void StopHostTimer();

 private:
  ~CImageOleRender();

  bool Windowless() const { return textHost_ && textServices_; }
  HRESULT LoadFileBytes(BSTR path, std::string& bytes);
  HRESULT ShowLoadedSlot();
  void ShowInHost();
  void FireViewChange();
  void SetExtentPixels(LONG width, LONG height);
  IRichEditOle* HostRichEditOle();
  LONG HostStyle();
  bool HostClientRect(RECT& rect);
  bool HostPosFromChar(LONG cp, HOSTPOINT& point);
  // Finds this control in the rich edit; true with its character position.
  bool FindInRichEdit(LONG& cp);
  // The same, with a range at that position (AddRef'ed) when range is given.
  bool FindInRichEdit(LONG& cp, ITextRange** range);
  HRESULT PictureBytes(std::string& bytes);
  HRESULT WriteRawBytes(BSTR path);
  HRESULT SaveWithMime(Gdiplus::Bitmap* picture, std::u16string_view type, BSTR path);
  void AdvanceFrame(DWORD now);

  std::atomic<ULONG> references_{1};
  ImageSlot* slot_ = nullptr;
  IRichEditOle* richEditOle_ = nullptr;
  ITextDocument* textDocument_ = nullptr;
  uint32_t keepRichEditInterfaces_ = 0;
  uint32_t invalidate_ = 1;
  uint32_t backgroundColour_ = 0x00FFFFFF;
  uint32_t globalId_ = 0;
  BSTR name_ = nullptr;
  LONG zoom_ = 0;
  INT zoomPercent_ = 0;
  LONG customSize_ = 0;
  ITextHost* textHost_ = nullptr;
  ITextServices* textServices_ = nullptr;

  SIZEL extent_{5080, 5080};
  IOleClientSite* clientSite_ = nullptr;
  IOleInPlaceSite* inPlaceSite_ = nullptr;
  IAdviseSink* adviseSink_ = nullptr;
  bool dirty_ = false;
};

}  // namespace picpaint
