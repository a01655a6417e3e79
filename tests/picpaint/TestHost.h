// The server loaded as the client loads it, and a headless rich edit that hosts controls:
// a window with timers and invalidations, the rich edit's object list and text object
// model, a client site and an advise sink that counts view changes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IImageOleRender.h"
#include "win32/module.h"

namespace picpaint_test {

// Reference counting for the test's own COM objects, which live on the test's stack.
#define TEST_UNKNOWN                                   \
  ULONG AddRef() override { return ++references; }     \
  ULONG Release() override { return --references; }    \
  ULONG references = 1;

class Server {
 public:
  static Server& Instance() {
    static Server server;
    return server;
  }
  template <typename Fn>
  Fn* Get(const char* name) {
    return reinterpret_cast<Fn*>(GetProcAddress(module_, name));
  }
  // A new control, created through the class factory as the client does.
  IImageOleRender* Create() {
    auto* getClassObject = Get<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
    IClassFactory* factory = nullptr;
    EXPECT_EQ(getClassObject(CLSID_ImageOleRender, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IImageOleRender* control = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IImageOleRender, reinterpret_cast<void**>(&control)), S_OK);
    factory->Release();
    return control;
  }

 private:
  Server() : module_(LoadLibraryW(u"Picpaint.dll")) { EXPECT_NE(module_, nullptr); }
  HMODULE module_;
};

template <typename T>
T* As(IUnknown* object, REFIID iid) {
  void* result = nullptr;
  EXPECT_EQ(object->QueryInterface(iid, &result), S_OK);
  // The control keeps its own reference; the test borrows the interface.
  static_cast<IUnknown*>(static_cast<T*>(result))->Release();
  return static_cast<T*>(result);
}

// Releases the control at the end of a test.
struct ControlPtr {
  IImageOleRender* control = Server::Instance().Create();
  ~ControlPtr() {
    if (control) control->Release();
  }
  IImageOleRender* operator->() const { return control; }
  IOleObject* Ole() const { return As<IOleObject>(control, IID_IOleObject); }
  IViewObject* View() const { return As<IViewObject>(control, IID_IViewObject); }
  IPersistStreamInit* Persist() const { return As<IPersistStreamInit>(control, IID_IPersistStreamInit); }
};

// A store entry made from the bytes, and a control that shows it.
struct SharedPicture {
  explicit SharedPicture(std::string bytes) {
    EXPECT_EQ(owner->LoadBufferToGlobal(reinterpret_cast<BYTE*>(bytes.data()), LONG(bytes.size()), &id), S_OK);
    EXPECT_EQ(viewer->SetLoadFromGlobal(LONG(id)), S_OK);
  }
  ControlPtr owner;
  ULONG id = 0;
  ControlPtr viewer;
};

class Bstr {
 public:
  explicit Bstr(const std::u16string& text) : text_(SysAllocStringLen(text.data(), UINT(text.size()))) {}
  explicit Bstr(const std::string& utf8);
  ~Bstr() { SysFreeString(text_); }
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

inline BYTE* Bytes(std::string& bytes) { return reinterpret_cast<BYTE*>(bytes.data()); }
inline LONG Length(const std::string& bytes) { return static_cast<LONG>(bytes.size()); }

class TextRange : public ITextRange {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  TEST_UNKNOWN
  HRESULT GetPoint(LONG type, LONG* x, LONG* y) override {
    auto it = points.find(type);
    if (it == points.end()) return E_FAIL;
    *x = it->second.x;
    *y = it->second.y;
    return S_OK;
  }
  std::map<LONG, HOSTPOINT> points;  // by GetPoint type, in screen coordinates
};

class RichEdit : public IRichEditOle, public ITextDocument {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IRichEditOle) {
      *object = static_cast<IRichEditOle*>(this);
    } else if (iid == IID_ITextDocument && textDocument) {
      *object = static_cast<ITextDocument*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    ++references;
    return S_OK;
  }
  TEST_UNKNOWN
  LONG GetObjectCount() override { return LONG(objects.size()); }
  HRESULT GetObject(LONG index, REOBJECT* object, DWORD flags) override {
    if (index < 0 || index >= LONG(objects.size()) || object->cbStruct != sizeof(REOBJECT)) return E_INVALIDARG;
    object->cp = objects[size_t(index)].first;
    object->poleobj = nullptr;
    if (flags & REO_GETOBJ_POLEOBJ) {
      object->poleobj = objects[size_t(index)].second;
      object->poleobj->AddRef();
    }
    return S_OK;
  }
  HRESULT Range(LONG first, LONG, ITextRange** out) override {
    rangeAsked = first;
    range.AddRef();
    *out = &range;
    return S_OK;
  }
  void Insert(LONG cp, IImageOleRender* control) { objects.emplace_back(cp, As<IOleObject>(control, IID_IOleObject)); }

  std::vector<std::pair<LONG, IOleObject*>> objects;
  bool textDocument = true;
  TextRange range;
  LONG rangeAsked = -1;
};

// A windowed rich edit: messages answered from its object list and character positions.
class HostWindow {
 public:
  HostWindow() {
    window.onMessage = [this](UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == EM_GETOLEINTERFACE) {
        if (!offerOle) return 0;
        richEdit.AddRef();
        *reinterpret_cast<IRichEditOle**>(lParam) = &richEdit;
        return 1;
      }
      if (message == EM_POSFROMCHAR) {
        auto* point = reinterpret_cast<HOSTPOINT*>(wParam);
        auto it = positions.find(LONG(lParam));
        *point = it == positions.end() ? HOSTPOINT{0, 0} : it->second;
        return 0;
      }
      return 0;
    };
  }
  HWND Handle() { return window.Handle(); }

  qv::host::HeadlessWindow window;
  RichEdit richEdit;
  bool offerOle = true;
  std::map<LONG, HOSTPOINT> positions;  // character position -> client point
};

class ClientSite : public IOleClientSite, public IOleWindow {
 public:
  explicit ClientSite(HWND window) : window_(window) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IOleClientSite) {
      *object = static_cast<IOleClientSite*>(this);
    } else if (iid == IID_IOleWindow) {
      *object = static_cast<IOleWindow*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    ++references;
    return S_OK;
  }
  TEST_UNKNOWN
  HRESULT SaveObject() override { return S_OK; }
  HRESULT GetWindow(HWND* window) override {
    *window = window_;
    return S_OK;
  }

 private:
  HWND window_;
};

// Counts view changes; of each data change keeps the format and the rendering's size
// (0 x 0 for an empty medium).
class AdviseSink : public IAdviseSink {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IAdviseSink) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IAdviseSink*>(this);
    ++references;
    return S_OK;
  }
  TEST_UNKNOWN
  void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
    DataChange change{*format, medium->tymed, 0, 0};
    if (medium->tymed == TYMED_GDI) {
      Gdiplus::Bitmap rendering(medium->hBitmap, nullptr);
      change.width = rendering.GetWidth();
      change.height = rendering.GetHeight();
    }
    dataChanges.push_back(change);
  }
  void OnViewChange(DWORD, LONG) override { ++viewChanges; }
  void OnRename(IMoniker*) override {}
  void OnSave() override {}
  void OnClose() override {}

  struct DataChange {
    FORMATETC format;
    DWORD tymed;
    UINT width, height;
  };
  int viewChanges = 0;
  std::vector<DataChange> dataChanges;
};

}  // namespace picpaint_test
