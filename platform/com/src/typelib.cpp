// Type libraries read from a described table, their type information, and their
// registration under HKEY_CLASSES_ROOT\TypeLib and \Interface.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "com/counted.h"
#include "com/oleauto.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/resource.h"
#include "win32/textconv.h"

const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace qv::com {
// The body of ITypeInfo::Invoke (dispatch.cpp).
HRESULT InvokeByTypeInfo(ITypeInfo* typeInfo, const TypeLibDescription& library, const TypeInfoDescription& type,
                         void* instance, MEMBERID id, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError);
}  // namespace qv::com

namespace {

using qv::com::FuncDescription;
using qv::com::TypeDescription;
using qv::com::TypeInfoDescription;
using qv::com::TypeLibDescription;

// ---- the table's bytes --------------------------------------------------------------------

constexpr char kTableMagic[8] = {'Q', 'V', 'T', 'Y', 'P', 'L', 'I', 'B'};
// No table of a real library comes near these; they bound what a damaged one can ask for.
constexpr uint32_t kMaxItems = 4096;
// Counted in UTF-16 units, so the longest accepted text takes 131072 bytes.
constexpr uint32_t kMaxText = 65536;

// Appends fields to one byte string with no tags or padding between them. Since nothing in the
// output names a field, the order of calls is the format, and Reader must ask for the same fields
// in the same order.
class Writer {
 public:
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void Guid(const GUID& g) { Raw(&g, sizeof g); }
  // The length goes first and counts UTF-16 units, not bytes: a text of 3 plain letters takes 4 +
  // 6 = 10 bytes. There is no terminator.
  void Text(const std::u16string& t) {
    U32(static_cast<uint32_t>(t.size()));
    for (char16_t c : t) U16(c);
  }
  void Type(const TypeDescription& t) {
    U16(t.vt);
    U16(t.pointee);
    Text(t.userType);
  }
  std::string bytes;

