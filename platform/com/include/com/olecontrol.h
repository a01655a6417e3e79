// The further interfaces an OLE control serves to its container: in-place and windowless
// activation, the richer view object, control and quick activation, error information,
// connection points, property pages and class information (the data object is in
// oledata.h). Methods are those containers call; shapes follow the system's, with device
// and message arguments kept opaque where no caller looks into them.
#pragma once

#include "com/ole.h"
#include "com/oleauto.h"

// These are declarations only: a source file that uses an IID links only if exactly one source
// file defines it.
extern const IID IID_IViewObjectEx;
extern const IID IID_IOleInPlaceObject;
extern const IID IID_IOleInPlaceObjectWindowless;
extern const IID IID_IOleInPlaceActiveObject;
extern const IID IID_IOleControl;
extern const IID IID_ISupportErrorInfo;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_ISpecifyPropertyPages;
extern const IID IID_IQuickActivate;
extern const IID IID_IProvideClassInfo;
extern const IID IID_IProvideClassInfo2;
extern const IID IID_IPropertyNotifySink;
extern const IID IID_IEnumConnections;
extern const IID IID_IEnumConnectionPoints;

// The unsigned literal has bit 31 set, so the cast yields a negative HRESULT, which FAILED reports
// as an error.
#define CONNECT_E_NOCONNECTION static_cast<HRESULT>(0x80040200u)
#define CONNECT_E_CANNOTCONNECT static_cast<HRESULT>(0x80040202u)

// These values travel in the hit argument of QueryHitPoint and QueryHitRect, not in the HRESULT: a
// miss is a successful call that stores 0.
#define HITRESULT_OUTSIDE 0u
#define HITRESULT_HIT 3u
#define GUIDKIND_DEFAULT_SOURCE_DISP_IID 1u

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

// A counted array. By COM convention the callee allocates pElems with the task allocator and the
// caller frees it.
typedef struct tagCAUUID {
  ULONG cElems;
  GUID* pElems;
} CAUUID;

// Both stay incomplete here, so code can pass their pointers along but cannot read a member or
// take a size.
typedef struct tagMSG MSG;
typedef struct tagCONTROLINFO CONTROLINFO;

// Virtual methods take their slots in declaration order after those of the base, so reordering or
// inserting one breaks callers built against the old order.
struct IViewObject2 : IViewObject {
  virtual HRESULT GetExtent(DWORD aspect, LONG index, void* targetDevice, SIZEL* size) = 0;
};

struct IViewObjectEx : IViewObject2 {
  virtual HRESULT GetRect(DWORD aspect, RECT* rect) = 0;
  virtual HRESULT GetViewStatus(DWORD* status) = 0;
  virtual HRESULT QueryHitPoint(DWORD aspect, const RECT* bounds, POINT location, LONG closeHint, DWORD* hit) = 0;
  virtual HRESULT QueryHitRect(DWORD aspect, const RECT* bounds, const RECT* location, LONG closeHint,
                               DWORD* hit) = 0;
  virtual HRESULT GetNaturalExtent(DWORD aspect, LONG index, void* targetDevice, HDC dc, void* info,
                                   SIZEL* size) = 0;
};

struct IOleInPlaceObject : IOleWindow {
  virtual HRESULT ContextSensitiveHelp(BOOL enterMode) = 0;
  virtual HRESULT InPlaceDeactivate() = 0;
  // Gives up only the user interface, such as menus and focus; the object stays in-place active
  // until InPlaceDeactivate.
  virtual HRESULT UIDeactivate() = 0;
  // Only the overlap of the two rectangles is visible: a position 200 wide with a clip covering
  // its left 150 shows 150, yet the object still lays itself out for 200.
  virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;
};

struct IOleInPlaceObjectWindowless : IOleInPlaceObject {
  // A windowless object receives no messages itself, so the container forwards them. S_OK means
  // handled, with the answer in result; S_FALSE asks the container for its default handling.
  virtual HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
  virtual HRESULT GetDropTarget(IUnknown** dropTarget) = 0;
};

struct IOleInPlaceActiveObject : IOleWindow {
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;
  virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
  virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
  virtual HRESULT ResizeBorder(const RECT* border, IUnknown* frame, BOOL frameWindow) = 0;
  virtual HRESULT EnableModeless(BOOL enable) = 0;
};

struct IOleControl : IUnknown {
  virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
  virtual HRESULT OnMnemonic(MSG* message) = 0;
  virtual HRESULT OnAmbientPropertyChange(DISPID id) = 0;
  virtual HRESULT FreezeEvents(BOOL freeze) = 0;
};

struct ISupportErrorInfo : IUnknown {
  // The negative answer is S_FALSE, which SUCCEEDED accepts, so callers must compare with S_OK.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

// Declared ahead because the connection point and its container name each other.
struct IConnectionPointContainer;

typedef struct tagCONNECTDATA {
  IUnknown* pUnk;  // AddRef'ed for the receiver
  DWORD dwCookie;
} CONNECTDATA;

struct IEnumConnections : IEnumOf<CONNECTDATA, IEnumConnections> {};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // The cookie stored here is what Unadvise needs to end this one connection; the caller must keep
  // it.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;
};

struct IEnumConnectionPoints : IEnumOf<IConnectionPoint*, IEnumConnectionPoints> {};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};

struct IPropertyNotifySink : IUnknown {
  virtual HRESULT OnChanged(DISPID id) = 0;
  // Asked before a change, where S_FALSE refuses it; OnChanged comes after the change and cannot
  // refuse.
  virtual HRESULT OnRequestEdit(DISPID id) = 0;
};

struct ISpecifyPropertyPages : IUnknown {
  virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// Filled by the container. The pointers are borrowed for the call, so a control must AddRef those
// it keeps.
typedef struct tagQACONTAINER {
  ULONG cbSize;
  IOleClientSite* pClientSite;
  IAdviseSink* pAdviseSink;
  IPropertyNotifySink* pPropertyNotifySink;
  IUnknown* pUnkEventSink;
} QACONTAINER;

// Filled by the control. The container needs the two cookies later to end the connections made
// during QuickActivate.
typedef struct tagQACONTROL {
  ULONG cbSize;
  DWORD dwMiscStatus;
  DWORD dwViewStatus;
  DWORD dwEventCookie;
  DWORD dwPropNotifyCookie;
  DWORD dwPointerActivationPolicy;
} QACONTROL;

struct IQuickActivate : IUnknown {
  virtual HRESULT QuickActivate(QACONTAINER* container, QACONTROL* control) = 0;
  virtual HRESULT SetContentExtent(SIZEL* size) = 0;
  virtual HRESULT GetContentExtent(SIZEL* size) = 0;
};

struct IProvideClassInfo : IUnknown {
  virtual HRESULT GetClassInfo(ITypeInfo** typeInfo) = 0;
};

struct IProvideClassInfo2 : IProvideClassInfo {
  // With GUIDKIND_DEFAULT_SOURCE_DISP_IID this yields the IID of the default event interface,
  // which the container can pass to FindConnectionPoint.
  virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;
};
