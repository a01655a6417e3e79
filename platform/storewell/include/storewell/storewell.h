// The client's database of usage-statistics records, request counters and feature flags.
// Callers create items by interface name, fill them and hand them to the synchronous
// operations; every item is reference-counted and ends with its Release. Arrays of items
// cross in both directions as CIPtrArray.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/wintypes.h"

// The first operation of every item.
struct IDBItem {
  virtual LONG Release() = 0;
};

// Reference-counted array of items. Adding an item takes over the caller's reference;
// destroying the array releases every item. When the count drops to 0 the free function is
// called, or, when there is none, the deleting destructor.
class CIPtrArrayBase {
 public:
  typedef void (*FreeFunction)(CIPtrArrayBase* array);

  explicit CIPtrArrayBase(FreeFunction freeFunction = nullptr) : m_free(freeFunction) {}
  CIPtrArrayBase(const CIPtrArrayBase&) = delete;
  CIPtrArrayBase& operator=(const CIPtrArrayBase&) = delete;
  virtual ~CIPtrArrayBase() {
    for (uint32_t i = 0; i < m_count; ++i) {
      if (m_items[i]) m_items[i]->Release();
    }
    delete[] m_items;
  }

  LONG AddRef() { return __atomic_add_fetch(&m_refCount, 1, __ATOMIC_SEQ_CST); }
  LONG Release() {
    const LONG count = __atomic_sub_fetch(&m_refCount, 1, __ATOMIC_SEQ_CST);
    if (count == 0) {
      if (m_free)
        m_free(this);
      else
        delete this;
    }
    return count;
  }

  uint32_t GetCount() const { return m_count; }

 protected:
  void AddItem(IDBItem* item) {
    if (m_count == m_capacity) {
      const uint32_t capacity = m_capacity + 10;
      IDBItem** items = new IDBItem*[capacity]();
      for (uint32_t i = 0; i < m_count; ++i) items[i] = m_items[i];
      delete[] m_items;
      m_items = items;
      m_capacity = capacity;
    }
    if (m_items[m_count]) m_items[m_count]->Release();
    m_items[m_count++] = item;
  }
  IDBItem* ItemAt(uint32_t index) const { return index < m_count ? m_items[index] : nullptr; }

 private:
  IDBItem** m_items = nullptr;
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
  LONG m_refCount = 1;
  FreeFunction m_free = nullptr;
};

template <class T>
class CIPtrArray : public CIPtrArrayBase {
 public:
  explicit CIPtrArray(FreeFunction freeFunction = nullptr) : CIPtrArrayBase(freeFunction) {}
  void Add(T* item) { AddItem(item); }
  T* GetAt(uint32_t index) const { return static_cast<T*>(ItemAt(index)); }
};

// --- statistics --------------------------------------------------------------------------

// One stored record: its type ("pc.action", ...) and its JSON text.
struct IDBMetrix_CacheInfo : IDBItem {
  virtual void SetType(const WCHAR* type) = 0;
  virtual const WCHAR* GetType() = 0;
  virtual void SetContent(const WCHAR* content) = 0;
  virtual const WCHAR* GetContent() = 0;
};

// One write order: the records of the array are stored under the stamp.
struct IDBInMetrix_WriteMetrixInfo : IDBItem {
  virtual void SetStamp(int64_t stamp) = 0;
  virtual void SetArray(CIPtrArray<IDBMetrix_CacheInfo>* array) = 0;
};

// One update of the counter of a request type and name.
struct IDBMetrix_RequestInfo : IDBItem {
  virtual void SetType(int type) = 0;
  virtual void SetName(const WCHAR* name) = 0;
  virtual void SetCount(int count) = 0;
};

// --- feature flags -----------------------------------------------------------------------

// Query or update of a service's version, per service, account, company and client code.
struct IDB_FF_ServiceVersion_In : IDBItem {
  virtual void SetServiceName(const WCHAR* name) = 0;  // 49 characters at most
  virtual void SetAccount(const WCHAR* account) = 0;   // 128 at most
  virtual void SetCompany(const WCHAR* company) = 0;   // 128 at most
  virtual void SetClientCode(int code) = 0;
  virtual void SetVersion(int version) = 0;
};

