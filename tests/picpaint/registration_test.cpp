// The server's exports: class objects, unloading and the registry entries.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "TestHost.h"
#include "testkit/TempFolder.h"
#include "win32/registry.h"
#include "win32/resource.h"
#include "win32/textconv.h"

using namespace picpaint_test;

namespace {

// The default (or named) text value of a key under HKEY_CLASSES_ROOT; "<missing>" when absent.
std::string Text(const std::u16string& key, const std::u16string& name = u"") {
  // Keeps three outcomes apart: "<missing>" for no key, "<no value>" for a key without that value,
  // and otherwise the text as UTF-8. Many expectations below hinge on the difference between the
  // first two.
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return "<missing>";
  WCHAR buffer[1024] = {};
  DWORD size = sizeof buffer, type = 0;
  // A null name selects the key's default value. The buffer is zeroed beforehand, so the text is
  // terminated whatever the stored length.
  LONG error = RegQueryValueExW(handle, name.empty() ? nullptr : name.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(handle);
  if (error != ERROR_SUCCESS) return "<no value>";
  EXPECT_EQ(type, REG_SZ);
  return qv::Utf16ToUtf8(qv::WideView(buffer));
}

// Puts the registry inside a temporary folder for the length of one test, so each test starts with
// no entries and the user's registry stays untouched. TearDown runs before the folder member is
// destroyed, so the root has moved away by the time its files disappear.
class PicpaintRegistration : public ::testing::Test {
 protected:
  void SetUp() override { qv::registry::SetRoot((folder_.path() / "registry").string()); }
  void TearDown() override { qv::registry::SetRoot(""); }
  testkit::TempFolder folder_{"picpaint-registry"};
};

const std::u16string kClassKey = u"CLSID\\{4E70D2C8-6B0F-4F87-BF35-E57502422B3B}";
const std::u16string kTypeLibKey = u"TypeLib\\{ACFCE42A-CD86-4A4C-8E48-EF7F431F978C}\\1.0";
const std::u16string kInterfaceKey = u"Interface\\{38E2C513-4114-4170-ACE1-CF395BBFAC4D}";
const std::u16string kEventsKey = u"Interface\\{EF2756DA-C2FC-487D-BD85-3EB0405C44D9}";
// The type library's path is stored under a key for the pointer width: win64 with 8-byte pointers,
// win32 otherwise.
const std::u16string kPlatform = sizeof(void*) == 8 ? u"win64" : u"win32";

// Registers, registers again over a foreign key, and then unregisters twice. One table of entries
// serves both directions: all must be present after the first step and all gone after the removal.
TEST_F(PicpaintRegistration, RegisterWritesEveryEntryAndUnregisterRemovesThem) {
  auto* registerServer = Server::Instance().Get<HRESULT()>("DllRegisterServer");
  auto* unregisterServer = Server::Instance().Get<HRESULT()>("DllUnregisterServer");
  // Registration runs under the system locale and gives the caller's back.
  SetThreadLocale(0x0409);
  ASSERT_EQ(registerServer(), S_OK);
  // The caller's locale was set just before, so a registration that left the system locale in
  // place would show here.
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  // The server's path is read back from the registry, because the toolbox bitmap and the type
  // library entries below have to repeat the same path.
  std::string module = Text(kClassKey + u"\\InprocServer32");
  EXPECT_NE(module.find("libPicpaint.so"), std::string::npos) << module;
  struct Entry {
    std::u16string key, name;
    std::string value;
  };
  // Programmable and Control carry their meaning by existing, so "<no value>" is the right answer
  // for them. The two proxy ids are the system's standard marshalers, one for interfaces described
  // by a type library and one for plain IDispatch, so the server needs no proxy of its own.
  const Entry entries[] = {
      {u"AppID\\{758114B6-CC83-4BA0-95C3-045E0823A1F8}", u"", "Picpaint"},
      {u"AppID\\Picpaint.DLL", u"AppID", "{758114B6-CC83-4BA0-95C3-045E0823A1F8}"},
      {u"Picpaint.ImageOleRender.1", u"", "ImageOleRender Class"},
      {u"Picpaint.ImageOleRender.1\\CLSID", u"", "{4E70D2C8-6B0F-4F87-BF35-E57502422B3B}"},
      {u"Picpaint.ImageOleRender", u"", "ImageOleRender Class"},
      {u"Picpaint.ImageOleRender\\CLSID", u"", "{4E70D2C8-6B0F-4F87-BF35-E57502422B3B}"},
      {u"Picpaint.ImageOleRender\\CurVer", u"", "Picpaint.ImageOleRender.1"},
      {kClassKey, u"", "ImageOleRender Class"},
      {kClassKey, u"AppID", "{758114B6-CC83-4BA0-95C3-045E0823A1F8}"},
      {kClassKey + u"\\ProgID", u"", "Picpaint.ImageOleRender.1"},
      {kClassKey + u"\\VersionIndependentProgID", u"", "Picpaint.ImageOleRender"},
      {kClassKey + u"\\Programmable", u"", "<no value>"},
      {kClassKey + u"\\Control", u"", "<no value>"},
      {kClassKey + u"\\InprocServer32", u"ThreadingModel", "Apartment"},
      {kClassKey + u"\\ToolboxBitmap32", u"", module + ", 102"},
      {kClassKey + u"\\MiscStatus", u"", "0"},
      {kClassKey + u"\\MiscStatus\\1", u"", "131473"},
      {kClassKey + u"\\TypeLib", u"", "{ACFCE42A-CD86-4A4C-8E48-EF7F431F978C}"},
      {kClassKey + u"\\Version", u"", "1.0"},
      // The type library, registered under the module's path, and its two interfaces.
      {kTypeLibKey, u"", "Picpaint 1.0 Type Library"},
      {kTypeLibKey + u"\\FLAGS", u"", "0"},
      {kTypeLibKey + u"\\0\\" + kPlatform, u"", module},
      {kTypeLibKey + u"\\HELPDIR", u"", ""},
      {kInterfaceKey, u"", "IImageOleRender"},
      {kInterfaceKey + u"\\ProxyStubClsid", u"", "{00020424-0000-0000-C000-000000000046}"},
      {kInterfaceKey + u"\\ProxyStubClsid32", u"", "{00020424-0000-0000-C000-000000000046}"},
      {kInterfaceKey + u"\\TypeLib", u"", "{ACFCE42A-CD86-4A4C-8E48-EF7F431F978C}"},
      {kInterfaceKey + u"\\TypeLib", u"Version", "1.0"},
      {kEventsKey, u"", "_IImageOleRenderEvents"},
      {kEventsKey + u"\\ProxyStubClsid32", u"", "{00020420-0000-0000-C000-000000000046}"},
      {kEventsKey + u"\\TypeLib", u"", "{ACFCE42A-CD86-4A4C-8E48-EF7F431F978C}"},
  };
  for (const Entry& e : entries) EXPECT_EQ(Text(e.key, e.name), e.value) << qv::Utf16ToUtf8(e.key);

  // A second registration rewrites the class key whole: nothing foreign survives in it.
  HKEY stray = nullptr;
  // A subkey that registration does not write, planted directly under the class key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\Stray").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &stray, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(stray);
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(Text(kClassKey + u"\\Stray"), "<missing>");
  EXPECT_EQ(Text(kClassKey + u"\\Version"), "1.0");

  // Keys beside ours are left alone by the removal, as are the shared parents.
  HKEY neighbour = nullptr;
  // Another class beside the control's. It has no value, so while it exists Text answers "<no
  // value>" and never "<missing>".
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &neighbour, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(neighbour);
  ASSERT_EQ(unregisterServer(), S_OK);
  // Only the key is passed, without the value's name: after removal the key itself must be gone,
  // not just emptied.
  for (const Entry& e : entries) EXPECT_EQ(Text(e.key), "<missing>") << qv::Utf16ToUtf8(e.key);
  // The table covers the version key 1.0; this is its parent, which must go once its last version
  // has.
  EXPECT_EQ(Text(u"TypeLib\\{ACFCE42A-CD86-4A4C-8E48-EF7F431F978C}"), "<missing>");
  EXPECT_NE(Text(u"CLSID\\{00000000-1111-2222-3333-444444444444}"), "<missing>");
  // AppID is shared with other servers, so only this server's entries below it may be removed.
  EXPECT_NE(Text(u"AppID"), "<missing>");
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  // A type library that is not registered cannot be unregistered, as the system answers.
  EXPECT_EQ(unregisterServer(), TYPE_E_REGISTRYACCESS);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A server that does not carry its type library finds it beside itself, under its own name
// ending in .tlb, and registers that file.
TEST_F(PicpaintRegistration, TypeLibraryBesideAServerWithoutItIsRegisteredFromThere) {
  // Builds a server without a type library out of the real one: copy the file, cut off its
  // resources, and put the library beside it as a file. The copy is then loaded as a module of its
  // own and registered.
  auto* getClassObject = Server::Instance().Get<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
  Dl_info info{};
  // Any address inside the server would do; dladdr turns it into the path of the shared object
  // containing it.
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(getClassObject), &info));
  std::string server = ReadAll(info.dli_fname);
  // Only looks the module up and takes no reference, so there is no matching FreeLibrary.
  HMODULE loaded = GetModuleHandleW(qv::Utf8ToUtf16(info.dli_fname).c_str());
  ASSERT_NE(loaded, nullptr);
  HRSRC resource = FindResourceW(loaded, MAKEINTRESOURCEW(1), u"TYPELIB");
  ASSERT_NE(resource, nullptr);
  std::string table(static_cast<const char*>(LockResource(LoadResource(loaded, resource))),
                    SizeofResource(loaded, resource));
  // The shared object ends with its section headers; what follows them is the resource section.
  Elf64_Ehdr header;
  ASSERT_GE(server.size(), sizeof header);
  std::memcpy(&header, server.data(), sizeof header);
  // The section header table starts at e_shoff and has e_shnum entries of e_shentsize bytes. With
  // 30 entries of 64 bytes at offset 100000, the ELF part would end at 101920.
  size_t elfEnd = size_t(header.e_shoff) + size_t(header.e_shentsize) * header.e_shnum;
  // If nothing followed the headers, the cut would remove nothing and the copy would still carry
  // its type library, so the test has to stop.
  ASSERT_LT(elfEnd, server.size());

  // The two names differ only in their ending, which is how the server finds the library.
  std::string copy = (folder_.path() / "libPicpaintCopy.so").string();
  std::string tlb = (folder_.path() / "libPicpaintCopy.tlb").string();
  // Both writers are temporaries, closed at the end of their statements, so the files are complete
  // before the copy is loaded.
  std::ofstream(copy, std::ios::binary) << server.substr(0, elfEnd);
  std::ofstream(tlb, std::ios::binary) << table;
  HMODULE module = LoadLibraryW(qv::Utf8ToUtf16(copy).c_str());
  ASSERT_NE(module, nullptr) << qv::LastLoadError();
  // Taken from the copy's own handle. Server::Instance() would lead to the full server, and the
  // test would check the wrong module.
  auto* registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  auto* unregisterServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
  ASSERT_EQ(registerServer(), S_OK);
  // The registered path is the .tlb file here, while in the test above it is the server itself.
  EXPECT_EQ(Text(kTypeLibKey + u"\\0\\" + kPlatform), tlb);
  EXPECT_EQ(Text(kClassKey + u"\\InprocServer32"), copy);
  EXPECT_EQ(Text(kInterfaceKey), "IImageOleRender");
  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(Text(kInterfaceKey), "<missing>");
  EXPECT_EQ(Text(kTypeLibKey), "<missing>");

  // Without either, registration fails at the type library, after the class.
  std::filesystem::remove(tlb);
  EXPECT_EQ(registerServer(), TYPE_E_CANTLOADLIBRARY);
  // The class was written before the type library was looked for, and the failure does not take it
  // back.
  EXPECT_EQ(Text(kClassKey + u"\\InprocServer32"), copy);
  EXPECT_EQ(Text(kTypeLibKey), "<missing>");
  FreeLibrary(module);
}

TEST(PicpaintServer, ClassObjectIsServedOnlyForTheControl) {
  auto* getClassObject = Server::Instance().Get<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
  void* object = reinterpret_cast<void*>(1);
  // The id is a well-known one, but not that of a class this server offers. The result pointer
  // must be cleared, as the next line checks.
  EXPECT_EQ(getClassObject(IID_IStream, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(getClassObject(CLSID_ImageOleRender, IID_IClassFactory, nullptr), E_POINTER);
  IClassFactory* first = nullptr;
  IClassFactory* second = nullptr;
  ASSERT_EQ(getClassObject(CLSID_ImageOleRender, IID_IClassFactory, reinterpret_cast<void**>(&first)), S_OK);
  ASSERT_EQ(getClassObject(CLSID_ImageOleRender, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
  // The two queries name different interfaces, yet yield one pointer: the class object is the same
  // one each time.
  EXPECT_EQ(first, second);
  void* control = nullptr;
  // An outer object is passed together with an id other than IUnknown, the combination that COM
  // forbids.
  EXPECT_EQ(first->CreateInstance(reinterpret_cast<IUnknown*>(first), IID_IImageOleRender, &control),
            CLASS_E_NOAGGREGATION);
  // Creating without an outer object is fine, but the control has no IStream, so the call fails
  // and must hand nothing out. That the failed control does not linger shows in the unload checks
  // of the next test.
  EXPECT_EQ(first->CreateInstance(nullptr, IID_IStream, &control), E_NOINTERFACE);
  EXPECT_EQ(control, nullptr);
  first->Release();
  second->Release();
}

TEST(PicpaintServer, LiveControlsAndServerLocksKeepTheModuleLoaded) {
  auto* canUnload = Server::Instance().Get<HRESULT()>("DllCanUnloadNow");
  // The baseline for the rest: a control or lock left behind by an earlier test in the same
  // process would already fail here.
  EXPECT_EQ(canUnload(), S_OK);
  IImageOleRender* control = Server::Instance().Create();
  EXPECT_EQ(canUnload(), S_FALSE);
  // Every interface of the control answers for the same object.
  for (const IID* iid : {&IID_IDispatch, &IID_IOleObject, &IID_IViewObject, &IID_IViewObject2, &IID_IPersist,
                         &IID_IPersistStreamInit, &IID_IPersistStorage}) {
    IUnknown* other = nullptr;
    ASSERT_EQ(control->QueryInterface(*iid, reinterpret_cast<void**>(&other)), S_OK);
    IUnknown* back = nullptr;
    // Goes back from each interface to the first one and must arrive at the very same pointer.
    ASSERT_EQ(other->QueryInterface(IID_IImageOleRender, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, static_cast<IUnknown*>(control));
    back->Release();
    other->Release();
  }
  control->Release();
  EXPECT_EQ(canUnload(), S_OK);
  auto* getClassObject = Server::Instance().Get<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
  IClassFactory* factory = nullptr;
  getClassObject(CLSID_ImageOleRender, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  // A lock keeps the module loaded with no control alive, so a client can hold on to the server
  // between creations. Each TRUE needs its FALSE, or the module could never be unloaded.
  factory->LockServer(TRUE);
  EXPECT_EQ(canUnload(), S_FALSE);
  factory->LockServer(FALSE);
  EXPECT_EQ(canUnload(), S_OK);
  factory->Release();
}

TEST(PicpaintServer, OnlyTheServerFunctionsAreExported) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
    EXPECT_NE(Server::Instance().Get<void()>(name), nullptr) << name;
  }
  // A function inside the server under its mangled C++ name must not be found. Were such symbols
  // exported, another module defining the same name could be bound to this one's.
  EXPECT_EQ(Server::Instance().Get<void()>("_ZN8picpaint6ModuleEv"), nullptr);
}

}  // namespace
