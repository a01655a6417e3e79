// The control's identity, aggregation and the standard control interfaces it serves with
// the plain behaviour containers expect of a windowless full control.
#include <algorithm>
#include <new>
#include <vector>

#include "ImageOleRender.h"
#include "com/enumerator.h"

namespace picpaint {

namespace {

constexpr DWORD kOleMiscStatus = 131473;

// The one rendering the control serves: its drawing for the screen, as a bitmap.
constexpr FORMATETC kBitmapFormat{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};

// Whether a request can be served by the bitmap rendering, and why not.
HRESULT CheckFormat(const FORMATETC* format) {
  // The first mismatch decides the error code, so the order of the tests is visible to callers.
  if (!format) return E_POINTER;
  if (format->cfFormat != kBitmapFormat.cfFormat) return DV_E_FORMATETC;
  // The requested media are a set of bits; a caller that accepts several kinds passes as long as
  // TYMED_GDI is among them.
  if (!(format->tymed & kBitmapFormat.tymed)) return DV_E_TYMED;
  if (format->dwAspect != kBitmapFormat.dwAspect) return DV_E_DVASPECT;
  if (format->lindex != -1) return DV_E_LINDEX;
  if (format->ptd) return DV_E_DVTARGETDEVICE;
  return S_OK;
}

// Right and bottom edges are exclusive: a rectangle from 0 to 10 contains 9 but not 10, so
// adjacent rectangles do not both claim a point.
bool Inside(const RECT& rect, LONG x, LONG y) {
  return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

}  // namespace

// ---- identity and aggregation ---------------------------------------------------------------

HRESULT CImageOleRender::InnerUnknown::QueryInterface(REFIID iid, void** object) {
  // Goes straight to the control's own lookup rather than through the controlling object; an
  // aggregate asking its inner object would otherwise be sent back to itself.
  return owner_.InternalQueryInterface(iid, object);
}

// The count belongs to the control, so the inner identity and the control live and die together.
ULONG CImageOleRender::InnerUnknown::AddRef() { return ++owner_.references_; }

// The count is copied to a local first because deleting the owner also destroys this inner object;
// nothing may touch a member after the delete.
ULONG CImageOleRender::InnerUnknown::Release() {
  ULONG left = --owner_.references_;
  if (left == 0) delete &owner_;
  return left;
}

// The lookup that does not delegate. Each cast picks the base whose virtual table matches the
// requested interface, and an older interface is answered through the one derived from it, as with
// IViewObject through IViewObjectEx. Returning plain this for all of them would hand out the wrong
// table.
HRESULT CImageOleRender::InternalQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The identity: an aggregating object holds this one, and every interface leads back to it.
  if (iid == IID_IUnknown) {
    *object = &inner_;
    // Counts on the control itself, not on the aggregate, because the aggregate is the holder of
    // this reference.
    inner_.AddRef();
    return S_OK;
  }
  if (iid == IID_IImageOleRender || iid == IID_IDispatch) {
    *object = static_cast<IImageOleRender*>(this);
  } else if (iid == IID_IViewObjectEx || iid == IID_IViewObject2 || iid == IID_IViewObject) {
    *object = static_cast<IViewObjectEx*>(this);
  } else if (iid == IID_IOleInPlaceObjectWindowless || iid == IID_IOleInPlaceObject || iid == IID_IOleWindow) {
    *object = static_cast<IOleInPlaceObjectWindowless*>(this);
  } else if (iid == IID_IOleInPlaceActiveObject) {
    *object = static_cast<IOleInPlaceActiveObject*>(this);
  } else if (iid == IID_IOleControl) {
    *object = static_cast<IOleControl*>(this);
  } else if (iid == IID_IOleObject) {
    *object = static_cast<IOleObject*>(this);
  } else if (iid == IID_IPersistStreamInit || iid == IID_IPersist) {
    *object = static_cast<IPersistStreamInit*>(this);
  } else if (iid == IID_ISupportErrorInfo) {
    *object = static_cast<ISupportErrorInfo*>(this);
  } else if (iid == IID_IConnectionPointContainer) {
    *object = static_cast<IConnectionPointContainer*>(this);
  } else if (iid == IID_ISpecifyPropertyPages) {
    *object = static_cast<ISpecifyPropertyPages*>(this);
  } else if (iid == IID_IQuickActivate) {
    *object = static_cast<IQuickActivate*>(this);
  } else if (iid == IID_IPersistStorage) {
    *object = static_cast<IPersistStorage*>(this);
  } else if (iid == IID_IDataObject) {
    *object = static_cast<IDataObject*>(this);
  } else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) {
    *object = static_cast<IProvideClassInfo2*>(this);
  } else {
    // The out pointer was cleared at the start, so a refusal leaves the caller with null.
    return E_NOINTERFACE;
  }
  // An interface handed out counts on the controlling object, the aggregate's when there is one.
  AddRef();
  return S_OK;
}

