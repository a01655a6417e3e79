// The control's persistence stream and the ways a picture is written back out.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ImageOleRender.h"
#include "win32/textconv.h"

namespace picpaint {

namespace {

// Written as the first field. Load reads nothing further when the number differs, so a change of
// the layout needs a new one.
constexpr uint32_t kStreamVersion = 1;

HRESULT WriteAll(IStream* stream, const void* data, size_t size) {
  ULONG written = 0;
  HRESULT hr = stream->Write(data, static_cast<ULONG>(size), &written);
  if (FAILED(hr)) return hr;
  // A stream may accept fewer bytes and still report success; that counts as a failure here.
  return written == size ? S_OK : STG_E_WRITEFAULT;
}

HRESULT Write32(IStream* stream, uint32_t value) {
  // The lowest byte goes first whatever the machine's own order: 0x01020304 is stored as 04 03 02
  // 01. Read32 puts it together the same way.
  uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return WriteAll(stream, bytes, 4);
}

// A short read is a truncated stream: it fails rather than leaving fields half read.
HRESULT ReadAll(IStream* stream, void* data, size_t size) {
  ULONG read = 0;
  HRESULT hr = stream->Read(data, static_cast<ULONG>(size), &read);
  if (FAILED(hr)) return hr;
  return read == size ? S_OK : STG_E_READFAULT;
}

HRESULT Read32(IStream* stream, uint32_t& value) {
  uint8_t bytes[4];
  HRESULT hr = ReadAll(stream, bytes, 4);
  // The value is set only after a complete read, so a failure leaves the caller's variable
  // untouched.
  if (SUCCEEDED(hr)) value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  return hr;
}

// Counts above this cannot come from a picture the control could hold.
constexpr uint32_t kMaxStoredBytes = 0x7FFFFFFF;

HRESULT ReadBlock(IStream* stream, uint32_t size, std::string& bytes) {
  if (size > kMaxStoredBytes) return E_FAIL;
  // Read in pieces so a forged count cannot make one huge allocation before the data is there.
  bytes.clear();
  char chunk[65536];
  while (bytes.size() < size) {
    // The last piece is shortened to what remains: a block of 150000 bytes is read as 65536, 65536
    // and 18928.
    size_t piece = std::min<size_t>(sizeof chunk, size - bytes.size());
    if (HRESULT hr = ReadAll(stream, chunk, piece); FAILED(hr)) return hr;
    bytes.append(chunk, piece);
  }
  return S_OK;
}

// Index of the encoder with exactly this MIME type, or -1.
int GetEncoderClsid(std::u16string_view mime, CLSID* clsid) {
  UINT count = 0, size = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &size) != Gdiplus::Ok || count == 0 || size == 0) return -1;
  std::vector<Gdiplus::ImageCodecInfo> encoders(count);
  if (Gdiplus::GetImageEncoders(count, size, encoders.data()) != Gdiplus::Ok) return -1;
  for (UINT i = 0; i < count; ++i) {
    // The comparison is exact, including upper and lower case.
    if (qv::WideView(encoders[i].MimeType) == mime) {
      *clsid = encoders[i].Clsid;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The picture encoded as the MIME type's encoder writes it; empty when no encoder matches.
std::string EncodedBytes(Gdiplus::Bitmap* picture, std::u16string_view type) {
  CLSID encoder{};
  if (!picture || GetEncoderClsid(u"image/" + std::u16string(type), &encoder) < 0) return std::string();
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return std::string();
  std::string bytes;
  // A failed encode leaves the text empty, which callers cannot tell from a missing encoder.
  if (picture->Save(stream, &encoder) == Gdiplus::Ok) bytes = qv::com::StreamBytes(stream);
  stream->Release();
  return bytes;
}

}  // namespace

// S_OK only means that there is a picture. The bytes can still be empty when no encoder matches
// its type, so callers that need data check for that.
HRESULT CImageOleRender::PictureBytes(std::string& bytes) {
  bytes.clear();
  if (!slot_ || !slot_->record.picture) return E_FAIL;
  const ImageRecord& record = slot_->record;
  // Encoding would lose the animation or the icon format, so the bytes the picture was decoded
  // from are returned. BuildRecord keeps them for exactly these types.
  if (IsAnimatedGif(record) || IsIcon(record)) {
    bytes.assign(reinterpret_cast<const char*>(record.rawBytes), record.rawLength);
  } else {
    bytes = EncodedBytes(record.picture, qv::WideView(record.typeName));
  }
  return S_OK;
}

// Field order: version, two settings, background colour, name length, name, zoom and global id,
// then picture and badge, each behind its length. Load reads the same order, so the two have to
// change together.
HRESULT CImageOleRender::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  if (Windowless() || !slot_ || !slot_->record.picture) return E_FAIL;
  // The length counts characters without the terminator, while the terminator is written as well:
  // a name of 3 characters stores the length 3 and then 8 bytes. Length 0 has no text after it at
  // all.
  uint32_t nameLength = SysStringLen(name_);
  const uint32_t head[] = {kStreamVersion, keepRichEditInterfaces_, invalidate_, backgroundColour_, nameLength};
  for (uint32_t value : head) {
    if (HRESULT hr = Write32(stream, value); FAILED(hr)) return hr;
  }
  if (nameLength > 0) {
    if (HRESULT hr = WriteAll(stream, name_, (nameLength + 1) * sizeof(WCHAR)); FAILED(hr)) return hr;
  }
  if (HRESULT hr = Write32(stream, static_cast<uint32_t>(zoom_)); FAILED(hr)) return hr;
  if (HRESULT hr = Write32(stream, globalId_); FAILED(hr)) return hr;
  // A picture taken from the shared store is saved by its id alone; the bytes of picture and badge
  // follow only when the id is 0.
  if (globalId_ == 0) {
    std::string picture;
    PictureBytes(picture);
    if (HRESULT hr = Write32(stream, static_cast<uint32_t>(picture.size())); FAILED(hr)) return hr;
    if (!picture.empty()) {
      if (HRESULT hr = WriteAll(stream, picture.data(), picture.size()); FAILED(hr)) return hr;
    }
    // A control without a badge still writes a length of 0, because Load expects that field after
    // the picture.
    std::string badge = slot_->record.badge ? EncodedBytes(slot_->record.badge, qv::WideView(slot_->record.badgeTypeName))
                                            : std::string();
    if (HRESULT hr = Write32(stream, static_cast<uint32_t>(badge.size())); FAILED(hr)) return hr;
    if (!badge.empty()) {
      if (HRESULT hr = WriteAll(stream, badge.data(), badge.size()); FAILED(hr)) return hr;
    }
  }
  // Reached only after every write succeeded, so a failed save leaves the control marked as
  // changed.
  if (clearDirty) dirty_ = false;
  return S_OK;
}

HRESULT CImageOleRender::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  if (Windowless()) return E_FAIL;
  uint32_t version = 0;
  HRESULT hr = Read32(stream, version);
  if (FAILED(hr) || version != kStreamVersion) return hr;
  if (FAILED(hr = Read32(stream, keepRichEditInterfaces_))) return hr;
  if (FAILED(hr = Read32(stream, invalidate_))) return hr;
  if (FAILED(hr = Read32(stream, backgroundColour_))) return hr;
  uint32_t nameLength = 0;
  if (FAILED(hr = Read32(stream, nameLength))) return hr;
  if (nameLength > 0) {
    // Keeps the byte count below from overflowing and within ReadBlock's limit: the largest length
    // let through, 0x3FFFFFFE, gives 0x7FFFFFFE bytes.
    if (nameLength > kMaxStoredBytes / 2 - 1) return E_FAIL;
    std::string text;
    if (FAILED(hr = ReadBlock(stream, (nameLength + 1) * 2, text))) return hr;
    std::u16string name(nameLength + 1, u'\0');
    std::memcpy(name.data(), text.data(), text.size());
    // Cuts the name at its first NUL. One always exists, since c_str() ends the text even when the
    // stored terminator is missing.
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    BSTR added = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    SetName(added);
    // The string made here is freed here, so SetName must not keep this pointer.
    SysFreeString(added);
  }
  uint32_t zoom = 0;
  if (FAILED(hr = Read32(stream, zoom))) return hr;
  zoom_ = static_cast<LONG>(zoom);
  uint32_t globalId = 0;
  if (FAILED(hr = Read32(stream, globalId))) return hr;
  // Save writes nothing after a non-zero id, so reading ends here.
  if (globalId != 0) {
    SetLoadFromGlobal(static_cast<LONG>(globalId));
    return S_OK;
  }
  uint32_t pictureLength = 0;
  if (FAILED(hr = Read32(stream, pictureLength))) return hr;
  std::string picture;
  if (FAILED(hr = ReadBlock(stream, pictureLength, picture))) return hr;
  // The cast cannot turn negative, because ReadBlock refuses sizes above 0x7FFFFFFF.
  if (FAILED(hr = LoadFromBuffer(reinterpret_cast<BYTE*>(picture.data()), static_cast<LONG>(picture.size())))) {
    return hr;
  }
  uint32_t badgeLength = 0;
  if (FAILED(hr = Read32(stream, badgeLength))) return hr;
  if (badgeLength == 0) return S_OK;
  std::string badge;
  if (FAILED(hr = ReadBlock(stream, badgeLength, badge))) return hr;
  return LoadZoomImageFromBuffer(reinterpret_cast<BYTE*>(badge.data()), static_cast<LONG>(badge.size()));
}

