/*
 * Keeps a list of advise connections for a data object and notifies their sinks when the data
 * changes. Advise stores a counted sink under a new number, and SendOnDataChange renders the data
 * for each connection through Send. Sinks may call back into the holder while being notified, so
 * the list is changed and walked with that in mind. The medium passed to a sink is freed here once
 * the sink returns.
 */
#include <vector>

#include "com/counted.h"
#include "com/enumerator.h"
#include "com/ole.h"
#include "com/oledata.h"
#include "gdi/gdi.h"

namespace {

class DataAdviseHolder final : public qv::com::Counted<IDataAdviseHolder> {
 public:
  DataAdviseHolder() : Counted(IID_IDataAdviseHolder) {}

  HRESULT Advise(IDataObject* data, FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override {
    // Cleared first, so a refused call leaves 0, which is not a number the count starts with.
    if (connection) *connection = 0;
    if (!format || !sink || !connection) return E_INVALIDARG;
    if (format->ptd) return DV_E_DVTARGETDEVICE;
    sink->AddRef();
    STATDATA entry{*format, flags, sink, nextConnection_++};
    connections_.push_back(entry);
    *connection = entry.dwConnection;
    // The entry must be in the list by now: with ADVF_ONLYONCE as well, Send ends the connection
    // through Unadvise, and the number returned is then already spent.
    if ((flags & ADVF_PRIMEFIRST) && data) Send(data, entry);
    return S_OK;
  }

  HRESULT Unadvise(DWORD connection) override {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->dwConnection != connection) continue;
      IAdviseSink* sink = it->pAdvSink;
      // Erased before the Release, which may run the sink's own code and lead back into this list.
      connections_.erase(it);
      sink->Release();
      return S_OK;
    }
    return OLE_E_NOCONNECTION;
  }

  HRESULT EnumAdvise(IEnumSTATDATA** connections) override {
    if (!connections) return E_POINTER;
    *connections = qv::com::NewEnumerator<IEnumSTATDATA>(IID_IEnumSTATDATA, connections_);
    return S_OK;
  }

  HRESULT SendOnDataChange(IDataObject* data, DWORD, DWORD) override {
    if (!data) return E_POINTER;
    // A sink may advise or unadvise from its notification, so walk a copy that holds its
    // own references.
    std::vector<STATDATA> now = connections_;
    for (STATDATA& entry : now) entry.pAdvSink->AddRef();
    for (STATDATA& entry : now) {
      // An earlier sink may have ended a later connection: if sink 1 unadvises 2, the copy still
      // holds 2 but it is skipped. Connections added meanwhile wait for the next change.
      if (Connected(entry.dwConnection)) Send(data, entry);
    }
    for (STATDATA& entry : now) entry.pAdvSink->Release();
    return S_OK;
  }

 private:
  ~DataAdviseHolder() override {
    for (STATDATA& entry : connections_) entry.pAdvSink->Release();
  }

  bool Connected(DWORD connection) const {
    for (const STATDATA& entry : connections_) {
      if (entry.dwConnection == connection) return true;
    }
    return false;
  }

  void Send(IDataObject* data, STATDATA entry) {
    STGMEDIUM medium{};
    medium.tymed = TYMED_NULL;
    // A sink whose format cannot be rendered now hears nothing this time.
    if (!(entry.advf & ADVF_NODATA) && FAILED(data->GetData(&entry.formatetc, &medium))) return;
    entry.pAdvSink->OnDataChange(&entry.formatetc, &medium);
    ReleaseStgMedium(&medium);
    // Reached only after a notification, so a failed GetData keeps the one-time connection alive.
    // If the sink has already unadvised itself, Unadvise finds nothing and does no harm.
    if (entry.advf & ADVF_ONLYONCE) Unadvise(entry.dwConnection);
  }

  std::vector<STATDATA> connections_;
  DWORD nextConnection_ = 1;
};

}  // namespace

extern "C" HRESULT CreateDataAdviseHolder(IDataAdviseHolder** holder) {
  if (!holder) return E_POINTER;
  *holder = new DataAdviseHolder();
  return S_OK;
}

extern "C" void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  // Streams and storages are counted objects: their reference goes whoever owns the medium.
  if (medium->tymed == TYMED_ISTREAM && medium->pstm) {
    medium->pstm->Release();
  } else if (medium->tymed == TYMED_ISTORAGE && medium->pstg) {
    medium->pstg->Release();
  } else if (medium->tymed == TYMED_GDI && medium->hBitmap && !medium->pUnkForRelease) {
    DeleteObject(medium->hBitmap);
  }
  // Released last, after the medium's own content; the medium is then emptied, so a second call
  // does nothing.
  if (medium->pUnkForRelease) medium->pUnkForRelease->Release();
  *medium = STGMEDIUM{};
}
