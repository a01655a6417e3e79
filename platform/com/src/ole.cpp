/*
 * Defines the interface identifiers for OLE embedding and controls, and a storage that keeps its
 * streams in memory. MemoryStorage hands out such a storage; streams are created in it by name and
 * later reopened under the same name. The storage holds one reference to each stream until it is
 * destroyed, and callers get a reference of their own. Opening returns the same stream object
 * again, not a copy.
 */
#include "com/ole.h"
#include "com/counted.h"
#include "com/olecontrol.h"

#include <map>
#include <string>

// The macro supplies the closing semicolon, so its uses below carry none.
#define QV_OLE_IID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  const IID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
// For identifiers that differ only in their first field and share the common COM ending
// C000-000000000046.
#define QV_OLE_STD(name, d1) QV_OLE_IID(name, d1, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)

QV_OLE_IID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
QV_OLE_STD(IID_IOleObject, 0x00000112)
QV_OLE_STD(IID_IOleClientSite, 0x00000118)
QV_OLE_STD(IID_IOleWindow, 0x00000114)
QV_OLE_STD(IID_IOleInPlaceSite, 0x00000119)
QV_OLE_STD(IID_IViewObject, 0x0000010D)
QV_OLE_STD(IID_IViewObject2, 0x00000127)
QV_OLE_STD(IID_IAdviseSink, 0x0000010F)
QV_OLE_STD(IID_IPersist, 0x0000010C)
QV_OLE_STD(IID_IPersistStorage, 0x0000010A)
QV_OLE_STD(IID_IStorage, 0x0000000B)
QV_OLE_IID(IID_IPersistStreamInit, 0x7FD52380, 0x4E07, 0x101B, 0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13)
QV_OLE_IID(IID_IRichEditOle, 0x00020D00, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
QV_OLE_IID(IID_ITextDocument, 0x8CC497C0, 0xA1DF, 0x11CE, 0x80, 0x98, 0x00, 0xAA, 0x00, 0x47, 0xBE, 0x5D)
QV_OLE_IID(IID_IViewObjectEx, 0x3AF24292, 0x0C96, 0x11CE, 0xA0, 0xCF, 0x00, 0xAA, 0x00, 0x60, 0x0A, 0xB8)
QV_OLE_STD(IID_IOleInPlaceObject, 0x00000113)
QV_OLE_IID(IID_IOleInPlaceObjectWindowless, 0x1C2056CC, 0x5EF4, 0x101B, 0x8B, 0xC8, 0x00, 0xAA, 0x00, 0x3E, 0x3B, 0x29)
QV_OLE_STD(IID_IOleInPlaceActiveObject, 0x00000117)
QV_OLE_IID(IID_IOleControl, 0xB196B288, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
QV_OLE_IID(IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
QV_OLE_IID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
QV_OLE_IID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
QV_OLE_IID(IID_ISpecifyPropertyPages, 0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
QV_OLE_IID(IID_IQuickActivate, 0xCF51ED10, 0x62FE, 0x11CF, 0xBF, 0x86, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0x36)
QV_OLE_STD(IID_IDataObject, 0x0000010E)
QV_OLE_IID(IID_IProvideClassInfo, 0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
QV_OLE_IID(IID_IProvideClassInfo2, 0xA6BC3AC0, 0xDBAA, 0x11CE, 0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51)
QV_OLE_STD(IID_IEnumFORMATETC, 0x00000103)
QV_OLE_STD(IID_IEnumSTATDATA, 0x00000105)
QV_OLE_STD(IID_IDataAdviseHolder, 0x00000110)
QV_OLE_IID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
QV_OLE_IID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
QV_OLE_IID(IID_IPropertyNotifySink, 0x9BFBBC02, 0xEFF1, 0x101A, 0x84, 0xED, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)

namespace {

// Access modes and reserved arguments are ignored. Names are compared exactly, including case,
// because they are keys of a std::u16string map.
class MemoryStorageImpl final : public qv::com::Counted<IStorage> {
 public:
  MemoryStorageImpl() : Counted(IID_IStorage) {}
  HRESULT CreateStream(const OLECHAR* name, DWORD, DWORD, DWORD, IStream** stream) override {
    if (!name || !stream) return E_POINTER;
    std::u16string key(name);
    if (streams_.count(key)) return static_cast<HRESULT>(0x80030050u);  // STG_E_FILEALREADYEXISTS
    IStream* created = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &created);
    // The reference from creation stays with the map, and the AddRef that follows is the caller's.
    // Without it the caller's Release would free a stream the map still points to.
    streams_[key] = created;
    created->AddRef();
    *stream = created;
    return S_OK;
  }
  HRESULT OpenStream(const OLECHAR* name, void*, DWORD, DWORD, IStream** stream) override {
    if (!name || !stream) return E_POINTER;
    auto it = streams_.find(name);
    if (it == streams_.end()) return STG_E_FILENOTFOUND;
    // The stream has one seek position shared by its users, so it is rewound to let a new reader
    // start at the first byte. This also moves the position for anyone who still holds the stream
    // from an earlier open.
    LARGE_INTEGER start{0};
    it->second->Seek(start, STREAM_SEEK_SET, nullptr);
    it->second->AddRef();
    *stream = it->second;
    return S_OK;
  }

 private:
  ~MemoryStorageImpl() override {
    // Gives up only the map's references; a stream that a caller still holds outlives the storage.
    for (auto& entry : streams_) entry.second->Release();
  }
  std::map<std::u16string, IStream*> streams_;
};

}  // namespace

namespace qv::com {
IStorage* MemoryStorage() { return new MemoryStorageImpl(); }
}  // namespace qv::com

// This file's own macros end with it (a unity build compiles the next file after it).
#undef QV_OLE_IID
#undef QV_OLE_STD
