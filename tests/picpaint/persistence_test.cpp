// The persistence stream and writing pictures back to files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "ImageFixtures.h"
#include "TestHost.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

using namespace picpaint_test;

namespace {

// Writes the lowest byte first whatever the machine's own order: 0x00123456 becomes 56 34 12 00.
// The expected streams below are built from these words.
std::string U32(uint32_t v) {
  return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char((v >> 24) & 255)};
}

std::string Utf16Z(const std::u16string& text) {
  std::string out;
  // Adding the terminator to the text sends it through the same loop, low byte first. The name
  // "ab" gives 61 00 62 00 00 00, six bytes.
  for (char16_t c : text + u'\0') {
    out += char(c & 255);
    out += char(c >> 8);
  }
  return out;
}

// A file that cannot be opened reads as an empty string, and the tests use that to tell that
// nothing was written.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Saves into a fresh memory stream and returns what arrived there, even when the save is expected
// to fail. The stream owns its memory, so the bytes are copied out before it is released.
std::string Saved(const ControlPtr& control, HRESULT expected = S_OK) {
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  EXPECT_EQ(control.Persist()->Save(stream, TRUE), expected);
  std::string bytes = qv::com::StreamBytes(stream);
  stream->Release();
  return bytes;
}

// Passes the result on unchecked, because some tests want the load to fail.
HRESULT LoadInto(const ControlPtr& control, const std::string& bytes) {
  IStream* stream = qv::com::MemoryStream(bytes);
  HRESULT hr = control.Persist()->Load(stream);
  stream->Release();
  return hr;
}

// Opaque columns in two alternating colours, the darker one at odd x.
uint32_t Stripes(int x, int) { return x % 2 ? 0xFF102030u : 0xFFA0B0C0u; }

// The bytes the PNG encoder writes for a picture, through GetImgBufferSize.
std::string BufferBytes(IImageOleRender* control) {
  // Works in two passes: a null buffer asks for the size, then a buffer of exactly that size is
  // filled. The GIF and icon tests use it too, and there it returns that format's bytes.
  INT size = 0;
  EXPECT_EQ(control->GetImgBufferSize(nullptr, 0, &size), S_OK);
  std::string bytes(size_t(size), '\0');
  INT written = 0;
  EXPECT_EQ(control->GetImgBufferSize(reinterpret_cast<BYTE*>(bytes.data()), size, &written), S_OK);
  EXPECT_EQ(written, size);
  // One byte too few is answered with S_FALSE. The buffer is returned after this call, so the
  // callers' comparisons also show that the refused call left the contents alone.
  EXPECT_EQ(control->GetImgBufferSize(reinterpret_cast<BYTE*>(bytes.data()), size - 1, &written), S_FALSE);
  return bytes;
}

// Pins down the stream format itself. Streams already stored by containers depend on it, so a
// failure here means that the layout has changed and not merely that a round trip broke.
TEST(PicpaintPersistence, OwnPictureStreamIsByteExact) {
  std::string png = fixtures::Png(7, 5, Stripes);
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(png), Length(png)), S_OK);
  control->SetName(Bstr(std::u16string(u"ab")));
  control->SetZoom(1);
  control->NoInvalidateDraw(0x00123456);
  // The stream carries the control's encoded picture, which need not equal the PNG it was loaded
  // from, so the expected bytes are asked of the control.
  std::string picture = BufferBytes(control.control);
  // The first word is the version and the fourth the colour given to NoInvalidateDraw. The name's
  // count of 2 leaves out the terminator, although the terminator follows in the data. The picture
  // is preceded by its size in bytes, and the closing word is 0 in this control, which has no
  // badge loaded.
  std::string expected = U32(1) + U32(0) + U32(0) + U32(0x00123456) + U32(2) + Utf16Z(u"ab") + U32(1) + U32(0) +
                         U32(uint32_t(picture.size())) + picture + U32(0);
  EXPECT_EQ(Saved(control), expected);
  // And it loads back into an equal control, which saves the same bytes.
  ControlPtr copy;
  ASSERT_EQ(LoadInto(copy, expected), S_OK);
  EXPECT_EQ(Saved(copy), expected);
}

TEST(PicpaintPersistence, BadgeTravelsAfterThePicture) {
  std::string png = fixtures::Png(7, 5, Stripes);
  std::string badge = fixtures::Png(3, 2, Stripes);
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(png), Length(png)), S_OK);
  ASSERT_EQ(control->LoadZoomImageFromBuffer(Bytes(badge), Length(badge)), S_OK);
  std::string saved = Saved(control);
  ControlPtr copy;
  ASSERT_EQ(LoadInto(copy, saved), S_OK);
  // Equal bytes after a round trip show that neither the picture nor the badge was lost or altered
  // on the way.
  EXPECT_EQ(Saved(copy), saved);
  copy->SetZoom(1);
  INT l, t, r, b;
  // Any answer but E_FAIL will do; the coordinates themselves are not examined.
  EXPECT_NE(copy->GetCurObjectZoomRect(&l, &t, &r, &b), E_FAIL);
}

