// Uniform data transfer: the formats and media a data object hands out, the advise sink
// that hears of changes, the data object itself, and the data advise holder that keeps a
// data object's advise connections and tells them of a change.
//
//   IDataAdviseHolder* holder = nullptr;
//   CreateDataAdviseHolder(&holder);
//   holder->Advise(dataObject, &format, ADVF_PRIMEFIRST, sink, &connection);
//   holder->SendOnDataChange(dataObject, 0, 0);  // each sink hears OnDataChange
#pragma once

#include "com/com.h"

typedef HANDLE HBITMAP;
typedef HANDLE HGLOBAL;
typedef WORD CLIPFORMAT;

#define CF_BITMAP 2
#define CF_METAFILEPICT 3
#define CF_DIB 8
#define CF_ENHMETAFILE 14

#define TYMED_NULL 0u
#define TYMED_HGLOBAL 1u
#define TYMED_FILE 2u
#define TYMED_ISTREAM 4u
#define TYMED_ISTORAGE 8u
#define TYMED_GDI 16u
#define TYMED_MFPICT 32u
#define TYMED_ENHMF 64u

#define DVASPECT_THUMBNAIL 2u
#define DVASPECT_ICON 4u
#define DVASPECT_DOCPRINT 8u

#define DATADIR_GET 1u
#define DATADIR_SET 2u

#define ADVF_NODATA 1u
#define ADVF_PRIMEFIRST 2u
#define ADVF_ONLYONCE 4u
#define ADVF_DATAONSTOP 64u

#define OLE_E_ADVISENOTSUPPORTED static_cast<HRESULT>(0x80040003u)
#define OLE_E_NOCONNECTION static_cast<HRESULT>(0x80040004u)
#define DV_E_FORMATETC static_cast<HRESULT>(0x80040064u)
#define DV_E_DVTARGETDEVICE static_cast<HRESULT>(0x80040065u)
#define DV_E_LINDEX static_cast<HRESULT>(0x80040068u)
#define DV_E_TYMED static_cast<HRESULT>(0x80040069u)
#define DV_E_DVASPECT static_cast<HRESULT>(0x8004006Bu)

extern const IID IID_IDataObject;
extern const IID IID_IAdviseSink;
extern const IID IID_IEnumFORMATETC;
extern const IID IID_IEnumSTATDATA;
extern const IID IID_IDataAdviseHolder;

typedef struct tagDVTARGETDEVICE {
  DWORD tdSize;
  WORD tdDriverNameOffset;
  WORD tdDeviceNameOffset;
  WORD tdPortNameOffset;
  WORD tdExtDevmodeOffset;
  BYTE tdData[1];
} DVTARGETDEVICE;

typedef struct tagFORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
} FORMATETC;

// A medium: the handle, stream or storage named by tymed. When pUnkForRelease is set it
// owns the medium and ReleaseStgMedium only releases it; otherwise the receiver owns it.
typedef struct tagSTGMEDIUM {
  DWORD tymed;
  union {
    HBITMAP hBitmap;
    HANDLE hMetaFilePict;
    HANDLE hEnhMetaFile;
    HGLOBAL hGlobal;
    OLECHAR* lpszFileName;
    IStream* pstm;
    struct IStorage* pstg;
  };
  IUnknown* pUnkForRelease;
} STGMEDIUM;

struct IMoniker;

struct IAdviseSink : IUnknown {
  virtual void OnDataChange(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual void OnViewChange(DWORD aspect, LONG index) = 0;
  virtual void OnRename(IMoniker* moniker) = 0;
  virtual void OnSave() = 0;
  virtual void OnClose() = 0;
};

typedef struct tagSTATDATA {
  FORMATETC formatetc;
  DWORD advf;
  IAdviseSink* pAdvSink;  // AddRef'ed for the receiver
  DWORD dwConnection;
} STATDATA;

struct IEnumFORMATETC : IEnumOf<FORMATETC, IEnumFORMATETC> {};

struct IEnumSTATDATA : IEnumOf<STATDATA, IEnumSTATDATA> {};

struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* format, FORMATETC* canonical) = 0;
  virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
  virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
  virtual HRESULT DUnadvise(DWORD connection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** connections) = 0;
};

struct IDataAdviseHolder : IUnknown {
  // Keeps the sink (AddRef'ed) for the format; connections are numbered from 1. With
  // ADVF_PRIMEFIRST the sink hears OnDataChange at once. Formats for a target device are
  // refused with DV_E_DVTARGETDEVICE: this platform renders for the screen only.
  virtual HRESULT Advise(IDataObject* data, FORMATETC* format, DWORD flags, IAdviseSink* sink,
                         DWORD* connection) = 0;
  virtual HRESULT Unadvise(DWORD connection) = 0;
  // A snapshot of the connections, in the order they were made.
  virtual HRESULT EnumAdvise(IEnumSTATDATA** connections) = 0;
  // Each sink hears OnDataChange with the data rendered by data->GetData for its format
  // (an empty medium for ADVF_NODATA); an ADVF_ONLYONCE connection ends after it.
  virtual HRESULT SendOnDataChange(IDataObject* data, DWORD reserved, DWORD flags) = 0;
};

extern "C" {
HRESULT CreateDataAdviseHolder(IDataAdviseHolder** holder);
// Frees what the medium holds (bitmap, stream, storage) unless pUnkForRelease owns it, then
// releases pUnkForRelease; the medium is left empty.
void ReleaseStgMedium(STGMEDIUM* medium);
}
