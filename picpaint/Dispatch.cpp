// The control's automation: IDispatch and class information from the module's type library.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "ImageOleRender.h"
#include "win32/textconv.h"

namespace picpaint {

namespace {

// The library is loaded on first use and kept while the module is; its failure is kept
// too, so a server without its type library answers the same every time.
struct TypeLibHolder {
  std::mutex lock;
  // Set before the load is attempted, so a failed attempt is remembered as well and is not
  // repeated.
  bool tried = false;
  HRESULT result = S_OK;
  ITypeLib* library = nullptr;
  // Gives back the holder's own reference; callers hold separate ones from PicpaintTypeLib.
  ~TypeLibHolder() {
    if (library) library->Release();
  }
};

TypeLibHolder& Holder() {
  static TypeLibHolder holder;
  return holder;
}

}  // namespace

// Looks up the address of this very function, so the loader names the module containing this code
// rather than the host program. Returns an empty string when the lookup fails.
std::u16string ModulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return std::u16string();
  char resolved[PATH_MAX];
  // Symbolic links are resolved where possible, so that a library file is sought beside the real
  // module; otherwise the loader's own name is used.
  const char* path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  return qv::Utf8ToUtf16(path);
}

// Tries the module itself, then a file beside it. The second name is reported through loadedFrom
// when it was the one that worked, and if both fail the caller gets the first error.
HRESULT LoadModuleTypeLib(ITypeLib** library, std::u16string& loadedFrom) {
  const std::u16string path = ModulePath();
  HRESULT hr = LoadTypeLib(path.c_str(), library);
  if (SUCCEEDED(hr)) {
    loadedFrom = path;
    return hr;
  }
  // A module without the library as its resource may have it beside it, under its own name.
  size_t dot = path.rfind(u'.');
  size_t slash = path.rfind(u'/');
  // A dot counts as an extension only after the last slash: "/lib/pic.so" becomes "/lib/pic.tlb",
  // while "/lib.d/pic" keeps its directory intact and becomes "/lib.d/pic.tlb".
  std::u16string tlb = (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash))
                           ? path.substr(0, dot)
                           : path;
  tlb += u".tlb";
  if (FAILED(LoadTypeLib(tlb.c_str(), library))) return hr;
  loadedFrom = tlb;
  return S_OK;
}

HRESULT PicpaintTypeLib(ITypeLib** library) {
  if (!library) return E_POINTER;
  *library = nullptr;
  TypeLibHolder& holder = Holder();
  // Held across the load, so threads arriving together wait for one attempt and then share its
  // result.
  std::lock_guard<std::mutex> guard(holder.lock);
  if (!holder.tried) {
    holder.tried = true;
    std::u16string loadedFrom;
    holder.result = LoadModuleTypeLib(&holder.library, loadedFrom);
  }
  if (FAILED(holder.result)) return holder.result;
  // This reference is the caller's to release.
  holder.library->AddRef();
  *library = holder.library;
  return S_OK;
}

// The library is borrowed only for the lookup; on success the type information is the caller's to
// release.
HRESULT CImageOleRender::RenderTypeInfo(ITypeInfo** typeInfo) {
  ITypeLib* library = nullptr;
  if (HRESULT hr = PicpaintTypeLib(&library); FAILED(hr)) return hr;
  HRESULT hr = library->GetTypeInfoOfGuid(IID_IImageOleRender, typeInfo);
  library->Release();
  return hr;
}

// One means that GetTypeInfo accepts index 0 and nothing else.
HRESULT CImageOleRender::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CImageOleRender::GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) {
  if (!typeInfo) return E_POINTER;
  *typeInfo = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return RenderTypeInfo(typeInfo);
}

HRESULT CImageOleRender::GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID, DISPID* ids) {
  // The interface argument is reserved in IDispatch and must be IID_NULL.
  if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* info = nullptr;
  if (HRESULT hr = RenderTypeInfo(&info); FAILED(hr)) return hr;
  HRESULT hr = DispGetIDsOfNames(info, names, count, ids);
  info->Release();
  return hr;
}

HRESULT CImageOleRender::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                EXCEPINFO* exception, UINT* argumentError) {
  if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  ITypeInfo* info = nullptr;
  if (HRESULT hr = RenderTypeInfo(&info); FAILED(hr)) return hr;
  // The type information calls the same virtual table the client calls directly.
  HRESULT hr = DispInvoke(static_cast<IImageOleRender*>(this), info, id, flags, parameters, result, exception,
                          argumentError);
  info->Release();
  return hr;
}

HRESULT CImageOleRender::GetClassInfo(ITypeInfo** typeInfo) {
  if (!typeInfo) return E_POINTER;
  *typeInfo = nullptr;
  ITypeLib* library = nullptr;
  if (HRESULT hr = PicpaintTypeLib(&library); FAILED(hr)) return hr;
  // Looks up the class rather than the automation interface that RenderTypeInfo returns; the class
  // entry is what lists the interfaces and event sources.
  HRESULT hr = library->GetTypeInfoOfGuid(CLSID_ImageOleRender, typeInfo);
  library->Release();
  return hr;
}

HRESULT CImageOleRender::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID{};
    return E_INVALIDARG;
  }
  *guid = DIID__IImageOleRenderEvents;
  return S_OK;
}

}  // namespace picpaint