TEST(PicpaintPersistence, StoreEntryTravelsAsItsIdOnly) {
  SharedPicture shared(fixtures::Png(7, 5, Stripes));
  // Seven words, 28 bytes, and no picture data: the last word is the store id. An empty name is
  // just its count of 0, with no terminator after it.
  std::string expected = U32(1) + U32(0) + U32(1) + U32(0x00FFFFFF) + U32(0) + U32(0) + U32(shared.id);
  EXPECT_EQ(Saved(shared.viewer), expected);
  {
    // A second control finds the picture through the id alone, which works as long as the entry is
    // in the store.
    ControlPtr other;
    ASSERT_EQ(LoadInto(other, expected), S_OK);
    INT width = 0;
    EXPECT_EQ(other->GetImgWidth(&width), S_OK);
    EXPECT_EQ(width, 7);
  }
  // The entry is removed only after the first load, so the same bytes can be tried with and
  // without it.
  shared.owner->RemoveGlobal(LONG(shared.id));
  // Once the entry is gone the stream still loads, showing nothing.
  ControlPtr late;
  EXPECT_EQ(LoadInto(late, expected), S_OK);
  INT width = 0;
  // S_FALSE tells that the control has no picture, as it does in the tests below.
  EXPECT_EQ(late->GetImgWidth(&width), S_FALSE);
}

TEST(PicpaintPersistence, LoadingAppendsTheNameAndStopsAtAnotherVersion) {
  std::string png = fixtures::Png(2, 2, Stripes);
  ControlPtr source;
  source->LoadFromBuffer(Bytes(png), Length(png));
  source->SetName(Bstr(std::u16string(u"y")));
  std::string saved = Saved(source);
  ControlPtr target;
  target->SetName(Bstr(std::u16string(u"x")));
  // The target is already named "x" and the stream brings "y". Loading adds to the name instead of
  // replacing it, so the result is "xy".
  ASSERT_EQ(LoadInto(target, saved), S_OK);
  BSTR name = nullptr;
  target->GetName(&name);
  EXPECT_EQ(std::u16string(qv::WideView(name)), u"xy");
  SysFreeString(name);

  ControlPtr untouched;
  // Only the version word is exchanged; the rest of the stream is intact. The load reports
  // success, yet takes neither zoom nor picture from it.
  EXPECT_EQ(LoadInto(untouched, U32(2) + saved.substr(4)), S_OK);
  // Starts at -1, so the 0 below must come from the control.
  LONG zoom = -1;
  untouched->GetZoom(&zoom);
  EXPECT_EQ(zoom, 0);
  INT width = 0;
  EXPECT_EQ(untouched->GetImgWidth(&width), S_FALSE);
}

