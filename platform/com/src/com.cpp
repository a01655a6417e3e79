/*
 * Provides the basic COM services: counted strings, streams over memory or a file, GUID text and
 * registry entries for classes. Strings carry their byte length just before the pointer that
 * callers hold, so the allocation, length and free functions must agree on that layout. Both
 * stream classes share one base and are handed out as IStream by the factory functions;
 * StreamBytes can look back into the memory kind only. The registry helpers work below
 * HKEY_CLASSES_ROOT and turn registry errors into HRESULTs.
 */
#include "com/com.h"

#include "com/counted.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "win32/error.h"
#include "win32/textconv.h"

// QueryInterface matches on these exact values, so they must stay as they are. IUnknown,
// IClassFactory and IStream differ only in the first field.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// A BSTR is preceded by its length in bytes, and ends with a NUL unit.
struct BstrHeader {
  // Counts the text alone, without this header or the closing NUL: three 2-byte units give 6.
  uint32_t bytes;
};

// A stream is asked for as either of its interfaces.
class StreamBase : public qv::com::Counted<IStream> {
 public:
  StreamBase() : Counted(IID_IStream, IID_ISequentialStream) {}
};

// Keeps its content in a string and one position for reading and writing. The position may lie
// past the end, where reads give nothing and a write fills the gap.
class MemoryStreamImpl : public StreamBase {
 public:
  explicit MemoryStreamImpl(std::string bytes) : bytes_(std::move(bytes)) {}

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (!buffer && size) return E_POINTER;
    // The comparison keeps the unsigned subtraction from wrapping when the position is past the
    // end. With 10 bytes and position 8, a Read of 5 copies 2; at position 12 it copies none. Both
    // return S_OK, so callers must check the count.
    size_t available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    size_t count = std::min<size_t>(size, available);
    if (count) std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    if (read) *read = static_cast<ULONG>(count);
    return S_OK;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (!buffer && size) return E_POINTER;
    // Growing pads with zero bytes: with 4 bytes held and position 6, writing 2 gives 8 bytes, of
    // which 4 and 5 are zero.
    if (bytes_.size() < position_ + size) bytes_.resize(position_ + size);
    if (size) std::memcpy(bytes_.data() + position_, buffer, size);
    position_ += size;
    if (written) *written = size;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    // An unknown origin becomes -1 and is refused below. Otherwise the move is added to the base:
    // 10 bytes, STREAM_SEEK_END and -3 give position 7. A refused seek leaves the position
    // unchanged.
    LONGLONG base = origin == STREAM_SEEK_SET ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                    : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(bytes_.size())
                                                : -1;
    if (base < 0 || base + move.QuadPart < 0) return E_INVALIDARG;
    position_ = static_cast<size_t>(base + move.QuadPart);
    if (position) position->QuadPart = position_;
    return S_OK;
  }

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

class FileStream : public StreamBase {
 public:
  explicit FileStream(std::fstream file) : file_(std::move(file)) {}

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (!buffer && size) return E_POINTER;
    file_.read(static_cast<char*>(buffer), size);
    std::streamsize got = file_.gcount();
    if (file_.bad()) return STG_E_READFAULT;
    // A read that meets the end of the file sets the eof and fail flags, and later calls would
    // fail without this. With 3 bytes left, a Read of 8 reports 3 and S_OK. Real faults were
    // caught above, before the flags are wiped.
    file_.clear();
    if (read) *read = static_cast<ULONG>(got);
    return S_OK;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (!buffer && size) return E_POINTER;
    file_.write(static_cast<const char*>(buffer), size);
    if (!file_) return STG_E_WRITEFAULT;
    if (written) *written = size;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    std::ios::seekdir dir = origin == STREAM_SEEK_SET ? std::ios::beg
                            : origin == STREAM_SEEK_CUR ? std::ios::cur
                                                        : std::ios::end;
    // The choice above treats an unknown origin as the end, so it must be refused before the file
    // is moved.
    if (origin > STREAM_SEEK_END) return E_INVALIDARG;
    file_.seekg(move.QuadPart, dir);
    // Puts the write position where the read position went, so that the next Read or Write starts
    // at the same place.
    file_.seekp(file_.tellg());
    if (!file_) {
      file_.clear();
      return E_INVALIDARG;
    }
    if (position) position->QuadPart = static_cast<ULONGLONG>(file_.tellg());
    return S_OK;
  }

 private:
  std::fstream file_;
};

