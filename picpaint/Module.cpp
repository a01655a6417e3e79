// The server's exports: class factory, unload check and registration.
#include <new>
#include <string>

#include "ImageOleRender.h"
#include "com/counted.h"
#include "win32/textconv.h"

namespace picpaint {

namespace {

// Holds no state of its own, so the one static object in DllGetClassObject can serve every
// request.
class ClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return qv::com::QueryServed<IClassFactory>(this, iid, object, IID_IClassFactory);
  }
  // The factory is one cached object of the module; it does not keep the module loaded.
  ULONG AddRef() override { return 2; }
  // The counts are constants and nothing is deleted here, so unbalanced calls cannot end the
  // factory's life.
  ULONG Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // An aggregating object asks for the control's own IUnknown, nothing else.
    if (outer && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    // The nothrow form reports a failed allocation as a null pointer, which becomes an error code.
    // This method does not run inside Guarded, so an exception would reach the COM caller.
    auto* control = new (std::nothrow) CImageOleRender(outer);
    if (!control) return E_OUTOFMEMORY;
    // Under aggregation the control's ordinary IUnknown calls belong to the outer object, so both
    // the query and the release go through the inner one.
    IUnknown* inner = control->Inner();
    HRESULT hr = inner->QueryInterface(iid, object);
    // Gives up the reference held since construction. After a successful query the caller's
    // reference keeps the control alive; after a failed one this release ends it.
    inner->Release();
    return hr;
  }
  // Each call with TRUE needs a later one with FALSE, or the lock stays on the module.
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      Module().Lock();
    } else {
      Module().Unlock();
    }
    return S_OK;
  }
};

const std::u16string kClassName = u"ImageOleRender Class";
// The versioned name. The independent name below points to it through CurVer, and both carry the
// CLSID, so either one leads to the class.
const std::u16string kProgId = u"Picpaint.ImageOleRender.1";
const std::u16string kIndependentProgId = u"Picpaint.ImageOleRender";

// Runs the steps in order and stops at the first failure.
template <typename... Steps>
HRESULT FirstFailure(Steps&&... steps) {
  // The comma fold goes from left to right, and once a result is a failure it is carried along
  // without calling the rest. If the second of three steps returns E_FAIL, the third does not run
  // and E_FAIL is returned. When all succeed, the result is that of the last step.
  HRESULT result = S_OK;
  ((result = SUCCEEDED(result) ? steps() : result), ...);
  return result;
}

// Two entries that refer to each other: the one under the GUID carries the name, and the one under
// the module's file name leads back to the GUID.
HRESULT RegisterAppId() {
  std::u16string appId = qv::com::GuidText(APPID_Picpaint);
  return FirstFailure([&] { return qv::com::WriteKey(u"AppID\\" + appId, u"Picpaint"); },
                      [&] { return qv::com::WriteValue(u"AppID\\Picpaint.DLL", u"AppID", appId); });
}

// The steps capture the local strings by reference, which holds because FirstFailure runs them
// before it returns. RemoveKey has to come before the writes below the class key, or it would wipe
// them. It also has to succeed for an absent key, or a first registration would stop there. The
// Apartment model makes COM keep each control on the single-threaded apartment that created it.
HRESULT RegisterClass() {
  std::u16string clsid = qv::com::GuidText(CLSID_ImageOleRender);
  std::u16string appId = qv::com::GuidText(APPID_Picpaint);
  // The registry records where the module lies now, so a module that is moved has to be registered
  // again.
  std::u16string module = ModulePath();
  std::u16string key = u"CLSID\\" + clsid;
  return FirstFailure(
      [&] { return qv::com::WriteKey(kProgId, kClassName); },
      [&] { return qv::com::WriteKey(kProgId + u"\\CLSID", clsid); },
      [&] { return qv::com::WriteKey(kIndependentProgId, kClassName); },
      [&] { return qv::com::WriteKey(kIndependentProgId + u"\\CLSID", clsid); },
      [&] { return qv::com::WriteKey(kIndependentProgId + u"\\CurVer", kProgId); },
      // The class key is replaced whole, so nothing of an earlier registration lingers.
      [&] { return qv::com::RemoveKey(key); },
      [&] { return qv::com::WriteKey(key, kClassName); },
      [&] { return qv::com::WriteKey(key + u"\\ProgID", kProgId); },
      [&] { return qv::com::WriteKey(key + u"\\VersionIndependentProgID", kIndependentProgId); },
      [&] { return qv::com::WriteKey(key + u"\\Programmable", u"", false); },
      [&] { return qv::com::WriteKey(key + u"\\InprocServer32", module); },
      [&] { return qv::com::WriteValue(key + u"\\InprocServer32", u"ThreadingModel", u"Apartment"); },
      [&] { return qv::com::WriteKey(key + u"\\Control", u"", false); },
      [&] { return qv::com::WriteKey(key + u"\\ToolboxBitmap32", module + u", 102"); },
      [&] { return qv::com::WriteKey(key + u"\\MiscStatus", u"0"); },
      [&] { return qv::com::WriteKey(key + u"\\MiscStatus\\1", u"131473"); },
      [&] { return qv::com::WriteKey(key + u"\\TypeLib", qv::com::GuidText(LIBID_PicpaintLib)); },
      [&] { return qv::com::WriteKey(key + u"\\Version", u"1.0"); },
      [&] { return qv::com::WriteValue(key, u"AppID", appId); });
}

