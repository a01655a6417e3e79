// Calls by type information: arguments checked and coerced to the member's parameter types,
// then passed to the object's virtual function through libffi, as the system's own
// DispCallFunc does in assembly.
#include <ffi.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "com/oleauto.h"

namespace {

using qv::com::FuncDescription;
using qv::com::ParamDescription;
using qv::com::TypeDescription;
using qv::com::TypeInfoDescription;
using qv::com::TypeLibDescription;

// Thread-local, so SetThreadLocale changes the value for the calling thread alone, and a new
// thread starts from this default again.
thread_local LCID t_threadLocale = 0x0409;

// The VT_BYREF test comes first because a reference is passed as a pointer whatever its base type
// is. nullptr means there is no mapping, which callers turn into DISP_E_BADVARTYPE. VT_EMPTY and
// VT_VOID give the void type, which DispCallFunc accepts for a result but refuses for an argument.
ffi_type* FfiType(VARTYPE vt) {
  if (vt & VT_BYREF) return &ffi_type_pointer;
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R8: return &ffi_type_double;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_PTR:
    case VT_INT_PTR:
    case VT_UINT_PTR: return &ffi_type_pointer;
    case VT_EMPTY:
    case VT_VOID: return &ffi_type_void;
    default: return nullptr;
  }
}

// Types of the same size and meaning that a reference may carry for one another.
bool SameStorage(VARTYPE a, VARTYPE b) {
  auto canonical = [](VARTYPE vt) -> VARTYPE {
    if (vt == VT_INT) return VT_I4;
    if (vt == VT_UINT) return VT_UI4;
    return vt;
  };
  return canonical(a) == canonical(b);
}

// A user-defined type seen through its aliases.
TypeDescription Resolve(const TypeLibDescription& library, TypeDescription type) {
  // The depth limit ends a cycle of aliases: after eight steps the type is still VT_USERDEFINED,
  // for which FfiType has no mapping, so the call is refused instead of looping.
  for (int depth = 0; depth < 8 && type.vt == VT_USERDEFINED; ++depth) {
    const TypeInfoDescription* named = nullptr;
    for (const auto& candidate : library.types) {
      if (candidate.name == type.userType) named = &candidate;
    }
    if (!named || named->kind != TKIND_ALIAS) return TypeDescription{};
    type = named->alias;
  }
  return type;
}

// A handle-sized value travels in a VARIANT as the integer of that width.
VARTYPE ValueType(VARTYPE vt) {
  if (vt == VT_INT_PTR) return sizeof(void*) == 8 ? VT_I8 : VT_I4;
  if (vt == VT_UINT_PTR) return sizeof(void*) == 8 ? VT_UI8 : VT_UI4;
  return vt;
}

}  // namespace

