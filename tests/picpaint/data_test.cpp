// The control's data object as a container uses it: the bitmap rendering of its drawing,
// the formats it answers for, and the data advise connections that hear each new size.
#include <gtest/gtest.h>

#include <set>

#include "ImageFixtures.h"
#include "TestHost.h"
#include "com/olecontrol.h"
#include "com/oledata.h"

using namespace picpaint_test;

namespace data_test {
namespace {

// The one format the control renders. The tests copy it into a local before passing it, since the
// interface takes a non-const pointer.
constexpr FORMATETC kBitmap{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};

// Pixels at 96 per inch to hundredths of a millimetre, 2540 per inch. The division truncates: 12
// pixels give 317, not 317.5. Going back, 317 * 96 / 2540 is 11.98, so the tests that expect 12
// pixels again rely on the control rounding rather than truncating.
LONG Himetric(LONG pixels) { return LONG(2540LL * pixels / 96); }

// The pointer is borrowed: it is good while the control lives, and the caller must not release it.
IDataObject* Data(const ControlPtr& control) { return As<IDataObject>(control.control, IID_IDataObject); }

// A control showing a picture of w x h pixels, each of the colour.
void Load(ControlPtr& control, int w, int h, uint32_t colour) {
  std::string bytes = fixtures::Png(w, h, [colour](int, int) { return colour; });
  // A failed ASSERT in a helper only returns from the helper, so the calling test would carry on
  // with the control as it was.
  ASSERT_EQ(control->LoadFromBuffer(Bytes(bytes), Length(bytes)), S_OK);
}

// The pixels of a rendered bitmap, read as a host reads them.
struct Rendering {
  explicit Rendering(HBITMAP bitmap) : picture(bitmap, nullptr) {}
  uint32_t At(int x, int y) {
    // Starts as fully transparent, the same value the frame checks expect, so the status check is
    // what tells a failed read from an unpainted pixel.
    Gdiplus::ARGB colour = 0;
    EXPECT_EQ(picture.GetPixel(x, y, &colour), Gdiplus::Ok);
    return colour;
  }
  Gdiplus::Bitmap picture;
};

TEST(PicpaintData, GetDataRendersTheDrawingAsABitmapAtTheExtent) {
  ControlPtr control;
  // Two red columns, then two blue ones, so a shifted, mirrored or wrongly scaled drawing changes
  // a sampled pixel.
  std::string bytes = fixtures::Png(4, 2, [](int x, int) { return x < 2 ? 0xFFFF0000u : 0xFF0000FFu; });
  ASSERT_EQ(control->LoadFromBuffer(Bytes(bytes), Length(bytes)), S_OK);
  FORMATETC format = kBitmap;
  EXPECT_EQ(Data(control)->QueryGetData(&format), S_OK);
  STGMEDIUM medium{};
  ASSERT_EQ(Data(control)->GetData(&format, &medium), S_OK);
  EXPECT_EQ(medium.tymed, TYMED_GDI);
  // With no release object named, ReleaseStgMedium deletes the bitmap itself, as the checks
  // further down show.
  EXPECT_EQ(medium.pUnkForRelease, nullptr);
  ASSERT_NE(medium.hBitmap, nullptr);
  {
    // The picture plus the control's one-pixel frame, which is left unpainted.
    Rendering rendering(medium.hBitmap);
    ASSERT_EQ(rendering.picture.GetWidth(), 6u);
    ASSERT_EQ(rendering.picture.GetHeight(), 4u);
    // The 4 x 2 picture lies at x 1 to 4 and y 1 to 2 of the 6 x 4 bitmap: red in columns 1 and 2,
    // blue in 3 and 4. Column 5 and row 3 belong to the frame and stay 0, as does the corner.
    EXPECT_EQ(rendering.At(0, 0), 0u);
    EXPECT_EQ(rendering.At(1, 1), 0xFFFF0000u);
    EXPECT_EQ(rendering.At(2, 2), 0xFFFF0000u);
    EXPECT_EQ(rendering.At(3, 1), 0xFF0000FFu);
    EXPECT_EQ(rendering.At(4, 2), 0xFF0000FFu);
    EXPECT_EQ(rendering.At(5, 2), 0u);
    EXPECT_EQ(rendering.At(4, 3), 0u);
  }
  // The receiver owns the bitmap: releasing the medium deletes it.
  HBITMAP bitmap = medium.hBitmap;
  ReleaseStgMedium(&medium);
  EXPECT_EQ(medium.hBitmap, nullptr);
  // Fails because the handle is already gone, which proves that the release really deleted it.
  EXPECT_FALSE(DeleteObject(bitmap));

  // A host that sized the object itself gets the drawing scaled to its size.
  SIZEL size{Himetric(12), Himetric(8)};
  ASSERT_EQ(control.Ole()->SetExtent(DVASPECT_CONTENT, &size), S_OK);
  ASSERT_EQ(Data(control)->GetData(&format, &medium), S_OK);
  {
    Rendering rendering(medium.hBitmap);
    ASSERT_EQ(rendering.picture.GetWidth(), 12u);
    ASSERT_EQ(rendering.picture.GetHeight(), 8u);
    // The frame stays one pixel wide when the drawing is scaled. In 12 x 8 the picture covers x 1
    // to 10 and y 1 to 6, so (10, 6) is its last pixel and (11, 7) is frame.
    EXPECT_EQ(rendering.At(1, 1), 0xFFFF0000u);
    EXPECT_EQ(rendering.At(10, 6), 0xFF0000FFu);
    EXPECT_EQ(rendering.At(11, 7), 0u);
  }
  ReleaseStgMedium(&medium);

  // An extent of tens of thousands of pixels each way is refused, not allocated.
  size = SIZEL{Himetric(40000), Himetric(40000)};
  ASSERT_EQ(control.Ole()->SetExtent(DVASPECT_CONTENT, &size), S_OK);
  // SetExtent accepted the size; the refusal comes only when a bitmap is needed. At four bytes a
  // pixel, 40000 x 40000 would take 6.4 billion bytes.
  EXPECT_EQ(Data(control)->GetData(&format, &medium), E_OUTOFMEMORY);
  // A failed call leaves an empty medium, so a caller that releases it anyway frees nothing.
  EXPECT_EQ(medium.tymed, TYMED_NULL);
}

TEST(PicpaintData, AControlWithoutAPictureRendersAnEmptyBitmap) {
  ControlPtr control;
  FORMATETC format = kBitmap;
  STGMEDIUM medium{};
  ASSERT_EQ(Data(control)->GetData(&format, &medium), S_OK);
  Rendering rendering(medium.hBitmap);
  // The initial extent of 5080 x 5080 HIMETRIC is two inches.
  EXPECT_EQ(rendering.picture.GetWidth(), 192u);
  EXPECT_EQ(rendering.picture.GetHeight(), 192u);
  // Even the middle is transparent: with no picture, nothing is painted.
  EXPECT_EQ(rendering.At(96, 96), 0u);
  ReleaseStgMedium(&medium);
}

TEST(PicpaintData, QueryGetDataAndGetDataAnswerEveryFormatAlike) {
  DVTARGETDEVICE printer{sizeof(DVTARGETDEVICE), 0, 0, 0, 0, {0}};
  // The refused CF_BITMAP rows each differ from kBitmap in one field, which ties each error code
  // to one check. The other refused rows name another clipboard format together with its usual
  // medium, and the format is what they are refused for.
  struct Case {
    const char* label;
    FORMATETC format;
    HRESULT expected;
  } cases[] = {
      {"bitmap", kBitmap, S_OK},
      {"bitmap among other media", {CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL | TYMED_GDI}, S_OK},
      {"metafile picture", {CF_METAFILEPICT, nullptr, DVASPECT_CONTENT, -1, TYMED_MFPICT}, DV_E_FORMATETC},
      {"enhanced metafile", {CF_ENHMETAFILE, nullptr, DVASPECT_CONTENT, -1, TYMED_ENHMF}, DV_E_FORMATETC},
      {"device-independent bitmap", {CF_DIB, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
      {"bitmap in memory", {CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_TYMED},
      {"icon aspect", {CF_BITMAP, nullptr, DVASPECT_ICON, -1, TYMED_GDI}, DV_E_DVASPECT},
      {"one page", {CF_BITMAP, nullptr, DVASPECT_CONTENT, 0, TYMED_GDI}, DV_E_LINDEX},
      {"for a printer", {CF_BITMAP, &printer, DVASPECT_CONTENT, -1, TYMED_GDI}, DV_E_DVTARGETDEVICE},
  };
  ControlPtr control;
  Load(control, 3, 3, 0xFF00FF00u);
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Data(control)->QueryGetData(&c.format), c.expected);
    STGMEDIUM medium{};
    EXPECT_EQ(Data(control)->GetData(&c.format, &medium), c.expected);
    // A request that allows several media still gets a GDI bitmap, and a refused one gets an empty
    // medium.
    EXPECT_EQ(medium.tymed, SUCCEEDED(c.expected) ? TYMED_GDI : TYMED_NULL);
    // Runs for refused formats as well, where releasing a TYMED_NULL medium does nothing.
    ReleaseStgMedium(&medium);
  }
  FORMATETC format = kBitmap;
  STGMEDIUM medium{};
  EXPECT_EQ(Data(control)->QueryGetData(nullptr), E_POINTER);
  EXPECT_EQ(Data(control)->GetData(nullptr, &medium), E_POINTER);
  EXPECT_EQ(Data(control)->GetData(&format, nullptr), E_POINTER);
  EXPECT_EQ(Data(control)->GetDataHere(&format, &medium), E_NOTIMPL);
  EXPECT_EQ(Data(control)->SetData(&format, &medium, FALSE), E_NOTIMPL);
}

TEST(PicpaintData, EnumFormatEtcListsWhatGetDataServes) {
  ControlPtr control;
  IEnumFORMATETC* formats = nullptr;
  EXPECT_EQ(Data(control)->EnumFormatEtc(DATADIR_SET, &formats), E_NOTIMPL);
  EXPECT_EQ(formats, nullptr);
  ASSERT_EQ(Data(control)->EnumFormatEtc(DATADIR_GET, &formats), S_OK);
  FORMATETC listed[3]{};
  ULONG fetched = 0;
  // Three are asked for and one exists, so the answer is S_FALSE although an entry was delivered;
  // the fetched count is what tells the caller so.
  EXPECT_EQ(formats->Next(3, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0].cfFormat, CF_BITMAP);
  EXPECT_EQ(listed[0].ptd, nullptr);
  EXPECT_EQ(listed[0].dwAspect, DVASPECT_CONTENT);
  EXPECT_EQ(listed[0].lindex, -1);
  EXPECT_EQ(listed[0].tymed, TYMED_GDI);
  // Ties the list to the service: a listed format must be accepted as it stands.
  EXPECT_EQ(Data(control)->QueryGetData(&listed[0]), S_OK);
  EXPECT_EQ(formats->Next(1, listed, nullptr), S_FALSE);
  // The count pointer may be null only when a single entry is asked for. With two, the caller
  // could not learn how many arrived.
  EXPECT_EQ(formats->Next(2, listed, nullptr), E_INVALIDARG);
  // A clone starts where its original stands.
  IEnumFORMATETC* clone = nullptr;
  ASSERT_EQ(formats->Clone(&clone), S_OK);
  // The original is at its end by now, so the clone has nothing to give until it is reset.
  EXPECT_EQ(clone->Next(1, listed, nullptr), S_FALSE);
  EXPECT_EQ(clone->Reset(), S_OK);
  EXPECT_EQ(clone->Next(1, listed, nullptr), S_OK);
  EXPECT_EQ(listed[0].cfFormat, CF_BITMAP);
  EXPECT_EQ(formats->Reset(), S_OK);
  // Skipping past the single entry is reported with S_FALSE, while skipping exactly one below is
  // S_OK.
  EXPECT_EQ(formats->Skip(2), S_FALSE);
  EXPECT_EQ(formats->Reset(), S_OK);
  EXPECT_EQ(formats->Skip(1), S_OK);
  // Zero from both releases shows that the clone and its original hold no reference to each other.
  EXPECT_EQ(clone->Release(), 0u);
  EXPECT_EQ(formats->Release(), 0u);
}

// Lists the control's data connections. Call it only after a first DAdvise: before that
// EnumDAdvise answers E_FAIL, which fails the expectation. Once connections have existed it
// succeeds with an empty list even when all of them have ended.
std::vector<STATDATA> Connections(IDataObject* data) {
  IEnumSTATDATA* all = nullptr;
  EXPECT_EQ(data->EnumDAdvise(&all), S_OK);
  std::vector<STATDATA> listed;
  if (!all) return listed;
  STATDATA one{};
  while (all->Next(1, &one, nullptr) == S_OK) {
    listed.push_back(one);
    // Next adds a reference to each sink it hands out. Dropping it here keeps the tests' reference
    // counts exact, and leaves the pointers in the result good for comparing but not owned.
    one.pAdvSink->Release();
  }
  all->Release();
  return listed;
}

TEST(PicpaintData, DataSinksHearEveryNewSizeUntilUnadvised) {
  // Declared outside the control's scope so that the sinks outlive it: the control releases a sink
  // that is still advised when it is destroyed.
  AdviseSink sink, other;
  {
    ControlPtr control;
    IDataObject* data = Data(control);
    // A non-null marker, to see that the failing call sets the output to null.
    IEnumSTATDATA* none = reinterpret_cast<IEnumSTATDATA*>(1);
    EXPECT_EQ(data->EnumDAdvise(&none), E_FAIL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(data->DUnadvise(1), OLE_E_NOCONNECTION);
    FORMATETC format = kBitmap;
    DWORD connection = 0, second = 0;
    EXPECT_EQ(data->DAdvise(&format, 0, nullptr, &connection), E_INVALIDARG);
    ASSERT_EQ(data->DAdvise(&format, 0, &sink, &connection), S_OK);
    ASSERT_EQ(data->DAdvise(&format, ADVF_NODATA, &other, &second), S_OK);
    EXPECT_NE(connection, 0u);
    EXPECT_NE(second, connection);
    // One reference is the test's own and one is the connection's.
    EXPECT_EQ(sink.references, 2u);
    // Without ADVF_PRIMEFIRST, advising alone sends nothing.
    EXPECT_TRUE(sink.dataChanges.empty());

    std::vector<STATDATA> listed = Connections(data);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].dwConnection, connection);
    EXPECT_EQ(listed[0].pAdvSink, &sink);
    EXPECT_EQ(listed[0].advf, 0u);
    EXPECT_EQ(listed[0].formatetc.cfFormat, CF_BITMAP);
    EXPECT_EQ(listed[0].formatetc.tymed, TYMED_GDI);
    EXPECT_EQ(listed[1].dwConnection, second);
    EXPECT_EQ(listed[1].advf, DWORD(ADVF_NODATA));
    // Still two, so listing the connections left no reference behind.
    EXPECT_EQ(sink.references, 2u);

    // A picture gives the control a new size: the sinks hear of it, with the new rendering
    // unless they asked for none.
    Load(control, 10, 4, 0xFF336699u);
    ASSERT_EQ(sink.dataChanges.size(), 1u);
    EXPECT_EQ(sink.dataChanges[0].format.cfFormat, CF_BITMAP);
    EXPECT_EQ(sink.dataChanges[0].tymed, TYMED_GDI);
    // The 10 x 4 picture plus one pixel of frame on each side gives 12 x 6.
    EXPECT_EQ(sink.dataChanges[0].width, 12u);
    EXPECT_EQ(sink.dataChanges[0].height, 6u);
    ASSERT_EQ(other.dataChanges.size(), 1u);
    EXPECT_EQ(other.dataChanges[0].tymed, TYMED_NULL);

    // The same size again changes nothing; a host's new size does.
    SIZEL size{Himetric(12), Himetric(6)};
    ASSERT_EQ(control.Ole()->SetExtent(DVASPECT_CONTENT, &size), S_OK);
    EXPECT_EQ(sink.dataChanges.size(), 1u);
    size = SIZEL{Himetric(30), Himetric(20)};
    ASSERT_EQ(control.Ole()->SetExtent(DVASPECT_CONTENT, &size), S_OK);
    ASSERT_EQ(sink.dataChanges.size(), 2u);
    EXPECT_EQ(sink.dataChanges[1].width, 30u);
    EXPECT_EQ(sink.dataChanges[1].height, 20u);

    EXPECT_EQ(data->DUnadvise(connection), S_OK);
    // The connection number is spent after the first call, and a second use is reported rather
    // than ignored.
    EXPECT_EQ(data->DUnadvise(connection), OLE_E_NOCONNECTION);
    EXPECT_EQ(sink.references, 1u);
    Load(control, 5, 5, 0xFF336699u);
    EXPECT_EQ(sink.dataChanges.size(), 2u);
    // The remaining sink has heard three sizes: 12 x 6, then the host's 30 x 20, then the one
    // brought by the 5 x 5 picture. The first sink stays at two.
    EXPECT_EQ(other.dataChanges.size(), 3u);
    listed = Connections(data);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].dwConnection, second);
    // A sink still advised when the control goes is let go with it.
    EXPECT_EQ(other.references, 2u);
  }
  EXPECT_EQ(other.references, 1u);
}

