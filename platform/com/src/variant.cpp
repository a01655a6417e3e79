/*
 * Converts, copies and clears automation VARIANT values. A type change runs in two stages:
 * ReadPlain flattens the source, through a reference if there is one, into a Plain, and Convert
 * builds the wanted type from that Plain in a separate variant. The destination is cleared and
 * overwritten only once the new value is complete, so a failed copy or conversion leaves it as it
 * was. A variant owns the string or interface reference it holds directly, and VariantClear gives
 * it back; the destination must therefore hold a valid value before a copy or change.
 */
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "com/oleauto.h"
#include "win32/textconv.h"

namespace {

// A source value read through any reference, in one of a few plain forms.
struct Plain {
  // Tells which field below counts: i for Signed and Error, u for Unsigned, d for Real, b for
  // Boolean, text for Text, unknown and isDispatch for Interface.
  enum Kind { Empty, Null, Signed, Unsigned, Real, Boolean, Text, Interface, Error, Other } kind = Other;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::u16string text;
  // Borrowed from the source without AddRef, so it is good only while the source keeps its own
  // reference; Convert takes a new one for the result.
  IUnknown* unknown = nullptr;
  bool isDispatch = false;
};

// Returns false for a type it can't read or a null reference, which VariantChangeType reports as
// DISP_E_BADVARTYPE.
bool ReadPlain(const VARIANTARG* source, Plain& out) {
  VARTYPE vt = source->vt;
  // The value members share one union, so this address serves whichever of them vt names.
  const void* at = &source->llVal;
  if (vt == (VT_BYREF | VT_VARIANT)) {
    if (!source->pvarVal) return false;
    return ReadPlain(source->pvarVal, out);
  }
  // With the flag stripped and the address redirected, the switch below reads inline and
  // referenced values by the same cases.
  if (vt & VT_BYREF) {
    if (!source->byref) return false;
    at = source->byref;
    vt = static_cast<VARTYPE>(vt & ~VT_BYREF);
  }
  switch (vt) {
    // Empty and Null have no data to point at, so a reference to either is refused. The test uses
    // source->vt because the local vt has already lost its flag.
    case VT_EMPTY: out.kind = Plain::Empty; return !(source->vt & VT_BYREF);
    case VT_NULL: out.kind = Plain::Null; return !(source->vt & VT_BYREF);
    case VT_I1: out.kind = Plain::Signed; out.i = *static_cast<const int8_t*>(at); return true;
    case VT_I2: out.kind = Plain::Signed; out.i = *static_cast<const int16_t*>(at); return true;
    case VT_I4:
    case VT_INT: out.kind = Plain::Signed; out.i = *static_cast<const int32_t*>(at); return true;
    case VT_I8: out.kind = Plain::Signed; out.i = *static_cast<const int64_t*>(at); return true;
    case VT_UI1: out.kind = Plain::Unsigned; out.u = *static_cast<const uint8_t*>(at); return true;
    case VT_UI2: out.kind = Plain::Unsigned; out.u = *static_cast<const uint16_t*>(at); return true;
    case VT_UI4:
    case VT_UINT: out.kind = Plain::Unsigned; out.u = *static_cast<const uint32_t*>(at); return true;
    case VT_UI8: out.kind = Plain::Unsigned; out.u = *static_cast<const uint64_t*>(at); return true;
    case VT_R8: out.kind = Plain::Real; out.d = *static_cast<const double*>(at); return true;
    // Any nonzero value counts as true, not just VARIANT_TRUE.
    case VT_BOOL: out.kind = Plain::Boolean; out.b = *static_cast<const VARIANT_BOOL*>(at) != 0; return true;
    case VT_ERROR: out.kind = Plain::Error; out.i = *static_cast<const SCODE*>(at); return true;
    case VT_BSTR: {
      BSTR text = *static_cast<const BSTR*>(at);
      out.kind = Plain::Text;
      // The stored length is used instead of a terminator search, so embedded zero characters
      // survive. A null BSTR has length 0 and reads as empty text.
      out.text.assign(text ? text : u"", SysStringLen(text));
      return true;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      out.kind = Plain::Interface;
      out.unknown = *static_cast<IUnknown* const*>(at);
      out.isDispatch = vt == VT_DISPATCH;
      return true;
    default: return false;
  }
}

// Half-way values go to the even neighbour, as automation rounds.
bool RealToSigned(double value, int64_t& out) {
  // NaN and the infinities have no whole number, and casting them would be undefined.
  if (!std::isfinite(value)) return false;
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  double rounded = std::nearbyint(value);
  // The upper test is >= because 2^63 is exact as a double yet one more than int64 can hold, while
  // -2^63 itself fits.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(rounded);
  return true;
}

// Decimal text with an optional sign, fraction and exponent, blanks around it.
bool TextToReal(const std::u16string& text, double& out) {
  std::string narrow = qv::Utf16ToUtf8(text);
  size_t first = narrow.find_first_not_of(" \t");
  size_t last = narrow.find_last_not_of(" \t");
  // Empty or all-blank text is not a number, rather than zero.
  if (first == std::string::npos) return false;
  narrow = narrow.substr(first, last - first + 1);
  // strtod alone would also take "inf", "nan" and hexadecimal such as "0x10"; this filter turns
  // them away first. Blanks inside the text fail here too.
  for (char c : narrow) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  char* end = nullptr;
  out = std::strtod(narrow.c_str(), &end);
  // The whole text must be used up: "1e3" gives 1000, but "1-2" stops at the minus sign and is
  // refused.
  return end && *end == '\0' && end != narrow.c_str();
}

// Folds ASCII letters only, which is enough for the words "true" and "false" it is compared with.
bool EqualsIgnoringCase(const std::u16string& text, std::u16string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t a = text[i] >= u'A' && text[i] <= u'Z' ? char16_t(text[i] + 32) : text[i];
    char16_t b = word[i] >= u'A' && word[i] <= u'Z' ? char16_t(word[i] + 32) : word[i];
    if (a != b) return false;
  }
  return true;
}

// The value as a whole number: Signed holds it when it fits int64, else Unsigned.
HRESULT ToInteger(const Plain& value, bool& isUnsigned, int64_t& i, uint64_t& u) {
  // The caller must look at this flag first: u is written only when it is true, and i only when it
  // is false.
  isUnsigned = false;
  switch (value.kind) {
    case Plain::Empty: i = 0; return S_OK;
    case Plain::Signed: i = value.i; return S_OK;
    case Plain::Unsigned:
      if (value.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        isUnsigned = true;
        u = value.u;
      } else {
        i = static_cast<int64_t>(value.u);
      }
      return S_OK;
    // True is all bits set in automation, hence -1. It converts to VT_I4 as -1 but overflows
    // VT_UI1, since Fit refuses negatives for unsigned types.
    case Plain::Boolean: i = value.b ? -1 : 0; return S_OK;
    case Plain::Real: return RealToSigned(value.d, i) ? S_OK : DISP_E_OVERFLOW;
    case Plain::Text: {
      // Text takes the same rounding path as a real, so "2.5" becomes 2. Text that isn't a number
      // is a mismatch; a number out of range is an overflow.
      double real = 0;
      if (!TextToReal(value.text, real)) return DISP_E_TYPEMISMATCH;
      return RealToSigned(real, i) ? S_OK : DISP_E_OVERFLOW;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Narrows the result of ToInteger to the member's own type, deduced from out, which is left alone
// on overflow. For example, 300 is refused for a uint8_t, whose maximum is 255.
template <typename T>
HRESULT Fit(bool isUnsigned, int64_t i, uint64_t u, T& out) {
  if (isUnsigned) {
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return DISP_E_OVERFLOW;
    out = static_cast<T>(u);
    return S_OK;
  }
  if constexpr (std::is_signed_v<T>) {
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) || i > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return DISP_E_OVERFLOW;
  } else {
    // The sign is tested before the cast: -1 cast to uint64_t would be the largest value there is
    // and would pass for a 64-bit target.
    if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return DISP_E_OVERFLOW;
  }
  out = static_cast<T>(i);
  return S_OK;
}

// Fifteen significant digits hide binary rounding noise, so 0.1 + 0.2 prints as "0.3"; large
// values switch to an exponent, as in "1E+20".
std::u16string NumberText(const Plain& value) {
  char buffer[64];
  if (value.kind == Plain::Signed) std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value.i));
  else if (value.kind == Plain::Unsigned) std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value.u));
  else std::snprintf(buffer, sizeof buffer, "%.15G", value.d);
  return qv::Utf8ToUtf16(buffer);
}

