// The data advise holder and ReleaseStgMedium, with a data object that renders text into
// a memory stream and sinks that act from inside their notifications.
#include "com/oledata.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "com/ole.h"
#include "gdi/gdi.h"

namespace {

constexpr CLIPFORMAT kText = 1;
// The null target device matters: the holder refuses a format that names one, as the first test
// checks by copying this format and setting only that field.
const FORMATETC kTextFormat{kText, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM};

// The count starts at 1 for the test's own reference, and Release never deletes because these
// objects live on the stack. A count back at 1 therefore proves that every reference taken during
// the test was given up.
#define COUNTED_UNKNOWN                                \
  ULONG AddRef() override { return ++references; }     \
  ULONG Release() override { return --references; }    \
  ULONG references = 1;

// Renders its text for kText only.
class TextData : public IDataObject {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  COUNTED_UNKNOWN
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    // Refusing other formats lets a test connect a sink whose data cannot be rendered.
    if (format->cfFormat != kText) return DV_E_FORMATETC;
    medium->tymed = TYMED_ISTREAM;
    // The stream is built from the current text on each call, so a test that changes `text`
    // between notifications changes what the sinks hear next.
    medium->pstm = qv::com::MemoryStream(text);
    // With no owner named, the receiver must free the stream, which ReleaseStgMedium does.
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
  std::string text = "first";
};

// Keeps the text of each notification ("" for an empty medium) and runs `then` after it.
class Sink : public IAdviseSink {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  COUNTED_UNKNOWN
  void OnDataChange(FORMATETC*, STGMEDIUM* medium) override {
    // The stream is read during the call because the medium belongs to the sender and is not the
    // sink's to keep. The entry is stored before `then` runs, so it stands even if the callback
    // drops this connection.
    heard.push_back(medium->tymed == TYMED_ISTREAM ? qv::com::StreamBytes(medium->pstm) : "");
    if (then) then();
  }
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IMoniker*) override {}
  void OnSave() override {}
  void OnClose() override {}
  std::vector<std::string> heard;
  std::function<void()> then;
};

// Declare the sinks before the Holder in a test. Locals are destroyed in reverse order, and the
// holder's last Release still calls Release on the sinks connected to it.
struct Holder {
  Holder() { EXPECT_EQ(CreateDataAdviseHolder(&holder), S_OK); }
  ~Holder() {
    // A test that releases the holder early must null the pointer, or this would release it twice.
    if (holder) holder->Release();
  }
  DWORD Advise(Sink& sink, FORMATETC format = kTextFormat, DWORD flags = 0) {
    DWORD connection = 0;
    EXPECT_EQ(holder->Advise(&data, &format, flags, &sink, &connection), S_OK);
    return connection;
  }
  TextData data;
  IDataAdviseHolder* holder = nullptr;
};

