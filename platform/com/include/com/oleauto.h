// Automation: VARIANT values and their coercion, IDispatch, type libraries and type
// information read from a described table, their registration, and dispatch of a call
// by type information onto an object's virtual table.
//
//   ITypeLib* lib = nullptr; LoadTypeLib(modulePath, &lib);         // the module's TYPELIB 1
//   lib->GetTypeInfoOfGuid(IID_IMine, &info);                      // then, in IDispatch::Invoke:
//   return DispInvoke(static_cast<IMine*>(this), info, id, flags, params, result, excep, argErr);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"

typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef ULONG LCID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef DWORD HREFTYPE;
typedef LONG SCODE;
typedef int16_t SHORT;
typedef uint16_t USHORT;

#define VARIANT_TRUE static_cast<VARIANT_BOOL>(-1)
#define VARIANT_FALSE static_cast<VARIANT_BOOL>(0)

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_USERDEFINED = 29,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;
struct ITypeInfo;
struct ITypeLib;

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    USHORT uiVal;
    char cVal;
    BYTE bVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    ULONG* pulVal;
    INT* pintVal;
    UINT* puintVal;
    LONGLONG* pllVal;
    ULONGLONG* pullVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    struct tagVARIANT* pvarVal;
    void* byref;
  };
} VARIANT, VARIANTARG;

typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;  // the arguments in reverse order: the last one first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO;

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define DISPID_UNKNOWN (-1)

#define DISP_E_UNKNOWNINTERFACE static_cast<HRESULT>(0x80020001u)
#define DISP_E_MEMBERNOTFOUND static_cast<HRESULT>(0x80020003u)
#define DISP_E_PARAMNOTFOUND static_cast<HRESULT>(0x80020004u)
#define DISP_E_TYPEMISMATCH static_cast<HRESULT>(0x80020005u)
#define DISP_E_UNKNOWNNAME static_cast<HRESULT>(0x80020006u)
#define DISP_E_NONAMEDARGS static_cast<HRESULT>(0x80020007u)
#define DISP_E_BADVARTYPE static_cast<HRESULT>(0x80020008u)
#define DISP_E_EXCEPTION static_cast<HRESULT>(0x80020009u)
#define DISP_E_OVERFLOW static_cast<HRESULT>(0x8002000Au)
#define DISP_E_BADINDEX static_cast<HRESULT>(0x8002000Bu)
#define DISP_E_BADPARAMCOUNT static_cast<HRESULT>(0x8002000Eu)
#define DISP_E_PARAMNOTOPTIONAL static_cast<HRESULT>(0x8002000Fu)
#define TYPE_E_ELEMENTNOTFOUND static_cast<HRESULT>(0x8002802Bu)
#define TYPE_E_LIBNOTREGISTERED static_cast<HRESULT>(0x8002801Du)
#define TYPE_E_INVALIDSTATE static_cast<HRESULT>(0x80028029u)
#define TYPE_E_CANTLOADLIBRARY static_cast<HRESULT>(0x80029C4Au)
#define TYPE_E_REGISTRYACCESS static_cast<HRESULT>(0x8002801Cu)

extern const IID IID_NULL;
extern const IID IID_IDispatch;
extern const IID IID_ITypeInfo;
extern const IID IID_ITypeLib;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError) = 0;
};

// ---- type information -------------------------------------------------------------------

enum TYPEKIND { TKIND_ENUM, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS, TKIND_ALIAS,
                TKIND_UNION };
enum SYSKIND { SYS_WIN16, SYS_WIN32, SYS_MAC, SYS_WIN64 };
enum FUNCKIND { FUNC_VIRTUAL, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
enum INVOKEKIND { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };
enum CALLCONV { CC_FASTCALL = 0, CC_CDECL = 1, CC_STDCALL = 4 };

#define TYPEFLAG_FAPPOBJECT 0x01
#define TYPEFLAG_FCANCREATE 0x02
#define TYPEFLAG_FCONTROL 0x20
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FNONEXTENSIBLE 0x80
#define TYPEFLAG_FOLEAUTOMATION 0x100
#define TYPEFLAG_FDISPATCHABLE 0x1000

#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2

#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10

#define LIBFLAG_FHASDISKIMAGE 0x08

typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;  // VT_PTR: what it points to
    HREFTYPE hreftype;            // VT_USERDEFINED: GetRefTypeInfo finds the type
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagPARAMDESC {
  void* pparamdescex;
  USHORT wParamFlags;
} PARAMDESC;

typedef struct tagELEMDESC {
  TYPEDESC tdesc;
  PARAMDESC paramdesc;
} ELEMDESC;

typedef struct tagFUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;  // byte offset of the function's slot in the virtual table
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
} FUNCDESC;

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  OLECHAR* lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
} TYPEATTR;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR;

// The members callers use; MEMBERID_NIL (-1) names the type itself in GetDocumentation.
#define MEMBERID_NIL (-1)