// Overwrites out without freeing anything, so out must not own a value. On failure its type may
// already be set, but it owns nothing and can simply be dropped.
HRESULT Convert(const Plain& value, VARTYPE type, VARIANT& out) {
  out.vt = type;
  // Zeroes all eight bytes, so a narrower member written later leaves no stale bytes beside it.
  out.llVal = 0;
  // Null and Error are settled before the switch: each converts only to its own type.
  if (value.kind == Plain::Null) return type == VT_NULL ? S_OK : DISP_E_TYPEMISMATCH;
  if (value.kind == Plain::Error) {
    if (type != VT_ERROR) return DISP_E_TYPEMISMATCH;
    out.scode = static_cast<SCODE>(value.i);
    return S_OK;
  }
  bool isUnsigned = false;
  int64_t i = 0;
  uint64_t u = 0;
  switch (type) {
    case VT_EMPTY: return value.kind == Plain::Empty ? S_OK : DISP_E_TYPEMISMATCH;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: {
      // Goes through the widest integers first, so that a single range check in Fit serves all ten
      // targets.
      if (HRESULT hr = ToInteger(value, isUnsigned, i, u); FAILED(hr)) return hr;
      switch (type) {
        case VT_I1: return Fit(isUnsigned, i, u, out.cVal);
        case VT_I2: return Fit(isUnsigned, i, u, out.iVal);
        case VT_I4: return Fit(isUnsigned, i, u, out.lVal);
        case VT_INT: return Fit(isUnsigned, i, u, out.intVal);
        case VT_I8: return Fit(isUnsigned, i, u, out.llVal);
        case VT_UI1: return Fit(isUnsigned, i, u, out.bVal);
        case VT_UI2: return Fit(isUnsigned, i, u, out.uiVal);
        case VT_UI4: return Fit(isUnsigned, i, u, out.ulVal);
        case VT_UINT: return Fit(isUnsigned, i, u, out.uintVal);
        // Only VT_UI8 gets here, as the outer cases let no other type in.
        default: return Fit(isUnsigned, i, u, out.ullVal);
      }
    }
    case VT_R8:
      switch (value.kind) {
        case Plain::Empty: out.dblVal = 0; return S_OK;
        case Plain::Signed: out.dblVal = static_cast<double>(value.i); return S_OK;
        case Plain::Unsigned: out.dblVal = static_cast<double>(value.u); return S_OK;
        case Plain::Real: out.dblVal = value.d; return S_OK;
        case Plain::Boolean: out.dblVal = value.b ? -1.0 : 0.0; return S_OK;
        case Plain::Text: return TextToReal(value.text, out.dblVal) ? S_OK : DISP_E_TYPEMISMATCH;
        default: return DISP_E_TYPEMISMATCH;
      }
    case VT_BOOL:
      switch (value.kind) {
        case Plain::Empty: out.boolVal = VARIANT_FALSE; return S_OK;
        case Plain::Signed: out.boolVal = value.i ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
        case Plain::Unsigned: out.boolVal = value.u ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
        // The real is tested unrounded, so 0.4 is true here although it converts to the integer 0.
        case Plain::Real: out.boolVal = value.d != 0 ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
        case Plain::Boolean: out.boolVal = value.b ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
        case Plain::Text: {
          // The words are tried before numbers and must match without surrounding blanks. "TRUE"
          // and "0.5" give true, "0" gives false, "yes" is a mismatch.
          if (EqualsIgnoringCase(value.text, u"true")) out.boolVal = VARIANT_TRUE;
          else if (EqualsIgnoringCase(value.text, u"false")) out.boolVal = VARIANT_FALSE;
          else if (double real = 0; TextToReal(value.text, real)) out.boolVal = real != 0 ? VARIANT_TRUE : VARIANT_FALSE;
          else return DISP_E_TYPEMISMATCH;
          return S_OK;
        }
        default: return DISP_E_TYPEMISMATCH;
      }
    case VT_BSTR: {
      std::u16string text;
      switch (value.kind) {
        // Gives an allocated string of length 0, not a null one.
        case Plain::Empty: break;
        case Plain::Signed:
        case Plain::Unsigned:
        case Plain::Real: text = NumberText(value); break;
        case Plain::Boolean: text = value.b ? u"True" : u"False"; break;
        case Plain::Text: text = value.text; break;
        default: return DISP_E_TYPEMISMATCH;
      }
      out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      return out.bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (value.kind == Plain::Empty) {
        out.punkVal = nullptr;
        return S_OK;
      }
      if (value.kind != Plain::Interface) return DISP_E_TYPEMISMATCH;
      if (!value.unknown) {
        out.punkVal = nullptr;
        return S_OK;
      }
      // An IDispatch is an IUnknown already; only the other way needs asking.
      if (type == VT_UNKNOWN || value.isDispatch) {
        // The result needs its own reference, since source and destination are released
        // separately.
        value.unknown->AddRef();
        out.punkVal = value.unknown;
        return S_OK;
      }
      void* wanted = nullptr;
      // A successful QueryInterface hands over a reference already counted, so no AddRef follows.
      HRESULT hr = value.unknown->QueryInterface(IID_IDispatch, &wanted);
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      out.punkVal = static_cast<IUnknown*>(wanted);
      return S_OK;
    }
    default: return DISP_E_BADVARTYPE;
  }
}

}  // namespace