TEST(OleDataAdviseHolder, SinksHearTheRenderingOfTheirFormat) {
  Sink text, empty, unrenderable;
  Holder h;
  FORMATETC other{7, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  DWORD first = h.Advise(text);
  // ADVF_NODATA still notifies the sink but without a rendering, so the medium is not a stream and
  // the sink records an empty text.
  DWORD second = h.Advise(empty, kTextFormat, ADVF_NODATA);
  DWORD third = h.Advise(unrenderable, other);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(third, 3u);
  // The send reports success even though one of the three formats fails to render.
  ASSERT_EQ(h.holder->SendOnDataChange(&h.data, 0, 0), S_OK);
  EXPECT_EQ(text.heard, std::vector<std::string>{"first"});
  EXPECT_EQ(empty.heard, std::vector<std::string>{""});
  // A format the object cannot render now is skipped; the connection stays.
  EXPECT_TRUE(unrenderable.heard.empty());
  EXPECT_EQ(h.holder->Unadvise(third), S_OK);
  // A connection number works once; after removal it is unknown.
  EXPECT_EQ(h.holder->Unadvise(third), OLE_E_NOCONNECTION);

  DVTARGETDEVICE printer{sizeof(DVTARGETDEVICE), 0, 0, 0, 0, {0}};
  FORMATETC forPrinter = kTextFormat;
  forPrinter.ptd = &printer;
  // Starting from a nonzero value makes the zero expected below prove that a failed Advise clears
  // the number.
  DWORD connection = 9;
  EXPECT_EQ(h.holder->Advise(&h.data, &forPrinter, 0, &text, &connection), DV_E_DVTARGETDEVICE);
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(h.holder->Advise(&h.data, nullptr, 0, &text, &connection), E_INVALIDARG);
  // The format here also names a device, so this result shows that the missing sink is reported
  // ahead of the device.
  EXPECT_EQ(h.holder->Advise(&h.data, &forPrinter, 0, nullptr, &connection), E_INVALIDARG);
  // The holder lets its sinks go with it.
  EXPECT_EQ(text.references, 2u);
  // The 2 is the test's own reference plus one for the single accepted connection; the refused
  // Advise calls kept none.
  h.holder->Release();
  h.holder = nullptr;
  EXPECT_EQ(text.references, 1u);
  EXPECT_EQ(empty.references, 1u);
  EXPECT_EQ(unrenderable.references, 1u);
}

TEST(OleDataAdviseHolder, ASinkMayUnadviseItselfOrAnotherFromItsNotification) {
  Sink self, later, survivor;
  Holder h;
  DWORD selfConnection = h.Advise(self);
  DWORD laterConnection = h.Advise(later);
  // Connected last, this sink shows that the send carries on past the two connections removed
  // before its turn.
  h.Advise(survivor);
  // This runs inside SendOnDataChange, so the holder must cope with its connections changing while
  // it is going through them.
  self.then = [&] {
    EXPECT_EQ(h.holder->Unadvise(selfConnection), S_OK);
    EXPECT_EQ(h.holder->Unadvise(laterConnection), S_OK);
  };
  ASSERT_EQ(h.holder->SendOnDataChange(&h.data, 0, 0), S_OK);
  EXPECT_EQ(self.heard.size(), 1u);
  // Unadvised before its turn, so it hears nothing.
  EXPECT_TRUE(later.heard.empty());
  EXPECT_EQ(survivor.heard.size(), 1u);
  EXPECT_EQ(self.references, 1u);
  EXPECT_EQ(later.references, 1u);
  IEnumSTATDATA* left = nullptr;
  ASSERT_EQ(h.holder->EnumAdvise(&left), S_OK);
  STATDATA one{};
  ASSERT_EQ(left->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(one.pAdvSink, &survivor);
  // The enumerator hands out the sink with a reference added, which the receiver must release.
  one.pAdvSink->Release();
  // S_FALSE means fewer entries than asked for, so the survivor was the only one left.
  EXPECT_EQ(left->Next(1, &one, nullptr), S_FALSE);
  left->Release();
}

TEST(OleDataAdviseHolder, OnlyOnceAndPrimeFirst) {
  Sink once, primed;
  Holder h;
  h.Advise(once, kTextFormat, ADVF_ONLYONCE);
  // ADVF_PRIMEFIRST notifies during Advise itself, using the data object passed in, so "first" is
  // heard before any send.
  h.Advise(primed, kTextFormat, ADVF_PRIMEFIRST);
  EXPECT_TRUE(once.heard.empty());
  EXPECT_EQ(primed.heard, std::vector<std::string>{"first"});
  h.data.text = "second";
  h.holder->SendOnDataChange(&h.data, 0, 0);
  h.data.text = "third";
  h.holder->SendOnDataChange(&h.data, 0, 0);
  EXPECT_EQ(once.heard, std::vector<std::string>{"second"});
  // Nobody called Unadvise: the holder dropped the connection and its reference after the single
  // notification.
  EXPECT_EQ(once.references, 1u);
  EXPECT_EQ(primed.heard, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(OleStgMedium, ReleaseFreesWhatTheReceiverOwns) {
  struct Owner : IUnknown {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    COUNTED_UNKNOWN
  } owner;
  const uint32_t pixel = 0xFF00FF00u;
  // Without an owner the bitmap is the receiver's, and goes.
  STGMEDIUM medium{};
  medium.tymed = TYMED_GDI;
  medium.hBitmap = CreateBitmap(1, 1, 1, 32, &pixel);
  HBITMAP bitmap = medium.hBitmap;
  ReleaseStgMedium(&medium);
  EXPECT_EQ(medium.tymed, TYMED_NULL);
  EXPECT_EQ(medium.hBitmap, nullptr);
  // Deleting fails because the bitmap is already gone.
  EXPECT_FALSE(DeleteObject(bitmap));
  // With one, only the owner is released.
  owner.AddRef();
  medium.tymed = TYMED_GDI;
  medium.hBitmap = CreateBitmap(1, 1, 1, 32, &pixel);
  medium.pUnkForRelease = &owner;
  bitmap = medium.hBitmap;
  ReleaseStgMedium(&medium);
  EXPECT_EQ(owner.references, 1u);
  // Deleting succeeds here, which shows the bitmap was left alone and also cleans it up.
  EXPECT_TRUE(DeleteObject(bitmap));
  // A stream is released whoever owns the medium.
  IStream* stream = qv::com::MemoryStream("x");
  // The extra reference keeps the stream alive for the check: 2 here, 1 after ReleaseStgMedium, 0
  // after the test's own Release.
  stream->AddRef();
  owner.AddRef();
  medium.tymed = TYMED_ISTREAM;
  medium.pstm = stream;
  medium.pUnkForRelease = &owner;
  ReleaseStgMedium(&medium);
  EXPECT_EQ(owner.references, 1u);
  EXPECT_EQ(stream->Release(), 0u);
  ReleaseStgMedium(nullptr);
}

}  // namespace
