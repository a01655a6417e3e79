// The COM calls and types the code needs: GUIDs, HRESULTs, IUnknown, BSTR texts, streams
// over memory and files, class factories and class registration into the registry.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "win32/registry.h"
#include "win32/wintypes.h"

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFu)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111u)
#define STG_E_FILENOTFOUND static_cast<HRESULT>(0x80030002u)
#define STG_E_WRITEFAULT static_cast<HRESULT>(0x8003001Du)
#define STG_E_READFAULT static_cast<HRESULT>(0x8003001Eu)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define STDMETHOD(name) virtual HRESULT name
#define STDMETHOD_(type, name) virtual type name

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// What every IEnumXXX interface declares, over items of `Item`; `Self` is the interface
// itself, which Clone hands out.
template <class Item, class Self>
struct IEnumOf : IUnknown {
  virtual HRESULT Next(ULONG count, Item* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(Self** copy) = 0;
};

#define STREAM_SEEK_SET 0u
#define STREAM_SEEK_CUR 1u
#define STREAM_SEEK_END 2u

typedef union _LARGE_INTEGER {
  LONGLONG QuadPart;
} LARGE_INTEGER;
typedef union _ULARGE_INTEGER {
  ULONGLONG QuadPart;
} ULARGE_INTEGER;

struct ISequentialStream : IUnknown {
  // Reads up to size bytes; fewer at the end of the stream (S_OK, read tells how many).
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
};

struct IStream : ISequentialStream {
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
};

typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;

#define DVASPECT_CONTENT 1u

typedef struct tagSIZEL {
  LONG cx;
  LONG cy;
} SIZEL, SIZE;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *LPRECT;

typedef struct tagPOINTL {
  LONG x;
  LONG y;
} POINTL;

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_ISequentialStream;
extern const IID IID_IStream;

extern "C" {
// BSTR: length-prefixed UTF-16 text; a null BSTR is the empty text.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// A stream over a growing memory block, read and written from position 0.
HRESULT CreateStreamOnHGlobal(HANDLE unused, BOOL deleteOnRelease, IStream** stream);
// A stream over a file: STGM_READ opens an existing file, STGM_CREATE|STGM_WRITE makes a new one.
HRESULT SHCreateStreamOnFileW(LPCWSTR path, DWORD mode, IStream** stream);

int StringFromGUID2(REFGUID guid, OLECHAR* text, int capacity);
}

#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u
#define STGM_CREATE 0x00001000u

namespace qv::com {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry holds it.
std::u16string GuidText(REFGUID guid);
// The bytes a memory stream holds (tests read what was saved).
std::string StreamBytes(IStream* stream);
// A new memory stream holding the bytes, positioned at their start.
IStream* MemoryStream(const std::string& bytes);

// Reference counting for the objects of a module: each live object and each server lock
// keeps the module loaded (DllCanUnloadNow).
class ModuleLock {
 public:
  void Lock() { count_.fetch_add(1); }
  void Unlock() { count_.fetch_sub(1); }
  LONG Count() const { return count_.load(); }

 private:
  std::atomic<LONG> count_{0};
};

// Writes text values under HKEY_CLASSES_ROOT\path; creates the key.
HRESULT WriteKey(const std::u16string& path, const std::u16string& defaultValue, bool hasDefault = true);
HRESULT WriteValue(const std::u16string& path, const std::u16string& name, const std::u16string& text);
// Removes a key and its subkeys under HKEY_CLASSES_ROOT; a missing key is no failure.
HRESULT RemoveKey(const std::u16string& path);

}  // namespace qv::com
