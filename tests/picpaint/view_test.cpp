// The control inside a host rich edit: showing, zoom-to-fit, drawing, rectangles, animation.
#include <gtest/gtest.h>

#include "ImageFixtures.h"
#include "TestHost.h"
#include "win32/clock.h"

using namespace picpaint_test;

namespace {

constexpr UINT_PTR kAnimationTimer = 2025;

LONG Himetric(LONG pixels) { return LONG(2540LL * pixels / 96); }

// A control with a picture of the given size, inserted at character 5 of a host window.
struct Hosted {
  explicit Hosted(const std::string& bytes) : site(host.Handle()) {
    std::string copy = bytes;
    EXPECT_EQ(control->LoadFromBuffer(Bytes(copy), Length(copy)), S_OK);
    host.richEdit.Insert(5, control.control);
    control.View()->SetAdvise(DVASPECT_CONTENT, 0, &sink);
    EXPECT_EQ(control.Ole()->SetClientSite(&site), S_OK);
  }
  ~Hosted() {
    control.Ole()->SetClientSite(nullptr);
    control.View()->SetAdvise(DVASPECT_CONTENT, 0, nullptr);
    for (auto& object : host.richEdit.objects) object.second = nullptr;
  }
  HostWindow host;
  ControlPtr control;
  ClientSite site;
  AdviseSink sink;
};

std::string Picture(int w, int h) {
  return fixtures::Png(w, h, [](int, int) { return 0xFF336699u; });
}

TEST(PicpaintView, ShowingInTheHostSetsTheAnimationTimer) {
  Hosted hosted(Picture(10, 10));
  auto timers = hosted.host.window.Timers();
  ASSERT_EQ(timers.count(kAnimationTimer), 1u);
  EXPECT_EQ(timers.at(kAnimationTimer).period, 50u);
  EXPECT_GT(hosted.sink.viewChanges, 0);
  IOleObject* ole = hosted.control.Ole();
  EXPECT_EQ(ole->DoVerb(OLEIVERB_SHOW, nullptr, nullptr, 0, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(ole->DoVerb(OLEIVERB_OPEN, nullptr, nullptr, 0, hosted.host.Handle(), nullptr), E_NOTIMPL);
  EXPECT_EQ(ole->DoVerb(OLEIVERB_HIDE, nullptr, nullptr, 0, nullptr, nullptr), S_OK);
  ControlPtr empty;
  EXPECT_EQ(empty.Ole()->DoVerb(OLEIVERB_SHOW, nullptr, nullptr, 0, hosted.host.Handle(), nullptr), E_NOTIMPL);
}

struct ZoomCase {
  const char* label;
  int pictureWidth, pictureHeight;
  LONG clientRight, charX;
  LONG zoom;
  DWORD style;
  LONG width, height;  // pixels of the resulting extent
  INT percent;
};

TEST(PicpaintView, ZoomToFitShrinksToTheRichEditWidth) {
  const ZoomCase cases[] = {
      {"fits", 100, 50, 400, 10, 1, 0, 102, 52, 100},
      {"shrunk", 500, 200, 400, 10, 1, 0, 369, 147, 73},
      {"no room", 500, 200, 30, 10, 1, 0, 2, 2, 0},
      {"just two pixels", 500, 200, 33, 10, 1, 0, 2, 2, 0},
      {"flat picture keeps three pixels", 1000, 2, 400, 10, 1, 0, 369, 3, 36},
      {"zoom off", 500, 200, 400, 10, 0, 0, 502, 202, 0},
      {"auto horizontal scroll", 500, 200, 400, 10, 1, ES_AUTOHSCROLL, 502, 202, 0},
  };
  for (const ZoomCase& c : cases) {
    SCOPED_TRACE(c.label);
    Hosted hosted(Picture(c.pictureWidth, c.pictureHeight));
    hosted.host.window.client = RECT{0, 0, c.clientRight, 300};
    hosted.host.window.style = c.style;
    hosted.host.positions[5] = HOSTPOINT{c.charX, 40};
    hosted.control->SetZoom(c.zoom);
    SIZEL size{-1, -1};
    ASSERT_EQ(hosted.control.Ole()->GetExtent(DVASPECT_CONTENT, &size), S_OK);
    EXPECT_EQ(size.cx, Himetric(c.width));
    EXPECT_EQ(size.cy, Himetric(c.height));
    INT percent = -1;
    hosted.control->GetZoomPercent(&percent);
    EXPECT_EQ(percent, c.percent);
  }
}

// A windowless rich edit: the control reaches it through the text host and services.
class WindowlessHost : public ITextHost, public ITextServices {
 public:
  HRESULT TxGetClientRect(RECT* rect) override {
    *rect = client;
    return S_OK;
  }
  HRESULT TxGetScrollBars(DWORD* bits) override {
    *bits = style;
    return S_OK;
  }
  HRESULT TxSendMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT*) override {
    if (message == EM_GETOLEINTERFACE) {
      richEdit.AddRef();
      *reinterpret_cast<IRichEditOle**>(lParam) = &richEdit;
    } else if (message == EM_POSFROMCHAR) {
      *reinterpret_cast<HOSTPOINT*>(wParam) = lParam == 5 ? HOSTPOINT{10, 0} : HOSTPOINT{0, 0};
    }
    return S_OK;
  }
  RECT client{0, 0, 400, 300};
  DWORD style = 0;
  RichEdit richEdit;
};

TEST(PicpaintView, WindowlessHostsAreAskedThroughTheTextServices) {
  Hosted hosted(Picture(500, 200));
  WindowlessHost windowless;
  windowless.richEdit.Insert(5, hosted.control.control);
  ASSERT_EQ(hosted.control->SetTextHostServices(reinterpret_cast<IUnknown*>(static_cast<ITextHost*>(&windowless)),
                                                reinterpret_cast<IUnknown*>(static_cast<ITextServices*>(&windowless))),
            S_OK);
  // The window's own answers would give a full-size picture; the text host's give 73 %.
  hosted.host.window.client = RECT{0, 0, 5000, 300};
  hosted.control->SetZoom(1);
  SIZEL size{};
  ASSERT_EQ(hosted.control.Ole()->GetExtent(DVASPECT_CONTENT, &size), S_OK);
  EXPECT_EQ(size.cx, Himetric(369));
  INT percent = 0;
  hosted.control->GetZoomPercent(&percent);
  EXPECT_EQ(percent, 73);
  windowless.style = ES_AUTOHSCROLL;
  ASSERT_EQ(hosted.control.Ole()->GetExtent(DVASPECT_CONTENT, &size), S_OK);
  EXPECT_EQ(size.cx, Himetric(369));  // the current extent, unchanged
  windowless.richEdit.objects.clear();
}

TEST(PicpaintView, ZoomLeavesTheSizeAloneForCustomSizeAndNegativePositions) {
  Hosted hosted(Picture(500, 200));
  hosted.control->SetZoom(1);
  hosted.control->CustomSize(1);
  SIZEL size{123, 456};
  ASSERT_EQ(hosted.control.Ole()->GetExtent(DVASPECT_CONTENT, &size), S_OK);
  EXPECT_EQ(size.cx, 123);
  EXPECT_EQ(size.cy, 456);
  hosted.control->CustomSize(0);
  hosted.host.positions[5] = HOSTPOINT{-3, 0};
  ASSERT_EQ(hosted.control.Ole()->GetExtent(DVASPECT_CONTENT, &size), S_OK);
  EXPECT_EQ(size.cx, Himetric(502));
  // Without a picture the caller's size is left as it was.
  ControlPtr empty;
  SIZEL untouched{9, 9};
  EXPECT_EQ(empty.Ole()->GetExtent(DVASPECT_CONTENT, &untouched), S_OK);
  EXPECT_EQ(untouched.cx, 9);
}

TEST(PicpaintView, ZoomDealAsksTheHostOnlyWhenZoomIsOn) {
  Hosted hosted(Picture(10, 10));
  int before = hosted.sink.viewChanges;
  hosted.control->ZoomDeal();
  EXPECT_EQ(hosted.sink.viewChanges, before);
  hosted.control->SetZoom(1);
  hosted.control->ZoomDeal();
  EXPECT_EQ(hosted.sink.viewChanges, before + 1);
}

TEST(PicpaintView, DrawingLeavesAOnePixelFrameAndScalesTheFrame) {
  Hosted hosted(fixtures::Png(4, 2, [](int x, int) { return x < 2 ? 0xFFFF0000u : 0xFF0000FFu; }));
  HDC dc = qv::gdi::CreateSurface(20, 10);
  RECT bounds{2, 1, 12, 7};  // inner area 8 x 4: each source pixel becomes 2 x 2
  ASSERT_EQ(hosted.control.View()->Draw(DVASPECT_CONTENT, dc, &bounds), S_OK);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 2, 1), 0u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 3, 2), 0xFFFF0000u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 6, 5), 0xFFFF0000u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 7, 2), 0xFF0000FFu);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 10, 5), 0xFF0000FFu);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 11, 5), 0u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 10, 6), 0u);
  qv::gdi::DeleteSurface(dc);
}