namespace qv::com {

// Looks the function up by member id, turns DISPPARAMS into one typed value per parameter and
// passes them to DispCallFunc. The type argument must be the description behind typeInfo, because
// the index found in type.funcs is handed to typeInfo->GetFuncDesc to learn the slot.
HRESULT InvokeByTypeInfo(ITypeInfo* typeInfo, const TypeLibDescription& library, const TypeInfoDescription& type,
                         void* instance, MEMBERID id, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError) {
  if (!parameters) return E_INVALIDARG;
  if (parameters->cArgs && !parameters->rgvarg) return E_INVALIDARG;
  UINT index = 0;
  while (index < type.funcs.size() && type.funcs[index].memid != id) ++index;
  if (index == type.funcs.size()) return DISP_E_MEMBERNOTFOUND;
  // Only methods are described, and only an interface has a table to call into.
  if (!(flags & DISPATCH_METHOD) || type.kind != TKIND_INTERFACE || !instance) return DISP_E_MEMBERNOTFOUND;
  const FuncDescription& func = type.funcs[index];
  const UINT count = static_cast<UINT>(func.params.size());
  const UINT given = parameters->cArgs;
  const UINT named = parameters->cNamedArgs;
  if (named > given || (named && !parameters->rgdispidNamedArgs)) return E_INVALIDARG;
  if (given > count) return DISP_E_BADPARAMCOUNT;
  const UINT positional = given - named;
  // A named argument may only fill a position that the positional ones left free. With 3
  // parameters and 3 arguments, 1 of them named, positional is 2 and only position 2 is accepted.
  for (UINT k = 0; k < named; ++k) {
    DISPID position = parameters->rgdispidNamedArgs[k];
    if (position < static_cast<DISPID>(positional) || position >= static_cast<DISPID>(count)) {
      if (argumentError) *argumentError = k;
      return DISP_E_PARAMNOTFOUND;
    }
  }

  // The arrays get their full size here because callPointers points into callArgs and a reference
  // may point into holders; growing either later would leave those pointers dangling. holders own
  // converted values, while callArgs are plain copies that are not cleared.
  std::vector<Variant> holders(count);
  std::vector<VARIANT> callArgs(count);
  std::vector<VARIANTARG*> callPointers(count);
  std::vector<VARTYPE> callTypes(count);
  std::vector<VARIANT*> writeBack(count, nullptr);
  for (UINT p = 0; p < count; ++p) {
    const ParamDescription& param = func.params[p];
    VARIANTARG* arg = nullptr;
    UINT argIndex = 0;
    if (p < positional) {
      // Positional arguments lie in reverse order behind the named ones. With given 3 and named 1,
      // parameter 0 reads rgvarg[2] and parameter 1 reads rgvarg[1], while rgvarg[0] belongs to
      // the named argument.
      argIndex = given - 1 - p;
      arg = &parameters->rgvarg[argIndex];
    } else {
      for (UINT k = 0; k < named; ++k) {
        if (parameters->rgdispidNamedArgs[k] == static_cast<DISPID>(p)) {
          argIndex = k;
          arg = &parameters->rgvarg[k];
        }
      }
    }
    // Optional parameters get no default here: a position that neither kind of argument fills ends
    // the call.
    if (!arg) return DISP_E_PARAMNOTOPTIONAL;
    const TypeDescription wanted = Resolve(library, param.type);
    VARIANT& out = callArgs[p];
    VariantInit(&out);
    callPointers[p] = &out;
    if (wanted.vt == VT_PTR) {
      const VARTYPE pointee = wanted.pointee;
      callTypes[p] = static_cast<VARTYPE>(VT_BYREF | pointee);
      out.vt = callTypes[p];
      // VT_NULL is how a caller passes a null pointer for a reference parameter.
      if (arg->vt == VT_NULL) {
        out.byref = nullptr;
      } else if ((arg->vt & VT_BYREF) && SameStorage(static_cast<VARTYPE>(arg->vt & ~VT_BYREF), pointee)) {
        out.byref = arg->byref;
      } else if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal && pointee != VT_UI1) {
        // A reference to a VARIANT: the function gets a value of its own type, which goes
        // back into the caller's VARIANT once the call succeeded.
        Variant& held = holders[p];
        if (param.flags & PARAMFLAG_FIN) {
          if (FAILED(VariantChangeType(&held, arg->pvarVal, 0, pointee))) {
            if (argumentError) *argumentError = argIndex;
            return DISP_E_TYPEMISMATCH;
          }
        } else {
          // An output-only parameter takes nothing from the caller's value. The tag is set
          // beforehand so that whatever the function stores already has its type when it is
          // written back.
          held.vt = pointee;
        }
        out.byref = &held.llVal;
        writeBack[p] = arg->pvarVal;
      } else {
        if (argumentError) *argumentError = argIndex;
        return DISP_E_TYPEMISMATCH;
      }
      continue;
    }
    const VARTYPE valueType = ValueType(wanted.vt);
    if (!FfiType(valueType) || valueType == VT_EMPTY || valueType == VT_VOID) return DISP_E_BADVARTYPE;
    HRESULT coerced = VariantChangeType(&holders[p], arg, 0, valueType);
    if (FAILED(coerced)) {
      if (argumentError) *argumentError = argIndex;
      // Overflow is reported as such; other conversion failures become a type mismatch.
      return coerced == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
    out = holders[p];  // the holder keeps ownership of a coerced BSTR or interface
    callTypes[p] = valueType;
  }

  FUNCDESC* description = nullptr;
  if (HRESULT hr = typeInfo->GetFuncDesc(index, &description); FAILED(hr)) return hr;
  // The offset is copied out because the description is released before the call.
  const ULONG_PTR slotOffset = static_cast<ULONG_PTR>(description->oVft);
  typeInfo->ReleaseFuncDesc(description);
  Variant returned;
  HRESULT hr = DispCallFunc(instance, slotOffset, CC_STDCALL, VT_HRESULT, count, callTypes.data(),
                            callPointers.data(), &returned);
  // hr tells whether the call could be made at all; returned.scode is the HRESULT of the called
  // function itself. Only a failure of the latter is reported as an exception.
  if (FAILED(hr)) return hr;
  if (FAILED(returned.scode)) {
    if (exception) {
      std::memset(exception, 0, sizeof *exception);
      exception->scode = returned.scode;
    }
    return DISP_E_EXCEPTION;
  }
  for (UINT p = 0; p < count; ++p) {
    if (!writeBack[p]) continue;
    // The caller's old value is freed first, then the holder's value moves over as a plain copy.
    // Emptying the holder afterwards leaves a BSTR or interface with one owner.
    VariantClear(writeBack[p]);
    *writeBack[p] = holders[p];
    VariantInit(&holders[p]);
  }
  if (result) VariantInit(result);
  return S_OK;
}

}  // namespace qv::com