// ---- connection points ----------------------------------------------------------------------

CImageOleRender::ConnectionPoint::~ConnectionPoint() {
  // Each stored sink carries the reference taken in Advise; this gives back those whose clients
  // did not call Unadvise.
  for (auto& entry : sinks_) entry.second->Release();
}

// A connection point has an identity separate from the control: it answers IUnknown with itself
// and does not pass other interfaces on. The container is reached through
// GetConnectionPointContainer.
HRESULT CImageOleRender::ConnectionPoint::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT CImageOleRender::ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT CImageOleRender::ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  return owner_.QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
}

// Asks the sink for the exact interface this point serves and keeps that pointer. The reference
// from QueryInterface is the one the map owns, so no further AddRef is made; Unadvise or the
// destructor releases it. On refusal the cookie stays zero.
HRESULT CImageOleRender::ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  void* typed = nullptr;
  if (FAILED(sink->QueryInterface(iid_, &typed)) || !typed) return CONNECT_E_CANNOTCONNECT;
  *cookie = nextCookie_++;
  // The void pointer really points at the iid_ interface. Treating it as IUnknown works because a
  // COM interface's table starts with the IUnknown methods.
  sinks_[*cookie] = static_cast<IUnknown*>(typed);
  return S_OK;
}

HRESULT CImageOleRender::ConnectionPoint::Unadvise(DWORD cookie) {
  auto it = sinks_.find(cookie);
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  // The entry leaves the map before the release, since Release may run the client's code, which
  // could call back into this connection point and must find the map consistent.
  IUnknown* sink = it->second;
  sinks_.erase(it);
  sink->Release();
  return S_OK;
}

HRESULT CImageOleRender::ConnectionPoint::EnumConnections(IEnumConnections** connections) {
  if (!connections) return E_POINTER;
  std::vector<CONNECTDATA> now;
  // The enumerator walks a snapshot taken here, so a later Advise or Unadvise does not disturb an
  // enumeration in progress.
  for (auto& entry : sinks_) now.push_back(CONNECTDATA{entry.second, entry.first});
  *connections = qv::com::NewEnumerator<IEnumConnections>(IID_IEnumConnections, std::move(now));
  return S_OK;
}

HRESULT CImageOleRender::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (!points) return E_POINTER;
  // These are the same two points that FindConnectionPoint can return; a new point has to be added
  // in both places.
  std::vector<IConnectionPoint*> all{&propertyNotifyPoint_, &eventsPoint_};
  *points = qv::com::NewEnumerator<IEnumConnectionPoints>(IID_IEnumConnectionPoints, std::move(all));
  return S_OK;
}

HRESULT CImageOleRender::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  ConnectionPoint* found = iid == DIID__IImageOleRenderEvents ? &eventsPoint_
                           : iid == IID_IPropertyNotifySink    ? &propertyNotifyPoint_
                                                               : nullptr;
  if (!found) return CONNECT_E_NOCONNECTION;
  // The caller receives its own reference and must release it.
  found->AddRef();
  *point = found;
  return S_OK;
}

// ---- view object ----------------------------------------------------------------------------

HRESULT CImageOleRender::GetExtent(DWORD, LONG, void*, SIZEL* size) {
  // Answers with the stored extent for whatever aspect is asked, without the fitting to the host's
  // width that the IOleObject version of GetExtent performs.
  if (!size) return E_POINTER;
  *size = extent_;
  return S_OK;
}

HRESULT CImageOleRender::GetRect(DWORD, RECT*) { return E_NOTIMPL; }

HRESULT CImageOleRender::GetViewStatus(DWORD* status) {
  if (!status) return E_POINTER;
  // The picture may be transparent, so the control is not opaque.
  *status = 0;
  return S_OK;
}

// Tests the bounding rectangle alone, so a click on a transparent part of the picture still counts
// as a hit.
HRESULT CImageOleRender::QueryHitPoint(DWORD aspect, const RECT* bounds, POINT location, LONG, DWORD* hit) {
  if (!bounds || !hit) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return E_FAIL;
  *hit = Inside(*bounds, location.x, location.y) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
  return S_OK;
}