TEST(PicpaintData, AdviseFlagsChooseWhenAndWhatASinkHears) {
  // Two pictures of new sizes follow the advise.
  struct Case {
    const char* label;
    DWORD flags;
    // atAdvise counts the calls that arrive during DAdvise itself; total also includes those from
    // the two later pictures.
    size_t atAdvise, total;
    DWORD tymed;
    bool connectedAfter;
  } cases[] = {
      {"plain", 0, 0, 2, TYMED_GDI, true},
      {"prime first", ADVF_PRIMEFIRST, 1, 3, TYMED_GDI, true},
      {"no data, prime first", ADVF_NODATA | ADVF_PRIMEFIRST, 1, 3, TYMED_NULL, true},
      {"only once", ADVF_ONLYONCE, 0, 1, TYMED_GDI, false},
      {"only once, prime first", ADVF_ONLYONCE | ADVF_PRIMEFIRST, 1, 1, TYMED_GDI, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AdviseSink sink;
    {
      ControlPtr control;
      Load(control, 6, 6, 0xFF336699u);
      FORMATETC format = kBitmap;
      DWORD connection = 0;
      // Succeeds even when ADVF_ONLYONCE and ADVF_PRIMEFIRST are combined, where the priming call
      // uses up the one call the sink gets.
      ASSERT_EQ(Data(control)->DAdvise(&format, c.flags, &sink, &connection), S_OK);
      EXPECT_EQ(sink.dataChanges.size(), c.atAdvise);
      // The sizes 6 x 6, 9 x 3 and 4 x 4 all differ, so each load counts as a change. Repeating a
      // size would send nothing and upset the totals.
      Load(control, 9, 3, 0xFF336699u);
      Load(control, 4, 4, 0xFF336699u);
      ASSERT_EQ(sink.dataChanges.size(), c.total);
      for (const AdviseSink::DataChange& change : sink.dataChanges) EXPECT_EQ(change.tymed, c.tymed);
      EXPECT_EQ(Connections(Data(control)).size(), c.connectedAfter ? 1u : 0u);
      // Asks a second way whether the connection survived: one that ended by itself is unknown to
      // DUnadvise.
      EXPECT_EQ(Data(control)->DUnadvise(connection), c.connectedAfter ? S_OK : OLE_E_NOCONNECTION);
    }
    EXPECT_EQ(sink.references, 1u);
  }
}

TEST(PicpaintData, ZoomToFitTellsTheDataSinksOfTheShrunkSize) {
  HostWindow host;
  ClientSite site(host.Handle());
  AdviseSink sink;
  ControlPtr control;
  Load(control, 200, 100, 0xFF336699u);
  // Character position 5 links the two halves of the host: the object list places the control
  // there, and the window answers with the point stored for the same position.
  host.richEdit.Insert(5, control.control);
  // Narrower than the 202 pixels that the picture and its frame need, so the zoom has to shrink
  // it.
  host.window.client = RECT{0, 0, 150, 300};
  host.positions[5] = HOSTPOINT{10, 40};
  ASSERT_EQ(control.Ole()->SetClientSite(&site), S_OK);
  ASSERT_EQ(control->SetZoom(1), S_OK);
  FORMATETC format = kBitmap;
  DWORD connection = 0;
  ASSERT_EQ(Data(control)->DAdvise(&format, 0, &sink, &connection), S_OK);
  SIZEL extent{};
  // Asking for the extent is what runs the fit. The sink was advised without priming, so the one
  // change it has afterwards came out of this query.
  ASSERT_EQ(control.Ole()->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
  ASSERT_EQ(sink.dataChanges.size(), 1u);
  INT percent = 0;
  ASSERT_EQ(control->GetZoomPercent(&percent), S_OK);
  // 150 - scroll bar - 10 - 4 pixels wide, the height shrunk by the same percent.
  const UINT width = UINT(150 - qv::host::GetSystemMetrics(SM_CXVSCROLL) - 14);
  EXPECT_EQ(sink.dataChanges[0].width, width);
  // 102 is the picture's height of 100 plus the frame. The integer division drops any fraction: 55
  // percent would give 56, not 56.1.
  EXPECT_EQ(sink.dataChanges[0].height, UINT(percent * 102 / 100));
  // The same pass again finds the same size and says nothing more.
  ASSERT_EQ(control.Ole()->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
  EXPECT_EQ(sink.dataChanges.size(), 1u);
  EXPECT_EQ(Data(control)->DUnadvise(connection), S_OK);
  // Detaches the control from the site while both are still alive.
  control.Ole()->SetClientSite(nullptr);
  // Insert stores borrowed pointers, so the list is emptied before the control goes; the host is
  // destroyed after it.
  host.richEdit.objects.clear();
}

}  // namespace
}  // namespace data_test