// Zero needs its own case, since 0x80070000 would already count as a failure. Error 5 becomes
// 0x80070005.
HRESULT FromRegistry(LONG error) { return error == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (error & 0xFFFF)); }

}  // namespace

extern "C" {

// The length is in units and may span embedded NULs. For length 3 the block takes 4 bytes of
// header and 8 of text, and the header says 6. Null text gives a zeroed string for the caller to
// fill.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  void* block = ::operator new(sizeof(BstrHeader) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR), std::nothrow);
  if (!block) return nullptr;
  static_cast<BstrHeader*>(block)->bytes = length * sizeof(OLECHAR);
  BSTR result = reinterpret_cast<BSTR>(static_cast<BstrHeader*>(block) + 1);
  if (text) {
    std::memcpy(result, text, length * sizeof(OLECHAR));
  } else {
    std::memset(result, 0, length * sizeof(OLECHAR));
  }
  result[length] = 0;
  return result;
}

// Null stays null rather than becoming an empty string, and the copy ends at the first NUL.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(qv::WideLength(text)));
}

void SysFreeString(BSTR text) {
  // The allocation starts at the header, so the pointer steps back first. Only strings from the
  // two functions above may be passed here.
  if (text) ::operator delete(reinterpret_cast<BstrHeader*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
  return text ? (reinterpret_cast<BstrHeader*>(text) - 1)->bytes / sizeof(OLECHAR) : 0;
}

HRESULT CreateStreamOnHGlobal(HANDLE, BOOL, IStream** stream) {
  if (!stream) return E_POINTER;
  *stream = new (std::nothrow) MemoryStreamImpl(std::string());
  return *stream ? S_OK : E_OUTOFMEMORY;
}

HRESULT SHCreateStreamOnFileW(LPCWSTR path, DWORD mode, IStream** stream) {
  if (!stream) return E_POINTER;
  *stream = nullptr;
  if (!path) return E_INVALIDARG;
  std::string name = qv::Utf16ToUtf8(qv::WideView(path));
  std::ios::openmode open = std::ios::binary | std::ios::in;
  // STGM_CREATE wins over the other flags and empties an existing file. Without it the file must
  // already exist, even for writing, because in and out together do not create one.
  if (mode & STGM_CREATE) open = std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc;
  else if (mode & (STGM_WRITE | STGM_READWRITE)) open |= std::ios::out;
  std::fstream file(name, open);
  if (!file.is_open()) return STG_E_FILENOTFOUND;
  *stream = new (std::nothrow) FileStream(std::move(file));
  return *stream ? S_OK : E_OUTOFMEMORY;
}

int StringFromGUID2(REFGUID guid, OLECHAR* text, int capacity) {
  std::u16string value = qv::com::GuidText(guid);
  // The capacity counts units including the NUL. GUID text has 38 characters, so 39 suffices and
  // is returned; 38 returns 0 and writes nothing.
  if (!text || capacity < static_cast<int>(value.size()) + 1) return 0;
  std::memcpy(text, value.c_str(), (value.size() + 1) * sizeof(OLECHAR));
  return static_cast<int>(value.size()) + 1;
}

}  // extern "C"

namespace qv::com {

std::u16string GuidText(REFGUID guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return qv::Utf8ToUtf16(text);
}

std::string StreamBytes(IStream* stream) {
  // Any other kind of stream, or null, gives an empty string, just as an empty memory stream does.
  auto* memory = dynamic_cast<MemoryStreamImpl*>(stream);
  return memory ? memory->Bytes() : std::string();
}

IStream* MemoryStream(const std::string& bytes) { return new MemoryStreamImpl(bytes); }

HRESULT WriteKey(const std::u16string& path, const std::u16string& defaultValue, bool hasDefault) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (error) return FromRegistry(error);
  // Without a default the key is still created, and a default value it already has stays
  // untouched.
  if (hasDefault) {
    // A null name addresses the key's default value. The size is in bytes and includes the NUL:
    // three characters give 8.
    error = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(defaultValue.c_str()),
                           static_cast<DWORD>((defaultValue.size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  return FromRegistry(error);
}

HRESULT WriteValue(const std::u16string& path, const std::u16string& name, const std::u16string& text) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (error) return FromRegistry(error);
  error = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return FromRegistry(error);
}

HRESULT RemoveKey(const std::u16string& path) {
  LONG error = qv::registry::DeleteTree(HKEY_CLASSES_ROOT, path);
  // A key that is already gone counts as removed, so removal can be repeated.
  return error == ERROR_FILE_NOT_FOUND ? S_OK : FromRegistry(error);
}

}  // namespace qv::com
