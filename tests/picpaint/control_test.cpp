// Loading pictures into controls and the process-wide store.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImageFixtures.h"
#include "gdi/gdi.h"
#include "TestHost.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

using namespace picpaint_test;

namespace {

// Pixel source for the fixtures: opaque red in 0xAARRGGBB order at every coordinate.
uint32_t Red(int, int) { return 0xFFFF0000u; }

// Copies the type name out before freeing the BSTR, which belongs to the caller. Use it only on a
// control that has a picture: without one the getter answers E_NOTIMPL and the expectation fails.
std::u16string TypeName(IImageOleRender* control) {
  BSTR name = nullptr;
  EXPECT_EQ(control->GetImageTypeName(&name), S_OK);
  std::u16string text(qv::WideView(name));
  SysFreeString(name);
  return text;
}

// The text is copied before SysFreeString, because the view points into the BSTR's own memory.
std::u16string Name(IImageOleRender* control) {
  BSTR name = nullptr;
  EXPECT_EQ(control->GetName(&name), S_OK);
  std::u16string text(qv::WideView(name));
  SysFreeString(name);
  return text;
}

struct FormatCase {
  const char* label;
  std::string bytes;
  std::u16string typeName;
  LONG isGif;
};

TEST(PicpaintLoad, EachFormatReportsItsTypeSizeAndGifFlag) {
  const FormatCase cases[] = {
      {"png", fixtures::Png(30, 20, Red), u"png", 0},
      {"bmp", fixtures::Bmp(30, 20, Red), u"bmp", 0},
      {"jpeg", fixtures::Jpeg(30, 20, Red), u"jpeg", 0},
      {"still gif", fixtures::Gif(30, 20, {0xFFFF0000u}, {}), u"gif", 1},
      {"animated gif", fixtures::Gif(30, 20, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu}, {}), u"gif", 1},
  };
  testkit::TempFolder folder("picpaint");
  // Each case is copied, because LoadFromBuffer takes a mutable BYTE pointer and the table is
  // const.
  for (FormatCase c : cases) {
    SCOPED_TRACE(c.label);
    // Both entry points get a fresh control, so nothing from the buffer pass can make the file
    // pass succeed.
    for (bool fromFile : {false, true}) {
      ControlPtr control;
      if (fromFile) {
        // The file name has no extension, so the reported type has to come from the bytes.
        ASSERT_EQ(control->LoadFromFile(Bstr(folder.Write("picture", c.bytes))), S_OK);
      } else {
        ASSERT_EQ(control->LoadFromBuffer(Bytes(c.bytes), Length(c.bytes)), S_OK);
      }
      EXPECT_EQ(TypeName(control.control), c.typeName);
      INT width = 0, height = 0;
      // An animation reports one frame, not the film strip of all of them.
      EXPECT_EQ(control->GetImgWidth(&width), S_OK);
      EXPECT_EQ(control->GetImgHeight(&height), S_OK);
      EXPECT_EQ(width, 30);
      EXPECT_EQ(height, 20);
      // Starting at -1 keeps an unwritten flag from passing for the expected 0.
      LONG gif = -1;
      EXPECT_EQ(control->IsGifImage(&gif), S_OK);
      EXPECT_EQ(gif, c.isGif);
    }
  }
}

// All refused loads run on one control, so the getters at the end would show state left behind by
// any of them.
TEST(PicpaintLoad, RefusedInputsLeaveTheControlEmpty) {
  testkit::TempFolder folder("picpaint");
  std::string garbage = "not a picture at all";
  std::string png = fixtures::Png(4, 4, Red);
  ControlPtr control;
  EXPECT_EQ(control->LoadFromBuffer(nullptr, 10), E_FAIL);
  // The length is a signed LONG, so zero and negative values need their own refusal: -5 read as an
  // unsigned 32-bit count would be 4294967291.
  EXPECT_EQ(control->LoadFromBuffer(Bytes(png), 0), E_FAIL);
  EXPECT_EQ(control->LoadFromBuffer(Bytes(png), -5), E_FAIL);
  EXPECT_EQ(control->LoadFromBuffer(Bytes(garbage), Length(garbage)), E_FAIL);
  EXPECT_EQ(control->LoadFromFile(nullptr), E_FAIL);
  EXPECT_EQ(control->LoadFromFile(Bstr((folder.path() / "missing.png").string())), E_FAIL);
  EXPECT_EQ(control->LoadFromFile(Bstr(folder.Write("empty.png", ""))), E_FAIL);
  EXPECT_EQ(control->LoadZoomImageFromBuffer(Bytes(png), Length(png)), E_FAIL);  // no picture yet
  // The 7 is a marker: without a picture the getter answers S_FALSE and leaves the caller's
  // variable alone.
  INT width = 7;
  EXPECT_EQ(control->GetImgWidth(&width), S_FALSE);
  EXPECT_EQ(width, 7);
  BSTR type = nullptr;
  EXPECT_EQ(control->GetImageTypeName(&type), E_NOTIMPL);
  // Unlike the size getters, IsGifImage answers S_OK on an empty control but still writes nothing,
  // so a caller has to initialise the flag before asking.
  LONG gif = 5;
  EXPECT_EQ(control->IsGifImage(&gif), S_OK);
  EXPECT_EQ(gif, 5);
  EXPECT_EQ(control->SaveAs(Bstr(std::string("x.png"))), E_FAIL);
  INT size = 0;
  EXPECT_EQ(control->GetImgBufferSize(nullptr, 0, &size), S_FALSE);
}

