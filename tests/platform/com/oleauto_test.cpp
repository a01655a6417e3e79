// Automation: VARIANT coercion, type libraries from their table, registration, and calls
// made by type information onto a real object's virtual table.
#include "com/oleauto.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "testkit/TempFolder.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/resource.h"
#include "win32/textconv.h"

namespace {

using qv::com::Variant;

// ---- VariantChangeType ------------------------------------------------------------------

Variant* Make(Variant& v, VARTYPE vt) {
  // Only the tag is set. The returned pointer lets a table row fill the matching union member in
  // the same expression, and the two must agree.
  v.vt = vt;
  return &v;
}

// Valid only for a VT_BSTR value. The stored length is used, so embedded NULs would take part in a
// comparison.
std::u16string TextOf(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

TEST(OleAutoVariant, NumbersAndTextsCoerceAsAutomationDoes) {
  struct Case {
    const char* label;
    // A plain function pointer, so the row's lambda can capture nothing; it fills a fresh source
    // inside the loop rather than when the table is built.
    void (*fill)(Variant&);
    VARTYPE to;
    HRESULT result;
    LONGLONG value;  // the integer read back (VT_BSTR targets compare text)
    // Null for numeric targets; a non-null text makes the loop compare strings instead of the
    // integer.
    const char16_t* text;
  };
  // A value outside the target's range is an overflow, not a wrap: 0x80000000 is one more than a
  // LONG can hold. Halves round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  // VARIANT_TRUE is -1 and stays -1 as an integer. EMPTY converts as zero or empty text, but NULL
  // is a type mismatch. Spaces around a number are accepted, a trailing letter is not.
  const Case cases[] = {
      {"I4 to INT", [](Variant& v) { Make(v, VT_I4)->lVal = -7; }, VT_INT, S_OK, -7, nullptr},
      {"I2 to UI4", [](Variant& v) { Make(v, VT_I2)->iVal = 300; }, VT_UI4, S_OK, 300, nullptr},
      {"negative to UI4", [](Variant& v) { Make(v, VT_I4)->lVal = -1; }, VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
      {"UI4 above I4", [](Variant& v) { Make(v, VT_UI4)->ulVal = 0x80000000u; }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
      {"I8 to I4 overflow", [](Variant& v) { Make(v, VT_I8)->llVal = 1LL << 40; }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
      {"R8 half rounds to even", [](Variant& v) { Make(v, VT_R8)->dblVal = 2.5; }, VT_I4, S_OK, 2, nullptr},
      {"R8 3.5 rounds up", [](Variant& v) { Make(v, VT_R8)->dblVal = 3.5; }, VT_I4, S_OK, 4, nullptr},
      {"text to I4", [](Variant& v) { Make(v, VT_BSTR)->bstrVal = SysAllocString(u" 42 "); }, VT_I4, S_OK, 42, nullptr},
      {"text not a number", [](Variant& v) { Make(v, VT_BSTR)->bstrVal = SysAllocString(u"4x"); }, VT_I4,
       DISP_E_TYPEMISMATCH, 0, nullptr},
      {"empty text", [](Variant& v) { Make(v, VT_BSTR)->bstrVal = nullptr; }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {"BOOL to I4", [](Variant& v) { Make(v, VT_BOOL)->boolVal = VARIANT_TRUE; }, VT_I4, S_OK, -1, nullptr},
      {"EMPTY to I4", [](Variant&) {}, VT_I4, S_OK, 0, nullptr},
      {"NULL to I4", [](Variant& v) { Make(v, VT_NULL); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {"ERROR to I4", [](Variant& v) { Make(v, VT_ERROR)->scode = E_FAIL; }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {"I4 to text", [](Variant& v) { Make(v, VT_I4)->lVal = -15; }, VT_BSTR, S_OK, 0, u"-15"},
      {"R8 to text", [](Variant& v) { Make(v, VT_R8)->dblVal = 1.5; }, VT_BSTR, S_OK, 0, u"1.5"},
      {"BOOL to text", [](Variant& v) { Make(v, VT_BOOL)->boolVal = VARIANT_FALSE; }, VT_BSTR, S_OK, 0, u"False"},
      {"EMPTY to text", [](Variant&) {}, VT_BSTR, S_OK, 0, u""},
      {"I8 to INT_PTR width", [](Variant& v) { Make(v, VT_I8)->llVal = 1LL << 40; }, VT_I8, S_OK, 1LL << 40, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Variant source, converted;
    c.fill(source);
    ASSERT_EQ(VariantChangeType(&converted, &source, 0, c.to), c.result);
    // A failed conversion must leave the destination empty, and there is then no value to compare.
    if (FAILED(c.result)) {
      EXPECT_EQ(converted.vt, VT_EMPTY);
      continue;
    }
    ASSERT_EQ(converted.vt, c.to);
    // The union member read has to match the target type. VT_I4 and VT_INT share the last branch,
    // both being 32 bits wide.
    if (c.text) {
      EXPECT_EQ(TextOf(converted), c.text);
    } else if (c.to == VT_UI4) {
      EXPECT_EQ(converted.ulVal, static_cast<ULONG>(c.value));
    } else if (c.to == VT_I8) {
      EXPECT_EQ(converted.llVal, c.value);
    } else {
      EXPECT_EQ(converted.lVal, static_cast<LONG>(c.value));
    }
  }
}

TEST(OleAutoVariant, ReferencesAreReadThroughAndConversionInPlaceKeepsNothingStale) {
  LONG number = 99;
  Variant byRef;
  // The variant only points at the local, so number must outlive each use of byRef.
  byRef.vt = VT_BYREF | VT_I4;
  byRef.plVal = &number;
  Variant text;
  ASSERT_EQ(VariantChangeType(&text, &byRef, 0, VT_BSTR), S_OK);
  EXPECT_EQ(TextOf(text), u"99");
  // In place: the text is read before it is freed.
  ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_I4), S_OK);
  EXPECT_EQ(text.vt, VT_I4);
  EXPECT_EQ(text.lVal, 99);

  Variant inner;
  inner.vt = VT_BSTR;
  inner.bstrVal = SysAllocString(u"-3");
  Variant viaVariant;
  // Two steps are needed here: the reference leads to another VARIANT, whose text "-3" is then
  // converted to the integer.
  viaVariant.vt = VT_BYREF | VT_VARIANT;
  viaVariant.pvarVal = &inner;
  Variant number2;
  ASSERT_EQ(VariantChangeType(&number2, &viaVariant, 0, VT_INT), S_OK);
  EXPECT_EQ(number2.intVal, -3);

  Variant copy;
  ASSERT_EQ(VariantCopy(&copy, &inner), S_OK);
  // Different pointers with equal text prove a deep copy, so each variant can free its own string.
  EXPECT_NE(copy.bstrVal, inner.bstrVal);
  EXPECT_EQ(TextOf(copy), u"-3");
}

// ---- a described interface and an object behind it -------------------------------------

const GUID kLibId = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// The interface and class ids differ from the library id in the last byte alone; the registration
// test spells them out as text ending in 56, 57 and 58.
const IID kIID_ICalc = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
const IID kIID_ICalcEvents = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x57}};
const IID kCLSID_Calc = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x58}};

// Calls made from type information pick a virtual table slot by position, so the order of these
// methods must match the order of calc.funcs in CalcLibrary. IDispatch takes slots 0 to 6, which
// puts Add in slot 7 and Handle in slot 11. Inserting or moving a method here without changing the
// table would send calls to the wrong function.
struct ICalc : IDispatch {
  virtual HRESULT Add(LONG a, INT b, LONG* sum) = 0;
  virtual HRESULT Echo(BSTR text, BSTR* copy) = 0;
  virtual HRESULT Fail(LONG code) = 0;
  virtual HRESULT Fill(BYTE* buffer, ULONG size, ULONG* filled) = 0;
  virtual HRESULT Handle(void* handle, LONGLONG* seen) = 0;
};

// Describes ICalc, its events and its class as plain data. Entries refer to each other by name:
// the alias is used by a parameter of Handle, and the coclass lists its two interfaces. A renamed
// entry must therefore be renamed wherever it is mentioned.
qv::com::TypeLibDescription CalcLibrary() {
  using namespace qv::com;
  TypeLibDescription library;
  library.libid = kLibId;
  library.name = u"CalcLib";
  library.help = u"Calc 1.0 Type Library";
  // ICalc names IDispatch as its base, yet no entry below describes it; the standard library
  // imported here does.
  library.imports = {u"stdole2.tlb"};
  TypeInfoDescription handle;
  handle.kind = TKIND_ALIAS;
  handle.name = u"wireHANDLE";
  // The alias stands for a pointer-wide integer, which is how a void* parameter can be passed by
  // dispatch.
  handle.alias = TypeDescription{VT_INT_PTR, VT_EMPTY, {}};
  TypeInfoDescription calc;
  calc.kind = TKIND_INTERFACE;
  calc.guid = kIID_ICalc;
  calc.name = u"ICalc";
  calc.help = u"ICalc Interface";
  calc.flags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  calc.base = u"IDispatch";
  // A row holds the dispatch id, name, help text and parameters. The ids run from 1 while the
  // positions run from 0, so Handle is id 5 at index 4. A parameter type of VT_PTR is followed by
  // what it points to.
  calc.funcs = {
      {1, u"Add", u"adds", {{u"a", {VT_I4}, PARAMFLAG_FIN}, {u"b", {VT_INT}, PARAMFLAG_NONE},
                            {u"sum", {VT_PTR, VT_I4}, PARAMFLAG_FOUT}}},
      {2, u"Echo", u"", {{u"text", {VT_BSTR}, PARAMFLAG_FIN}, {u"copy", {VT_PTR, VT_BSTR}, PARAMFLAG_FIN | PARAMFLAG_FOUT}}},
      {3, u"Fail", u"", {{u"code", {VT_I4}, PARAMFLAG_FIN}}},
      {4, u"Fill", u"", {{u"buffer", {VT_PTR, VT_UI1}, PARAMFLAG_FIN}, {u"size", {VT_UI4}, PARAMFLAG_FIN},
                         {u"filled", {VT_PTR, VT_UI4}, PARAMFLAG_FOUT}}},
      {5, u"Handle", u"", {{u"handle", {VT_USERDEFINED, VT_EMPTY, u"wireHANDLE"}, PARAMFLAG_FIN},
                           {u"seen", {VT_PTR, VT_I8}, PARAMFLAG_FOUT}}},
  };
  TypeInfoDescription events;
  events.kind = TKIND_DISPATCH;
  events.guid = kIID_ICalcEvents;
  events.name = u"_ICalcEvents";
  TypeInfoDescription coclass;
  coclass.kind = TKIND_COCLASS;
  coclass.guid = kCLSID_Calc;
  coclass.name = u"Calc";
  coclass.flags = TYPEFLAG_FCANCREATE;
  // The position matters to the type information test, which asks for index 1 and expects the
  // events, marked as a source the class calls out on.
  coclass.implTypes = {{u"ICalc", IMPLTYPEFLAG_FDEFAULT}, {u"_ICalcEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
  library.types = {handle, calc, events, coclass};
  return library;
}

// Closes the loop between description and object: Invoke hands the call to DispInvoke, which
// coerces the arguments by info_ and calls back through this object's virtual table into the
// methods below.
class Calc final : public ICalc {
 public:
  Calc() {
    ITypeLib* library = nullptr;
    // EXPECT instead of ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(qv::com::CreateTypeLib(CalcLibrary(), &library), S_OK);
    EXPECT_EQ(library->GetTypeInfoOfGuid(kIID_ICalc, &info_), S_OK);
    // From here on info_ is the one reference held, and it has to keep working without the library
    // pointer.
    library->Release();
  }
  ~Calc() { info_->Release(); }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The counts are constants because the tests keep Calc on the stack; a Release must not delete
  // it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    // The caller receives a reference of its own and releases it separately from the one Calc
    // holds.
    info_->AddRef();
    *info = info_;
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, OLECHAR** names, UINT count, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(info_, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argErr) override {
    // DispInvoke gets an untyped object, so the cast fixes the pointer to the interface whose
    // virtual table info_ describes.
    return DispInvoke(static_cast<ICalc*>(this), info_, id, flags, params, result, excep, argErr);
  }
  HRESULT Add(LONG a, INT b, LONG* sum) override {
    // Reached when the caller passes VT_NULL for sum; dispatch then reports the failure as
    // DISP_E_EXCEPTION.
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  HRESULT Echo(BSTR text, BSTR* copy) override {
    // copy is both input and output. The incoming string is freed before it is replaced, so on
    // entry *copy must be null or a valid BSTR.
    SysFreeString(*copy);
    *copy = SysAllocStringLen(text, SysStringLen(text));
    return S_FALSE;
  }
  // Returns the caller's code unchanged, so a test can pick the failure that dispatch has to
  // report.
  HRESULT Fail(LONG code) override { return code; }
  HRESULT Fill(BYTE* buffer, ULONG size, ULONG* filled) override {
    if (!buffer) return E_POINTER;
    // Counting from 1 sets the written bytes apart from a zeroed buffer: with size 4 the last byte
    // is 4.
    for (ULONG i = 0; i < size; ++i) buffer[i] = static_cast<BYTE>(i + 1);
    *filled = size;
    return S_OK;
  }
  HRESULT Handle(void* handle, LONGLONG* seen) override {
    *seen = reinterpret_cast<LONGLONG>(handle);
    return S_OK;
  }

 private:
  // Owned reference from GetTypeInfoOfGuid, given back in the destructor.
  ITypeInfo* info_ = nullptr;
};

// Arguments in the order a caller writes them; DISPPARAMS holds them reversed.
struct Call {
  // Plain VARIANTs are copied bit by bit and not cleared here, so strings inside them stay with
  // the test that allocated them.
  std::vector<VARIANT> args;
  // Ids for the leading entries of the reversed list, which are the last ones in args.
  std::vector<DISPID> named;
  // No argument has index 1000, so an unchanged value means the failure was not tied to one. It is
  // not reset between calls on the same object.
  UINT argErr = 1000;
  EXCEPINFO excep{};
  HRESULT Invoke(IDispatch& object, DISPID id, WORD flags = DISPATCH_METHOD) {
    // {1, 2, &sum} becomes {&sum, 2, 1}. The vector must live until Invoke returns because params
    // points into it.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), named.empty() ? nullptr : named.data(), UINT(reversed.size()),
                      UINT(named.size())};
    Variant result;
    return object.Invoke(id, IID_NULL, 0, flags, &params, &result, &excep, &argErr);
  }
};

VARIANT I4(LONG v) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_I4;
  out.lVal = v;
  return out;
}

// The target must outlive the VARIANT and have the type that vt names, since the callee writes
// through the bare pointer.
VARIANT Ref(VARTYPE vt, void* at) {
  VARIANT out;
  VariantInit(&out);
  out.vt = static_cast<VARTYPE>(VT_BYREF | vt);
  out.byref = at;
  return out;
}

TEST(OleAutoDispatch, NamesFindMembersAndTheirParameters) {
  Calc calc;
  const OLECHAR* names[] = {u"aDD", u"SUM", u"a", u"nothing"};
  DISPID ids[4] = {};
  // The first name is the member and the rest are its parameters, matched without regard to case.
  // "SUM" is the third parameter of Add and gives 2, "a" gives 0. The count of 3 leaves "nothing"
  // out until the next call, where its slot alone is checked for DISPID_UNKNOWN.
  EXPECT_EQ(calc.GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(names), 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 0);
  EXPECT_EQ(calc.GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(names), 4, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[3], DISPID_UNKNOWN);
  const OLECHAR* unknown[] = {u"Subtract"};
  EXPECT_EQ(calc.GetIDsOfNames(IID_NULL, const_cast<OLECHAR**>(unknown), 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST(OleAutoDispatch, ArgumentsAreCoercedCheckedAndPassedToTheTable) {
  Calc calc;
  LONG sum = 0;
  {
    Call call;
    BSTR five = SysAllocString(u"5");
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = five;
    // The text "5" is coerced to a LONG, and 5 + 37 arrives in sum as 42.
    call.args = {text, I4(37), Ref(VT_I4, &sum)};
    EXPECT_EQ(call.Invoke(calc, 1), S_OK);
    EXPECT_EQ(sum, 42);
    // The call borrowed the string, and the plain VARIANT has no destructor, so it is freed here
    // once.
    SysFreeString(five);
  }
  struct Case {
    const char* label;
    std::vector<VARIANT> args;
    HRESULT result;
    // Index into the reversed list: a fault in the first of three arguments reports 2, in the
    // second 1, in the last 0.
    UINT argErr;
  };
  VARIANT nothing;
  VariantInit(&nothing);
  // For an out parameter VT_NULL is passed on as a null pointer, so Add itself refuses it. This
  // differs from leaving the argument out, which fails before the call.
  nothing.vt = VT_NULL;
  VARIANT words;
  VariantInit(&words);
  words.vt = VT_BSTR;
  words.bstrVal = SysAllocString(u"seven");
  VARIANT huge;
  VariantInit(&huge);
  huge.vt = VT_I8;
  huge.llVal = 1LL << 40;
  LONGLONG wide = 0;
  const Case cases[] = {
      {"missing out argument", {I4(1), I4(2)}, DISP_E_PARAMNOTOPTIONAL, 1000},
      {"too many", {I4(1), I4(2), Ref(VT_I4, &sum), I4(4)}, DISP_E_BADPARAMCOUNT, 1000},
      {"text that is no number", {words, I4(2), Ref(VT_I4, &sum)}, DISP_E_TYPEMISMATCH, 2},
      {"out of range", {I4(1), huge, Ref(VT_I4, &sum)}, DISP_E_OVERFLOW, 1},
      {"out by value", {I4(1), I4(2), I4(3)}, DISP_E_TYPEMISMATCH, 0},
      {"out of another width", {I4(1), I4(2), Ref(VT_I8, &wide)}, DISP_E_TYPEMISMATCH, 0},
      {"null out pointer reaches the method", {I4(1), I4(2), nothing}, DISP_E_EXCEPTION, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Call call;
    call.args = c.args;
    EXPECT_EQ(call.Invoke(calc, 1), c.result);
    EXPECT_EQ(call.argErr, c.argErr);
  }
  // The table rows hold shallow copies of words, so this is the single release of that string.
  SysFreeString(words.bstrVal);
  // Still the result of the first call: none of the refused calls wrote to sum.
  EXPECT_EQ(sum, 42);

  Call call;
  call.args = {I4(1), I4(2), Ref(VT_I4, &sum)};
  // An unknown id and a known method asked for as a property fail alike; Add is described as a
  // method.
  EXPECT_EQ(call.Invoke(calc, 99), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(call.Invoke(calc, 1, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND);
  // Named arguments come first in rgvarg, the positional ones after them: a by position,
  // b and sum by their ids.
  Call named;
  named.args = {I4(1), Ref(VT_I4, &sum), I4(2)};
  // Reversed, the list is {2, &sum, 1}. The ids 1 and 2 belong to the first two entries, so b is 2
  // and sum is the reference, and the remaining 1 becomes a. The result is 3.
  named.named = {1, 2};
  EXPECT_EQ(named.Invoke(calc, 1), S_OK);
  EXPECT_EQ(sum, 3);
  // Add has no parameter 7. That id belongs to the second entry of the reversed list, hence the
  // error index 1.
  named.named = {1, 7};
  EXPECT_EQ(named.Invoke(calc, 1), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(named.argErr, 1u);
}

TEST(OleAutoDispatch, FailuresComeBackAsExceptionsAndOutputsAsReferences) {
  Calc calc;
  Call fail;
  // The failure code travels as an ordinary LONG argument. Fail returns it, and dispatch moves it
  // into excep.scode while answering DISP_E_EXCEPTION.
  fail.args = {I4(static_cast<LONG>(E_OUTOFMEMORY))};
  EXPECT_EQ(fail.Invoke(calc, 3), DISP_E_EXCEPTION);
  EXPECT_EQ(fail.excep.scode, E_OUTOFMEMORY);
  // A success code other than S_OK is still success through dispatch.
  BSTR copy = SysAllocString(u"old");
  Call echo;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"hello");
  // Echo frees "old" through the reference and stores a new string there, which the test then owns
  // and frees below.
  echo.args = {text, Ref(VT_BSTR, &copy)};
  EXPECT_EQ(echo.Invoke(calc, 2), S_OK);
  EXPECT_EQ(std::u16string(qv::WideView(copy)), u"hello");
  SysFreeString(copy);
  // Through a reference to a VARIANT the output comes back in the method's own type.
  Variant out;
  // Starting as an integer shows that the output replaces the type as well as the value.
  out.vt = VT_I4;
  out.lVal = 12;
  echo.args = {text, Ref(VT_VARIANT, &out)};
  EXPECT_EQ(echo.Invoke(calc, 2), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(TextOf(out), u"hello");
  // Both Echo calls used this string, so it can be freed only now.
  SysFreeString(text.bstrVal);

  BYTE buffer[4] = {};
  ULONG filled = 0;
  Call fill;
  // A reference to the first byte serves as the buffer pointer. Nothing in it carries the length,
  // so the size argument must not exceed the array. The LONG 4 is coerced to the unsigned size.
  fill.args = {Ref(VT_UI1, buffer), I4(4), Ref(VT_UI4, &filled)};
  EXPECT_EQ(fill.Invoke(calc, 4), S_OK);
  EXPECT_EQ(filled, 4u);
  EXPECT_EQ(buffer[3], 4);
  // A plain integer 0 is not taken as a null pointer; only a matching reference or VT_NULL can
  // stand for one in these tests.
  fill.args = {I4(0), I4(4), Ref(VT_UI4, &filled)};
  EXPECT_EQ(fill.Invoke(calc, 4), DISP_E_TYPEMISMATCH);

  // A handle travels as a pointer-wide integer through its alias.
  LONGLONG seen = 0;
  VARIANT handle;
  VariantInit(&handle);
  handle.vt = VT_I8;
  // The value needs 33 bits, so cutting it to 32 anywhere on the way would change it.
  handle.llVal = 0x123456789LL;
  Call pass;
  pass.args = {handle, Ref(VT_I8, &seen)};
  EXPECT_EQ(pass.Invoke(calc, 5), S_OK);
  EXPECT_EQ(seen, 0x123456789LL);
}

// ---- the table, loading and registration -------------------------------------------------

TEST(OleAutoTypeLib, TableRoundTripsAndDamagedTablesAreRefused) {
  std::string bytes = qv::com::WriteTypeLibTable(CalcLibrary());
  qv::com::TypeLibDescription read;
  ASSERT_TRUE(qv::com::ReadTypeLibTable(bytes, read));
  // Writing what was read must reproduce the same bytes, which catches a field that the reader
  // drops or alters.
  EXPECT_EQ(qv::com::WriteTypeLibTable(read), bytes);
  // Each proper prefix, the empty one included, must be refused, so a table cut at any byte is not
  // mistaken for a smaller one.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    ASSERT_FALSE(qv::com::ReadTypeLibTable(std::string_view(bytes).substr(0, cut), read)) << cut;
  }
  // Surplus bytes are refused as well: the table must end exactly where its contents do.
  EXPECT_FALSE(qv::com::ReadTypeLibTable(bytes + "x", read));
}

TEST(OleAutoTypeLib, TypeInformationDescribesTheTable) {
  ITypeLib* library = nullptr;
  ASSERT_EQ(qv::com::CreateTypeLib(CalcLibrary(), &library), S_OK);
  ASSERT_EQ(library->GetTypeInfoCount(), 4u);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kIID_ICalc, &info), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  EXPECT_EQ(attr->cFuncs, 5);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  info->ReleaseTypeAttr(attr);
  FUNCDESC* func = nullptr;
  // GetFuncDesc takes a position, GetNames below an id. Position 4 is Handle, whose id is 5.
  ASSERT_EQ(info->GetFuncDesc(4, &func), S_OK);
  EXPECT_EQ(func->memid, 5);
  // Seven IDispatch slots and the four methods before Handle make slot 11, stored as a byte
  // offset.
  EXPECT_EQ(func->oVft, static_cast<SHORT>(11 * sizeof(void*)));
  ASSERT_EQ(func->cParams, 2);
  EXPECT_EQ(func->lprgelemdescParam[0].tdesc.vt, VT_USERDEFINED);
  ITypeInfo* alias = nullptr;
  // A user-defined type carries a reference instead of its definition; the same type information
  // resolves it to the alias.
  ASSERT_EQ(info->GetRefTypeInfo(func->lprgelemdescParam[0].tdesc.hreftype, &alias), S_OK);
  BSTR name = nullptr;
  alias->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::u16string(qv::WideView(name)), u"wireHANDLE");
  SysFreeString(name);
  alias->Release();
  EXPECT_EQ(func->lprgelemdescParam[1].tdesc.vt, VT_PTR);
  // The pointed-to type hangs off the descriptor, so it is read before ReleaseFuncDesc.
  EXPECT_EQ(func->lprgelemdescParam[1].tdesc.lptdesc->vt, VT_I8);
  EXPECT_EQ(func->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FOUT);
  info->ReleaseFuncDesc(func);
  BSTR names[4] = {};
  UINT count = 0;
  ASSERT_EQ(info->GetNames(1, names, 4, &count), S_OK);
  // The method name comes first, then a, b and sum, which makes four. Each string belongs to the
  // caller and is freed below.
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(std::u16string(qv::WideView(names[3])), u"sum");
  for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
  info->Release();

  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(library->GetTypeInfoOfGuid(kCLSID_Calc, &coclass), S_OK);
  HREFTYPE source = 0;
  INT flags = 0;
  // Index 1 is the events entry of the coclass. Its reference is resolved through the coclass, and
  // the guid confirms that it leads to the right type.
  ASSERT_EQ(coclass->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  ASSERT_EQ(coclass->GetRefTypeOfImplType(1, &source), S_OK);
  ITypeInfo* events = nullptr;
  ASSERT_EQ(coclass->GetRefTypeInfo(source, &events), S_OK);
  ASSERT_EQ(events->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, kIID_ICalcEvents);
  events->ReleaseTypeAttr(attr);
  events->Release();
  coclass->Release();
  library->Release();
}

// Reads a text value below HKEY_CLASSES_ROOT, the key's default value when name is empty. An
// absent key and an absent value give different markers, so a failed comparison shows which of the
// two was lacking.
std::string Text(const std::u16string& key, const std::u16string& name = u"") {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return "<missing>";
  WCHAR buffer[1024] = {};
  // One character less than the zeroed buffer holds, so the text stays terminated even if the
  // stored data is not.
  DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
  LONG error = RegQueryValueExW(handle, name.empty() ? nullptr : name.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(handle);
  return error == ERROR_SUCCESS ? qv::Utf16ToUtf8(qv::WideView(buffer)) : "<no value>";
}

// Points the registry at a temporary folder, which keeps registrations away from other tests.
// TearDown runs before folder_ is destroyed, so the root is switched back while the folder still
// exists.
class OleAutoRegistration : public ::testing::Test {
 protected:
  void SetUp() override { qv::registry::SetRoot((folder_.path() / "registry").string()); }
  void TearDown() override { qv::registry::SetRoot(""); }
  testkit::TempFolder folder_{"oleauto-registry"};
};

TEST_F(OleAutoRegistration, LibraryFromAFileRegistersItsKeysAndUnregistersThem) {
  std::string path = (folder_.path() / "Calc.tlb").string();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(path, std::ios::binary) << qv::com::WriteTypeLibTable(CalcLibrary());
  std::u16string widePath = qv::Utf8ToUtf16(path);
  ITypeLib* library = nullptr;
  ASSERT_EQ(LoadTypeLib(widePath.c_str(), &library), S_OK);
  ASSERT_EQ(RegisterTypeLib(library, widePath.c_str(), nullptr), S_OK);
  library->Release();

  const std::u16string version = u"TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0";
  // The key under the version depends on the pointer width of the running process, as does the
  // SYS_ value used to unregister.
  const std::u16string platform = sizeof(void*) == 8 ? u"win64" : u"win32";
  const std::u16string iface = u"Interface\\{11111111-2222-3333-4444-555555555556}";
  const std::u16string events = u"Interface\\{11111111-2222-3333-4444-555555555557}";
  EXPECT_EQ(Text(version), "Calc 1.0 Type Library");
  EXPECT_EQ(Text(version + u"\\FLAGS"), "0");
  EXPECT_EQ(Text(version + u"\\0\\" + platform), path);
  EXPECT_EQ(Text(version + u"\\HELPDIR"), "");
  EXPECT_EQ(Text(iface), "ICalc");
  // ICalc gets the proxy that marshals from a type library, while the dispatch-only events below
  // get the one for IDispatch.
  EXPECT_EQ(Text(iface + u"\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(Text(iface + u"\\TypeLib"), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(Text(iface + u"\\TypeLib", u"Version"), "1.0");
  EXPECT_EQ(Text(events + u"\\ProxyStubClsid"), "{00020420-0000-0000-C000-000000000046}");
  // The coclass and the alias are no interfaces.
  EXPECT_EQ(Text(u"Interface\\{11111111-2222-3333-4444-555555555558}"), "<missing>");

  ITypeLib* registered = nullptr;
  // Asks for locale 0x0409 although the path was registered under 0, so the lookup has to fall
  // back to the neutral entry.
  ASSERT_EQ(LoadRegTypeLib(kLibId, 1, 0, 0x0409, &registered), S_OK);
  EXPECT_EQ(registered->GetTypeInfoCount(), 4u);
  registered->Release();

  // Version 1.0 is the only one registered, so removing it takes the whole library key along with
  // both interface keys.
  ASSERT_EQ(UnRegisterTypeLib(kLibId, 1, 0, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32), S_OK);
  EXPECT_EQ(Text(u"TypeLib\\{11111111-2222-3333-4444-555555555555}"), "<missing>");
  EXPECT_EQ(Text(iface), "<missing>");
  EXPECT_EQ(Text(events), "<missing>");
  // With the keys gone, a second removal is an error, not a silent success.
  EXPECT_EQ(UnRegisterTypeLib(kLibId, 1, 0, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32), TYPE_E_REGISTRYACCESS);
  EXPECT_EQ(LoadRegTypeLib(kLibId, 1, 0, 0, &registered), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(OleAutoRegistration, LibraryIsTheModulesResourceOne) {
  Dl_info info{};
  // The address of a function finds the file of the module that contains it, so the test needs no
  // fixed library name.
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&LoadTypeLib), &info));
  std::u16string modulePath = qv::Utf8ToUtf16(info.dli_fname);
  HMODULE module = LoadLibraryW(modulePath.c_str());
  ASSERT_NE(module, nullptr);
  // A module without the resource is no type library (and no table file either).
  Dl_info other{};
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&LoadLibraryW), &other));
  ITypeLib* library = nullptr;
  EXPECT_EQ(LoadTypeLib(qv::Utf8ToUtf16(other.dli_fname).c_str(), &library), TYPE_E_CANTLOADLIBRARY);
  // The resource is attached to the loaded module, not written to its file. The module therefore
  // has to stay loaded until LoadTypeLib has found the table by path.
  qv::resources::Add(module, u"TYPELIB", u"#1", qv::com::WriteTypeLibTable(CalcLibrary()));
  ASSERT_EQ(LoadTypeLib(modulePath.c_str(), &library), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, kLibId);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  library->ReleaseTLibAttr(attr);
  library->Release();
  FreeLibrary(module);
  std::u16string missing = qv::Utf8ToUtf16((folder_.path() / "none.tlb").string());
  EXPECT_EQ(LoadTypeLib(missing.c_str(), &library), TYPE_E_CANTLOADLIBRARY);
  // The variable still held the pointer released above, so null here shows that the failing load
  // cleared it.
  EXPECT_EQ(library, nullptr);
}

TEST(OleAutoLocale, ThreadLocaleIsPerThread) {
  LCID before = GetThreadLocale();
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT);
  LCID other = 0;
  // The new thread starts with the default locale, not its creator's. Joining first makes it valid
  // to read other, and the old locale is restored at the end for tests that run later on this
  // thread.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, before);
  SetThreadLocale(before);
}

}  // namespace