extern "C" {

// Ignores the old contents and releases nothing: it is meant for raw memory, while a variant that
// may own something needs VariantClear.
void VariantInit(VARIANTARG* value) {
  if (!value) return;
  value->vt = VT_EMPTY;
  value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
  value->llVal = 0;
}

HRESULT VariantClear(VARIANTARG* value) {
  if (!value) return E_INVALIDARG;
  // A type with VT_BYREF matches neither branch, so referenced data stays with its owner.
  if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal) {
    value->punkVal->Release();
  }
  // Resetting to empty means a second clear finds nothing to free.
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source) {
  if (!destination || !source) return E_INVALIDARG;
  if (destination == source) return S_OK;
  // Starts as a bitwise copy; the branches below then give it its own string or reference.
  // References are copied as pointers to the same data.
  VARIANT copy = *source;
  if (source->vt == VT_BSTR && source->bstrVal) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
    source->punkVal->AddRef();
  }
  // Comes after the AddRef above: if both variants hold the same object, its count can't drop to
  // zero in between.
  VariantClear(destination);
  *destination = copy;
  return S_OK;
}

// The unnamed flags argument has no effect. A target type that Convert has no case for, including
// one with VT_BYREF, gives DISP_E_BADVARTYPE.
HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT, VARTYPE type) {
  if (!destination || !source) return E_INVALIDARG;
  Plain value;
  if (!ReadPlain(source, value)) return DISP_E_BADVARTYPE;
  if (value.kind == Plain::Other) return DISP_E_BADVARTYPE;
  VARIANT converted;
  VariantInit(&converted);
  HRESULT hr = Convert(value, type, converted);
  if (FAILED(hr)) return hr;
  // The source may be the destination: it is read whole before the destination is cleared.
  VariantClear(destination);
  *destination = converted;
  return S_OK;
}

}  // extern "C"
