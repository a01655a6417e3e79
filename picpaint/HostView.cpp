// Drawing, zoom-to-fit, animation and the control's place in its host rich edit.
#include <algorithm>
#include <vector>

#include "ImageOleRender.h"
#include "win32/clock.h"

namespace picpaint {

namespace {

// The fallback of 96 also keeps the conversions below from dividing by zero.
int ScreenDpi(int index) {
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, index);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// An inch is 2540 HIMETRIC units, so 96 pixels at 96 dpi give 2540. The division truncates: 100
// pixels give 2645.
LONG PixelsToHimetric(LONG pixels, int dpi) { return static_cast<LONG>(2540LL * pixels / dpi); }
// Adding half of 2540 rounds to the nearest pixel and makes up for the truncation above: 2645 at
// 96 dpi comes back as 100. The product is taken in 64 bits to avoid overflow.
LONG HimetricToPixels(LONG himetric, int dpi) {
  return static_cast<LONG>((static_cast<int64_t>(himetric) * dpi + 1270) / 2540);
}

LPARAM PointerParam(const void* pointer) { return reinterpret_cast<LPARAM>(pointer); }

}  // namespace

// Goes through SetExtent so that a size worked out here causes the same notifications as one set
// by the container.
void CImageOleRender::SetExtentPixels(LONG width, LONG height) {
  SIZEL size{PixelsToHimetric(width, ScreenDpi(LOGPIXELSX)), PixelsToHimetric(height, ScreenDpi(LOGPIXELSY))};
  SetExtent(DVASPECT_CONTENT, &size);
}

void CImageOleRender::FireViewChange() {
  if (adviseSink_) adviseSink_->OnViewChange(DVASPECT_CONTENT, -1);
}

// ---- host access ----------------------------------------------------------------------

IRichEditOle* CImageOleRender::HostRichEditOle() {
  // The interface arrives with a reference the caller must release. The result is null when there
  // is no host or the host does not answer.
  IRichEditOle* ole = nullptr;
  if (Windowless()) {
    LRESULT result = 0;
    textServices_->TxSendMessage(EM_GETOLEINTERFACE, 0, PointerParam(&ole), &result);
  } else if (slot_ && slot_->hostWindow) {
    qv::host::SendMessageW(slot_->hostWindow, EM_GETOLEINTERFACE, 0, PointerParam(&ole));
  }
  return ole;
}

// The text host reports its scroll bars as the same style bits a window carries, so callers can
// test ES_AUTOHSCROLL in either mode.
LONG CImageOleRender::HostStyle() {
  if (Windowless()) {
    DWORD bits = 0;
    textHost_->TxGetScrollBars(&bits);
    return static_cast<LONG>(bits);
  }
  return slot_ && slot_->hostWindow ? qv::host::GetWindowLongW(slot_->hostWindow, GWL_STYLE) : 0;
}

bool CImageOleRender::HostClientRect(RECT& rect) {
  rect = RECT{0, 0, 0, 0};
  if (Windowless()) return SUCCEEDED(textHost_->TxGetClientRect(&rect));
  return slot_ && slot_->hostWindow && qv::host::GetClientRect(slot_->hostWindow, &rect);
}

// True means that the question could be put to the host, not that the character is visible. The
// point starts at zero in case the host leaves it alone.
bool CImageOleRender::HostPosFromChar(LONG cp, HOSTPOINT& point) {
  point = HOSTPOINT{0, 0};
  if (Windowless()) {
    LRESULT result = 0;
    return SUCCEEDED(textServices_->TxSendMessage(EM_POSFROMCHAR, PointerParam(&point), cp, &result));
  }
  if (!slot_ || !slot_->hostWindow) return false;
  qv::host::SendMessageW(slot_->hostWindow, EM_POSFROMCHAR, static_cast<WPARAM>(PointerParam(&point)), cp);
  return true;
}

namespace {

// The rich edit's interfaces for one use: the remembered ones hold no reference, the
// fetched ones are released afterwards.
struct RichEditUse {
  IRichEditOle* ole = nullptr;
  ITextDocument* document = nullptr;
  // Set only for fetched interfaces; releasing the remembered ones here would drop references that
  // are not held.
  bool owned = false;
  RichEditUse() = default;
  RichEditUse(const RichEditUse&) = delete;
  RichEditUse& operator=(const RichEditUse&) = delete;
  ~RichEditUse() {
    if (owned) {
      if (document) document->Release();
      if (ole) ole->Release();
    }
  }
};

}  // namespace

bool CImageOleRender::FindInRichEdit(LONG& cp) { return FindInRichEdit(cp, nullptr); }

// Walks the host's embedded objects and compares interface pointers to find this control. On
// success cp is its character position and a requested range belongs to the caller, but it may be
// null if creating it failed. On failure cp is left unchanged.
bool CImageOleRender::FindInRichEdit(LONG& cp, ITextRange** range) {
  RichEditUse use;
  if (keepRichEditInterfaces_) {
    use.ole = richEditOle_;
    use.document = textDocument_;
    // In this mode the interfaces are filled in by DoVerb when the control is shown, so a search
    // before then finds nothing.
    if (!use.ole || !use.document) return false;
  } else {
    use.ole = HostRichEditOle();
    // Set before the next query, so that an early return still releases the first interface.
    use.owned = true;
    if (!use.ole) return false;
    void* document = nullptr;
    if (FAILED(use.ole->QueryInterface(IID_ITextDocument, &document)) || !document) return false;
    use.document = static_cast<ITextDocument*>(document);
  }
  IImageOleRender* self = static_cast<IImageOleRender*>(this);
  for (LONG i = use.ole->GetObjectCount() - 1; i >= 0; --i) {
    REOBJECT object{};
    object.cbStruct = sizeof object;
    if (FAILED(use.ole->GetObject(i, &object, REO_GETOBJ_POLEOBJ)) || !object.poleobj) continue;
    void* render = nullptr;
    bool mine = SUCCEEDED(object.poleobj->QueryInterface(IID_IImageOleRender, &render)) && render == self;
    // Only the pointer's value was needed for the comparison, so the reference can go at once,
    // whether or not the object matched.
    if (render) static_cast<IImageOleRender*>(render)->Release();
    object.poleobj->Release();
    if (mine) {
      cp = object.cp;
      if (range && FAILED(use.document->Range(cp, cp, range))) *range = nullptr;
      return true;
    }
  }
  return false;
}

// ---- IOleObject -------------------------------------------------------------------------

HRESULT CImageOleRender::SetClientSite(IOleClientSite* site) {
  // The new site is referenced before the old one is released; passing the same site again could
  // otherwise destroy it in between.
  if (site) site->AddRef();
  if (clientSite_) clientSite_->Release();
  clientSite_ = site;
  ShowInHost();
  return S_OK;
}

HRESULT CImageOleRender::GetClientSite(IOleClientSite** site) {
  if (!site) return E_POINTER;
  *site = clientSite_;
  if (clientSite_) clientSite_->AddRef();
  return S_OK;
}

void CImageOleRender::ShowInHost() {
  // Does nothing until both a picture and a client site are present.
  if (!slot_ || !slot_->record.picture || !clientSite_) return;
  void* window = nullptr;
  if (FAILED(clientSite_->QueryInterface(IID_IOleWindow, &window)) || !window) return;
  HWND host = nullptr;
  HRESULT hr = static_cast<IOleWindow*>(window)->GetWindow(&host);
  static_cast<IOleWindow*>(window)->Release();
  if (FAILED(hr)) return;
  // A site may report a null window. That clears the stored one, and the show below then stops
  // before starting a timer.
  slot_->hostWindow = host;
  DoVerb(OLEIVERB_SHOW, nullptr, nullptr, 0, host, nullptr);
}

HRESULT CImageOleRender::DoVerb(LONG verb, void*, IOleClientSite*, LONG, HWND parent, const RECT*) {
  if (!slot_) return E_NOTIMPL;
  if (verb == OLEIVERB_SHOW) {
    // The in-place site is fetched once and its reference kept until Close.
    if (clientSite_ && !inPlaceSite_) {
      void* site = nullptr;
      if (SUCCEEDED(clientSite_->QueryInterface(IID_IOleInPlaceSite, &site))) {
        inPlaceSite_ = static_cast<IOleInPlaceSite*>(site);
      }
    }
    if (!parent) return E_NOTIMPL;
    slot_->hostWindow = parent;
    slot_->shown = 1;
    // Uses one fixed timer id per host window, and the callback advances all animated controls
    // rather than one, so the timer carries no control of its own.
    qv::host::SetTimer(parent, AnimationTimer, AnimationPeriodMs, &CImageOleRender::AnimationTick);
    if (keepRichEditInterfaces_) {
      if (!richEditOle_) {
        IRichEditOle* ole = HostRichEditOle();
        if (!ole) return E_NOTIMPL;
        // Remembered without a reference, as the host keeps the rich edit alive.
        ole->Release();
        richEditOle_ = ole;
      }
      // Comes after richEditOle_ because the document is queried from it. Each pointer is filled
      // only while null, so a later show retries just what is missing.
      if (!textDocument_) {
        void* document = nullptr;
        if (FAILED(richEditOle_->QueryInterface(IID_ITextDocument, &document)) || !document) return E_NOTIMPL;
        static_cast<ITextDocument*>(document)->Release();
        textDocument_ = static_cast<ITextDocument*>(document);
      }
    }
    FireViewChange();
    return S_OK;
  }
  if (verb == OLEIVERB_HIDE) {
    // Hiding leaves the timer running; AdvanceFrame skips the control while this flag is zero.
    slot_->shown = 0;
    return S_OK;
  }
  return E_NOTIMPL;
}

// Drops the in-place site but keeps the client site, so a later show can fetch the in-place site
// again. The save option is ignored.
HRESULT CImageOleRender::Close(DWORD) {
  if (slot_) slot_->shown = 0;
  if (inPlaceSite_) {
    inPlaceSite_->Release();
    inPlaceSite_ = nullptr;
  }
  return S_OK;
}

HRESULT CImageOleRender::SetExtent(DWORD aspect, SIZEL* size) {
  if (aspect != DVASPECT_CONTENT) return E_FAIL;
  if (!size) return E_POINTER;
  // Compared before the new size is stored. The size and the dirty flag are both updated before
  // the notifications, as a sink may ask for the data while being told.
  bool changed = size->cx != extent_.cx || size->cy != extent_.cy;
  extent_ = *size;
  // The control recomposes on resize, so the host hears of every new size.
  if (changed) {
    dirty_ = true;
    SendOnDataChange();
    FireViewChange();
  }
  return S_OK;
}

// Shrinks the picture to the width left on its line, stores the result as the extent and returns
// it. Asking for the size can therefore change it and notify the host; once the result is the same
// as before, SetExtent stays quiet and the exchange settles.
HRESULT CImageOleRender::GetExtent(DWORD, SIZEL* size) {
  if (!size) return E_POINTER;
  if (!slot_ || !slot_->record.picture) return S_OK;
  // Fitting makes no sense without a host window, with zoom off, or in a host that scrolls
  // sideways and so does not limit the width.
  if (!slot_->hostWindow || !zoom_ || (HostStyle() & ES_AUTOHSCROLL)) {
    *size = extent_;
    return S_OK;
  }
  if (customSize_) return S_OK;
  // The two extra pixels are the one-pixel margin that Draw leaves on each side.
  LONG w = static_cast<LONG>(slot_->record.frameWidth) + 2;
  LONG h = static_cast<LONG>(slot_->record.frameHeight) + 2;
  zoomPercent_ = 100;
  LONG cp = 0;
  HOSTPOINT at{0, 0};
  if (FindInRichEdit(cp)) HostPosFromChar(cp, at);
  RECT client{};
  HostClientRect(client);
  int scrollBar = qv::host::GetSystemMetrics(SM_CXVSCROLL);
  if (at.x < 0) {
    *size = extent_;
    return S_OK;
  }
  // With a client width of 500, a scroll bar of 17 and the object at 79, 400 pixels remain. An 800
  // by 600 frame, 802 by 602 with margins, then gets 49 percent, a width of 400 and a height of
  // 294.
  LONG avail = client.right - scrollBar - at.x - 4;
  LONG width = w, height = h;
  if (avail <= 2) {
    width = height = 2;
    zoomPercent_ = 0;
  } else if (avail < w) {
    zoomPercent_ = static_cast<INT>(static_cast<int64_t>(avail) * 100 / w);
    width = avail;
    height = static_cast<LONG>(static_cast<int64_t>(zoomPercent_) * h / 100);
    // Three is the smallest height that leaves a row of picture between the margins.
    if (height <= 2) height = 3;
  }
  SetExtentPixels(width, height);
  *size = extent_;
  return S_OK;
}

// ---- rectangles ---------------------------------------------------------------------------

HRESULT CImageOleRender::GetCurObjectRect(INT* left, INT* top, INT* right, INT* bottom) {
  if (!left || !top || !right || !bottom) return E_POINTER;
  *left = *top = *right = *bottom = 0;
  LONG cp = 0;
  ITextRange* range = nullptr;
  // Not being found is reported as success with an all-zero rectangle.
  if (!FindInRichEdit(cp, &range) || !range) return S_OK;
  LONG wp = HimetricToPixels(extent_.cx, ScreenDpi(LOGPIXELSX));
  LONG hp = HimetricToPixels(extent_.cy, ScreenDpi(LOGPIXELSY));
  HOSTPOINT at{0, 0};
  HostPosFromChar(cp, at);
  RECT client{};
  HostClientRect(client);
  LONG x = 0, y = 0;
  // Asks for the bottom of the line at the object's start, first at the left and then at the right
  // edge, since either can fail when that point is out of view. The answer is in screen
  // coordinates, hence the conversion below.
  HRESULT hr = range->GetPoint(tomStart + TA_BOTTOM + TA_LEFT, &x, &y);
  if (FAILED(hr)) hr = range->GetPoint(tomStart + TA_BOTTOM + TA_RIGHT, &x, &y);
  range->Release();
  if (FAILED(hr)) {
    // Without a bottom point, a start that lies inside the client area still yields a rectangle,
    // stretched to the client's lower right corner.
    if (at.x >= client.left && at.x <= client.right && at.y >= client.top && at.y <= client.bottom) {
      *left = at.x;
      *top = at.y;
      *right = client.right;
      *bottom = client.bottom;
    }
    return S_OK;
  }
  HOSTPOINT point{x, y};
  if (slot_ && slot_->hostWindow) qv::host::ScreenToClient(slot_->hostWindow, &point);
  *left = at.x;
  *top = at.y;
  *right = at.x + wp;
  *bottom = point.y;
  // The line is shorter than the object, so the measured bottom cannot be right for it. With a
  // height of 200 and a measured span of 70, the rectangle extends to the client's corner instead.
  if (*bottom - *top < hp) {
    *right = client.right;
    *bottom = client.bottom;
  }
  return S_OK;
}

HRESULT CImageOleRender::GetCurObjectZoomRect(INT* left, INT* top, INT* right, INT* bottom) {
  if (!slot_ || !slot_->record.badge || !zoom_) return E_FAIL;
  INT l = 0, t = 0, r = 0, b = 0;
  // Filled into locals, so the badge is placed from a complete rectangle before any output is
  // written. The badge sits in the lower right corner and is cut off at the object's left and top
  // edges.
  GetCurObjectRect(&l, &t, &r, &b);
  if (!left || !top || !right || !bottom) return E_POINTER;
  INT zw = static_cast<INT>(slot_->record.badge->GetWidth());
  INT zh = static_cast<INT>(slot_->record.badge->GetHeight());
  *left = std::max(r - zw, l);
  *top = std::max(b - zh, t);
  *right = r;
  *bottom = b;
  return S_OK;
}

// ---- drawing ------------------------------------------------------------------------------

HRESULT CImageOleRender::Draw(DWORD, HDC dc, const RECT* bounds) {
  if (!bounds) return E_POINTER;
  if (!slot_) return S_OK;
  ImageRecord& record = slot_->record;
  // An animation is drawn from a strip with its frames side by side: at a frame width of 50, frame
  // 3 starts at x 150.
  Gdiplus::Bitmap* source = record.frameCount > 1 ? record.filmStrip : record.picture;
  if (!source) return S_OK;
  Gdiplus::Graphics graphics(dc);
  LONG l = bounds->left, t = bounds->top, r = bounds->right, b = bounds->bottom;
  INT fw = static_cast<INT>(record.frameWidth), fh = static_cast<INT>(record.frameHeight);
  graphics.DrawImage(source, Gdiplus::Rect(l + 1, t + 1, r - l - 2, b - t - 2), fw * record.currentFrame, 0, fw, fh,
                     Gdiplus::UnitPixel);
  // The badge marks a picture shown below its full size, so it is left out at 100 percent.
  if (record.badge && zoom_ && zoomPercent_ < 100) {
    INT zw = static_cast<INT>(record.badge->GetWidth()), zh = static_cast<INT>(record.badge->GetHeight());
    if (r - l - 2 < zw) return S_OK;
    INT x = r - 1 - zw;
    // Source and target heights are equal, so a badge too tall for the object is cropped rather
    // than scaled: in a height of 20 a 30-pixel badge starts at 1 and shows its top 18 rows.
    INT y = std::max<INT>(b - 1 - zh, t + 1);
    graphics.DrawImage(record.badge, Gdiplus::Rect(x, y, zw, b - 1 - y), 0, 0, zw, b - 1 - y, Gdiplus::UnitPixel);
  }
  return S_OK;
}

// Draws into an off-screen surface and copies it into a new bitmap that the caller owns. Sizes are
// raised to at least one pixel and multiplied in 64 bits, so the limit check cannot overflow. Null
// means too large or no surface.
HBITMAP CImageOleRender::RenderBitmap(int64_t mostPixels) {
  LONG width = std::max<LONG>(HimetricToPixels(extent_.cx, ScreenDpi(LOGPIXELSX)), 1);
  LONG height = std::max<LONG>(HimetricToPixels(extent_.cy, ScreenDpi(LOGPIXELSY)), 1);
  if (int64_t(width) * height > mostPixels) return nullptr;
  HDC surface = qv::gdi::CreateSurface(width, height);
  if (!surface) return nullptr;
  RECT bounds{0, 0, width, height};
  Draw(DVASPECT_CONTENT, surface, &bounds);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (LONG y = 0; y < height; ++y) {
    for (LONG x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = qv::gdi::SurfacePixel(surface, x, y);
  }
  qv::gdi::DeleteSurface(surface);
  return CreateBitmap(width, height, 1, 32, pixels.data());
}

// Holds a single sink, each call replacing the last; null removes it. Referencing before releasing
// keeps a sink that is set twice alive.
HRESULT CImageOleRender::SetAdvise(DWORD, DWORD, IAdviseSink* sink) {
  if (sink) sink->AddRef();
  if (adviseSink_) adviseSink_->Release();
  adviseSink_ = sink;
  return S_OK;
}

// ---- animation ----------------------------------------------------------------------------

void CALLBACK CImageOleRender::AnimationTick(HWND, UINT, UINT_PTR, DWORD) {
  // Read once, so all controls in this tick are measured against the same time.
  DWORD now = GetTickCount();
  // A tick only moves indexes and invalidates, so the list cannot change under it.
  for (CImageOleRender* control : ImageStore::Instance().Animated()) control->AdvanceFrame(now);
}

void CImageOleRender::AdvanceFrame(DWORD now) {
  if (!slot_ || !slot_->shown || slot_->record.frameCount <= 1 || !slot_->hostWindow) return;
  if (!qv::host::IsWindow(slot_->hostWindow) || !qv::host::IsWindowVisible(slot_->hostWindow)) return;
  ImageRecord& record = slot_->record;
  // Brings a stored index that no longer fits the frame count back into range before it is used on
  // the delay table.
  int16_t index = std::clamp<int16_t>(record.currentFrame, 0, static_cast<int16_t>(record.frameCount - 1));
  // A missing or zero delay counts as 100 milliseconds.
  DWORD delay = record.frameDelays && record.frameDelays[index] > 0 ? record.frameDelays[index] : 100;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // milliseconds.
  if (now - slot_->lastChangeTick < delay) return;
  // One frame at most per tick, however late it comes, so a busy host slows the animation instead
  // of skipping frames. The last frame leads back to the first.
  record.currentFrame = static_cast<int16_t>(index + 1 >= record.frameCount ? 0 : index + 1);
  slot_->lastChangeTick = now;
  qv::host::InvalidateRect(slot_->hostWindow, nullptr, FALSE);
}

void CImageOleRender::StopHostTimer() {
  // Window and id must be the pair DoVerb started the timer with, so this has to run while
  // hostWindow still names that window.
  if (slot_ && slot_->hostWindow) qv::host::KillTimer(slot_->hostWindow, AnimationTimer);
}

}  // namespace picpaint