HRESULT CImageOleRender::QueryHitRect(DWORD aspect, const RECT* bounds, const RECT* location, LONG, DWORD* hit) {
  if (!bounds || !location || !hit) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return E_FAIL;
  // Strict comparisons mean that touching edges do not overlap: for 0 to 10 against 10 to 20 the
  // larger left edge is 10 and so is the smaller right edge. An empty rectangle fails the same
  // way.
  bool overlap = std::max(bounds->left, location->left) < std::min(bounds->right, location->right) &&
                 std::max(bounds->top, location->top) < std::min(bounds->bottom, location->bottom);
  *hit = overlap ? HITRESULT_HIT : HITRESULT_OUTSIDE;
  return S_OK;
}

HRESULT CImageOleRender::GetNaturalExtent(DWORD, LONG, void*, HDC, void*, SIZEL*) { return E_NOTIMPL; }

// ---- in-place and windowless ------------------------------------------------------------------

HRESULT CImageOleRender::GetWindow(HWND* window) {
  // The control gives out no window handle; the null and the failure code together tell the caller
  // not to use one.
  if (!window) return E_POINTER;
  *window = nullptr;
  return E_UNEXPECTED;
}

HRESULT CImageOleRender::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }
// The in-place calls that succeed without doing anything do so because the control keeps no
// activation state to undo; the rectangle reaches it with each Draw instead.
HRESULT CImageOleRender::InPlaceDeactivate() { return S_OK; }
HRESULT CImageOleRender::UIDeactivate() { return S_OK; }
HRESULT CImageOleRender::SetObjectRects(const RECT*, const RECT*) { return S_OK; }
HRESULT CImageOleRender::ReactivateAndUndo() { return E_NOTIMPL; }

HRESULT CImageOleRender::OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT* result) {
  // No message is handled: the host does its default processing.
  if (result) *result = 0;
  return S_FALSE;
}

HRESULT CImageOleRender::GetDropTarget(IUnknown** dropTarget) {
  if (dropTarget) *dropTarget = nullptr;
  return E_NOTIMPL;
}

// S_FALSE says the key was not consumed, so the container goes on to translate it itself.
HRESULT CImageOleRender::TranslateAccelerator(MSG*) { return S_FALSE; }
HRESULT CImageOleRender::OnFrameWindowActivate(BOOL) { return S_OK; }
HRESULT CImageOleRender::OnDocWindowActivate(BOOL) { return S_OK; }
HRESULT CImageOleRender::ResizeBorder(const RECT*, IUnknown*, BOOL) { return S_OK; }
HRESULT CImageOleRender::EnableModeless(BOOL) { return S_OK; }

// ---- control ------------------------------------------------------------------------------------

HRESULT CImageOleRender::GetControlInfo(CONTROLINFO*) { return E_NOTIMPL; }
HRESULT CImageOleRender::OnMnemonic(MSG*) { return E_NOTIMPL; }
HRESULT CImageOleRender::OnAmbientPropertyChange(DISPID) { return S_OK; }

// A count rather than a flag, so freezes nest: after two freezes a single thaw still leaves the
// count at one.
HRESULT CImageOleRender::FreezeEvents(BOOL freeze) {
  freezeEvents_ += freeze ? 1 : -1;
  return S_OK;
}

// Only the automation interface is reported as supplying rich error information; for others a
// client should rely on the HRESULT alone.
HRESULT CImageOleRender::InterfaceSupportsErrorInfo(REFIID iid) {
  return iid == IID_IImageOleRender ? S_OK : S_FALSE;
}

// An empty list with success means there are no pages, and the null pointer leaves the caller
// nothing to free.
HRESULT CImageOleRender::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = nullptr;
  return S_OK;
}