struct ITypeInfo : IUnknown {
  virtual HRESULT GetTypeAttr(TYPEATTR** attributes) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** description) = 0;
  virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT capacity, UINT* count) = 0;
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* reference) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* flags) = 0;
  virtual HRESULT GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) = 0;
  virtual HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError) = 0;
  virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext,
                                   BSTR* helpFile) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE reference, ITypeInfo** typeInfo) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attributes) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* description) = 0;
};

struct ITypeLib : IUnknown {
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** typeInfo) = 0;
  virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** typeInfo) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** attributes) = 0;
  // index -1: the library itself.
  virtual HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* attributes) = 0;
};

#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u

extern "C" {
void VariantInit(VARIANTARG* value);
// Frees what the value owns (a BSTR, an interface reference) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANTARG* value);
HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source);
// Converts to the type wanted: numbers between each other (DISP_E_OVERFLOW when out of
// range), numbers and texts both ways, VT_DISPATCH to VT_UNKNOWN; VT_BYREF sources are
// read through. Anything else is DISP_E_TYPEMISMATCH; destination is untouched on failure.
HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT flags, VARTYPE type);

// A type library from a module's TYPELIB resource 1, or from a file holding the table.
HRESULT LoadTypeLib(const OLECHAR* path, ITypeLib** library);
// Writes HKCR\TypeLib\{LIBID}\major.minor and the Interface keys of its dual and
// dispatch interfaces.
HRESULT RegisterTypeLib(ITypeLib* library, const OLECHAR* path, const OLECHAR* helpDir);
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, SYSKIND kind);
// The registered library's path under that locale (or 0, the neutral one), then LoadTypeLib.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, ITypeLib** library);

HRESULT DispGetIDsOfNames(ITypeInfo* typeInfo, OLECHAR** names, UINT count, DISPID* ids);
// Checks, coerces and passes the arguments as the type information describes the member,
// then calls the instance's virtual function; a failing HRESULT of the function comes back
// as DISP_E_EXCEPTION with the code in exception->scode.
HRESULT DispInvoke(void* instance, ITypeInfo* typeInfo, DISPID id, WORD flags, DISPPARAMS* parameters,
                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError);
// Calls the virtual function at byte offset slotOffset of the instance's table with the
// arguments, each already of the type listed.
HRESULT DispCallFunc(void* instance, ULONG_PTR slotOffset, CALLCONV callingConvention, VARTYPE returnType,
                     UINT count, VARTYPE* types, VARIANTARG** arguments, VARIANT* result);

LCID GetThreadLocale();
BOOL SetThreadLocale(LCID locale);
}

namespace qv::com {

// The table a type library is made from. A module keeps the written table as its resource
// TYPELIB 1; a .tlb file holds the same bytes.
struct TypeDescription {
  TypeDescription() = default;
  TypeDescription(VARTYPE type, VARTYPE pointsTo = VT_EMPTY, std::u16string user = {})
      : vt(type), pointee(pointsTo), userType(std::move(user)) {}
  VARTYPE vt = VT_EMPTY;
  VARTYPE pointee = VT_EMPTY;  // VT_PTR: the type pointed to
  std::u16string userType;     // VT_USERDEFINED (or VT_PTR to it): a type of the library
};

struct ParamDescription {
  std::u16string name;
  TypeDescription type;
  USHORT flags = PARAMFLAG_NONE;
};

struct FuncDescription {
  MEMBERID memid = 0;
  std::u16string name;
  std::u16string help;
  std::vector<ParamDescription> params;
  TypeDescription result{VT_HRESULT};
};

struct ImplDescription {
  std::u16string type;  // the name of an interface of the library
  INT flags = 0;
};

struct TypeInfoDescription {
  TYPEKIND kind = TKIND_INTERFACE;
  GUID guid{};
  std::u16string name;
  std::u16string help;
  WORD flags = 0;
  std::u16string base;       // interfaces: the interface derived from (IUnknown, IDispatch)
  TypeDescription alias;     // aliases: the type named
  std::vector<FuncDescription> funcs;
  std::vector<ImplDescription> implTypes;  // coclasses
};

struct TypeLibDescription {
  GUID libid{};
  WORD major = 1;
  WORD minor = 0;
  LCID lcid = 0;
  SYSKIND syskind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
  std::u16string name;
  std::u16string help;
  std::vector<std::u16string> imports;
  std::vector<TypeInfoDescription> types;
};

std::string WriteTypeLibTable(const TypeLibDescription& library);
// False for bytes that are not a whole table.
bool ReadTypeLibTable(std::string_view bytes, TypeLibDescription& library);
// A type library object over a table, as LoadTypeLib makes it.
HRESULT CreateTypeLib(const TypeLibDescription& library, ITypeLib** result);

// Owns a VARIANT for the length of a scope.
struct Variant : VARIANT {
  Variant() { VariantInit(this); }
  ~Variant() { VariantClear(this); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

}  // namespace qv::com
