// Every method of IImageOleRender called by name through IDispatch on the server loaded by
// name, against the same call through the virtual table; argument checks and coercion; the
// type information the server holds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "ImageFixtures.h"
#include "TestHost.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

using namespace picpaint_test;

namespace dispatch_test {
namespace {

// The value depends on the column alone: even x gives 0xFFA0B0C0, odd x gives 0xFF102030, and the
// row is ignored, so neighbouring pixels in a row always differ.
uint32_t Stripes(int x, int) { return x % 2 ? 0xFF102030u : 0xFFA0B0C0u; }

// The whole 64-bit member is zeroed first because the narrower cases write only 32 bits of the
// union. VT_INT, like VT_I4, takes the default branch; that works because intVal and lVal occupy
// the same storage.
VARIANT Value(VARTYPE vt, LONGLONG value) {
  VARIANT out;
  VariantInit(&out);
  out.vt = vt;
  out.llVal = 0;
  switch (vt) {
    // The one case that keeps all 64 bits. The LoadFromHBITMAP row needs it, since it passes a
    // handle cast to LONGLONG.
    case VT_I8: out.llVal = value; break;
    case VT_UI4: out.ulVal = static_cast<ULONG>(value); break;
    default: out.lVal = static_cast<LONG>(value); break;
  }
  return out;
}
VARIANT I4(LONG value) { return Value(VT_I4, value); }
// Never run VariantClear on the result: it would free the string, and the owning Bstr or caller
// still holds it.
VARIANT Text(BSTR text) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_BSTR;
  out.bstrVal = text;  // borrowed: the caller keeps it
  return out;
}
// The storage at the given address must outlive the Invoke call, as only the pointer travels. For
// a LONG the type becomes VT_BYREF | VT_I4. The cast is needed because the or operation yields an
// int.
VARIANT Ref(VARTYPE vt, void* at) {
  VARIANT out;
  VariantInit(&out);
  out.vt = static_cast<VARTYPE>(VT_BYREF | vt);
  out.byref = at;
  return out;
}
// No AddRef is made, so the object has to stay alive for the whole call and the VARIANT must not
// be cleared. A null object is allowed and still travels as VT_UNKNOWN.
VARIANT Unknown(IUnknown* object) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_UNKNOWN;
  out.punkVal = object;  // borrowed
  return out;
}

// The defaults are markers. An argErr of 1000 lies beyond any argument index used here, so finding
// it after a call means that Invoke did not report an argument.
struct Invocation {
  HRESULT hr = E_UNEXPECTED;
  SCODE scode = 0;
  UINT argErr = 1000;
};

// An EXPECT is used because a fatal assertion cannot return from a function with a result. After a
// failed lookup the caller therefore goes on with whatever id was stored. The cast only satisfies
// the non-const parameter of GetIDsOfNames.
DISPID IdOf(IImageOleRender* control, const char16_t* name) {
  DISPID id = 0;
  OLECHAR* names[] = {const_cast<OLECHAR*>(name)};
  EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << qv::Utf16ToUtf8(name);
  return id;
}

// Arguments in the order the method declares them (DISPPARAMS holds them reversed).
Invocation InvokeId(IImageOleRender* control, DISPID id, std::vector<VARIANT> args, WORD flags = DISPATCH_METHOD,
                    REFIID iid = IID_NULL) {
  // For LoadFromBuffer(buffer, length) this puts the length at index 0 and the buffer at index 1,
  // which is why a bad buffer is reported as argErr 1. The copies are shallow: strings and
  // by-reference targets remain the caller's.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  // Without arguments the list pointer is null and the count 0. No named arguments are passed,
  // hence the null second field and the final 0.
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, UINT(reversed.size()), 0};
  qv::com::Variant result;
  // Zeroed so that scode reads 0 unless Invoke fills in an exception.
  EXCEPINFO exception{};
  Invocation out;
  out.hr = control->Invoke(id, iid, LOCALE_USER_DEFAULT, flags, &params, &result, &exception, &out.argErr);
  out.scode = exception.scode;
  // HRESULT is the return type of the methods, not a dispatch result, so the result VARIANT must
  // stay empty. This holds for refused calls too.
  EXPECT_EQ(result.vt, VT_EMPTY);
  return out;
}

// The name is resolved afresh on each call, so a wrong id from GetIDsOfNames shows up as a wrong
// answer from Invoke.
Invocation InvokeByName(IImageOleRender* control, const char16_t* name, std::vector<VARIANT> args) {
  return InvokeId(control, IdOf(control, name), std::move(args));
}

// A failing HRESULT reaches a dispatch caller as an exception carrying it; any success as S_OK.
void ExpectSameAnswer(HRESULT direct, const Invocation& dispatched) {
  if (FAILED(direct)) {
    EXPECT_EQ(dispatched.hr, DISP_E_EXCEPTION);
    // The returned code is the same for every failing method, so only scode tells which failure it
    // was.
    EXPECT_EQ(dispatched.scode, direct);
  } else {
    EXPECT_EQ(dispatched.hr, S_OK);
  }
}