 private:
  // Little-endian, as this platform stores numbers.
  void Raw(const void* data, size_t size) { bytes.append(static_cast<const char*>(data), size); }
};

// Takes fields off the front of the bytes; a false result means the data ended early or broke a
// limit. It keeps only a view, so the bytes must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool U16(uint16_t& v) { return Raw(&v, 2); }
  bool U32(uint32_t& v) { return Raw(&v, 4); }
  bool I32(int32_t& v) { return Raw(&v, 4); }
  bool Guid(GUID& g) { return Raw(&g, sizeof g); }
  bool Count(uint32_t& v) { return U32(v) && v <= kMaxItems; }
  bool Text(std::u16string& t) {
    uint32_t length = 0;
    // Both limits are checked before the resize, so a damaged length cannot cause a large
    // allocation. The length is widened to size_t before doubling to keep the product from
    // wrapping.
    if (!U32(length) || length > kMaxText || bytes_.size() - at_ < size_t(length) * 2) return false;
    t.resize(length);
    for (char16_t& c : t) {
      uint16_t unit = 0;
      // The result needs no check, because the length test above already made sure that the units
      // are there.
      U16(unit);
      c = unit;
    }
    return true;
  }
  bool Type(TypeDescription& t) { return U16(t.vt) && U16(t.pointee) && Text(t.userType); }
  bool Magic() {
    char magic[sizeof kTableMagic];
    return Raw(magic, sizeof magic) && std::memcmp(magic, kTableMagic, sizeof magic) == 0;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  bool Raw(void* data, size_t size) {
    // at_ stays at or below the size, so the subtraction cannot wrap, whereas at_ + size could. On
    // failure neither the position nor the target changes.
    if (bytes_.size() - at_ < size) return false;
    std::memcpy(data, bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  std::string_view bytes_;
  size_t at_ = 0;
};

// ---- type information objects -------------------------------------------------------------

bool SameName(std::u16string_view a, const OLECHAR* b) {
  if (!b) return false;
  std::u16string_view other = qv::WideView(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded to lower case; any other letter must match exactly.
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? char16_t(a[i] + 32) : a[i];
    char16_t y = other[i] >= u'A' && other[i] <= u'Z' ? char16_t(other[i] + 32) : other[i];
    if (x != y) return false;
  }
  return true;
}

BSTR NewText(const std::u16string& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Slots an interface inherits before its own functions.
WORD BaseSlots(const TypeInfoDescription& type) {
  if (type.kind != TKIND_INTERFACE) return 0;
  // IUnknown has 3 functions and IDispatch adds 4 to them. GetFuncDesc and GetTypeAttr both count
  // from here, so a wrong number would send calls to the wrong function.
  if (type.base == u"IDispatch") return 7;
  if (type.base == u"IUnknown") return 3;
  return 0;
}

class TypeLibImpl;

// A light view of one type: it stores the library and an index and reads the description from the
// library on demand. GetTypeInfo makes a new object per call, so two of them may stand for the
// same type, and comparing pointers does not compare types.
class TypeInfoImpl final : public ITypeInfo {
 public:
  TypeInfoImpl(TypeLibImpl* library, UINT index);

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return qv::com::QueryServed<ITypeInfo>(this, iid, object, IID_ITypeInfo);
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override;

  HRESULT GetTypeAttr(TYPEATTR** attributes) override;
  void ReleaseTypeAttr(TYPEATTR* attributes) override { delete attributes; }
  HRESULT GetFuncDesc(UINT index, FUNCDESC** description) override;
  void ReleaseFuncDesc(FUNCDESC* description) override;
  HRESULT GetNames(MEMBERID id, BSTR* names, UINT capacity, UINT* count) override;
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* reference) override;
  HRESULT GetImplTypeFlags(UINT index, INT* flags) override;
  HRESULT GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) override;
  HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                 EXCEPINFO* exception, UINT* argumentError) override;
  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) override;
  HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** typeInfo) override;
  HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) override;

 private:
  ~TypeInfoImpl() = default;
  const TypeInfoDescription& Type() const;
  const FuncDescription* Find(MEMBERID id) const;
  void Fill(const TypeDescription& from, TYPEDESC& to, std::vector<TYPEDESC>& pointees) const;

  // Keeps a FUNCDESC together with the arrays it points into, so that they are freed as one.
  struct FuncBlock {
    FUNCDESC desc{};
    std::vector<ELEMDESC> params;
    std::vector<TYPEDESC> pointees;
  };

  std::atomic<ULONG> references_{1};
  // A counted reference, taken in the constructor and given back in Release; the descriptions this
  // object reads live in the library.
  TypeLibImpl* library_;
  UINT index_;
  std::mutex lock_;
  // Owns the descriptions given to callers, keyed by the address they received. Whatever was not
  // released goes with this object, so a caller must not use a FUNCDESC after its last reference
  // to the type information.
  std::map<FUNCDESC*, std::unique_ptr<FuncBlock>> handedOut_;
};

// Holds the whole description and does not change it after construction, so the type information
// objects may keep reading it without a lock.
class TypeLibImpl final : public qv::com::Counted<ITypeLib> {
 public:
  explicit TypeLibImpl(TypeLibDescription description)
      : Counted(IID_ITypeLib), description_(std::move(description)) {}

