// The OLE, automation and rich-edit interfaces an embedded control meets: the parts of
// IOleObject, IViewObject, IPersistStreamInit, IPersistStorage and IDispatch it serves,
// and the host's client site, advise sink, IRichEditOle, the text object model
// (ITextDocument, ITextRange) and the windowless host (ITextHost, ITextServices).
#pragma once

#include "com/com.h"
#include "com/hostwindow.h"
#include "com/oleauto.h"
#include "com/oledata.h"
typedef HANDLE HDC;

#define OLEIVERB_PRIMARY 0
#define OLEIVERB_SHOW (-1)
#define OLEIVERB_OPEN (-2)
#define OLEIVERB_HIDE (-3)

#define EM_POSFROMCHAR 0x00D6u
#define EM_GETOLEINTERFACE 0x043Cu
#define ES_AUTOHSCROLL 0x0080u
#define REO_GETOBJ_POLEOBJ 0x00000001u
#define tomStart 32
#define TA_LEFT 0
#define TA_RIGHT 2
#define TA_BOTTOM 8

#define OLECLOSE_SAVEIFDIRTY 0u
#define OLECLOSE_NOSAVE 1u

extern const IID IID_IOleObject;
extern const IID IID_IOleClientSite;
extern const IID IID_IOleWindow;
extern const IID IID_IOleInPlaceSite;
extern const IID IID_IViewObject;
extern const IID IID_IViewObject2;
extern const IID IID_IPersist;
extern const IID IID_IPersistStreamInit;
extern const IID IID_IPersistStorage;
extern const IID IID_IStorage;
extern const IID IID_IRichEditOle;
extern const IID IID_ITextDocument;


struct IOleWindow : IUnknown {
  virtual HRESULT GetWindow(HWND* window) = 0;
};

struct IOleInPlaceSite : IOleWindow {};

struct IOleObject;

struct IOleClientSite : IUnknown {
  virtual HRESULT SaveObject() = 0;
};

struct IOleObject : IUnknown {
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
  virtual HRESULT Close(DWORD saveOption) = 0;
  virtual HRESULT DoVerb(LONG verb, void* message, IOleClientSite* site, LONG index, HWND parent,
                         const RECT* position) = 0;
  virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;
  virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
};

struct IViewObject : IUnknown {
  // Draws into the device context within the bounds (the other arguments of the full call are unused here).
  virtual HRESULT Draw(DWORD aspect, HDC dc, const RECT* bounds) = 0;
  virtual HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) = 0;
};

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistStreamInit : IPersist {
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
  virtual HRESULT InitNew() = 0;
};

#define STGM_SHARE_EXCLUSIVE 0x00000010u

// Named streams inside a storage.
struct IStorage : IUnknown {
  virtual HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                               IStream** stream) = 0;
  virtual HRESULT OpenStream(const OLECHAR* name, void* reserved1, DWORD mode, DWORD reserved2,
                             IStream** stream) = 0;
};

struct IPersistStorage : IPersist {
  virtual HRESULT Load(IStorage* storage) = 0;
  virtual HRESULT Save(IStorage* storage, BOOL sameAsLoad) = 0;
};

typedef struct _reobject {
  DWORD cbStruct;
  LONG cp;
  CLSID clsid;
  IOleObject* poleobj;
  void* pstg;
  IOleClientSite* polesite;
  SIZEL sizel;
  DWORD dvaspect;
  DWORD dwFlags;
  DWORD dwUser;
} REOBJECT;

struct IRichEditOle : IUnknown {
  virtual LONG GetObjectCount() = 0;
  // With REO_GETOBJ_POLEOBJ the object comes back AddRef'ed in poleobj.
  virtual HRESULT GetObject(LONG index, REOBJECT* object, DWORD flags) = 0;
};

struct ITextRange : IUnknown {
  virtual HRESULT GetPoint(LONG type, LONG* x, LONG* y) = 0;
};

struct ITextDocument : IUnknown {
  virtual HRESULT Range(LONG first, LONG limit, ITextRange** range) = 0;
};

struct ITextHost {
  virtual HRESULT TxGetClientRect(RECT* rect) = 0;
  virtual HRESULT TxGetScrollBars(DWORD* scrollBars) = 0;

 protected:
  ~ITextHost() = default;
};

struct ITextServices {
  virtual HRESULT TxSendMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;

 protected:
  ~ITextServices() = default;
};

namespace qv::com {
// A storage in memory: streams by name, kept while the storage lives.
IStorage* MemoryStorage();
}  // namespace qv::com