// The length comes from the BSTR itself, so embedded zero characters survive. A null string
// becomes "<null>" and thereby stays distinct from an empty one.
std::string Utf8(BSTR text) { return text ? qv::Utf16ToUtf8(std::u16string(text, SysStringLen(text))) : "<null>"; }

// What a client can see of a control.
std::string State(const ControlPtr& control) {
  // Results and values are joined into one text so that a single comparison covers them all and a
  // mismatch prints both states. Failing calls are recorded as well, which lets controls without a
  // picture be compared.
  std::string out;
  BSTR type = nullptr;
  HRESULT typeResult = control->GetImageTypeName(&type);
  out += "type " + std::to_string(typeResult) + " " + Utf8(type);
  SysFreeString(type);
  // Starting from -1 makes an output that a method left untouched visible in the text, instead of
  // leaving it undefined.
  INT width = -1, height = -1, percent = -1, size = -1;
  // The two result codes stand side by side without a separator, so two S_OK answers read "00".
  out += " size " + std::to_string(control->GetImgWidth(&width)) + std::to_string(control->GetImgHeight(&height));
  out += " " + std::to_string(width) + "x" + std::to_string(height);
  BSTR name = nullptr;
  control->GetName(&name);
  out += " name " + Utf8(name);
  SysFreeString(name);
  LONG zoom = -1, custom = -1, gif = -1;
  control->GetZoom(&zoom);
  control->GetZoomPercent(&percent);
  control->IsCustomSize(&custom);
  control->IsGifImage(&gif);
  out += " zoom " + std::to_string(zoom) + "/" + std::to_string(percent) + " custom " + std::to_string(custom) +
         " gif " + std::to_string(gif);
  // No buffer is offered here; only the result code and the reported size go into the text.
  out += " bytes " + std::to_string(control->GetImgBufferSize(nullptr, 0, &size)) + "/" + std::to_string(size);
  IStream* stream = nullptr;
  // TRUE ties the memory to the stream, so the Release below frees both.
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  // FALSE asks Save to leave the dirty flag as it is, so that taking the state does not itself
  // change the control.
  HRESULT saved = control.Persist()->Save(stream, FALSE);
  out += " stream " + std::to_string(saved) + " " + qv::com::StreamBytes(stream);
  stream->Release();
  return out;
}

// The places a method writes to; one set for each way of calling.
struct Outs {
  // Both sets start from the same odd values. A method that leaves a place alone keeps them equal
  // on both sides, while one that writes where its counterpart did not is caught.
  LONG l = -7;
  // Four elements because the rectangle methods return four numbers; methods with one INT output
  // use the first.
  INT i[4] = {-7, -7, -7, -7};
  ULONG u = 7777;
  BSTR s = nullptr;
  std::string buffer = std::string(4096, '\0');
  // The string returned by GetName or GetImageTypeName belongs to the caller. Freeing null is
  // allowed, so cases without a string need nothing special. A copy of this struct would free the
  // same string twice, so it is passed by reference.
  ~Outs() { SysFreeString(s); }
};

// One row describes the same call twice: direct makes it through the interface, args builds the
// VARIANTs for Invoke. Both receive an Outs, so that by-reference arguments can point into the set
// that is compared afterwards. The prepare step runs on both controls and must leave them in equal
// states.
struct MethodCase {
  // Mostly trace text, but the loop also compares it with "SetTextHostServices" to skip the state
  // check, so renaming that row would change what is tested.
  const char* label;
  const char16_t* name;
  std::function<void(IImageOleRender*)> prepare;
  std::function<HRESULT(IImageOleRender*, Outs&)> direct;
  std::function<std::vector<VARIANT>(Outs&)> args;
  bool newStoreEntry = false;  // the method returns the id of an entry it added
};

// Each test gets its own fixture object, and so its own folder, image bytes and paths. The paths
// are built in SetUp because the files have to be written first.
class PicpaintDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    png = fixtures::Png(9, 6, Stripes);
    badge = fixtures::Png(3, 2, Stripes);
    gif = fixtures::Gif(5, 4, {0xFFFF0000u, 0xFF00FF00u}, {10, 20});
    pngPath = std::make_unique<Bstr>(folder.Write("picture.png", png));
    badgePath = std::make_unique<Bstr>(folder.Write("badge.png", badge));
    savePath = std::make_unique<Bstr>((folder.path() / "saved").string());
    pngSavePath = std::make_unique<Bstr>((folder.path() / "saved.png").string());
    jpgSavePath = std::make_unique<Bstr>((folder.path() / "saved.jpg").string());
    // The folder "none" is not created by the fixture, so this path serves both as a file that
    // cannot be read and as one that cannot be written.
    missingPath = std::make_unique<Bstr>((folder.path() / "none" / "saved.png").string());
    name = std::make_unique<Bstr>(std::u16string(u"ab"));
  }

  // A failed ASSERT leaves only this helper; the calling test carries on.
  void Load(IImageOleRender* control) { ASSERT_EQ(control->LoadFromBuffer(Bytes(png), Length(png)), S_OK); }
  // The picture goes in before the badge, and zoom is switched on last. ZoomDeal and
  // GetCurObjectZoomRect are tested from this state.
  void LoadWithBadge(IImageOleRender* control) {
    Load(control);
    ASSERT_EQ(control->LoadZoomImageFromBuffer(Bytes(badge), Length(badge)), S_OK);
    control->SetZoom(1);
  }

  // Declared first, so it is destroyed after the path strings that refer to it.
  testkit::TempFolder folder{"picpaint-dispatch"};
  std::string png, badge, gif;
  std::unique_ptr<Bstr> pngPath, badgePath, savePath, pngSavePath, jpgSavePath, missingPath, name;
};