TEST(PicpaintView, TheBadgeIsDrawnOnlyOverAShrunkPictureWideEnoughForIt) {
  std::string picture = Picture(500, 40);
  std::string badge = fixtures::Png(6, 5, [](int, int) { return 0xFF00FF00u; });
  struct Case {
    const char* label;
    LONG clientRight;
    RECT bounds;
    bool drawn;
  };
  const Case cases[] = {
      {"shrunk", 400, RECT{0, 0, 100, 30}, true},
      {"fits", 2000, RECT{0, 0, 100, 30}, false},
      {"narrower than the badge", 400, RECT{0, 0, 7, 30}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Hosted hosted(picture);
    ASSERT_EQ(hosted.control->LoadZoomImageFromBuffer(Bytes(badge), Length(badge)), S_OK);
    hosted.control->SetZoom(1);
    hosted.host.window.client = RECT{0, 0, c.clientRight, 300};
    SIZEL size{};
    hosted.control.Ole()->GetExtent(DVASPECT_CONTENT, &size);
    HDC dc = qv::gdi::CreateSurface(120, 40);
    hosted.control.View()->Draw(DVASPECT_CONTENT, dc, &c.bounds);
    // Bottom-right corner inside the frame.
    LONG x = c.bounds.right - 2, y = c.bounds.bottom - 2;
    EXPECT_EQ(qv::gdi::SurfacePixel(dc, x, y) == 0xFF00FF00u, c.drawn);
    qv::gdi::DeleteSurface(dc);
  }
}

TEST(PicpaintView, ObjectRectangleComesFromTheCharacterAndTheRangeBottom) {
  Hosted hosted(Picture(40, 20));
  hosted.host.window.client = RECT{0, 0, 400, 300};
  hosted.host.window.screenOrigin = HOSTPOINT{100, 200};
  hosted.host.positions[5] = HOSTPOINT{30, 10};
  hosted.host.richEdit.range.points[tomStart + TA_BOTTOM + TA_LEFT] = HOSTPOINT{130, 200 + 60};
  INT l, t, r, b;
  ASSERT_EQ(hosted.control->GetCurObjectRect(&l, &t, &r, &b), S_OK);
  EXPECT_EQ(hosted.host.richEdit.rangeAsked, 5);
  EXPECT_EQ(l, 30);
  EXPECT_EQ(t, 10);
  EXPECT_EQ(r, 30 + 42);
  EXPECT_EQ(b, 60);
  // A line lower than the object: the rectangle runs to the client's edges.
  hosted.host.richEdit.range.points.clear();
  hosted.host.richEdit.range.points[tomStart + TA_BOTTOM + TA_RIGHT] = HOSTPOINT{0, 200 + 15};
  ASSERT_EQ(hosted.control->GetCurObjectRect(&l, &t, &r, &b), S_OK);
  EXPECT_EQ(r, 400);
  EXPECT_EQ(b, 300);
  // No point at all: from the character to the client's corner.
  hosted.host.richEdit.range.points.clear();
  ASSERT_EQ(hosted.control->GetCurObjectRect(&l, &t, &r, &b), S_OK);
  EXPECT_EQ(l, 30);
  EXPECT_EQ(t, 10);
  EXPECT_EQ(r, 400);
  EXPECT_EQ(b, 300);
  // The badge rectangle sits in its bottom-right corner.
  std::string badge = fixtures::Png(6, 5, [](int, int) { return 0xFF00FF00u; });
  EXPECT_EQ(hosted.control->GetCurObjectZoomRect(&l, &t, &r, &b), E_FAIL);
  hosted.control->LoadZoomImageFromBuffer(Bytes(badge), Length(badge));
  EXPECT_EQ(hosted.control->GetCurObjectZoomRect(&l, &t, &r, &b), E_FAIL);  // zoom off
  hosted.control->SetZoom(1);
  ASSERT_EQ(hosted.control->GetCurObjectZoomRect(&l, &t, &r, &b), S_OK);
  EXPECT_EQ(l, 394);
  EXPECT_EQ(t, 295);
  EXPECT_EQ(r, 400);
  EXPECT_EQ(b, 300);
}

TEST(PicpaintView, AStreamThatKeepsTheRichEditInterfacesRemembersThemOnShow) {
  // Persist a control with the keep flag set (the third value of the stream).
  std::string png = Picture(40, 20);
  ControlPtr source;
  source->LoadFromBuffer(Bytes(png), Length(png));
  IStream* saved = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &saved);
  ASSERT_EQ(source.Persist()->Save(saved, TRUE), S_OK);
  std::string bytes = qv::com::StreamBytes(saved);
  saved->Release();
  bytes[4] = 1;

  HostWindow host;
  host.offerOle = false;
  host.positions[5] = HOSTPOINT{30, 10};
  ControlPtr control;
  IStream* stream = qv::com::MemoryStream(bytes);
  ASSERT_EQ(control.Persist()->Load(stream), S_OK);
  stream->Release();
  host.richEdit.Insert(5, control.control);
  EXPECT_EQ(control.Ole()->DoVerb(OLEIVERB_SHOW, nullptr, nullptr, 0, host.Handle(), nullptr), E_NOTIMPL);
  host.offerOle = true;
  ASSERT_EQ(control.Ole()->DoVerb(OLEIVERB_SHOW, nullptr, nullptr, 0, host.Handle(), nullptr), S_OK);
  // From now on the remembered interfaces serve, whatever the window answers.
  host.offerOle = false;
  INT l = 0, t = 0, r = 0, b = 0;
  ASSERT_EQ(control->GetCurObjectRect(&l, &t, &r, &b), S_OK);
  EXPECT_EQ(l, 30);
  EXPECT_EQ(t, 10);
  host.richEdit.objects.clear();
}