// Does in one call what a container would otherwise do through separate calls for the site, the
// view sink and both connection points, then reports status and cookies.
HRESULT CImageOleRender::QuickActivate(QACONTAINER* container, QACONTROL* control) {
  if (!container || !control) return E_POINTER;
  // Setting the site may already show the control and fire a view change. The container's advise
  // sink is attached only afterwards, so it does not hear of that first change.
  if (container->pClientSite) SetClientSite(container->pClientSite);
  if (container->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
  control->cbSize = sizeof *control;
  control->dwMiscStatus = kOleMiscStatus;
  GetViewStatus(&control->dwViewStatus);
  // A cookie left at zero tells the container that no connection was made, either because it
  // passed no sink or because the point refused it. A refusal does not fail the activation.
  control->dwEventCookie = 0;
  control->dwPropNotifyCookie = 0;
  control->dwPointerActivationPolicy = 0;
  if (container->pUnkEventSink) eventsPoint_.Advise(container->pUnkEventSink, &control->dwEventCookie);
  if (container->pPropertyNotifySink) {
    propertyNotifyPoint_.Advise(container->pPropertyNotifySink, &control->dwPropNotifyCookie);
  }
  return S_OK;
}

// Goes through SetExtent, which checks for null and notifies the host when the size really
// changes.
HRESULT CImageOleRender::SetContentExtent(SIZEL* size) { return SetExtent(DVASPECT_CONTENT, size); }

HRESULT CImageOleRender::GetContentExtent(SIZEL* size) {
  if (!size) return E_POINTER;
  *size = extent_;
  return S_OK;
}

// ---- data object ----------------------------------------------------------------------------------

HRESULT CImageOleRender::GetData(FORMATETC* format, STGMEDIUM* medium) {
  // The medium is cleared before the format check, so after any later failure it reads as holding
  // nothing.
  if (!format || !medium) return E_POINTER;
  *medium = STGMEDIUM{};
  if (HRESULT hr = CheckFormat(format); FAILED(hr)) return hr;
  // A rendering of more than 64 million pixels is refused rather than allocated.
  constexpr int64_t kMostPixels = int64_t(1) << 26;
  HBITMAP bitmap = nullptr;
  // RenderBitmap fills a vector that can throw, and an exception must not cross a COM call. It
  // becomes a null bitmap, reported in the same way as a rendering over the limit.
  try {
    // The limit itself is allowed: 8192 by 8192 is exactly 67108864 pixels and is rendered, while
    // one more row is refused.
    bitmap = RenderBitmap(kMostPixels);
  } catch (const std::bad_alloc&) {
    bitmap = nullptr;
  }
  if (!bitmap) return E_OUTOFMEMORY;
  medium->tymed = TYMED_GDI;
  medium->hBitmap = bitmap;
  // With no release object set, the bitmap belongs to the caller, who frees it with
  // ReleaseStgMedium.
  medium->pUnkForRelease = nullptr;
  return S_OK;
}

HRESULT CImageOleRender::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }

// Shares its check with GetData, so both agree on formats; GetData can still fail on size or
// memory.
HRESULT CImageOleRender::QueryGetData(FORMATETC* format) { return CheckFormat(format); }

HRESULT CImageOleRender::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }

HRESULT CImageOleRender::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }

HRESULT CImageOleRender::EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) {
  if (!formats) return E_POINTER;
  *formats = nullptr;
  // Nothing can be set on the control.
  if (direction != DATADIR_GET) return E_NOTIMPL;
  *formats = qv::com::NewEnumerator<IEnumFORMATETC>(IID_IEnumFORMATETC, std::vector<FORMATETC>{kBitmapFormat});
  return S_OK;
}

HRESULT CImageOleRender::DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) {
  // The holder is created with the first advise, so a control nobody watches carries none. The
  // other advise methods treat a null holder as having no connections.
  if (!dataAdviseHolder_ && FAILED(CreateDataAdviseHolder(&dataAdviseHolder_))) return E_OUTOFMEMORY;
  return dataAdviseHolder_->Advise(static_cast<IDataObject*>(this), format, flags, sink, connection);
}

HRESULT CImageOleRender::DUnadvise(DWORD connection) {
  if (!dataAdviseHolder_) return OLE_E_NOCONNECTION;
  return dataAdviseHolder_->Unadvise(connection);
}

HRESULT CImageOleRender::EnumDAdvise(IEnumSTATDATA** connections) {
  if (!connections) return E_POINTER;
  *connections = nullptr;
  // No advise has been made yet, so there is nothing to enumerate.
  if (!dataAdviseHolder_) return E_FAIL;
  return dataAdviseHolder_->EnumAdvise(connections);
}

void CImageOleRender::SendOnDataChange() {
  // Passes the control's data object so the holder can fetch data for sinks that want it with the
  // notice. State such as the extent must therefore be updated before this is called.
  if (dataAdviseHolder_) dataAdviseHolder_->SendOnDataChange(static_cast<IDataObject*>(this), 0, 0);
}

}  // namespace picpaint
