// The image control's identity and its dual interface, as the client and the installer know them.
#pragma once

#include "com/com.h"
#include "com/ole.h"
#include "com/oleauto.h"
#include "gdi/gdi.h"

// {4E70D2C8-6B0F-4F87-BF35-E57502422B3B}
inline constexpr CLSID CLSID_ImageOleRender = {0x4E70D2C8, 0x6B0F, 0x4F87, {0xBF, 0x35, 0xE5, 0x75, 0x02, 0x42, 0x2B, 0x3B}};
// {38E2C513-4114-4170-ACE1-CF395BBFAC4D}
inline constexpr IID IID_IImageOleRender = {0x38E2C513, 0x4114, 0x4170, {0xAC, 0xE1, 0xCF, 0x39, 0x5B, 0xBF, 0xAC, 0x4D}};
// {EF2756DA-C2FC-487D-BD85-3EB0405C44D9}
inline constexpr IID DIID__IImageOleRenderEvents = {0xEF2756DA, 0xC2FC, 0x487D, {0xBD, 0x85, 0x3E, 0xB0, 0x40, 0x5C, 0x44, 0xD9}};
// {ACFCE42A-CD86-4A4C-8E48-EF7F431F978C}
inline constexpr GUID LIBID_PicpaintLib = {0xACFCE42A, 0xCD86, 0x4A4C, {0x8E, 0x48, 0xEF, 0x7F, 0x43, 0x1F, 0x97, 0x8C}};
// {758114B6-CC83-4BA0-95C3-045E0823A1F8}
inline constexpr GUID APPID_Picpaint = {0x758114B6, 0xCC83, 0x4BA0, {0x95, 0xC3, 0x04, 0x5E, 0x08, 0x23, 0xA1, 0xF8}};

// The interface's methods, written once: the virtual table, the control's declarations and
// the type library are all expanded from these rows. One row per method in DISPID order
// (1..30, the same order as the slots after IDispatch's seven): X(name, help string,
// parameters...), each parameter P(type-library direction, C++ type, name, type-library
// type as the arguments of a qv::com::TypeDescription).
#define PICPAINT_IMAGEOLERENDER_METHODS(X, P)                                                                    \
  X(LoadFromFile, "method LoadFromFile", P(PARAMFLAG_FIN, BSTR, lpsFileName, (VT_BSTR)))                          \
  X(LoadFromBuffer, "method LoadFromBuffer", P(PARAMFLAG_FIN, BYTE*, lpBuffer, (VT_PTR, VT_UI1)),                \
    P(PARAMFLAG_NONE, LONG, len, (VT_I4)))                                                                        \
  X(SaveAs, "method SaveAs", P(PARAMFLAG_FIN, BSTR, lpsFileName, (VT_BSTR)))                                      \
  X(GetImageTypeName, "method GetImageTypeName",                                                                 \
    P(PARAMFLAG_FIN | PARAMFLAG_FOUT, BSTR*, pszName, (VT_PTR, VT_BSTR)))                                         \
  X(NoInvalidateDraw, "no invalidate richedit but you must set background color",                                \
    P(PARAMFLAG_NONE, ULONG, clrBK, (VT_UI4)))                                                                    \
  X(SetName, "method SetName", P(PARAMFLAG_FIN, BSTR, lpsName, (VT_BSTR)))                                        \
  X(GetName, "method GetName", P(PARAMFLAG_FOUT, BSTR*, lpsName, (VT_PTR, VT_BSTR)))                              \
  X(SetZoom, "method SetZoom", P(PARAMFLAG_FIN, LONG, bZoom, (VT_I4)))                                            \
  X(GetZoom, "method GetZoom", P(PARAMFLAG_FOUT, LONG*, bZoom, (VT_PTR, VT_I4)))                                  \
  X(GetZoomPercent, "method GetZoomPercent", P(PARAMFLAG_FOUT, INT*, percent, (VT_PTR, VT_INT)))                  \
  X(ZoomDeal, "method ZoomDeal")                                                                                  \
  X(GetImgWidth, "method GetImgWidth", P(PARAMFLAG_FOUT, INT*, width, (VT_PTR, VT_INT)))                          \
  X(GetImgHeight, "method GetImgHeight", P(PARAMFLAG_FOUT, INT*, height, (VT_PTR, VT_INT)))                       \
  X(GetCurObjectRect, "method GetCurObjectRect", P(PARAMFLAG_FOUT, INT*, left, (VT_PTR, VT_INT)),                 \
    P(PARAMFLAG_FOUT, INT*, top, (VT_PTR, VT_INT)), P(PARAMFLAG_FOUT, INT*, right, (VT_PTR, VT_INT)),             \
    P(PARAMFLAG_FOUT, INT*, bottom, (VT_PTR, VT_INT)))                                                            \
  X(IsGifImage, "method IsGifImage", P(PARAMFLAG_FOUT, LONG*, bGif, (VT_PTR, VT_I4)))                             \
  X(LoadFileToGlobal, "method LoadFromFileToGlobal", P(PARAMFLAG_FIN, BSTR, lpsFileName, (VT_BSTR)),              \
    P(PARAMFLAG_FOUT, ULONG*, pID, (VT_PTR, VT_UI4)))                                                             \
  X(LoadBufferToGlobal, "method LoadFromBufferToGlobal", P(PARAMFLAG_FIN, BYTE*, lpBuffer, (VT_PTR, VT_UI1)),    \
    P(PARAMFLAG_FIN, LONG, len, (VT_I4)), P(PARAMFLAG_FOUT, ULONG*, pID, (VT_PTR, VT_UI4)))                       \
  X(RemoveGlobal, "method RemoveGlobal", P(PARAMFLAG_FIN, LONG, id, (VT_I4)))                                     \
  X(SetLoadFromGlobal, "method SetLoadFromGlobal", P(PARAMFLAG_FIN, LONG, id, (VT_I4)))                           \
  X(LoadZoomImageFromFile, "method SetZoomImage", P(PARAMFLAG_FIN, BSTR, lpsFileName, (VT_BSTR)))                 \
  X(LoadZoomImageFromBuffer, "method LoadZoomImageFromBuffer",                                                   \
    P(PARAMFLAG_FIN, BYTE*, lpBuffer, (VT_PTR, VT_UI1)), P(PARAMFLAG_NONE, LONG, len, (VT_I4)))                   \
  X(LoadFileAndZoomFileToGlobal, "method LoadFileAndZoomFileToGlobal",                                           \
    P(PARAMFLAG_FIN, BSTR, lpsFileName, (VT_BSTR)), P(PARAMFLAG_FIN, BSTR, lpsFileNameZoom, (VT_BSTR)),           \
    P(PARAMFLAG_FOUT, ULONG*, pID, (VT_PTR, VT_UI4)))                                                             \
  X(LoadBufferAndZoomBufferToGlobal, "method LoadBufferAndZoomBufferToGlobal",                                   \
    P(PARAMFLAG_FIN, BYTE*, lpBuffer, (VT_PTR, VT_UI1)), P(PARAMFLAG_FIN, LONG, len, (VT_I4)),                    \
    P(PARAMFLAG_FIN, BYTE*, lpBufferZoom, (VT_PTR, VT_UI1)), P(PARAMFLAG_FIN, LONG, lenZoom, (VT_I4)),            \
    P(PARAMFLAG_FOUT, ULONG*, pID, (VT_PTR, VT_UI4)))                                                             \
  X(GetCurObjectZoomRect, "method GetCurObjectZoomRect", P(PARAMFLAG_FOUT, INT*, left, (VT_PTR, VT_INT)),         \
    P(PARAMFLAG_FOUT, INT*, top, (VT_PTR, VT_INT)), P(PARAMFLAG_FOUT, INT*, right, (VT_PTR, VT_INT)),             \
    P(PARAMFLAG_FOUT, INT*, bottom, (VT_PTR, VT_INT)))                                                            \
  X(SetTextHostServices, "method SetTextHost:use windowless richedit only",                                      \
    P(PARAMFLAG_FIN, IUnknown*, pTextHost, (VT_UNKNOWN)), P(PARAMFLAG_FIN, IUnknown*, pTextServices, (VT_UNKNOWN))) \
  X(GetImgBufferSize, "method GetImgBufferSize", P(PARAMFLAG_FOUT, BYTE*, pBuffer, (VT_PTR, VT_UI1)),             \
    P(PARAMFLAG_FIN, INT, bufferLen, (VT_INT)), P(PARAMFLAG_FOUT, INT*, bufferLenOut, (VT_PTR, VT_INT)))          \
  X(SaveAsByExtension, "method SaveAsByExtension", P(PARAMFLAG_FIN, BSTR, lpsFileName, (VT_BSTR)))                \
  X(CustomSize, "method CustomSize", P(PARAMFLAG_FIN, LONG, bCustomSize, (VT_I4)))                                \
  X(IsCustomSize, "method IsCustomSize", P(PARAMFLAG_FOUT, LONG*, pbCustomSize, (VT_PTR, VT_I4)))                 \
  X(LoadFromHBITMAP, "method LoadFromHBITMAP",                                                                   \
    P(PARAMFLAG_FIN, HBITMAP, hBmpSrc, (VT_USERDEFINED, VT_EMPTY, u"wireHBITMAP")))