TEST(PicpaintPersistence, DamagedStreamsFailWithoutAPicture) {
  std::string png = fixtures::Png(6, 6, Stripes);
  ControlPtr source;
  source->LoadFromBuffer(Bytes(png), Length(png));
  std::string saved = Saved(source);
  struct Case {
    const char* label;
    std::string bytes;
  };
  // The first cut ends inside the third word. The name count of 0x40000000 characters would need
  // 0x80000000 bytes, more than a signed 32-bit size can hold, with nothing behind it. Loading has
  // to reject such counts and not allocate or read by them.
  const Case cases[] = {
      {"empty", ""},
      {"cut in the head", saved.substr(0, 10)},
      {"cut in the picture", saved.substr(0, saved.size() - 10)},
      {"picture count 0", U32(1) + U32(0) + U32(1) + U32(0) + U32(0) + U32(0) + U32(0) + U32(0) + U32(0)},
      {"count beyond the data", saved.substr(0, 32) + U32(0x7FFFFFF0) + saved.substr(36)},
      {"name beyond the data", U32(1) + U32(0) + U32(1) + U32(0) + U32(0x40000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ControlPtr target;
    // The damage is met at different points of the load, so any failure code is accepted. What
    // matters is that the control ends up without a picture.
    EXPECT_TRUE(FAILED(LoadInto(target, c.bytes)));
    INT width = 0;
    EXPECT_EQ(target->GetImgWidth(&width), S_FALSE);
  }
}

TEST(PicpaintPersistence, SaveRefusesWithoutAPictureOrInWindowlessMode) {
  ControlPtr empty;
  Saved(empty, E_FAIL);
  std::string png = fixtures::Png(2, 2, Stripes);
  ControlPtr windowless;
  windowless->LoadFromBuffer(Bytes(png), Length(png));
  int host = 0, services = 0;
  // With a host and services set the control is windowless, and Save refuses although a picture is
  // loaded.
  windowless->SetTextHostServices(reinterpret_cast<IUnknown*>(&host), reinterpret_cast<IUnknown*>(&services));
  Saved(windowless, E_FAIL);
  // The argument is evaluated first: a save that fails again supplies the bytes, and loading those
  // fails as well.
  EXPECT_EQ(LoadInto(windowless, Saved(windowless, E_FAIL)), E_FAIL);
}

TEST(PicpaintPersistence, StorageKeepsTheStreamAsContents) {
  std::string png = fixtures::Png(4, 3, Stripes);
  ControlPtr source;
  source->LoadFromBuffer(Bytes(png), Length(png));
  IStorage* storage = qv::com::MemoryStorage();
  ASSERT_EQ(As<IPersistStorage>(source.control, IID_IPersistStorage)->Save(storage, TRUE), S_OK);
  IStream* contents = nullptr;
  ASSERT_EQ(storage->OpenStream(u"Contents", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &contents), S_OK);
  // The storage form is the stream form under a fixed name, so both ways of saving must give
  // identical bytes.
  EXPECT_EQ(qv::com::StreamBytes(contents), Saved(source));
  // The stream was opened for exclusive use and has to be closed before Load can open it again.
  contents->Release();
  ControlPtr copy;
  ASSERT_EQ(As<IPersistStorage>(copy.control, IID_IPersistStorage)->Load(storage), S_OK);
  INT width = 0;
  copy->GetImgWidth(&width);
  EXPECT_EQ(width, 4);
  storage->Release();
}

TEST(PicpaintSave, AnimatedGifIsKeptByteForByte) {
  testkit::TempFolder folder("picpaint");
  // Two frames with delays of 10 and 20, which make it an animation.
  std::string gif = fixtures::Gif(6, 4, {0xFFFF0000u, 0xFF00FF00u}, {10, 20});
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(gif), Length(gif)), S_OK);
  // The original file comes back, not a new encoding, which might drop frames or delays.
  EXPECT_EQ(BufferBytes(control.control), gif);
  ASSERT_EQ(control->SaveAs(Bstr((folder.path() / "a.gif").string())), S_OK);
  EXPECT_EQ(ReadFile(folder.path() / "a.gif"), gif);
  ASSERT_EQ(control->SaveAsByExtension(Bstr((folder.path() / "b.gif").string())), S_OK);
  EXPECT_EQ(ReadFile(folder.path() / "b.gif"), gif);
  // Another extension goes through that format's encoder.
  ASSERT_EQ(control->SaveAsByExtension(Bstr((folder.path() / "c.png").string())), S_OK);
  // The first byte of a PNG file is not a letter, so the comparison starts at the second.
  EXPECT_EQ(ReadFile(folder.path() / "c.png").substr(1, 3), "PNG");
}

TEST(PicpaintSave, IconsAreKeptByteForByte) {
  testkit::TempFolder folder("picpaint");
  // The left half is red at alpha 0x80 and the right half opaque green. The mask hides nothing, so
  // transparency comes from the alpha channel alone.
  std::string icon = fixtures::Ico(8, 8, 32, [](int x, int) { return x < 4 ? 0x80FF0000u : 0xFF00FF00u; },
                                    [](int, int) { return false; });
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(icon), Length(icon)), S_OK);
  BSTR type = nullptr;
  control->GetImageTypeName(&type);
  EXPECT_EQ(std::u16string(qv::WideView(type)), u"ico");
  SysFreeString(type);
  EXPECT_EQ(BufferBytes(control.control), icon);
  ASSERT_EQ(control->SaveAsByExtension(Bstr((folder.path() / "a.ico").string())), S_OK);
  EXPECT_EQ(ReadFile(folder.path() / "a.ico"), icon);
  // No encoder has the type image/ICO: nothing is written, and the caller hears it.
  EXPECT_EQ(control->SaveAsByExtension(Bstr((folder.path() / "a.ICO").string())), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "a.ICO"));
  // The path has no extension, and SaveAs does not need one: it keeps the format the picture came
  // in.
  ASSERT_EQ(control->SaveAs(Bstr((folder.path() / "b").string())), S_OK);
  EXPECT_EQ(ReadFile(folder.path() / "b"), icon);
  // Drawn with its own alpha over what is there.
  HDC dc = qv::gdi::CreateSurface(10, 10);
  RECT bounds{0, 0, 10, 10};
  ASSERT_EQ(control.View()->Draw(DVASPECT_CONTENT, dc, &bounds), S_OK);
  // This point falls in the green half and the next one in the red half. There the alpha must
  // still be 0x80, so the icon was neither flattened nor drawn as opaque.
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 6, 6), 0xFF00FF00u);
  EXPECT_EQ(qv::gdi::SurfacePixel(dc, 2, 2) >> 24, 0x80u);
  qv::gdi::DeleteSurface(dc);
}

