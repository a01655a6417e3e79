/*
 * Exercises BSTR and GUID text, streams over memory and files, an in-memory storage, and headless
 * host windows. Streams and storages are reference counted and released by hand, and several
 * checks depend on what survives a release. The window test works through a handle instead, using
 * it both while the window lives and after its destruction.
 */
#include "com/com.h"

#include <gtest/gtest.h>

#include "com/hostwindow.h"
#include "com/ole.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

namespace {

TEST(ComText, BstrKeepsItsLengthAndEmbeddedNuls) {
  const char16_t text[] = {u'a', 0, u'\u4e2d', u'b'};
  BSTR copy = SysAllocStringLen(text, 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SysStringLen(copy), 4u);
  EXPECT_EQ(std::u16string(copy, 4), std::u16string(text, 4));
  // A terminator follows the counted characters; it is not part of the length of 4.
  EXPECT_EQ(copy[4], 0);
  SysFreeString(copy);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // Without source text the requested length still counts, giving three zero characters, whereas
  // SysAllocString turns null into null.
  BSTR zeroed = SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(std::u16string(zeroed, 3), std::u16string(3, u'\0'));
  SysFreeString(zeroed);
}

TEST(ComText, GuidsPrintInRegistryForm) {
  const GUID guid = {0x4E70D2C8, 0x6B0F, 0x4F87, {0xBF, 0x35, 0xE5, 0x75, 0x02, 0x42, 0x2B, 0x3B}};
  EXPECT_EQ(qv::com::GuidText(guid), u"{4E70D2C8-6B0F-4F87-BF35-E57502422B3B}");
  // The text takes 38 characters with braces and dashes, plus the terminator. A buffer of 38 is
  // therefore refused with 0.
  OLECHAR buffer[39];
  EXPECT_EQ(StringFromGUID2(guid, buffer, 39), 39);
  EXPECT_EQ(StringFromGUID2(guid, buffer, 38), 0);
}

TEST(ComStream, MemoryStreamReadsWritesAndSeeks) {
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ULONG count = 0;
  ASSERT_EQ(stream->Write("hello world", 11, &count), S_OK);
  EXPECT_EQ(count, 11u);
  LARGE_INTEGER to{6};
  ULARGE_INTEGER at{};
  ASSERT_EQ(stream->Seek(to, STREAM_SEEK_SET, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 6u);
  char buffer[16] = {};
  ASSERT_EQ(stream->Read(buffer, 16, &count), S_OK);  // short at the end: S_OK with the count
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  // Reading and writing share one position. The read stopped at 11, so this appends.
  ASSERT_EQ(stream->Write("!", 1, nullptr), S_OK);
  EXPECT_EQ(qv::com::StreamBytes(stream), "hello world!");
  LARGE_INTEGER before{-1};
  EXPECT_EQ(stream->Seek(before, STREAM_SEEK_SET, nullptr), E_INVALIDARG);
  // Writing past the end fills the gap with zeros.
  LARGE_INTEGER past{2};
  // The stream holds 12 bytes, so the position becomes 14 and the write leaves two zero bytes
  // before the "x", 15 bytes in total.
  stream->Seek(past, STREAM_SEEK_END, nullptr);
  stream->Write("x", 1, nullptr);
  EXPECT_EQ(qv::com::StreamBytes(stream), std::string("hello world!\0\0x", 15));
  // A count of zero also shows that the StreamBytes calls kept no reference.
  EXPECT_EQ(stream->Release(), 0u);
}

TEST(ComStream, FileStreamsCreateAndReadFiles) {
  testkit::TempFolder folder("com");
  std::u16string path = qv::Utf8ToUtf16((folder.path() / "data.bin").string());
  IStream* stream = nullptr;
  EXPECT_EQ(SHCreateStreamOnFileW(path.c_str(), STGM_READ, &stream), STG_E_FILENOTFOUND);
  ASSERT_EQ(SHCreateStreamOnFileW(path.c_str(), STGM_CREATE | STGM_WRITE, &stream), S_OK);
  ASSERT_EQ(stream->Write("abcdef", 6, nullptr), S_OK);
  // The writer is released before the file is opened again for reading.
  stream->Release();
  ASSERT_EQ(SHCreateStreamOnFileW(path.c_str(), STGM_READ, &stream), S_OK);
  LARGE_INTEGER to{2};
  stream->Seek(to, STREAM_SEEK_SET, nullptr);
  char buffer[8] = {};
  ULONG count = 0;
  ASSERT_EQ(stream->Read(buffer, 8, &count), S_OK);
  EXPECT_EQ(std::string(buffer, count), "cdef");
  stream->Release();
}

TEST(ComStorage, StreamsAreFoundByNameAndCreatedOnce) {
  IStorage* storage = qv::com::MemoryStorage();
  IStream* stream = nullptr;
  EXPECT_EQ(storage->OpenStream(u"Contents", nullptr, STGM_READ, 0, &stream), STG_E_FILENOTFOUND);
  ASSERT_EQ(storage->CreateStream(u"Contents", STGM_CREATE, 0, 0, &stream), S_OK);
  stream->Write("xyz", 3, nullptr);
  stream->Release();
  // STGM_CREATE does not replace an existing stream here; the bytes checked below must still be
  // the first ones.
  EXPECT_TRUE(FAILED(storage->CreateStream(u"Contents", STGM_CREATE, 0, 0, &stream)));
  // The storage keeps the bytes after the first stream is released, and a reopened stream starts
  // at position zero.
  ASSERT_EQ(storage->OpenStream(u"Contents", nullptr, STGM_READ, 0, &stream), S_OK);
  char buffer[3];
  ULONG count = 0;
  stream->Read(buffer, 3, &count);
  EXPECT_EQ(std::string(buffer, count), "xyz");
  stream->Release();
  storage->Release();
}

TEST(HostWindow, TimersInvalidationsAndClosedWindows) {
  HWND closed = nullptr;
  int fired = 0;
  // The timer callback is a lambda without captures, so it reaches the local counter through this
  // static pointer.
  static int* firedCount;
  firedCount = &fired;
  {
    qv::host::HeadlessWindow window;
    closed = window.Handle();
    // The callback adds the timer id, so a total of 7 means one run with the right id.
    EXPECT_EQ(qv::host::SetTimer(closed, 7, 50, [](HWND, UINT, UINT_PTR id, DWORD) { *firedCount += int(id); }), 7u);
    EXPECT_TRUE(window.FireTimer(7));
    EXPECT_FALSE(window.FireTimer(8));
    EXPECT_EQ(fired, 7);
    EXPECT_TRUE(qv::host::KillTimer(closed, 7));
    EXPECT_FALSE(qv::host::KillTimer(closed, 7));
    EXPECT_FALSE(window.FireTimer(7));
    qv::host::InvalidateRect(closed, nullptr, FALSE);
    EXPECT_EQ(window.Invalidations(), 1);
    window.screenOrigin = HOSTPOINT{10, 20};
    // Screen point (15, 25) less the origin (10, 20) gives (5, 5).
    HOSTPOINT point{15, 25};
    EXPECT_TRUE(qv::host::ScreenToClient(closed, &point));
    EXPECT_EQ(point.x, 5);
    EXPECT_EQ(point.y, 5);
    window.style = ES_AUTOHSCROLL;
    EXPECT_EQ(qv::host::GetWindowLongW(closed, GWL_STYLE), LONG(ES_AUTOHSCROLL));
  }
  // A destroyed window is refused, never reached.
  EXPECT_FALSE(qv::host::IsWindow(closed));
  EXPECT_FALSE(qv::host::IsWindowVisible(closed));
  EXPECT_EQ(qv::host::SetTimer(closed, 7, 50, nullptr), 0u);
  EXPECT_FALSE(qv::host::InvalidateRect(closed, nullptr, FALSE));
  EXPECT_EQ(qv::host::SendMessageW(closed, EM_GETOLEINTERFACE, 0, 0), 0);
}

}  // namespace
