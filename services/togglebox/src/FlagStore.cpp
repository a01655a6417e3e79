// The flag sets kept in the client's database, per account, company and service.
#include "ToggleboxData.h"
#include "storewell/storewell.h"
#include "win32/textconv.h"

namespace togglebox {
namespace {

// A narrow text as the database takes it: UTF-16, cut to fit `capacity` characters with the
// terminator.
std::u16string Wide(const std::string& text, size_t capacity) {
  std::u16string wide = qv::Utf8ToUtf16(text);
  // The capacity counts UTF-16 units with the terminator, so 50 leaves at most 49 units of text.
  if (wide.size() >= capacity) wide.resize(capacity - 1);
  return wide;
}

// A stored value as narrow text of at most 255 bytes, never cut inside a character.
std::string Narrow(const WCHAR* text) {
  std::string narrow = qv::Utf16ToUtf8(qv::WideView(text));
  if (narrow.size() > 255) {
    // Steps back from byte 255 while it is a continuation byte. If a two-byte character fills
    // bytes 254 and 255, the cut moves to 254 and the whole character goes.
    size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(narrow[cut]) & 0xC0) == 0x80) --cut;
    narrow.resize(cut);
  }
  return narrow;
}

template <class Item>
Item* NewItem(const char16_t* name) {
  // The cast is unchecked, so the name must be that of the Item type. The caller owns the result
  // and must release it.
  void* item = nullptr;
  if (DB_GetInstanceTogglebox(name, &item) != 0) return nullptr;
  return static_cast<Item*>(item);
}

// Releases a database item at the end of the scope, whichever return is taken; null is allowed. It
// must not be copied, as both copies would release the same item.
template <class Item>
struct Released {
  Item* item;
  ~Released() {
    if (item) item->Release();
  }
};

// Matches the plain new in WriteFeatureInfo, where it is handed to the array.
void FreeFeatureArray(CIPtrArrayBase* array) { delete array; }

}  // namespace

// Fills both tables from the database under one lock, so Lookup never sees them half loaded.
void CToggleboxData::LoadFromStore() {
  std::lock_guard<std::mutex> lock(m_storeLock);
  int key = GetServiceKey(kFeatureFlags.serviceName);
  // Cleared first because ReadFeatureInfo adds with emplace, which would keep an old value under
  // the same id.
  m_flags.clear();
  ReadFeatureInfo(kFeatureFlags.kind, key, &m_flags);
  key = GetServiceKey(kDetention.serviceName);
  m_detention.clear();
  ReadFeatureInfo(kDetention.kind, key, &m_detention);
}

namespace {

// Builds the query shared by the key, version and update calls, so that all three name the same
// row by service, account, company and client code. Account and company are cut to 128 units. The
// caller releases the query.
IDB_FF_ServiceVersion_In* ServiceQuery(const char* serviceName, const std::string& account,
                                       const std::string& company, int clientCode) {
  auto* query = NewItem<IDB_FF_ServiceVersion_In>(u"IDB_FF_ServiceVersion_In");
  if (!query) return nullptr;
  query->SetServiceName(Wide(serviceName, 50).c_str());
  query->SetAccount(Wide(account, 129).c_str());
  query->SetCompany(Wide(company, 129).c_str());
  query->SetClientCode(clientCode);
  return query;
}

}  // namespace

// The key ties stored flags to one service, account and company. A missing result or a key of 0 or
// less gives -1, which ProcResponse takes as nowhere to store.
int CToggleboxData::GetServiceKey(const char* serviceName) {
  Released<IDB_FF_ServiceVersion_In> query{ServiceQuery(serviceName, Account(), Company(), m_clientCode)};
  if (!query.item) return -1;
  IDB_FF_ServiceVersion_Out* out = nullptr;
  DB_Sync_FF_GetServiceVersion(query.item, &out, nullptr);
  Released<IDB_FF_ServiceVersion_Out> result{out};
  if (!result.item) return -1;
  return result.item->GetKey() > 0 ? result.item->GetKey() : -1;
}

// Falls back to 0, the version Fetch then sends.
int CToggleboxData::GetServiceVersion(const char* serviceName) {
  Released<IDB_FF_ServiceVersion_In> query{ServiceQuery(serviceName, Account(), Company(), m_clientCode)};
  if (!query.item) return 0;
  IDB_FF_ServiceVersion_Out* out = nullptr;
  DB_Sync_FF_GetServiceVersion(query.item, &out, nullptr);
  Released<IDB_FF_ServiceVersion_Out> result{out};
  if (!result.item) return 0;
  return result.item->GetVersion() > 0 ? result.item->GetVersion() : 0;
}

// True only when the database gives a result and that result is 0.
bool CToggleboxData::UpdateServiceVersion(const char* serviceName, int version) {
  Released<IDB_FF_ServiceVersion_In> query{ServiceQuery(serviceName, Account(), Company(), m_clientCode)};
  if (!query.item) return false;
  query.item->SetVersion(version);
  IDB_FF_ServiceVersion_Out* out = nullptr;
  DB_Sync_FF_UpdateServiceVersion(query.item, &out);
  Released<IDB_FF_ServiceVersion_Out> result{out};
  return result.item && result.item->GetResult() == 0;
}

// Adds to the table without clearing it; on any failure the table stays as it was.
void CToggleboxData::ReadFeatureInfo(const char* kind, int key, FlagTable* table) {
  Released<IDB_FF_ReadFeatureInfo> query{NewItem<IDB_FF_ReadFeatureInfo>(u"IDB_FF_ReadFeatureInfo")};
  if (!query.item) return;
  query.item->SetKind(Wide(kind, 50).c_str());
  query.item->SetKey(key);
  CIPtrArray<IDB_FF_FeatureInfo>* flags = nullptr;
  IDB_FF_Result* out = nullptr;
  DB_Sync_FF_ReadFeatureInfo(query.item, &flags, &out);
  Released<IDB_FF_Result> result{out};
  // Both the list and a result of 0 are needed, but the list is released below even when the
  // result reports a failure.
  if (flags && result.item && result.item->GetResult() == 0) {
    for (uint32_t i = 0; i < flags->GetCount(); ++i) {
      IDB_FF_FeatureInfo* flag = flags->GetAt(i);
      if (flag) table->emplace(flag->GetFlagId(), Narrow(flag->GetValue()));
    }
  }
  if (flags) flags->Release();
}

// Hands the set to the database in a single call. True only when the database reports 0.
bool CToggleboxData::WriteFeatureInfo(const FlagTable& table, const char* kind, int key) {
  auto* array = new CIPtrArray<IDB_FF_FeatureInfo>(FreeFeatureArray);
  const std::u16string wideKind = Wide(kind, 50);
  for (const auto& [id, value] : table) {
    auto* flag = NewItem<IDB_FF_FeatureInfo>(u"IDB_FF_FeatureInfo");
    // A flag whose item cannot be made is left out and the others are still written.
    if (!flag) continue;
    flag->SetKind(wideKind.c_str());
    flag->SetKey(key);
    flag->SetFlagId(id);
    // At most 255 units of a value are stored, while the table in memory keeps it whole.
    flag->SetValue(Wide(value, 256).c_str());
    array->Add(flag);
  }
  IDB_FF_Result* out = nullptr;
  DB_Sync_FF_WriteFeatureInfo(array, &out);
  Released<IDB_FF_Result> result{out};
  array->Release();
  return result.item && result.item->GetResult() == 0;
}

}  // namespace togglebox