TEST(PicpaintSave, StillGifIsReencodedByTheGifEncoder) {
  testkit::TempFolder folder("picpaint");
  // A single frame without delays, so this GIF does not count as an animation and its file is not
  // kept.
  std::string gif = fixtures::Gif(6, 4, {0xFF00FF00u}, {});
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(gif), Length(gif)), S_OK);
  std::string bytes = BufferBytes(control.control);
  EXPECT_EQ(bytes.substr(0, 4), "GIF8");
  // The encoder's output must differ from the source, or the test could not tell encoding from
  // copying.
  EXPECT_NE(bytes, gif);
  ControlPtr copy;
  ASSERT_EQ(LoadInto(copy, Saved(control)), S_OK);
  LONG isGif = 0;
  copy->IsGifImage(&isGif);
  EXPECT_EQ(isGif, 1);
  ASSERT_EQ(control->SaveAs(Bstr((folder.path() / "still").string())), S_OK);
  EXPECT_EQ(ReadFile(folder.path() / "still"), bytes);
}

TEST(PicpaintSave, SaveAsByExtensionPicksTheEncoderByExactMimeType) {
  testkit::TempFolder folder("picpaint");
  std::string jpeg = fixtures::Jpeg(8, 8, Stripes);
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(jpeg), Length(jpeg)), S_OK);
  struct Case {
    const char* file;
    HRESULT result;
    const char* magic;  // first bytes written; empty when nothing is written
  };
  // The extension is appended to "image/" as it stands and compared exactly. So "jpeg" finds
  // image/jpeg, while "jpg" gives image/jpg and "JPEG" gives image/JPEG, which no encoder has.
  const Case cases[] = {
      {"out.png", S_OK, "\x89PNG"},
      {"out.bmp", S_OK, "BM"},
      {"out.jpeg", S_OK, "\xff\xd8"},
      {"out.jpg", E_FAIL, ""},
      {"out.JPEG", E_FAIL, ""},
      {"noextension", E_FAIL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = folder.path() / c.file;
    EXPECT_EQ(control->SaveAsByExtension(Bstr(path.string())), c.result);
    std::string written = ReadFile(path);
    // For the failing cases the magic is empty and so is the prefix taken, which makes this check
    // pass trivially; the next line is the one that demands an empty or absent file.
    EXPECT_EQ(written.substr(0, std::strlen(c.magic)), c.magic);
    EXPECT_EQ(written.empty(), std::strlen(c.magic) == 0);
  }
  EXPECT_EQ(control->SaveAsByExtension(Bstr(std::string(".png"))), E_FAIL);
  // SaveAs keeps the picture's own format.
  ASSERT_EQ(control->SaveAs(Bstr((folder.path() / "own").string())), S_OK);
  EXPECT_EQ(ReadFile(folder.path() / "own").substr(0, 2), "\xff\xd8");
}

TEST(PicpaintSave, NothingWrittenIsAFailure) {
  testkit::TempFolder folder("picpaint");
  std::string png = fixtures::Png(6, 4, Stripes);
  // The folder is never created, so any attempt to create a file in it fails.
  auto missingFolder = folder.path() / "no such folder";
  ControlPtr control;
  ASSERT_EQ(control->LoadFromBuffer(Bytes(png), Length(png)), S_OK);
  // The encoder cannot create the file.
  EXPECT_EQ(control->SaveAs(Bstr((missingFolder / "a.png").string())), E_FAIL);
  EXPECT_EQ(control->SaveAsByExtension(Bstr((missingFolder / "a.png").string())), E_FAIL);
  // A failing save must not create the folder to help itself.
  EXPECT_FALSE(std::filesystem::exists(missingFolder));

  // A picture taken from a bitmap handle has no type name, so no encoder matches it.
  HBITMAP bitmap = CreateBitmap(3, 3, 1, 32, nullptr);
  ControlPtr fromBitmap;
  ASSERT_EQ(fromBitmap->LoadFromHBITMAP(bitmap), S_OK);
  // The handle is deleted straight after loading, so the control cannot depend on it: the save at
  // the end of this test still has to find the pixels.
  DeleteObject(bitmap);
  EXPECT_EQ(fromBitmap->SaveAs(Bstr((folder.path() / "bitmap").string())), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "bitmap"));
  // Here the encoder is chosen by the path, so the missing type name does not matter.
  EXPECT_EQ(fromBitmap->SaveAsByExtension(Bstr((folder.path() / "bitmap.png").string())), S_OK);
}

}  // namespace