// A parameter as C++ declares it.
#define PICPAINT_CPP_PARAM(direction, type, name, tlbType) type name
// Turns one row of the method table into a pure virtual declaration. The help string is dropped,
// and whatever follows it has already been cut down by PICPAINT_CPP_PARAM to a type and a name.
// The LoadFromBuffer row therefore becomes virtual HRESULT LoadFromBuffer(BYTE* lpBuffer, LONG
// len) = 0, and the ZoomDeal row, which has no parameters, gets an empty list. The parentheses
// around the type-library column matter: they keep a pair such as (VT_PTR, VT_UI1) together as a
// single macro argument, where a bare comma would split it and shift the arguments.
#define PICPAINT_PURE_METHOD(name, help, ...) virtual HRESULT name(__VA_ARGS__) = 0;

// Binary contract with clients: calls go through the virtual table by position, so the slot order
// is as fixed as the IID. Counting slots from zero, IDispatch fills 0 to 6 and a method's slot is
// its DISPID plus 6: LoadFromFile is 7, SetZoom (DISPID 8) is 14 and LoadFromHBITMAP (DISPID 30)
// is 36. A row inserted, removed or moved shifts the later slots, and an already built client
// would then call the wrong method. A virtual destructor would take a slot too, so none is
// declared here. By COM's rules a changed interface needs a new IID.
struct IImageOleRender : IDispatch {
  // The same rows, expanded with PICPAINT_OVERRIDE_METHOD, declare the overrides in
  // CImageOleRender, so a changed parameter type alters both declarations together and a
  // definition left behind no longer compiles. The type-library column has no such check, because
  // PICPAINT_CPP_PARAM discards it along with the direction flags. Keep it in step by hand: LONG*
  // goes with (VT_PTR, VT_I4) as in GetZoom, and INT* with (VT_PTR, VT_INT) as in GetImgWidth. A
  // mismatch would compile here and show up only for callers that rely on the type library, such
  // as those going through IDispatch.
  PICPAINT_IMAGEOLERENDER_METHODS(PICPAINT_PURE_METHOD, PICPAINT_CPP_PARAM)
};