TEST(PicpaintView, AControlNotInAnyRichEditHasAnEmptyRectangle) {
  Hosted hosted(Picture(40, 20));
  hosted.host.richEdit.objects.clear();
  INT l = 1, t = 1, r = 1, b = 1;
  EXPECT_EQ(hosted.control->GetCurObjectRect(&l, &t, &r, &b), S_OK);
  EXPECT_EQ(l | t | r | b, 0);
  ControlPtr loose;
  EXPECT_EQ(loose->GetCurObjectRect(&l, &t, &r, &b), S_OK);
  EXPECT_EQ(l | t | r | b, 0);
}

class PicpaintAnimation : public ::testing::Test {
 protected:
  void SetUp() override { qv::clock::UseVirtual(); }
  void TearDown() override { qv::clock::UseReal(); }

  // Ticks every 50 ms for the given time; the frames seen after each tick.
  static int Frame(HDC dc) {
    switch (qv::gdi::SurfacePixel(dc, 2, 2)) {
      case 0xFFFF0000u: return 0;
      case 0xFF00FF00u: return 1;
      case 0xFF0000FFu: return 2;
      default: return -1;
    }
  }
};

TEST_F(PicpaintAnimation, FramesAdvanceByTheirDelaysOnTheTimerTicks) {
  // Delays in hundredths: 0 plays as 100 ms, 7 (70 ms) waits for the second tick (100 ms).
  Hosted hosted(fixtures::Gif(4, 4, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}, {0, 7, 20}));
  HDC dc = qv::gdi::CreateSurface(10, 10);
  RECT bounds{0, 0, 6, 6};
  std::vector<int> frames;
  int invalidations = hosted.host.window.Invalidations();
  std::vector<int> invalidated;
  for (int tick = 0; tick < 14; ++tick) {
    qv::clock::Advance(50);
    ASSERT_TRUE(hosted.host.window.FireTimer(kAnimationTimer));
    hosted.control.View()->Draw(DVASPECT_CONTENT, dc, &bounds);
    frames.push_back(Frame(dc));
    invalidated.push_back(hosted.host.window.Invalidations() - invalidations);
  }
  // The first change comes at the first tick (the last change was long ago), then the
  // frames stay 100, 200 and 100 ms.
  EXPECT_EQ(frames, (std::vector<int>{1, 1, 2, 2, 2, 2, 0, 0, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(invalidated, (std::vector<int>{1, 1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5}));
  qv::gdi::DeleteSurface(dc);
}

TEST_F(PicpaintAnimation, HiddenOrClosedControlsAndHiddenWindowsDoNotAdvance) {
  std::string gif = fixtures::Gif(4, 4, {0xFFFF0000u, 0xFF00FF00u}, {10, 10});
  struct Case {
    const char* label;
    std::function<void(Hosted&)> stop;
  };
  const Case cases[] = {
      {"hidden", [](Hosted& h) { h.control.Ole()->DoVerb(OLEIVERB_HIDE, nullptr, nullptr, 0, nullptr, nullptr); }},
      {"closed", [](Hosted& h) { h.control.Ole()->Close(OLECLOSE_NOSAVE); }},
      {"window hidden", [](Hosted& h) { h.host.window.visible = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Hosted hosted(gif);
    c.stop(hosted);
    int before = hosted.host.window.Invalidations();
    for (int tick = 0; tick < 6; ++tick) {
      qv::clock::Advance(50);
      hosted.host.window.FireTimer(kAnimationTimer);
    }
    EXPECT_EQ(hosted.host.window.Invalidations(), before);
    // Shown again, it plays again.
    hosted.host.window.visible = true;
    hosted.control.Ole()->DoVerb(OLEIVERB_SHOW, nullptr, nullptr, 0, hosted.host.Handle(), nullptr);
    qv::clock::Advance(200);
    hosted.host.window.FireTimer(kAnimationTimer);
    EXPECT_GT(hosted.host.window.Invalidations(), before);
  }
}

TEST_F(PicpaintAnimation, TheTimerStopsWithTheLastAnimatedControlOfItsWindow) {
  std::string gif = fixtures::Gif(4, 4, {0xFFFF0000u, 0xFF00FF00u}, {10, 10});
  HostWindow host;
  ClientSite site(host.Handle());
  ControlPtr first, second;
  for (IImageOleRender* control : {first.control, second.control}) {
    ASSERT_EQ(control->LoadFromBuffer(Bytes(gif), Length(gif)), S_OK);
    As<IOleObject>(control, IID_IOleObject)->SetClientSite(&site);
  }
  first.Ole()->SetClientSite(nullptr);
  first.control->Release();
  first.control = nullptr;
  EXPECT_EQ(host.window.Timers().count(kAnimationTimer), 1u);
  second.Ole()->SetClientSite(nullptr);
  second.control->Release();
  second.control = nullptr;
  EXPECT_EQ(host.window.Timers().count(kAnimationTimer), 0u);
}

TEST_F(PicpaintAnimation, AControlReleasedBeforeItWasShownLeavesTheAnimationList) {
  std::string gif = fixtures::Gif(4, 4, {0xFFFF0000u, 0xFF00FF00u}, {10, 10});
  {
    ControlPtr unshown;
    ASSERT_EQ(unshown->LoadFromBuffer(Bytes(gif), Length(gif)), S_OK);
  }
  // The next tick must not reach the released control (the sanitizer build catches it).
  Hosted hosted(gif);
  qv::clock::Advance(200);
  EXPECT_TRUE(hosted.host.window.FireTimer(kAnimationTimer));
  EXPECT_GT(hosted.host.window.Invalidations(), 0);
}

TEST_F(PicpaintAnimation, ControlsOfOneStoreEntryPlayIndependently) {
  std::string gif = fixtures::Gif(4, 4, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu}, {10, 10, 10});
  ControlPtr owner;
  ULONG id = 0;
  ASSERT_EQ(owner->LoadBufferToGlobal(Bytes(gif), Length(gif), &id), S_OK);
  HostWindow host;
  ClientSite site(host.Handle());
  ControlPtr early;
  early->SetLoadFromGlobal(LONG(id));
  early.Ole()->SetClientSite(&site);
  qv::clock::Advance(100);
  host.window.FireTimer(kAnimationTimer);  // early moves to frame 1
  ControlPtr late;
  late->SetLoadFromGlobal(LONG(id));
  late.Ole()->SetClientSite(&site);
  HDC dc = qv::gdi::CreateSurface(10, 10);
  RECT bounds{0, 0, 6, 6};
  early.View()->Draw(DVASPECT_CONTENT, dc, &bounds);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 2, 2), 0xFF00FF00u);
  late.View()->Draw(DVASPECT_CONTENT, dc, &bounds);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 2, 2), 0xFFFF0000u);
  qv::gdi::DeleteSurface(dc);
  for (ControlPtr* control : {&early, &late}) {
    control->Ole()->SetClientSite(nullptr);
    control->control->Release();
    control->control = nullptr;
  }
  owner->RemoveGlobal(LONG(id));
}

}  // namespace