// Each row gets two new controls prepared alike. One is called through the virtual table, the
// other through Invoke; then result codes, outputs and visible state must agree. No expected
// values are written down here, so the direct call is the reference.
TEST_F(PicpaintDispatch, EveryMethodByNameAnswersAsItsVirtualCall) {
  auto none = [](IImageOleRender*) {};
  auto load = [this](IImageOleRender* c) { Load(c); };
  auto withBadge = [this](IImageOleRender* c) { LoadWithBadge(c); };
  ControlPtr owner;
  ULONG shared = 0;
  // This entry must exist before any row runs, because several rows load it by id into other
  // controls. The owner control removes it after the loop.
  ASSERT_EQ(owner->LoadBufferToGlobal(Bytes(gif), Length(gif), &shared), S_OK);
  // With null bits the pixel contents are undefined. That does no harm to the comparison, as both
  // controls receive the same bitmap.
  HBITMAP bitmap = CreateBitmap(4, 3, 1, 32, nullptr);
  // A plain COM object used for both SetTextHostServices arguments. The owner is declared outside
  // the loop and so outlives the controls that receive it.
  IUnknown* someObject = owner.control;

  // The lambdas capture the locals and the fixture by reference, so the table is usable only
  // inside this test. A method may have several rows, for success and for refusal; what counts is
  // that both ways of calling give the same answer, whichever it is.
  const MethodCase cases[] = {
      {"LoadFromFile", u"LoadFromFile", none, [&](auto* c, Outs&) { return c->LoadFromFile(*pngPath); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*pngPath)}; }},
      {"LoadFromFile missing", u"LoadFromFile", none, [&](auto* c, Outs&) { return c->LoadFromFile(*missingPath); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*missingPath)}; }},
      {"LoadFromBuffer", u"LoadFromBuffer", none, [&](auto* c, Outs&) { return c->LoadFromBuffer(Bytes(png), Length(png)); },
       [&](Outs&) { return std::vector<VARIANT>{Ref(VT_UI1, png.data()), I4(Length(png))}; }},
      {"LoadFromBuffer refused", u"LoadFromBuffer", none, [&](auto* c, Outs&) { return c->LoadFromBuffer(Bytes(png), 0); },
       [&](Outs&) { return std::vector<VARIANT>{Ref(VT_UI1, png.data()), I4(0)}; }},
      {"SaveAs", u"SaveAs", load, [&](auto* c, Outs&) { return c->SaveAs(*savePath); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*savePath)}; }},
      {"SaveAs unwritable", u"SaveAs", load, [&](auto* c, Outs&) { return c->SaveAs(*missingPath); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*missingPath)}; }},
      {"GetImageTypeName", u"GetImageTypeName", load, [&](auto* c, Outs& o) { return c->GetImageTypeName(&o.s); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_BSTR, &o.s)}; }},
      {"GetImageTypeName empty", u"GetImageTypeName", none, [&](auto* c, Outs& o) { return c->GetImageTypeName(&o.s); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_BSTR, &o.s)}; }},
      {"NoInvalidateDraw", u"NoInvalidateDraw", load, [&](auto* c, Outs&) { return c->NoInvalidateDraw(0x00123456); },
       [&](Outs&) { return std::vector<VARIANT>{Value(VT_UI4, 0x00123456)}; }},
      {"SetName", u"SetName", load, [&](auto* c, Outs&) { return c->SetName(*name); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*name)}; }},
      {"GetName", u"GetName", [&](auto* c) { c->SetName(*name); }, [&](auto* c, Outs& o) { return c->GetName(&o.s); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_BSTR, &o.s)}; }},
      {"SetZoom", u"SetZoom", none, [&](auto* c, Outs&) { return c->SetZoom(1); },
       [&](Outs&) { return std::vector<VARIANT>{I4(1)}; }},
      {"GetZoom", u"GetZoom", [&](auto* c) { c->SetZoom(1); }, [&](auto* c, Outs& o) { return c->GetZoom(&o.l); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_I4, &o.l)}; }},
      {"GetZoomPercent", u"GetZoomPercent", load, [&](auto* c, Outs& o) { return c->GetZoomPercent(&o.i[0]); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_INT, &o.i[0])}; }},
      {"ZoomDeal", u"ZoomDeal", withBadge, [&](auto* c, Outs&) { return c->ZoomDeal(); },
       [&](Outs&) { return std::vector<VARIANT>{}; }},
      {"GetImgWidth", u"GetImgWidth", load, [&](auto* c, Outs& o) { return c->GetImgWidth(&o.i[0]); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_INT, &o.i[0])}; }},
      {"GetImgHeight", u"GetImgHeight", load, [&](auto* c, Outs& o) { return c->GetImgHeight(&o.i[0]); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_INT, &o.i[0])}; }},
      {"GetImgHeight empty", u"GetImgHeight", none, [&](auto* c, Outs& o) { return c->GetImgHeight(&o.i[0]); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_INT, &o.i[0])}; }},
      {"GetCurObjectRect", u"GetCurObjectRect", load,
       [&](auto* c, Outs& o) { return c->GetCurObjectRect(&o.i[0], &o.i[1], &o.i[2], &o.i[3]); },
       [&](Outs& o) {
         // Four separate targets: if the dispatch side mixed up the argument order, the values
         // would land in the wrong elements.
         return std::vector<VARIANT>{Ref(VT_INT, &o.i[0]), Ref(VT_INT, &o.i[1]), Ref(VT_INT, &o.i[2]),
                                     Ref(VT_INT, &o.i[3])};
       }},
      {"IsGifImage", u"IsGifImage", [&](auto* c) { c->SetLoadFromGlobal(LONG(shared)); },
       [&](auto* c, Outs& o) { return c->IsGifImage(&o.l); }, [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_I4, &o.l)}; }},
      {"LoadFileToGlobal", u"LoadFileToGlobal", none, [&](auto* c, Outs& o) { return c->LoadFileToGlobal(*pngPath, &o.u); },
       [&](Outs& o) { return std::vector<VARIANT>{Text(*pngPath), Ref(VT_UI4, &o.u)}; }, true},
      {"LoadBufferToGlobal", u"LoadBufferToGlobal", none,
       [&](auto* c, Outs& o) { return c->LoadBufferToGlobal(Bytes(png), Length(png), &o.u); },
       [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_UI1, png.data()), I4(Length(png)), Ref(VT_UI4, &o.u)}; }, true},
      {"RemoveGlobal", u"RemoveGlobal", none, [&](auto* c, Outs&) { return c->RemoveGlobal(987654); },
       [&](Outs&) { return std::vector<VARIANT>{I4(987654)}; }},
      {"SetLoadFromGlobal", u"SetLoadFromGlobal", none, [&](auto* c, Outs&) { return c->SetLoadFromGlobal(LONG(shared)); },
       [&](Outs&) { return std::vector<VARIANT>{I4(LONG(shared))}; }},
      {"SetLoadFromGlobal unknown", u"SetLoadFromGlobal", none, [&](auto* c, Outs&) { return c->SetLoadFromGlobal(987654); },
       [&](Outs&) { return std::vector<VARIANT>{I4(987654)}; }},
      {"LoadZoomImageFromFile", u"LoadZoomImageFromFile", load,
       [&](auto* c, Outs&) { return c->LoadZoomImageFromFile(*badgePath); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*badgePath)}; }},
      {"LoadZoomImageFromBuffer", u"LoadZoomImageFromBuffer", load,
       [&](auto* c, Outs&) { return c->LoadZoomImageFromBuffer(Bytes(badge), Length(badge)); },
       [&](Outs&) { return std::vector<VARIANT>{Ref(VT_UI1, badge.data()), I4(Length(badge))}; }},
      {"LoadZoomImageFromBuffer without picture", u"LoadZoomImageFromBuffer", none,
       [&](auto* c, Outs&) { return c->LoadZoomImageFromBuffer(Bytes(badge), Length(badge)); },
       [&](Outs&) { return std::vector<VARIANT>{Ref(VT_UI1, badge.data()), I4(Length(badge))}; }},
      {"LoadFileAndZoomFileToGlobal", u"LoadFileAndZoomFileToGlobal", none,
       [&](auto* c, Outs& o) { return c->LoadFileAndZoomFileToGlobal(*pngPath, *badgePath, &o.u); },
       [&](Outs& o) { return std::vector<VARIANT>{Text(*pngPath), Text(*badgePath), Ref(VT_UI4, &o.u)}; }, true},
      {"LoadBufferAndZoomBufferToGlobal", u"LoadBufferAndZoomBufferToGlobal", none,
       [&](auto* c, Outs& o) {
         return c->LoadBufferAndZoomBufferToGlobal(Bytes(png), Length(png), Bytes(badge), Length(badge), &o.u);
       },
       [&](Outs& o) {
         // Buffers and lengths alternate in declaration order, and InvokeId reverses the list as a
         // whole. The output id is thus at index 0 and the picture bytes at index 4.
         return std::vector<VARIANT>{Ref(VT_UI1, png.data()), I4(Length(png)), Ref(VT_UI1, badge.data()),
                                     I4(Length(badge)), Ref(VT_UI4, &o.u)};
       },
       true},
      {"GetCurObjectZoomRect", u"GetCurObjectZoomRect", withBadge,
       [&](auto* c, Outs& o) { return c->GetCurObjectZoomRect(&o.i[0], &o.i[1], &o.i[2], &o.i[3]); },
       [&](Outs& o) {
         return std::vector<VARIANT>{Ref(VT_INT, &o.i[0]), Ref(VT_INT, &o.i[1]), Ref(VT_INT, &o.i[2]),
                                     Ref(VT_INT, &o.i[3])};
       }},
      {"GetCurObjectZoomRect without badge", u"GetCurObjectZoomRect", load,
       [&](auto* c, Outs& o) { return c->GetCurObjectZoomRect(&o.i[0], &o.i[1], &o.i[2], &o.i[3]); },
       [&](Outs& o) {
         // With no badge loaded, the test compares whatever the call leaves in the four numbers,
         // including the starting -7 where nothing was written.
         return std::vector<VARIANT>{Ref(VT_INT, &o.i[0]), Ref(VT_INT, &o.i[1]), Ref(VT_INT, &o.i[2]),
                                     Ref(VT_INT, &o.i[3])};
       }},
      {"SetTextHostServices null", u"SetTextHostServices", load,
       [&](auto* c, Outs&) { return c->SetTextHostServices(nullptr, nullptr); },
       [&](Outs&) { return std::vector<VARIANT>{Unknown(nullptr), Unknown(nullptr)}; }},
      {"SetTextHostServices", u"SetTextHostServices", load,
       [&](auto* c, Outs&) { return c->SetTextHostServices(someObject, someObject); },
       [&](Outs&) { return std::vector<VARIANT>{Unknown(someObject), Unknown(someObject)}; }},
      {"GetImgBufferSize", u"GetImgBufferSize", load,
       [&](auto* c, Outs& o) { return c->GetImgBufferSize(Bytes(o.buffer), Length(o.buffer), &o.i[0]); },
       [&](Outs& o) {
         // The length travels as VT_INT here, where the other buffer rows use VT_I4. The full 4096
         // bytes are compared later, so the unused tail has to match too.
         return std::vector<VARIANT>{Ref(VT_UI1, o.buffer.data()), Value(VT_INT, Length(o.buffer)), Ref(VT_INT, &o.i[0])};
       }},
      {"SaveAsByExtension", u"SaveAsByExtension", load, [&](auto* c, Outs&) { return c->SaveAsByExtension(*pngSavePath); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*pngSavePath)}; }},
      {"SaveAsByExtension no encoder", u"SaveAsByExtension", load,
       [&](auto* c, Outs&) { return c->SaveAsByExtension(*jpgSavePath); },
       [&](Outs&) { return std::vector<VARIANT>{Text(*jpgSavePath)}; }},
      {"CustomSize", u"CustomSize", none, [&](auto* c, Outs&) { return c->CustomSize(1); },
       [&](Outs&) { return std::vector<VARIANT>{I4(1)}; }},
      {"IsCustomSize", u"IsCustomSize", [&](auto* c) { c->CustomSize(1); },
       [&](auto* c, Outs& o) { return c->IsCustomSize(&o.l); }, [&](Outs& o) { return std::vector<VARIANT>{Ref(VT_I4, &o.l)}; }},
      {"LoadFromHBITMAP", u"LoadFromHBITMAP", none, [&](auto* c, Outs&) { return c->LoadFromHBITMAP(bitmap); },
       [&](Outs&) { return std::vector<VARIANT>{Value(VT_I8, reinterpret_cast<LONGLONG>(bitmap))}; }},
  };
  // Holds method names, not labels, so the two LoadFromFile rows count once.
  std::set<std::u16string> covered;
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.label);
    covered.insert(c.name);
    // New controls per row keep one case from influencing the next.
    ControlPtr direct, dispatched;
    c.prepare(direct.control);
    c.prepare(dispatched.control);
    Outs directOuts, dispatchedOuts;
    HRESULT expected = c.direct(direct.control, directOuts);
    // The arguments point into dispatchedOuts, which therefore has to live until the comparisons
    // below are done.
    Invocation got = InvokeByName(dispatched.control, c.name, c.args(dispatchedOuts));
    ExpectSameAnswer(expected, got);
    if (c.newStoreEntry) {
      // Each call made an entry of its own.
      EXPECT_NE(directOuts.u, 0u);
      EXPECT_NE(dispatchedOuts.u, 0u);
      EXPECT_NE(directOuts.u, dispatchedOuts.u);
      direct->RemoveGlobal(LONG(directOuts.u));
      // The entry made by the dispatched control is removed through the other one, since the store
      // is shared between controls.
      direct->RemoveGlobal(LONG(dispatchedOuts.u));
      // The ids necessarily differ, as just checked; both are set to 0 so that the general
      // comparison of u below still holds.
      directOuts.u = dispatchedOuts.u = 0;
    }
    EXPECT_EQ(dispatchedOuts.l, directOuts.l);
    // Copied into vectors so that the elements are compared; bare arrays would decay to addresses.
    EXPECT_EQ(std::vector<INT>(dispatchedOuts.i, dispatchedOuts.i + 4), std::vector<INT>(directOuts.i, directOuts.i + 4));
    EXPECT_EQ(dispatchedOuts.u, directOuts.u);
    EXPECT_EQ(Utf8(dispatchedOuts.s), Utf8(directOuts.s));
    EXPECT_EQ(dispatchedOuts.buffer, directOuts.buffer);
    // SetTextHostServices with a real object makes the control windowless: nothing more to read.
    if (std::string(c.label) != "SetTextHostServices") {
      EXPECT_EQ(State(dispatched), State(direct));
    }
  }
  // Guards the table: a method added to the interface needs a row here and a new count, and a
  // deleted row fails the test.
  EXPECT_EQ(covered.size(), 30u);
  owner->RemoveGlobal(LONG(shared));
  // Done after the loop, when the controls that were given the handle are gone.
  DeleteObject(bitmap);
}