// A file larger than any picture that decodes is refused unread, even with a good picture at
// its start (the rest a hole: the file is sparse, so the test stays cheap); a file that begins
// as no picture is refused after its first bytes.
TEST(PicpaintLoad, FilesBeyondThePictureBoundAreRefusedUnread) {
  testkit::TempFolder folder("picpaint");
  const std::string png = fixtures::Png(4, 4, Red);
  const struct {
    const char* what;
    std::string start;
    // Final file length. resize_file extends the file past the written start, and the added range
    // reads as zeros.
    uint64_t size;
  } cases[] = {
      {"a picture with a hole beyond the bound", png, qv::gdi::kMostPictureBytes + 1},
      {"no picture, 1 GiB", "not a picture at all", uint64_t(1) << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.Write("large", c.start);
    std::filesystem::resize_file(path, c.size);
    ControlPtr control;
    EXPECT_EQ(control->LoadFromFile(Bstr(path)), E_FAIL);
    ULONG id = 0;
    // The store has its own file entry point, which has to keep the same bound as the control's
    // loader.
    EXPECT_EQ(control->LoadFileToGlobal(Bstr(path), &id), E_FAIL);
    INT width = 7;
    EXPECT_EQ(control->GetImgWidth(&width), S_FALSE);
  }
  // The picture alone, or with a little behind it, loads.
  const std::string path = folder.Write("small", png);
  // 4096 zero bytes after the PNG data must not spoil the load: the bound limits the file's size
  // and does not demand that the picture fill it.
  std::filesystem::resize_file(path, png.size() + 4096);
  ControlPtr control;
  EXPECT_EQ(control->LoadFromFile(Bstr(path)), S_OK);
}

TEST(PicpaintLoad, NamesAreAppendedAndAnEmptyTextChangesNothing) {
  ControlPtr control;
  // A non-null marker, so the check below proves that GetName itself writes null when no name has
  // been set.
  BSTR none = reinterpret_cast<BSTR>(1);
  ASSERT_EQ(control->GetName(&none), S_OK);
  EXPECT_EQ(none, nullptr);
  control->SetName(Bstr(std::u16string(u"a")));
  control->SetName(Bstr(std::u16string()));
  control->SetName(nullptr);
  // Follows an empty and a null text, so the result shows both that "a" survived them and that
  // later text goes behind it. The second character is outside ASCII and must come back unchanged.
  control->SetName(Bstr(std::u16string(u"b\u4e2d")));
  EXPECT_EQ(Name(control.control), u"ab\u4e2d");
}

TEST(PicpaintLoad, FlagsAreKeptAsSet) {
  ControlPtr control;
  LONG value = -1;
  INT percent = -1;
  EXPECT_EQ(control->GetZoomPercent(&percent), S_OK);
  EXPECT_EQ(percent, 0);
  control->SetZoom(1);
  control->GetZoom(&value);
  EXPECT_EQ(value, 1);
  control->CustomSize(1);
  control->IsCustomSize(&value);
  EXPECT_EQ(value, 1);
  // The second argument is the address of a LONG, not of a COM object. It only has to be non-null,
  // and the call must fail without calling through it.
  EXPECT_EQ(control->SetTextHostServices(nullptr, reinterpret_cast<IUnknown*>(&value)), E_FAIL);
}

TEST(PicpaintLoad, ASecondPictureReplacesTheFirst) {
  std::string small = fixtures::Png(3, 3, Red);
  // Differs from the first picture in format, width and height, so anything kept from the first
  // load would show. The expected width of 11 is that of one frame.
  std::string large = fixtures::Gif(11, 12, {0xFF00FF00u, 0xFF0000FFu}, {});
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(small), Length(small)), S_OK);
  ASSERT_EQ(control->LoadFromBuffer(Bytes(large), Length(large)), S_OK);
  INT width = 0;
  control->GetImgWidth(&width);
  EXPECT_EQ(width, 11);
  EXPECT_EQ(TypeName(control.control), u"gif");
}