// Removes the three top keys that RegisterClass writes, and with them their subkeys.
HRESULT UnregisterClass() {
  return FirstFailure([&] { return qv::com::RemoveKey(kProgId); },
                      [&] { return qv::com::RemoveKey(kIndependentProgId); },
                      [&] { return qv::com::RemoveKey(u"CLSID\\" + qv::com::GuidText(CLSID_ImageOleRender)); });
}

// The library is registered under the path it loaded from: the module, or its .tlb.
HRESULT RegisterTypeLibrary() {
  ITypeLib* library = nullptr;
  std::u16string path;
  if (HRESULT hr = LoadModuleTypeLib(&library, path); FAILED(hr)) return hr;
  // The result is kept in a variable so that the library is released whether or not the
  // registration worked.
  HRESULT hr = RegisterTypeLib(library, path.c_str(), nullptr);
  library->Release();
  return hr;
}

HRESULT UnregisterTypeLibrary() {
  ITypeLib* library = nullptr;
  std::u16string path;
  if (HRESULT hr = LoadModuleTypeLib(&library, path); FAILED(hr)) return hr;
  TLIBATTR* attributes = nullptr;
  HRESULT hr = library->GetLibAttr(&attributes);
  if (SUCCEEDED(hr)) {
    // A type library is unregistered by its GUID, version, locale and platform, not by its path,
    // so these are read from the loaded library itself.
    hr = UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum, attributes->lcid,
                           attributes->syskind);
    // The attributes belong to the library and go back to it before it is released.
    library->ReleaseTLibAttr(attributes);
  }
  library->Release();
  return hr;
}

// Registration runs under the system's default locale, and gives the thread its own back.
class SystemLocaleScope {
 public:
  // The member is initialised before the body runs, so it holds the thread's locale from before
  // the change.
  SystemLocaleScope() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocaleScope() { SetThreadLocale(saved_); }
  // Copying is ruled out because a second object would set the locale back a second time, possibly
  // at the wrong moment.
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID saved_;
};

HRESULT UnregisterAppId() {
  return FirstFailure([&] { return qv::com::RemoveKey(u"AppID\\" + qv::com::GuidText(APPID_Picpaint)); },
                      [&] { return qv::com::RemoveKey(u"AppID\\Picpaint.DLL"); });
}

// Keeps C++ exceptions, such as a failed allocation while key names are joined, from crossing the
// exported C functions. They arrive at the caller as E_UNEXPECTED.
template <typename Body>
HRESULT Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

}  // namespace picpaint

extern "C" {

// S_FALSE asks COM to keep the module loaded. A cached factory pointer alone does not lead to that
// answer; a client that needs the module to stay uses LockServer.
PICPAINT_API HRESULT DllCanUnloadNow() { return picpaint::Module().Count() == 0 ? S_OK : S_FALSE; }

PICPAINT_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return picpaint::Guarded([&]() -> HRESULT {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_ImageOleRender)) return CLASS_E_CLASSNOTAVAILABLE;
    // Created on the first request for this class and shared by all later ones.
    static picpaint::ClassFactory factory;
    return factory.QueryInterface(iid, object);
  });
}

PICPAINT_API HRESULT DllRegisterServer() {
  return picpaint::Guarded([] {
    // Lives inside the guarded body, so the thread's locale is restored on a failure or an
    // exception too.
    picpaint::SystemLocaleScope locale;
    return picpaint::FirstFailure(picpaint::RegisterAppId, picpaint::RegisterClass, picpaint::RegisterTypeLibrary);
  });
}

PICPAINT_API HRESULT DllUnregisterServer() {
  return picpaint::Guarded([] {
    picpaint::SystemLocaleScope locale;
    // A failure stops the sequence here as well: if the class keys cannot be removed, the type
    // library and the AppID stay registered.
    return picpaint::FirstFailure(picpaint::UnregisterClass, picpaint::UnregisterTypeLibrary,
                                  picpaint::UnregisterAppId);
  });
}

}  // extern "C"