// All rows run on one control, so their effects add up and their order matters: the zoom set from
// the text "1" is read back by a later row, and the name set from the number 5 is checked after
// the loop.
TEST_F(PicpaintDispatch, ArgumentsAreCheckedAndCoercedAsAutomationDoes) {
  ControlPtr control;
  Load(control.control);
  Bstr one(std::u16string(u"1"));
  Bstr yes(std::u16string(u"yes"));
  LONG zoom = -1;
  qv::com::Variant anyOut;
  struct Case {
    const char* label;
    const char16_t* name;
    std::vector<VARIANT> args;
    HRESULT result;
    UINT argErr;  // index in rgvarg (the reversed list); 1000 when not set
  };
  // A type or range error names the argument, and with a single argument that is index 0. In
  // "buffer as text" the reversed list is length, buffer, so the index is 1. Wrong argument counts
  // name none and leave 1000. The colour is unsigned, so -1 is an overflow rather than a type
  // mismatch.
  const Case cases[] = {
      {"text coerced to a number", u"SetZoom", {Text(one)}, S_OK, 1000},
      {"text that is no number", u"SetZoom", {Text(yes)}, DISP_E_TYPEMISMATCH, 0},
      {"number coerced to a text", u"SetName", {I4(5)}, S_OK, 1000},
      {"negative colour", u"NoInvalidateDraw", {I4(-1)}, DISP_E_OVERFLOW, 0},
      {"output by value", u"GetZoom", {I4(0)}, DISP_E_TYPEMISMATCH, 0},
      {"output into a VARIANT", u"GetZoom", {Ref(VT_VARIANT, &anyOut)}, S_OK, 1000},
      {"output of another width", u"GetImgWidth", {Ref(VT_I8, &zoom)}, DISP_E_TYPEMISMATCH, 0},
      {"buffer as text", u"LoadFromBuffer", {Text(one), I4(1)}, DISP_E_TYPEMISMATCH, 1},
      {"length missing", u"LoadFromBuffer", {Ref(VT_UI1, Bytes(png))}, DISP_E_PARAMNOTOPTIONAL, 1000},
      {"nothing at all", u"GetZoom", {}, DISP_E_PARAMNOTOPTIONAL, 1000},
      {"one too many", u"SetZoom", {I4(1), I4(2)}, DISP_E_BADPARAMCOUNT, 1000},
      {"bitmap as text", u"LoadFromHBITMAP", {Text(yes)}, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Invocation got = InvokeByName(control.control, c.name, c.args);
    EXPECT_EQ(got.hr, c.result);
    EXPECT_EQ(got.argErr, c.argErr);
  }
  BSTR name = nullptr;
  control->GetName(&name);
  EXPECT_EQ(Utf8(name), "5");
  SysFreeString(name);
  // Fatal, because lVal has a meaning only if the server stored a VT_I4 in the VARIANT.
  ASSERT_EQ(anyOut.vt, VT_I4);
  EXPECT_EQ(anyOut.lVal, 1);  // the zoom set from the text "1"

  // Names: found without regard to case; unknown ones are refused and marked.
  const char16_t* names[] = {u"loadfrombuffer", u"LEN", u"lpBuffer", u"nope"};
  DISPID ids[4] = {};
  // A count of 3 leaves "nope" out. The first name is the member, the others are its parameters:
  // LoadFromBuffer has DISPID 2, LEN is at position 1 and lpBuffer at 0. The positions follow the
  // declaration, not the order asked for.
  EXPECT_EQ(control->GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(names), 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  // One unknown name fails the whole call, and its own slot is marked.
  EXPECT_EQ(control->GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(names), 4, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[3], DISPID_UNKNOWN);
  // One letter longer than a real member, so a lookup that matched only the beginning would be
  // noticed.
  const char16_t* unknown[] = {u"LoadFromFiles"};
  EXPECT_EQ(control->GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(unknown), 1, 0, ids), DISP_E_UNKNOWNNAME);
  // The slot held 2 from the lookup above, so this shows that it was overwritten.
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(control->GetIDsOfNames(IID_IDispatch, const_cast<OLECHAR**>(names), 1, 0, ids), DISP_E_UNKNOWNINTERFACE);

  // Members: only the 30 DISPIDs, only as methods, only through IID_NULL.
  for (DISPID id : {0, 31, -1, 1000}) EXPECT_EQ(InvokeId(control.control, id, {}).hr, DISP_E_MEMBERNOTFOUND) << id;
  // DISPID 11 is ZoomDeal, which takes no arguments. The empty list is therefore valid, and only
  // the flag, or the interface id in the next call, can cause the refusal.
  EXPECT_EQ(InvokeId(control.control, 11, {}, DISPATCH_PROPERTYGET).hr, DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(InvokeId(control.control, 11, {}, DISPATCH_METHOD, IID_IDispatch).hr, DISP_E_UNKNOWNINTERFACE);
  // The counterpart to the two refusals: the same id and empty list succeed with the right flag
  // and interface id.
  EXPECT_EQ(InvokeId(control.control, 11, {}).hr, S_OK);
}

// Reads the type information from the control outwards: first the interface and its functions,
// then the library that contains it, then the event interface found through that library.
TEST(PicpaintTypeLibrary, TheInterfaceIsDescribedAsTheClientKnowsIt) {
  ControlPtr control;
  UINT count = 0;
  EXPECT_EQ(control->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* info = nullptr;
  // There is one type information, so 0 is the only valid index.
  EXPECT_EQ(control->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
  ASSERT_EQ(control->GetTypeInfo(0, 0, &info), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_IImageOleRender);
  // In this form the description counts only the interface's own functions, which is why cFuncs is
  // 30 without the seven inherited from IDispatch.
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  EXPECT_EQ(attr->wTypeFlags,
            TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  // Fatal, because the loop below asks for 30 functions by index.
  ASSERT_EQ(attr->cFuncs, 30);
  info->ReleaseTypeAttr(attr);

  struct Expected {
    const char16_t* name;
    const char16_t* help;
    // One entry per parameter, so the length of the list is also the expected parameter count.
    std::vector<USHORT> flags;
  };
  // Typed as USHORT to fit the flag lists without narrowing. Combining two of them yields an int,
  // hence the cast in the GetImageTypeName row.
  const USHORT in = PARAMFLAG_FIN, out = PARAMFLAG_FOUT, none = PARAMFLAG_NONE;
  // The position is significant: row i describes DISPID i + 1. Help texts are compared literally
  // and need not repeat the method name; LoadZoomImageFromFile, for instance, has "method
  // SetZoomImage".
  const Expected expected[30] = {
      {u"LoadFromFile", u"method LoadFromFile", {in}},
      {u"LoadFromBuffer", u"method LoadFromBuffer", {in, none}},
      {u"SaveAs", u"method SaveAs", {in}},
      {u"GetImageTypeName", u"method GetImageTypeName", {USHORT(in | out)}},
      {u"NoInvalidateDraw", u"no invalidate richedit but you must set background color", {none}},
      {u"SetName", u"method SetName", {in}},
      {u"GetName", u"method GetName", {out}},
      {u"SetZoom", u"method SetZoom", {in}},
      {u"GetZoom", u"method GetZoom", {out}},
      {u"GetZoomPercent", u"method GetZoomPercent", {out}},
      {u"ZoomDeal", u"method ZoomDeal", {}},
      {u"GetImgWidth", u"method GetImgWidth", {out}},
      {u"GetImgHeight", u"method GetImgHeight", {out}},
      {u"GetCurObjectRect", u"method GetCurObjectRect", {out, out, out, out}},
      {u"IsGifImage", u"method IsGifImage", {out}},
      {u"LoadFileToGlobal", u"method LoadFromFileToGlobal", {in, out}},
      {u"LoadBufferToGlobal", u"method LoadFromBufferToGlobal", {in, in, out}},
      {u"RemoveGlobal", u"method RemoveGlobal", {in}},
      {u"SetLoadFromGlobal", u"method SetLoadFromGlobal", {in}},
      {u"LoadZoomImageFromFile", u"method SetZoomImage", {in}},
      {u"LoadZoomImageFromBuffer", u"method LoadZoomImageFromBuffer", {in, none}},
      {u"LoadFileAndZoomFileToGlobal", u"method LoadFileAndZoomFileToGlobal", {in, in, out}},
      {u"LoadBufferAndZoomBufferToGlobal", u"method LoadBufferAndZoomBufferToGlobal", {in, in, in, in, out}},
      {u"GetCurObjectZoomRect", u"method GetCurObjectZoomRect", {out, out, out, out}},
      {u"SetTextHostServices", u"method SetTextHost:use windowless richedit only", {in, in}},
      {u"GetImgBufferSize", u"method GetImgBufferSize", {out, in, out}},
      {u"SaveAsByExtension", u"method SaveAsByExtension", {in}},
      {u"CustomSize", u"method CustomSize", {in}},
      {u"IsCustomSize", u"method IsCustomSize", {out}},
      {u"LoadFromHBITMAP", u"method LoadFromHBITMAP", {in}},
  };
  for (UINT i = 0; i < 30; ++i) {
    FUNCDESC* func = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &func), S_OK);
    SCOPED_TRACE(qv::Utf16ToUtf8(expected[i].name));
    EXPECT_EQ(func->memid, DISPID(i + 1));
    EXPECT_EQ(func->invkind, INVOKE_FUNC);
    EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
    // The slots follow IDispatch's seven, in DISPID order.
    EXPECT_EQ(func->oVft, SHORT((7 + i) * sizeof(void*)));
    // Fatal, since the loop below indexes the flag list by the function's own parameter count.
    ASSERT_EQ(size_t(func->cParams), expected[i].flags.size());
    for (SHORT p = 0; p < func->cParams; ++p) {
      EXPECT_EQ(func->lprgelemdescParam[p].paramdesc.wParamFlags, expected[i].flags[size_t(p)]) << p;
    }
    // The last row, LoadFromHBITMAP, takes a user-defined type. Its name is not in the function
    // description and has to be fetched through the type reference.
    if (i == 29) {
      ITypeInfo* wire = nullptr;
      ASSERT_EQ(func->lprgelemdescParam[0].tdesc.vt, VT_USERDEFINED);
      ASSERT_EQ(info->GetRefTypeInfo(func->lprgelemdescParam[0].tdesc.hreftype, &wire), S_OK);
      BSTR wireName = nullptr;
      // MEMBERID_NIL asks for the documentation of the type itself instead of one of its members.
      wire->GetDocumentation(MEMBERID_NIL, &wireName, nullptr, nullptr, nullptr);
      EXPECT_EQ(Utf8(wireName), "wireHBITMAP");
      SysFreeString(wireName);
      wire->Release();
    }
    // The description belongs to the type information and must go back to the same object that
    // handed it out.
    info->ReleaseFuncDesc(func);
    BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(info->GetDocumentation(DISPID(i + 1), &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(qv::WideView(name)), expected[i].name);
    EXPECT_EQ(std::u16string(qv::WideView(help)), expected[i].help);
    SysFreeString(name);
    SysFreeString(help);
    // Ties both sources together: the id in the type information must be the one a client gets
    // from GetIDsOfNames.
    EXPECT_EQ(IdOf(control.control, expected[i].name), DISPID(i + 1));
  }

  ITypeLib* library = nullptr;
  ASSERT_EQ(info->GetContainingTypeLib(&library, nullptr), S_OK);
  TLIBATTR* libAttr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&libAttr), S_OK);
  EXPECT_EQ(libAttr->guid, LIBID_PicpaintLib);
  EXPECT_EQ(libAttr->wMajorVerNum, 1);
  EXPECT_EQ(libAttr->wMinorVerNum, 0);
  library->ReleaseTLibAttr(libAttr);
  BSTR libName = nullptr, libHelp = nullptr;
  // Index -1 selects the library itself rather than one of its types.
  ASSERT_EQ(library->GetDocumentation(-1, &libName, &libHelp, nullptr, nullptr), S_OK);
  EXPECT_EQ(Utf8(libName), "PicpaintLib");
  EXPECT_EQ(Utf8(libHelp), "Picpaint 1.0 Type Library");
  SysFreeString(libName);
  SysFreeString(libHelp);
  ITypeInfo* events = nullptr;
  // Looked up by GUID, so the event interface must be present in the library, though it declares
  // no functions.
  ASSERT_EQ(library->GetTypeInfoOfGuid(DIID__IImageOleRenderEvents, &events), S_OK);
  ASSERT_EQ(events->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr->cFuncs, 0);
  // The attr variable is reused from above and now belongs to events, so it is released there and
  // not through info.
  events->ReleaseTypeAttr(attr);
  events->Release();
  library->Release();
  info->Release();
}

// The class's one operation beyond the interface sits in the slot after its 30 methods.
TEST(PicpaintSave, BadgeSavedOnlyWhenWritten) {
  // The test starts with neither picture nor badge and adds one precondition at a time, so each
  // refusal has a single new cause before the final call succeeds.
  testkit::TempFolder folder("picpaint");
  std::string png = fixtures::Png(6, 4, Stripes);
  std::string badge = fixtures::Png(2, 2, Stripes);
  ControlPtr control;
  // The interface does not declare this method, so it is called by its position in the virtual
  // table. The string lives in the lambda until the call has returned; the VARIANT only borrows
  // it.
  auto saveZoomImageAs = [&](const std::filesystem::path& path) {
    Bstr text(path.string());
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = text;
    VARIANTARG* args[] = {&arg};
    VARTYPE types[] = {VT_BSTR};
    qv::com::Variant result;
    // Two results are involved: the return value of DispCallFunc says whether the call could be
    // made, while the method's own HRESULT arrives in the result VARIANT. The cast selects the
    // table that the offset counts in: (7 + 30) * 8 = 296 with 8-byte pointers, right after
    // LoadFromHBITMAP at 288.
    EXPECT_EQ(DispCallFunc(static_cast<IImageOleRender*>(control.control), (7 + 30) * sizeof(void*), CC_STDCALL,
                           VT_HRESULT, 1, types, args, &result),
              S_OK);
    return result.scode;
  };
  EXPECT_EQ(saveZoomImageAs(folder.path() / "z.png"), E_FAIL);  // no picture
  ASSERT_EQ(control->LoadFromBuffer(Bytes(png), Length(png)), S_OK);
  EXPECT_EQ(saveZoomImageAs(folder.path() / "z.png"), E_FAIL);  // no badge
  ASSERT_EQ(control->LoadZoomImageFromBuffer(Bytes(badge), Length(badge)), S_OK);
  // Picture and badge are both present now, so the missing folder is what makes this fail. The
  // next check makes sure the attempt did not create it.
  EXPECT_EQ(saveZoomImageAs(folder.path() / "none" / "z.png"), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "none"));
  EXPECT_EQ(saveZoomImageAs(folder.path() / "z.png"), S_OK);
  std::ifstream written(folder.path() / "z.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // A PNG file starts with the byte 0x89 followed by these three letters, so the comparison begins
  // at index 1.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace dispatch_test