TEST(PicpaintLoad, BitmapHandleGivesAPictureWithoutTypeName) {
  // Six opaque black pixels, row by row, for the 3 x 2 bitmap.
  uint32_t pixels[6] = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  HBITMAP bitmap = CreateBitmap(3, 2, 1, 32, pixels);
  ControlPtr control;
  ASSERT_EQ(control->LoadFromHBITMAP(bitmap), S_OK);
  // The source handle goes before the size is read, so the control's answers must not depend on
  // it.
  DeleteObject(bitmap);
  INT width = 0, height = 0;
  control->GetImgWidth(&width);
  control->GetImgHeight(&height);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(TypeName(control.control), u"");
  // No encoder has an empty type: nothing to persist.
  INT size = -1;
  EXPECT_EQ(control->GetImgBufferSize(nullptr, 0, &size), S_FALSE);
  // A handle that is no bitmap is refused rather than reported as loaded.
  ControlPtr other;
  // The handle was deleted above, so it no longer names a bitmap here.
  EXPECT_EQ(other->LoadFromHBITMAP(bitmap), E_FAIL);
  EXPECT_EQ(other->GetImgWidth(&width), S_FALSE);
}

TEST(PicpaintStore, IdsAreUniqueAndRemovedIdsAreNeverReused) {
  std::string png = fixtures::Png(5, 5, Red);
  ControlPtr control;
  ULONG ids[3] = {};
  // The same bytes stored three times give three entries: the store does not merge equal pictures.
  for (ULONG& id : ids) ASSERT_EQ(control->LoadBufferToGlobal(Bytes(png), Length(png), &id), S_OK);
  // Only the distance between ids is checked, because the store belongs to the whole process and
  // earlier tests may already have taken ids from it.
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  EXPECT_EQ(control->RemoveGlobal(LONG(ids[0])), S_OK);
  EXPECT_EQ(control->RemoveGlobal(LONG(ids[0])), S_OK);  // already gone: ignored
  ULONG next = 0;
  ASSERT_EQ(control->LoadBufferToGlobal(Bytes(png), Length(png), &next), S_OK);
  // Covers ids[0] too, whose entry was removed before this load: a freed id must not come back, or
  // an old holder of it would show a stranger's picture.
  for (ULONG id : ids) EXPECT_NE(next, id);
  ControlPtr viewer;
  EXPECT_EQ(viewer->SetLoadFromGlobal(LONG(ids[0])), E_FAIL);
  EXPECT_EQ(viewer->SetLoadFromGlobal(LONG(ids[1])), S_OK);
  // Entries stay in the store after their controls are gone, so the test has to remove its own.
  for (ULONG id : {ids[2], next}) control->RemoveGlobal(LONG(id));
  // ids[1] is shown by viewer; it is removed after the viewer is gone.
  viewer.control->Release();
  // Cleared because ControlPtr's destructor releases any non-null pointer, which would be a second
  // release here.
  viewer.control = nullptr;
  control->RemoveGlobal(LONG(ids[1]));
}

TEST(PicpaintStore, RefusedStoreInputsAddNothing) {
  testkit::TempFolder folder("picpaint");
  std::string png = fixtures::Png(5, 5, Red);
  std::string garbage = "junk";
  ControlPtr control;
  // One marker is passed to every refused call; it is still 77 at the end only if none of them
  // wrote an id.
  ULONG id = 77;
  EXPECT_EQ(control->LoadBufferToGlobal(Bytes(png), 0, &id), E_FAIL);
  EXPECT_EQ(control->LoadBufferToGlobal(nullptr, 5, &id), E_FAIL);
  EXPECT_EQ(control->LoadBufferToGlobal(Bytes(garbage), Length(garbage), &id), E_FAIL);
  EXPECT_EQ(control->LoadFileToGlobal(Bstr(folder.Write("e.png", "")), &id), E_FAIL);
  // The picture itself is good, but a zoom picture that does not decode makes the whole call fail,
  // so no entry is left with only half of the pair.
  EXPECT_EQ(control->LoadBufferAndZoomBufferToGlobal(Bytes(png), Length(png), Bytes(garbage), Length(garbage), &id),
            E_FAIL);
  EXPECT_EQ(control->LoadFileAndZoomFileToGlobal(Bstr(folder.Write("p.png", png)), nullptr, &id), E_FAIL);
  EXPECT_EQ(id, 77u);
}