// Answer of a service-version operation. Result 0: found or stored; the key is above 0 once
// the service is stored.
struct IDB_FF_ServiceVersion_Out : IDBItem {
  virtual int GetResult() = 0;
  virtual int GetKey() = 0;
  virtual int GetVersion() = 0;
};

// Query of the flags of one kind under one key.
struct IDB_FF_ReadFeatureInfo : IDBItem {
  virtual void SetKind(const WCHAR* kind) = 0;  // 49 characters at most
  virtual void SetKey(int key) = 0;
};

struct IDB_FF_Result : IDBItem {
  virtual int GetResult() = 0;
};

// One stored flag.
struct IDB_FF_FeatureInfo : IDBItem {
  virtual void SetKind(const WCHAR* kind) = 0;
  virtual void SetKey(int key) = 0;
  virtual void SetFlagId(int id) = 0;
  virtual int GetFlagId() = 0;
  virtual void SetValue(const WCHAR* value) = 0;  // 255 characters at most
  virtual const WCHAR* GetValue() = 0;
};

extern "C" {
// Create an item by interface name: 0 and the item (count 1) through out; -1 and null for a
// name this store does not know.
int DB_GetInstanceMetrix(const WCHAR* interfaceName, void** out);
// Every record of the order's array is stored with the order's stamp. 0 on success.
int DB_Sync_Metrix_WriteMetrixInfo(IDBInMetrix_WriteMetrixInfo* order, void* reserved);
// Adds the item's count to the counter of its type and name. 0 on success.
int DB_Sync_Metrix_UpdateRequestInfo(IDBMetrix_RequestInfo* update, void* reserved);
// Hands out the oldest stored record (one per call) in a new array; null when none is stored.
int DB_Sync_Metrix_ReadOnceMetrixInfo(CIPtrArray<IDBMetrix_CacheInfo>** out, void* reserved);
// Removes the stored records of an array that ReadOnce handed out.
int DB_Sync_Metrix_RemoveMetrixInfo(CIPtrArray<IDBMetrix_CacheInfo>* array, void* reserved);

int DB_GetInstanceTogglebox(const WCHAR* interfaceName, void** out);
int DB_Sync_FF_GetServiceVersion(IDB_FF_ServiceVersion_In* query, IDB_FF_ServiceVersion_Out** result,
                                 void* reserved);
int DB_Sync_FF_UpdateServiceVersion(IDB_FF_ServiceVersion_In* query, IDB_FF_ServiceVersion_Out** result);
// The flags of the query's kind and key in ascending id order.
int DB_Sync_FF_ReadFeatureInfo(IDB_FF_ReadFeatureInfo* query, CIPtrArray<IDB_FF_FeatureInfo>** flags,
                               IDB_FF_Result** result);
// Replaces the stored flags of every kind and key that the array names by the array's flags.
int DB_Sync_FF_WriteFeatureInfo(CIPtrArray<IDB_FF_FeatureInfo>* flags, IDB_FF_Result** result);
}

namespace storewell {

// The database file; by default storewell.db in the application folder. Changing it closes
// the open database; the next operation opens the new file.
void SetDatabasePath(const std::string& path);
std::string DatabasePath();

// What tests read.
struct MetrixRecord {
  int64_t id = 0;
  std::u16string type;
  std::u16string content;
  int64_t stamp = 0;
};
std::vector<MetrixRecord> MetrixRecords();
int64_t RequestCount(int type, const std::u16string& name);
struct StoredFlag {
  int id = 0;
  std::u16string value;
};
std::vector<StoredFlag> Flags(const std::u16string& kind, int key);
// Version and key of a stored service, or false when it is not stored.
bool ServiceVersion(const std::u16string& service, const std::u16string& account, const std::u16string& company,
                    int clientCode, int* key, int* version);
// Empties every table.
void Clear();

}  // namespace storewell
