// The image control's identity and its dual interface, as the client and the installer know them.
#pragma once

#include "com/com.h"
#include "com/ole.h"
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

// Methods in DISPID order 1..30, after IDispatch's slots.
struct IImageOleRender : IDispatch {
  virtual HRESULT LoadFromFile(BSTR lpsFileName) = 0;
  virtual HRESULT LoadFromBuffer(BYTE* lpBuffer, LONG len) = 0;
  virtual HRESULT SaveAs(BSTR lpsFileName) = 0;
  virtual HRESULT GetImageTypeName(BSTR* pszName) = 0;
  virtual HRESULT NoInvalidateDraw(ULONG clrBK) = 0;
  virtual HRESULT SetName(BSTR lpsName) = 0;
  virtual HRESULT GetName(BSTR* lpsName) = 0;
  virtual HRESULT SetZoom(LONG bZoom) = 0;
  virtual HRESULT GetZoom(LONG* bZoom) = 0;
  virtual HRESULT GetZoomPercent(INT* percent) = 0;
  virtual HRESULT ZoomDeal() = 0;
  virtual HRESULT GetImgWidth(INT* width) = 0;
  virtual HRESULT GetImgHeight(INT* height) = 0;
  virtual HRESULT GetCurObjectRect(INT* left, INT* top, INT* right, INT* bottom) = 0;
  virtual HRESULT IsGifImage(LONG* bGif) = 0;
  virtual HRESULT LoadFileToGlobal(BSTR lpsFileName, ULONG* pID) = 0;
  virtual HRESULT LoadBufferToGlobal(BYTE* lpBuffer, LONG len, ULONG* pID) = 0;
  virtual HRESULT RemoveGlobal(LONG id) = 0;
  virtual HRESULT SetLoadFromGlobal(LONG id) = 0;
  virtual HRESULT LoadZoomImageFromFile(BSTR lpsFileName) = 0;
  virtual HRESULT LoadZoomImageFromBuffer(BYTE* lpBuffer, LONG len) = 0;
  virtual HRESULT LoadFileAndZoomFileToGlobal(BSTR lpsFileName, BSTR lpsFileNameZoom, ULONG* pID) = 0;
  virtual HRESULT LoadBufferAndZoomBufferToGlobal(BYTE* lpBuffer, LONG len, BYTE* lpBufferZoom, LONG lenZoom,
                                                  ULONG* pID) = 0;
  virtual HRESULT GetCurObjectZoomRect(INT* left, INT* top, INT* right, INT* bottom) = 0;
  virtual HRESULT SetTextHostServices(IUnknown* pTextHost, IUnknown* pTextServices) = 0;
  virtual HRESULT GetImgBufferSize(BYTE* pBuffer, INT bufferLen, INT* bufferLenOut) = 0;
  virtual HRESULT SaveAsByExtension(BSTR lpsFileName) = 0;
  virtual HRESULT CustomSize(LONG bCustomSize) = 0;
  virtual HRESULT IsCustomSize(LONG* pbCustomSize) = 0;
  virtual HRESULT LoadFromHBITMAP(HBITMAP hBmpSrc) = 0;
};