  UINT GetTypeInfoCount() override { return static_cast<UINT>(description_.types.size()); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** typeInfo) override {
    if (!typeInfo) return E_INVALIDARG;
    *typeInfo = nullptr;
    if (index >= description_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *typeInfo = new TypeInfoImpl(this, index);
    return S_OK;
  }
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_INVALIDARG;
    if (index >= description_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *kind = description_.types[index].kind;
    return S_OK;
  }
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** typeInfo) override {
    if (!typeInfo) return E_INVALIDARG;
    *typeInfo = nullptr;
    for (size_t i = 0; i < description_.types.size(); ++i) {
      // The null identifier is excluded because types without a GUID of their own would otherwise
      // match it, and the first of them would be returned.
      if (description_.types[i].guid == guid && !(guid == IID_NULL)) return GetTypeInfo(static_cast<UINT>(i), typeInfo);
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR** attributes) override {
    if (!attributes) return E_INVALIDARG;
    *attributes = new TLIBATTR{description_.libid, description_.lcid, description_.syskind, description_.major,
                               description_.minor, LIBFLAG_FHASDISKIMAGE};
    return S_OK;
  }
  void ReleaseTLibAttr(TLIBATTR* attributes) override { delete attributes; }
  HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) override {
    const std::u16string* itemName = &description_.name;
    const std::u16string* itemHelp = &description_.help;
    // A negative index, normally -1, means the library itself.
    if (index >= 0) {
      if (static_cast<size_t>(index) >= description_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
      itemName = &description_.types[index].name;
      itemHelp = &description_.types[index].help;
    }
    if (name) *name = NewText(*itemName);
    // An empty help text is reported as a null BSTR, which lets RegisterTypeLib fall back to the
    // name.
    if (docString) *docString = itemHelp->empty() ? nullptr : NewText(*itemHelp);
    if (helpContext) *helpContext = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
  }

  const TypeLibDescription& Description() const { return description_; }
  // Index of the library's type of this name; -1 when there is none.
  int IndexOf(const std::u16string& name) const {
    for (size_t i = 0; i < description_.types.size(); ++i) {
      if (description_.types[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  ~TypeLibImpl() override = default;
  TypeLibDescription description_;
};

TypeInfoImpl::TypeInfoImpl(TypeLibImpl* library, UINT index) : library_(library), index_(index) {
  library_->AddRef();
}

ULONG TypeInfoImpl::Release() {
  ULONG left = --references_;
  if (left == 0) {
    // The pointer is saved because the member is gone after delete this. The library is released
    // last, as this may be its final reference.
    TypeLibImpl* library = library_;
    delete this;
    library->Release();
  }
  return left;
}

const TypeInfoDescription& TypeInfoImpl::Type() const { return library_->Description().types[index_]; }

const FuncDescription* TypeInfoImpl::Find(MEMBERID id) const {
  for (const FuncDescription& func : Type().funcs) {
    if (func.memid == id) return &func;
  }
  return nullptr;
}

// Translates a described type into a TYPEDESC. A pointer needs a second TYPEDESC for its target,
// which is placed in pointees, so the result is valid only as long as that vector is. At most one
// element is added per call.
void TypeInfoImpl::Fill(const TypeDescription& from, TYPEDESC& to, std::vector<TYPEDESC>& pointees) const {
  to.vt = from.vt;
  // Cleared before hreftype is set: in the TYPEDESC that Windows declares the two share storage,
  // and the reverse order would wipe the reference.
  to.lptdesc = nullptr;
  if (from.vt == VT_USERDEFINED) {
    // A reference is the index of the type in this library, which GetRefTypeInfo passes straight
    // to GetTypeInfo. An unknown name becomes -1 converted to HREFTYPE.
    to.hreftype = static_cast<HREFTYPE>(library_->IndexOf(from.userType));
  } else if (from.vt == VT_PTR) {
    // The vector was sized for every pointer before filling, so addresses stay put.
    pointees.push_back(TYPEDESC{});
    TYPEDESC& target = pointees.back();
    target.vt = from.pointee;
    target.lptdesc = nullptr;
    if (from.pointee == VT_USERDEFINED) target.hreftype = static_cast<HREFTYPE>(library_->IndexOf(from.userType));
    to.lptdesc = &target;
  }
}

HRESULT TypeInfoImpl::GetTypeAttr(TYPEATTR** attributes) {
  if (!attributes) return E_INVALIDARG;
  const TypeInfoDescription& type = Type();
  auto* attr = new TYPEATTR{};
  attr->guid = type.guid;
  attr->lcid = library_->Description().lcid;
  attr->memidConstructor = attr->memidDestructor = MEMBERID_NIL;
  attr->typekind = type.kind;
  attr->cFuncs = static_cast<WORD>(type.funcs.size());
  // A coclass counts the interfaces it lists; any other type counts its base, if it names one.
  attr->cImplTypes = static_cast<WORD>(type.kind == TKIND_COCLASS ? type.implTypes.size() : (type.base.empty() ? 0 : 1));
  // The table size includes the inherited slots: an interface based on IDispatch with 2 functions
  // has 9 slots, or 72 bytes with 8-byte pointers. Other kinds give 0.
  attr->cbSizeVft = static_cast<WORD>((BaseSlots(type) + (type.kind == TKIND_INTERFACE ? type.funcs.size() : 0)) *
                                      sizeof(void*));
  attr->cbAlignment = sizeof(void*);
  attr->wTypeFlags = type.flags;
  attr->wMajorVerNum = library_->Description().major;
  attr->wMinorVerNum = library_->Description().minor;
  attr->tdescAlias.vt = type.kind == TKIND_ALIAS ? type.alias.vt : static_cast<VARTYPE>(VT_EMPTY);
  *attributes = attr;
  return S_OK;
}

HRESULT TypeInfoImpl::GetFuncDesc(UINT index, FUNCDESC** description) {
  if (!description) return E_INVALIDARG;
  *description = nullptr;
  const TypeInfoDescription& type = Type();
  if (index >= type.funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
  const FuncDescription& func = type.funcs[index];
  auto block = std::make_unique<FuncBlock>();
  block->params.resize(func.params.size());
  // Each parameter and the result may add one pointer target, hence the + 1: 3 parameters reserve
  // 4. If the vector had to grow, the lptdesc pointers already set by Fill would dangle.
  block->pointees.reserve(func.params.size() + 1);
  FUNCDESC& desc = block->desc;
  desc.memid = func.memid;
  desc.funckind = type.kind == TKIND_INTERFACE ? FUNC_PUREVIRTUAL : FUNC_DISPATCH;
  desc.invkind = INVOKE_FUNC;
  desc.callconv = CC_STDCALL;
  desc.cParams = static_cast<SHORT>(func.params.size());
  // Byte offset of the function's slot, which InvokeByTypeInfo hands to DispCallFunc. Function 2
  // of an interface based on IDispatch has slot 7 + 2 = 9, offset 72 with 8-byte pointers. The
  // functions must therefore be described in the order of the real table.
  desc.oVft = static_cast<SHORT>(type.kind == TKIND_INTERFACE ? (BaseSlots(type) + index) * sizeof(void*) : 0);
  for (size_t i = 0; i < func.params.size(); ++i) {
    Fill(func.params[i].type, block->params[i].tdesc, block->pointees);
    block->params[i].paramdesc.wParamFlags = func.params[i].flags;
    if (func.params[i].flags & PARAMFLAG_FOPT) ++desc.cParamsOpt;
  }
  desc.lprgelemdescParam = block->params.empty() ? nullptr : block->params.data();
  Fill(func.result, desc.elemdescFunc.tdesc, block->pointees);
  // Only the map is shared and changing, so the block is built before the lock is taken.
  std::lock_guard<std::mutex> guard(lock_);
  *description = &block->desc;
  // std::move is only a cast here: block gives up its pointer inside the assignment, after the key
  // has been computed from it. The FuncBlock itself does not move, so the address already given to
  // the caller stays valid.
  handedOut_[&block->desc] = std::move(block);
  return S_OK;
}

void TypeInfoImpl::ReleaseFuncDesc(FUNCDESC* description) {
  std::lock_guard<std::mutex> guard(lock_);
  // Erasing by key frees the block with its arrays; an address that is not in the map is ignored.
  handedOut_.erase(description);
}

HRESULT TypeInfoImpl::GetNames(MEMBERID id, BSTR* names, UINT capacity, UINT* count) {
  if (!names || !count) return E_INVALIDARG;
  *count = 0;
  const FuncDescription* func = Find(id);
  if (!func) return TYPE_E_ELEMENTNOTFOUND;
  // The function's own name comes first and the parameters follow in order until the capacity is
  // reached. The caller owns the strings and must free them.
  if (capacity > 0) names[(*count)++] = NewText(func->name);
  for (const auto& param : func->params) {
    if (*count >= capacity) break;
    names[(*count)++] = NewText(param.name);
  }
  return S_OK;
}

HRESULT TypeInfoImpl::GetRefTypeOfImplType(UINT index, HREFTYPE* reference) {
  if (!reference) return E_INVALIDARG;
  const TypeInfoDescription& type = Type();
  if (type.kind != TKIND_COCLASS || index >= type.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
  // The description names the interface by text; it is looked up now, so a name that this library
  // does not contain is reported here rather than when the table is loaded.
  int found = library_->IndexOf(type.implTypes[index].type);
  if (found < 0) return TYPE_E_ELEMENTNOTFOUND;
  *reference = static_cast<HREFTYPE>(found);
  return S_OK;
}

HRESULT TypeInfoImpl::GetImplTypeFlags(UINT index, INT* flags) {
  if (!flags) return E_INVALIDARG;
  const TypeInfoDescription& type = Type();
  if (type.kind != TKIND_COCLASS || index >= type.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
  *flags = type.implTypes[index].flags;
  return S_OK;
}

HRESULT TypeInfoImpl::GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Filled in advance so that after a partial failure the caller can see which names were not
  // found.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const FuncDescription* member = nullptr;
  for (const FuncDescription& func : Type().funcs) {
    // The search goes on after a match, so of several functions with the same name the last one is
    // chosen.
    if (SameName(func.name, names[0])) member = &func;
  }
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->memid;
  // The names after the first one are the member's parameters: their ids are positions.
  bool allFound = true;
  for (UINT i = 1; i < count; ++i) {
    for (size_t p = 0; p < member->params.size(); ++p) {
      // For a function with parameters a and b, asking for its name and then "B" gives its member
      // id and 1. That position is what InvokeByTypeInfo expects in rgdispidNamedArgs.
      if (SameName(member->params[p].name, names[i])) ids[i] = static_cast<MEMBERID>(p);
    }
    allFound = allFound && ids[i] != DISPID_UNKNOWN;
  }
  return allFound ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT TypeInfoImpl::Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                             EXCEPINFO* exception, UINT* argumentError) {
  return qv::com::InvokeByTypeInfo(this, library_->Description(), Type(), instance, id, flags, parameters, result,
                                   exception, argumentError);
}

HRESULT TypeInfoImpl::GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) {
  const std::u16string* itemName = &Type().name;
  const std::u16string* itemHelp = &Type().help;
  if (id != MEMBERID_NIL) {
    const FuncDescription* func = Find(id);
    if (!func) return TYPE_E_ELEMENTNOTFOUND;
    itemName = &func->name;
    itemHelp = &func->help;
  }
  if (name) *name = NewText(*itemName);
  if (docString) *docString = itemHelp->empty() ? nullptr : NewText(*itemHelp);
  if (helpContext) *helpContext = 0;
  if (helpFile) *helpFile = nullptr;
  return S_OK;
}

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE reference, ITypeInfo** typeInfo) {
  // The reference is an index, so the bounds check in GetTypeInfo also refuses the -1 that Fill
  // stores for an unknown name.
  return library_->GetTypeInfo(reference, typeInfo);
}

HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib** library, UINT* index) {
  if (library) {
    // The caller gets its own reference and must release it.
    library_->AddRef();
    *library = library_;
  }
  if (index) *index = index_;
  return S_OK;
}

// ---- loading and registration -------------------------------------------------------------

std::u16string GuidKey(REFGUID guid) { return qv::com::GuidText(guid); }

// The parts are written in hexadecimal, so version 1.10 gives the key name "1.a". Registering,
// unregistering and loading all use this function and therefore agree on the key.
std::u16string VersionText(WORD major, WORD minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%x", major, minor);
  return qv::Utf8ToUtf16(text);
}

// Hexadecimal without leading zeros: 0x0409 gives "409" and the neutral locale gives "0".
std::u16string LocaleText(LCID locale) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", locale);
  return qv::Utf8ToUtf16(text);
}

const char16_t* PlatformName(SYSKIND kind) { return kind == SYS_WIN64 ? u"win64" : u"win32"; }

// The automation marshaller answers for interfaces that only carry automation types;
// pure dispatch interfaces go through IDispatch's own.
const char16_t* kOleAutomationProxy = u"{00020424-0000-0000-C000-000000000046}";
const char16_t* kDispatchProxy = u"{00020420-0000-0000-C000-000000000046}";

// Decides which types get an Interface key. It reads only kind and flags, so callers may pass a
// description with nothing else filled in. Registering and unregistering must share this test, or
// keys would be left behind or removed without having been written.
bool Registered(const TypeInfoDescription& type) {
  return type.kind == TKIND_DISPATCH ||
         (type.kind == TKIND_INTERFACE && (type.flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
}

// The bytes of the module's TYPELIB 1; false when the path is no module or has none.
bool ModuleTable(const OLECHAR* path, std::string& bytes) {
  HMODULE module = LoadLibraryW(path);
  if (!module) return false;
  bool found = false;
  if (HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), u"TYPELIB")) {
    HGLOBAL data = LoadResource(module, resource);
    const void* start = LockResource(data);
    if (start) {
      // The bytes are copied because the resource memory belongs to the module, which is freed
      // below.
      bytes.assign(static_cast<const char*>(start), SizeofResource(module, resource));
      found = true;
    }
  }
  FreeLibrary(module);
  return found;
}

}  // namespace

namespace qv::com {

// Writes the table that ReadTypeLibTable reads back. The two must change together: a field added,
// dropped or moved on one side alone shifts everything after it. Lists are written as a count
// followed by their items.
std::string WriteTypeLibTable(const TypeLibDescription& library) {
  Writer out;
  out.bytes.append(kTableMagic, sizeof kTableMagic);
  out.Guid(library.libid);
  out.U16(library.major);
  out.U16(library.minor);
  out.U32(library.lcid);
  out.U32(static_cast<uint32_t>(library.syskind));
  out.Text(library.name);
  out.Text(library.help);
  out.U32(static_cast<uint32_t>(library.imports.size()));
  for (const auto& import : library.imports) out.Text(import);
  out.U32(static_cast<uint32_t>(library.types.size()));
  for (const TypeInfoDescription& type : library.types) {
    out.U32(static_cast<uint32_t>(type.kind));
    out.Guid(type.guid);
    out.Text(type.name);
    out.Text(type.help);
    out.U16(type.flags);
    out.Text(type.base);
    out.Type(type.alias);
    out.U32(static_cast<uint32_t>(type.funcs.size()));
    for (const FuncDescription& func : type.funcs) {
      // Signed ids pass through as their 32-bit pattern, so -5 is stored as 0xFFFFFFFB and I32
      // reads it as -5 again.
      out.U32(static_cast<uint32_t>(func.memid));
      out.Text(func.name);
      out.Text(func.help);
      out.Type(func.result);
      out.U32(static_cast<uint32_t>(func.params.size()));
      for (const ParamDescription& param : func.params) {
        out.Text(param.name);
        out.Type(param.type);
        out.U16(param.flags);
      }
    }
    out.U32(static_cast<uint32_t>(type.implTypes.size()));
    for (const ImplDescription& impl : type.implTypes) {
      out.Text(impl.type);
      out.U32(static_cast<uint32_t>(impl.flags));
    }
  }
  return out.bytes;
}

// Accepts a table only as a whole: the first short or out-of-range field ends the reading with
// false. The result is built in a local object, so library keeps its old content on failure.
bool ReadTypeLibTable(std::string_view bytes, TypeLibDescription& library) {
  Reader in(bytes);
  TypeLibDescription read;
  uint32_t syskind = 0, count = 0;
  if (!in.Magic() || !in.Guid(read.libid) || !in.U16(read.major) || !in.U16(read.minor) || !in.U32(read.lcid) ||
      !in.U32(syskind) || syskind > SYS_WIN64 || !in.Text(read.name) || !in.Text(read.help) || !in.Count(count)) {
    return false;
  }
  // The number was checked against the last enumerator before this cast, so no undefined kind gets
  // into the description.
  read.syskind = static_cast<SYSKIND>(syskind);
  read.imports.resize(count);
  for (auto& import : read.imports) {
    if (!in.Text(import)) return false;
  }
  if (!in.Count(count)) return false;
  // Count has limited the number already, so the resize stays bounded even for a damaged table.
  read.types.resize(count);
  for (TypeInfoDescription& type : read.types) {
    uint32_t kind = 0, funcs = 0, impls = 0;
    if (!in.U32(kind) || kind > TKIND_UNION || !in.Guid(type.guid) || !in.Text(type.name) || !in.Text(type.help) ||
        !in.U16(type.flags) || !in.Text(type.base) || !in.Type(type.alias) || !in.Count(funcs)) {
      return false;
    }
    type.kind = static_cast<TYPEKIND>(kind);
    type.funcs.resize(funcs);
    for (FuncDescription& func : type.funcs) {
      uint32_t params = 0;
      int32_t memid = 0;
      if (!in.I32(memid) || !in.Text(func.name) || !in.Text(func.help) || !in.Type(func.result) || !in.Count(params)) {
        return false;
      }
      func.memid = memid;
      func.params.resize(params);
      for (ParamDescription& param : func.params) {
        if (!in.Text(param.name) || !in.Type(param.type) || !in.U16(param.flags)) return false;
      }
    }
    if (!in.Count(impls)) return false;
    type.implTypes.resize(impls);
    for (ImplDescription& impl : type.implTypes) {
      int32_t flags = 0;
      if (!in.Text(impl.type) || !in.I32(flags)) return false;
      impl.flags = flags;
    }
  }
  // Bytes left over mean that the data does not follow this layout, even if each field could be
  // read.
  if (!in.AtEnd()) return false;
  library = std::move(read);
  return true;
}

HRESULT CreateTypeLib(const TypeLibDescription& library, ITypeLib** result) {
  if (!result) return E_INVALIDARG;
  *result = new TypeLibImpl(library);
  return S_OK;
}

}  // namespace qv::com

extern "C" {

// Tries the path as a module with a TYPELIB resource first, then as a file holding the bare table.
// The output is set to null early, so it stays null when loading fails.
HRESULT LoadTypeLib(const OLECHAR* path, ITypeLib** library) {
  if (!library) return E_INVALIDARG;
  *library = nullptr;
  if (!path || !*path) return E_INVALIDARG;
  std::string bytes;
  if (!ModuleTable(path, bytes)) {
    std::ifstream file(qv::Utf16ToUtf8(qv::WideView(path)), std::ios::binary);
    if (!file) return TYPE_E_CANTLOADLIBRARY;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  TypeLibDescription description;
  if (!qv::com::ReadTypeLibTable(bytes, description)) return TYPE_E_CANTLOADLIBRARY;
  return qv::com::CreateTypeLib(description, library);
}

// Writes the library's keys and then one Interface key for each type that Registered accepts. The
// path is stored as given, and LoadRegTypeLib later passes it to LoadTypeLib, so it must still be
// usable then.
HRESULT RegisterTypeLib(ITypeLib* library, const OLECHAR* path, const OLECHAR* helpDir) {
  if (!library || !path) return E_INVALIDARG;
  TLIBATTR* attributes = nullptr;
  if (HRESULT hr = library->GetLibAttr(&attributes); FAILED(hr)) return hr;
  // Copied by value so that the library's block can be released at once.
  TLIBATTR attr = *attributes;
  library->ReleaseTLibAttr(attributes);
  BSTR name = nullptr, doc = nullptr;
  library->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  // The help text serves as the title, with the library's name as fallback. The text is copied
  // before both strings are freed.
  std::u16string title(qv::WideView(doc ? doc : name));
  SysFreeString(name);
  SysFreeString(doc);

  const std::u16string libid = GuidKey(attr.guid);
  const std::u16string version = u"TypeLib\\" + libid + u"\\" + VersionText(attr.wMajorVerNum, attr.wMinorVerNum);
  HRESULT hr = S_OK;
  // Keeps the first failure and reports it as a registry error. The write is an argument and so
  // runs before this check: a later step is still attempted after an earlier one failed.
  auto step = [&](HRESULT next) {
    if (SUCCEEDED(hr) && FAILED(next)) hr = TYPE_E_REGISTRYACCESS;
  };
  step(qv::com::WriteKey(version, title));
  char flags[16];
  // GetLibAttr sets the disk image flag to describe the loaded object; it is masked out of the
  // stored value. For a library made by CreateTypeLib this leaves "0".
  std::snprintf(flags, sizeof flags, "%u", attr.wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
  step(qv::com::WriteKey(version + u"\\FLAGS", qv::Utf8ToUtf16(flags)));
  // The full path has the form TypeLib\{libid}\1.0\409\win64. UnRegisterTypeLib and LoadRegTypeLib
  // build the same path, so the order of its parts must match there.
  step(qv::com::WriteKey(version + u"\\" + LocaleText(attr.lcid) + u"\\" + PlatformName(attr.syskind),
                         std::u16string(qv::WideView(path))));
  step(qv::com::WriteKey(version + u"\\HELPDIR", helpDir ? std::u16string(qv::WideView(helpDir)) : std::u16string()));

  // The loop also ends at the first failed write; keys written up to then stay in place.
  for (UINT i = 0; i < library->GetTypeInfoCount() && SUCCEEDED(hr); ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(library->GetTypeInfo(i, &info))) continue;
    TYPEATTR* typeAttr = nullptr;
    info->GetTypeAttr(&typeAttr);
    BSTR typeName = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr);
    // A temporary description with just the two fields that Registered looks at.
    TypeInfoDescription type;
    type.kind = typeAttr->typekind;
    type.flags = typeAttr->wTypeFlags;
    if (Registered(type)) {
      const std::u16string key = u"Interface\\" + GuidKey(typeAttr->guid);
      const char16_t* proxy = type.kind == TKIND_DISPATCH ? kDispatchProxy : kOleAutomationProxy;
      step(qv::com::WriteKey(key, std::u16string(qv::WideView(typeName))));
      step(qv::com::WriteKey(key + u"\\ProxyStubClsid", proxy));
      step(qv::com::WriteKey(key + u"\\ProxyStubClsid32", proxy));
      step(qv::com::WriteKey(key + u"\\TypeLib", libid));
      // The version is stored beside the library's id because the id alone does not tell which
      // version describes the interface.
      step(qv::com::WriteValue(key + u"\\TypeLib", u"Version", VersionText(attr.wMajorVerNum, attr.wMinorVerNum)));
    }
    SysFreeString(typeName);
    info->ReleaseTypeAttr(typeAttr);
    info->Release();
  }
  return hr;
}

// Looks for exactly the given version, locale and platform, with no fallback to the neutral
// locale. If that key cannot be opened, nothing is removed.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, SYSKIND kind) {
  const std::u16string libKey = u"TypeLib\\" + GuidKey(libid);
  const std::u16string version = libKey + u"\\" + VersionText(major, minor);
  const std::u16string platform = version + u"\\" + LocaleText(locale) + u"\\" + PlatformName(kind);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, platform.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  WCHAR path[4096] = {};
  // One WCHAR is held back from the size and the buffer starts zeroed, so the path is terminated
  // even if the stored value is not.
  DWORD size = sizeof path - sizeof(WCHAR), type = 0;
  LONG error = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(key);
  // The Interface keys come from the library itself, so it is read while it is still there.
  ITypeLib* library = nullptr;
  // If the path cannot be read or the library no longer loads, the Interface keys are left alone
  // and the version key is still removed.
  if (error == ERROR_SUCCESS && SUCCEEDED(LoadTypeLib(path, &library))) {
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
      ITypeInfo* info = nullptr;
      if (FAILED(library->GetTypeInfo(i, &info))) continue;
      TYPEATTR* typeAttr = nullptr;
      info->GetTypeAttr(&typeAttr);
      TypeInfoDescription description;
      description.kind = typeAttr->typekind;
      description.flags = typeAttr->wTypeFlags;
      if (Registered(description)) qv::com::RemoveKey(u"Interface\\" + GuidKey(typeAttr->guid));
      info->ReleaseTypeAttr(typeAttr);
      info->Release();
    }
    library->Release();
  }
  if (FAILED(qv::com::RemoveKey(version))) return TYPE_E_REGISTRYACCESS;
  // The library's key goes when no other version is left under it; a key with subkeys stays.
  RegDeleteKeyW(HKEY_CLASSES_ROOT, libKey.c_str());
  return S_OK;
}

// Finds the path registered for exactly this version and loads it. The output stays null unless a
// library was loaded.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, ITypeLib** library) {
  if (!library) return E_INVALIDARG;
  *library = nullptr;
  const std::u16string version = u"TypeLib\\" + GuidKey(libid) + u"\\" + VersionText(major, minor);
  // The pointer size of this process picks the entry, so a library registered only for the other
  // platform counts as not registered.
  const SYSKIND kind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
  // The requested locale goes first and the neutral one second. For 0x0409 the keys tried are
  // "409" and then "0".
  for (LCID tried : {locale, LCID(0)}) {
    HKEY key = nullptr;
    std::u16string platform = version + u"\\" + LocaleText(tried) + u"\\" + PlatformName(kind);
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, platform.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    WCHAR path[4096] = {};
    DWORD size = sizeof path - sizeof(WCHAR), type = 0;
    LONG error = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    // The first path that can be read decides: if loading it fails, that error is returned and the
    // neutral locale is not tried.
    if (error == ERROR_SUCCESS) return LoadTypeLib(path, library);
  }
  return TYPE_E_LIBNOTREGISTERED;
}

}  // extern "C"