TEST(PicpaintStore, ControlsShareOneEntryAndIgnoreLoadsWhileShowingIt) {
  testkit::TempFolder folder("picpaint");
  std::string png = fixtures::Png(21, 9, Red);
  std::string badge = fixtures::Png(4, 4, Red);
  std::string other = fixtures::Png(2, 2, Red);
  ControlPtr owner;
  ULONG id = 0;
  // Picture and zoom picture go into the store together under a single id.
  ASSERT_EQ(owner->LoadFileAndZoomFileToGlobal(Bstr(folder.Write("p.png", png)), Bstr(folder.Write("z.png", badge)),
                                               &id),
            S_OK);
  {
    ControlPtr first, second;
    ASSERT_EQ(first->SetLoadFromGlobal(LONG(id)), S_OK);
    ASSERT_EQ(second->SetLoadFromGlobal(LONG(id)), S_OK);
    // S_OK does not mean the picture was replaced. A control showing a store entry accepts the
    // call and ignores the bytes, so the width below stays 21 instead of becoming 2.
    EXPECT_EQ(first->LoadFromBuffer(Bytes(other), Length(other)), S_OK);
    EXPECT_EQ(first->LoadZoomImageFromBuffer(Bytes(other), Length(other)), S_OK);
    // Both viewers are checked, since a load that reached the shared entry through the first would
    // change the second as well.
    for (IImageOleRender* control : {first.control, second.control}) {
      INT width = 0;
      control->GetImgWidth(&width);
      EXPECT_EQ(width, 21);
    }
    // A control that already shows a picture ignores another store entry.
    ULONG otherId = 0;
    ASSERT_EQ(owner->LoadBufferToGlobal(Bytes(other), Length(other), &otherId), S_OK);
    // Ignored in the same way, again with S_OK, so a caller cannot tell from the result which
    // entry is shown.
    EXPECT_EQ(first->SetLoadFromGlobal(LONG(otherId)), S_OK);
    INT width = 0;
    first->GetImgWidth(&width);
    EXPECT_EQ(width, 21);
    owner->RemoveGlobal(LONG(otherId));
  }
  // The entry outlives the controls that showed it.
  ControlPtr later;
  EXPECT_EQ(later->SetLoadFromGlobal(LONG(id)), S_OK);
  later.control->Release();
  // Keeps the destructor from releasing the control again.
  later.control = nullptr;
  owner->RemoveGlobal(LONG(id));
}

TEST(PicpaintStore, AnEntryRemovedWhileShownStaysWithItsViewers) {
  SharedPicture shared(fixtures::Png(3, 3, Red));
  // Takes the id out of the store while the viewer is still showing the entry. From here on the
  // viewer alone has to keep the picture alive.
  shared.owner->RemoveGlobal(LONG(shared.id));
  // Gone for new viewers ...
  ControlPtr late;
  EXPECT_EQ(late->SetLoadFromGlobal(LONG(shared.id)), E_FAIL);
  // ... while the viewer still draws it (the sanitizer build sees any use after release).
  HDC dc = qv::gdi::CreateSurface(5, 5);
  RECT bounds{0, 0, 5, 5};
  ASSERT_EQ(shared.viewer.View()->Draw(DVASPECT_CONTENT, dc, &bounds), S_OK);
  // The 3 x 3 picture and its one-pixel frame fill the 5 x 5 bounds exactly, so (2, 2) is the
  // middle of the picture.
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 2, 2), 0xFFFF0000u);
  qv::gdi::DeleteSurface(dc);
}

TEST(PicpaintGdiPlus, StartedWithTheFirstControlAndStoppedWithTheLast) {
  // The count covers the whole process, so this holds only if every earlier test released its
  // controls. A control leaked elsewhere fails here.
  ASSERT_EQ(qv::gdi::StartedCount(), 0);
  {
    ControlPtr first;
    EXPECT_EQ(qv::gdi::StartedCount(), 1);
    {
      ControlPtr second;
      EXPECT_EQ(qv::gdi::StartedCount(), 1);
    }
    // Releasing the second control must not stop GDI+ while the first still needs it.
    EXPECT_EQ(qv::gdi::StartedCount(), 1);
  }
  EXPECT_EQ(qv::gdi::StartedCount(), 0);
  // After the count has fallen to zero, a new control has to start GDI+ again.
  ControlPtr again;
  EXPECT_EQ(qv::gdi::StartedCount(), 1);
}

}  // namespace