extern "C" {

HRESULT DispGetIDsOfNames(ITypeInfo* typeInfo, OLECHAR** names, UINT count, DISPID* ids) {
  if (!typeInfo) return E_INVALIDARG;
  return typeInfo->GetIDsOfNames(names, count, ids);
}

HRESULT DispInvoke(void* instance, ITypeInfo* typeInfo, DISPID id, WORD flags, DISPPARAMS* parameters,
                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
  if (!typeInfo) return E_INVALIDARG;
  return typeInfo->Invoke(instance, id, flags, parameters, result, exception, argumentError);
}

// Returns S_OK once the call was made; a failing HRESULT from the function itself is found in
// result->scode. The calling convention argument is ignored and libffi's default ABI is used.
HRESULT DispCallFunc(void* instance, ULONG_PTR slotOffset, CALLCONV, VARTYPE returnType, UINT count, VARTYPE* types,
                     VARIANTARG** arguments, VARIANT* result) {
  if (!instance || (count && (!types || !arguments)) || slotOffset % sizeof(void*) != 0) return E_INVALIDARG;
  // The first word of the object is its table of functions. With 8-byte pointers an offset of 24
  // selects entry 3, the first one after the three of IUnknown.
  void* const* table = *static_cast<void* const* const*>(instance);
  void* function = table[slotOffset / sizeof(void*)];
  std::vector<ffi_type*> ffiTypes(count + 1);
  std::vector<void*> values(count + 1);
  ffiTypes[0] = &ffi_type_pointer;
  // libffi takes the address of each argument, not its value, so the hidden object pointer is
  // passed as &instance. It occupies entry 0 and shifts the declared arguments by one.
  values[0] = &instance;
  for (UINT i = 0; i < count; ++i) {
    ffiTypes[i + 1] = FfiType(types[i]);
    if (!ffiTypes[i + 1] || ffiTypes[i + 1] == &ffi_type_void || !arguments[i]) return DISP_E_BADVARTYPE;
    // Every member of a VARIANT's value starts at the same address.
    values[i + 1] = &arguments[i]->llVal;
  }
  ffi_type* returns = FfiType(returnType);
  if (!returns) return DISP_E_BADVARTYPE;
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, count + 1, returns, ffiTypes.data()) != FFI_OK) return E_INVALIDARG;
  // libffi widens small integer results to a full register.
  alignas(8) std::array<unsigned char, 16> space{};
  ffi_call(&cif, reinterpret_cast<void (*)()>(function), space.data(), values.data());
  if (result) {
    VariantInit(result);
    if (returnType == VT_HRESULT || returnType == VT_ERROR) {
      // The result is read at the full widened size and then narrowed, so the status does not
      // depend on where its low bytes lie in the buffer.
      ffi_sarg value = 0;
      std::memcpy(&value, space.data(), sizeof value);
      result->vt = VT_ERROR;
      result->scode = static_cast<SCODE>(value);
    } else if (returnType != VT_EMPTY && returnType != VT_VOID) {
      result->vt = returnType;
      std::memcpy(&result->llVal, space.data(), sizeof result->llVal);
    }
  }
  return S_OK;
}

LCID GetThreadLocale() { return t_threadLocale; }

BOOL SetThreadLocale(LCID locale) {
  t_threadLocale = locale;
  return TRUE;
}

}  // extern "C"