// Puts the same data into one stream named "Contents", replacing an existing one. The dirty mark
// is cleared on success whatever the second argument says.
HRESULT CImageOleRender::Save(IStorage* storage, BOOL) {
  if (!storage) return E_POINTER;
  IStream* stream = nullptr;
  HRESULT hr = storage->CreateStream(u"Contents", STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0, &stream);
  if (FAILED(hr)) return hr;
  hr = Save(stream, TRUE);
  stream->Release();
  return hr;
}

// Opens the stream under the name Save gave it; a storage without it fails with the error from
// OpenStream.
HRESULT CImageOleRender::Load(IStorage* storage) {
  if (!storage) return E_POINTER;
  IStream* stream = nullptr;
  HRESULT hr = storage->OpenStream(u"Contents", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
  if (FAILED(hr)) return hr;
  hr = Load(stream);
  stream->Release();
  return hr;
}

// Checks neither slot nor path. Callers make sure that a picture is loaded and that it is an
// animated GIF or an icon, the cases in which raw bytes exist.
HRESULT CImageOleRender::WriteRawBytes(BSTR path) {
  std::ofstream file(qv::Utf16ToUtf8(qv::WideView(path)), std::ios::binary | std::ios::trunc);
  if (!file) return E_FAIL;
  file.write(reinterpret_cast<const char*>(slot_->record.rawBytes), slot_->record.rawLength);
  return file ? S_OK : E_FAIL;
}

// The type is the part after "image/", so "png" selects the encoder for "image/png". The picture
// must not be null.
HRESULT CImageOleRender::SaveWithMime(Gdiplus::Bitmap* picture, std::u16string_view type, BSTR path) {
  if (!path) return E_POINTER;
  CLSID encoder{};
  // The caller takes success to mean the file exists: a type no encoder writes, or an
  // encoder that fails, is a failure.
  if (GetEncoderClsid(u"image/" + std::u16string(type), &encoder) < 0) return E_FAIL;
  return picture->Save(path, &encoder) == Gdiplus::Ok ? S_OK : E_FAIL;
}

HRESULT CImageOleRender::SaveAs(BSTR lpsFileName) {
  if (!slot_ || !slot_->record.picture) return E_FAIL;
  // Tested here because WriteRawBytes uses the path unchecked.
  if (!lpsFileName) return E_POINTER;
  if (IsAnimatedGif(slot_->record) || IsIcon(slot_->record)) return WriteRawBytes(lpsFileName);
  return SaveWithMime(slot_->record.picture, qv::WideView(slot_->record.typeName), lpsFileName);
}

HRESULT CImageOleRender::SaveAsByExtension(BSTR lpsFileName) {
  if (!slot_ || !slot_->record.picture) return E_FAIL;
  std::u16string_view path = qv::WideView(lpsFileName);
  size_t dot = path.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return E_FAIL;
  // The extension serves directly as the MIME subtype: "a.png" asks for "image/png". It has to
  // match in case too, and an ending no encoder knows makes the save fail.
  std::u16string_view extension = path.substr(dot + 1);
  // Raw bytes are written only when the extension names the picture's own format. An animated GIF
  // saved as "a.png" goes through the PNG encoder instead.
  if ((IsAnimatedGif(slot_->record) && extension == u"gif") || (IsIcon(slot_->record) && extension == u"ico")) {
    return WriteRawBytes(lpsFileName);
  }
  return SaveWithMime(slot_->record.picture, extension, lpsFileName);
}

// The zoom image is the record's badge, saved in the format it was decoded from.
HRESULT CImageOleRender::SaveZoomImageAs(BSTR path) {
  if (!slot_ || !slot_->record.picture || !slot_->record.badge) return E_FAIL;
  return SaveWithMime(slot_->record.badge, qv::WideView(slot_->record.badgeTypeName), path);
}

// Meant to be called twice: with a null buffer for the size, then with a buffer at least that
// large. No picture, no bytes or too small a buffer gives S_FALSE, which SUCCEEDED() accepts, so
// callers have to compare with S_OK.
HRESULT CImageOleRender::GetImgBufferSize(BYTE* pBuffer, INT bufferLen, INT* bufferLenOut) {
  if (!slot_ || !slot_->record.picture) return S_FALSE;
  std::string bytes;
  PictureBytes(bytes);
  if (bytes.empty()) return S_FALSE;
  if (pBuffer) {
    // Nothing is copied in part, and the size output stays untouched when the buffer is too small.
    if (bufferLen < 0 || static_cast<size_t>(bufferLen) < bytes.size()) return S_FALSE;
    std::memcpy(pBuffer, bytes.data(), bytes.size());
  }
  if (bufferLenOut) *bufferLenOut = static_cast<INT>(bytes.size());
  return S_OK;
}

}  // namespace picpaint
