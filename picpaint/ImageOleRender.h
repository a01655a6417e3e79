// The image control: one object per picture embedded in a rich edit.
#pragma once

#include <atomic>
#include <string>

#include <map>

#include "IImageOleRender.h"
#include "ImageStore.h"
#include "com/olecontrol.h"
#include "com/oledata.h"

namespace picpaint {

inline constexpr UINT_PTR AnimationTimer = 2025;
inline constexpr UINT AnimationPeriodMs = 50;

// Live objects and server locks of the module (DllCanUnloadNow).
qv::com::ModuleLock& Module();

// The type library of the module, loaded once from the server's resource 1 (or its .tlb).
HRESULT PicpaintTypeLib(ITypeLib** library);
// The server's full path.
std::u16string ModulePath();
// The type library from the server's path, else from the same path ending in .tlb;
// loadedFrom tells which one.
HRESULT LoadModuleTypeLib(ITypeLib** library, std::u16string& loadedFrom);

#define PICPAINT_OVERRIDE_METHOD(name, help, ...) HRESULT name(__VA_ARGS__) override;

class CImageOleRender final : public IImageOleRender,
                              public IViewObjectEx,
                              public IOleInPlaceObjectWindowless,
                              public IOleInPlaceActiveObject,
                              public IOleControl,
                              public IOleObject,
                              public IPersistStreamInit,
                              public ISupportErrorInfo,
                              public IConnectionPointContainer,
                              public ISpecifyPropertyPages,
                              public IQuickActivate,
                              public IPersistStorage,
                              public IDataObject,
                              public IProvideClassInfo2 {
 public:
  // outer: the controlling object when the control is aggregated, else null.
  explicit CImageOleRender(IUnknown* outer = nullptr);

  // The object's own IUnknown: what an aggregating object holds, and the identity.
  IUnknown* Inner() { return &inner_; }

  // IUnknown of every interface: the controlling object's.
  HRESULT QueryInterface(REFIID iid, void** object) override { return controlling_->QueryInterface(iid, object); }
  ULONG AddRef() override { return controlling_->AddRef(); }
  ULONG Release() override { return controlling_->Release(); }

  // IDispatch, from the type library's description of IImageOleRender.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) override;
  HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                 EXCEPINFO* exception, UINT* argumentError) override;

  // IImageOleRender
  PICPAINT_IMAGEOLERENDER_METHODS(PICPAINT_OVERRIDE_METHOD, PICPAINT_CPP_PARAM)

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

  // IViewObject2 and IViewObjectEx
  HRESULT GetExtent(DWORD aspect, LONG index, void* targetDevice, SIZEL* size) override;
  HRESULT GetRect(DWORD aspect, RECT* rect) override;
  HRESULT GetViewStatus(DWORD* status) override;
  HRESULT QueryHitPoint(DWORD aspect, const RECT* bounds, POINT location, LONG closeHint, DWORD* hit) override;
  HRESULT QueryHitRect(DWORD aspect, const RECT* bounds, const RECT* location, LONG closeHint, DWORD* hit) override;
  HRESULT GetNaturalExtent(DWORD aspect, LONG index, void* targetDevice, HDC dc, void* info, SIZEL* size) override;

  // IOleWindow, IOleInPlaceObject and IOleInPlaceObjectWindowless: the control has no
  // window of its own.
  HRESULT GetWindow(HWND* window) override;
  HRESULT ContextSensitiveHelp(BOOL enterMode) override;
  HRESULT InPlaceDeactivate() override;
  HRESULT UIDeactivate() override;
  HRESULT SetObjectRects(const RECT* position, const RECT* clip) override;
  HRESULT ReactivateAndUndo() override;
  HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  HRESULT GetDropTarget(IUnknown** dropTarget) override;

  // IOleInPlaceActiveObject
  HRESULT TranslateAccelerator(MSG* message) override;
  HRESULT OnFrameWindowActivate(BOOL activate) override;
  HRESULT OnDocWindowActivate(BOOL activate) override;
  HRESULT ResizeBorder(const RECT* border, IUnknown* frame, BOOL frameWindow) override;
  HRESULT EnableModeless(BOOL enable) override;

  // IOleControl
  HRESULT GetControlInfo(CONTROLINFO* info) override;
  HRESULT OnMnemonic(MSG* message) override;
  HRESULT OnAmbientPropertyChange(DISPID id) override;
  HRESULT FreezeEvents(BOOL freeze) override;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

  // IConnectionPointContainer: property notifications and the events proxy (it fires nothing).
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

  // ISpecifyPropertyPages: the control has none.
  HRESULT GetPages(CAUUID* pages) override;

  // IQuickActivate
  HRESULT QuickActivate(QACONTAINER* container, QACONTROL* control) override;
  HRESULT SetContentExtent(SIZEL* size) override;
  HRESULT GetContentExtent(SIZEL* size) override;

  // IDataObject: the control's drawing at its extent, as a bitmap (CF_BITMAP on TYMED_GDI);
  // data advise connections are kept by a data advise holder made at the first DAdvise.
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT QueryGetData(FORMATETC* format) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC* format, FORMATETC* canonical) override;
  HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
  HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
  HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
  HRESULT DUnadvise(DWORD connection) override;
  HRESULT EnumDAdvise(IEnumSTATDATA** connections) override;

  // IProvideClassInfo2
  HRESULT GetClassInfo(ITypeInfo** typeInfo) override;
  HRESULT GetGUID(DWORD kind, GUID* guid) override;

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
  // Tells the data advise connections that the rendering changed.
  void SendOnDataChange();
  // The drawing at the control's extent in screen pixels, as a new bitmap; null when it
  // would have more than mostPixels pixels.
  HBITMAP RenderBitmap(int64_t mostPixels);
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

  // The non-delegating IUnknown: answers every interface and counts the object's references.
  class InnerUnknown final : public IUnknown {
   public:
    explicit InnerUnknown(CImageOleRender& owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

   private:
    CImageOleRender& owner_;
  };

  // One connection point of the container: sinks of its interface, by cookie.
  class ConnectionPoint final : public IConnectionPoint {
   public:
    ConnectionPoint(CImageOleRender& owner, const IID& iid) : owner_(owner), iid_(iid) {}
    ~ConnectionPoint();
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return owner_.AddRef(); }
    ULONG Release() override { return owner_.Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** connections) override;

   private:
    CImageOleRender& owner_;
    IID iid_;
    std::map<DWORD, IUnknown*> sinks_;
    DWORD nextCookie_ = 1;
  };

  HRESULT InternalQueryInterface(REFIID iid, void** object);
  HRESULT RenderTypeInfo(ITypeInfo** typeInfo);

  InnerUnknown inner_{*this};
  IUnknown* controlling_;
  std::atomic<ULONG> references_{1};
  ConnectionPoint eventsPoint_{*this, DIID__IImageOleRenderEvents};
  ConnectionPoint propertyNotifyPoint_{*this, IID_IPropertyNotifySink};
  LONG freezeEvents_ = 0;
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
  IDataAdviseHolder* dataAdviseHolder_ = nullptr;
  bool dirty_ = false;
};

}  // namespace picpaint
