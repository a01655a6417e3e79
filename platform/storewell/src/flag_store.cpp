// Feature-flag service versions and flag sets.
#include <map>
#include <set>
#include <utility>

#include "Database.h"
#include "storewell/storewell.h"

namespace storewell {
namespace {

// Keeps service versions and feature flags in the tables ff_service and ff_flag and serves them
// through C entry points. A caller gets a query item from DB_GetInstanceTogglebox, fills it
// through its setters and passes it to an operation, which casts it back to the class here to read
// the fields directly. The SQL runs inside Database::With, so it holds the store's one lock. The
// outcome becomes a code that is both returned and placed in a new result item for the caller to
// release. Flags and ServiceVersion read the same tables without items.
class ServiceVersionIn : public Item<IDB_FF_ServiceVersion_In> {
 public:
  void SetServiceName(const WCHAR* name) override { m_service = Bounded(name, 49); }
  void SetAccount(const WCHAR* account) override { m_account = Bounded(account, 128); }
  void SetCompany(const WCHAR* company) override { m_company = Bounded(company, 128); }
  void SetClientCode(int code) override { m_clientCode = code; }
  void SetVersion(int version) override { m_version = version; }

  std::u16string m_service, m_account, m_company;
  int m_clientCode = 0;
  int m_version = 0;
};

class ServiceVersionOut : public Item<IDB_FF_ServiceVersion_Out> {
 public:
  ServiceVersionOut(int result, int key, int version) : m_result(result), m_key(key), m_version(version) {}
  int GetResult() override { return m_result; }
  int GetKey() override { return m_key; }
  int GetVersion() override { return m_version; }

 private:
  int m_result, m_key, m_version;
};

class ReadFeatureInfo : public Item<IDB_FF_ReadFeatureInfo> {
 public:
  // Cut at 49 characters just as FeatureInfo::SetKind does, so a longer kind is shortened the same
  // way when written and when queried and still finds its flags.
  void SetKind(const WCHAR* kind) override { m_kind = Bounded(kind, 49); }
  void SetKey(int key) override { m_key = key; }

  std::u16string m_kind;
  int m_key = 0;
};

class Result : public Item<IDB_FF_Result> {
 public:
  explicit Result(int result) : m_result(result) {}
  int GetResult() override { return m_result; }

 private:
  int m_result;
};

class FeatureInfo : public Item<IDB_FF_FeatureInfo> {
 public:
  void SetKind(const WCHAR* kind) override { m_kind = Bounded(kind, 49); }
  void SetKey(int key) override { m_key = key; }
  void SetFlagId(int id) override { m_id = id; }
  int GetFlagId() override { return m_id; }
  void SetValue(const WCHAR* value) override { m_value = Bounded(value, 255); }
  // Points into the item's own string, so it holds only until the next SetValue or the last
  // Release.
  const WCHAR* GetValue() override { return m_value.c_str(); }

  std::u16string m_kind;
  int m_key = 0;
  int m_id = 0;
  std::u16string m_value;
};

constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kFailed = -1;

// Key and version of a stored service; false when it is not stored.
bool FindService(sqlite3* db, const std::u16string& service, const std::u16string& account,
                 const std::u16string& company, int clientCode, int* key, int* version) {
  Statement select(db,
                   "SELECT key, version FROM ff_service WHERE service = ? AND account = ? AND company = ? AND "
                   "client_code = ?");
  select.Bind(1, service).Bind(2, account).Bind(3, company).Bind(4, clientCode);
  // The outputs are written only when a row is found; callers set them to 0 beforehand to have a
  // defined answer otherwise.
  if (select.Step() != SQLITE_ROW) return false;
  *key = static_cast<int>(select.Int(0));
  *version = static_cast<int>(select.Int(1));
  return true;
}

// Passes the one reference of a new result item to the caller, or releases it when the caller gave
// no place for it, so a caller that only wants the return code leaks nothing.
template <class Out>
void Hand(Out** out, Out* value) {
  if (out)
    *out = value;
  else
    value->Release();
}

}  // namespace

// The kind is bound as given, without the 49-character cut of the items, so a longer one has to be
// passed in its shortened form to match.
std::vector<StoredFlag> Flags(const std::u16string& kind, int key) {
  std::vector<StoredFlag> flags;
  Database::Instance().With([&](sqlite3* db) {
    Statement select(db, "SELECT flag_id, value FROM ff_flag WHERE kind = ? AND key = ? ORDER BY flag_id");
    select.Bind(1, kind).Bind(2, key);
    while (select.Step() == SQLITE_ROW) flags.push_back({static_cast<int>(select.Int(0)), select.Text(1)});
  });
  return flags;
}

bool ServiceVersion(const std::u16string& service, const std::u16string& account, const std::u16string& company,
                    int clientCode, int* key, int* version) {
  bool found = false;
  int k = 0, v = 0;
  Database::Instance().With(
      [&](sqlite3* db) { found = FindService(db, service, account, company, clientCode, &k, &v); });
  // Either output may be null. Both become 0 when the service is not stored or the database cannot
  // be opened.
  if (key) *key = k;
  if (version) *version = v;
  return found;
}

}  // namespace storewell

using storewell::Database;
using storewell::Statement;

extern "C" {

int DB_GetInstanceTogglebox(const WCHAR* interfaceName, void** out) {
  if (!out) return -1;
  *out = nullptr;
  // A null name reads as empty and matches nothing. Result items are not created here; they come
  // only from the operations.
  const std::u16string name = storewell::Bounded(interfaceName, 64);
  if (name == u"IDB_FF_ServiceVersion_In")
    *out = static_cast<IDB_FF_ServiceVersion_In*>(new storewell::ServiceVersionIn);
  else if (name == u"IDB_FF_ReadFeatureInfo")
    *out = static_cast<IDB_FF_ReadFeatureInfo*>(new storewell::ReadFeatureInfo);
  else if (name == u"IDB_FF_FeatureInfo")
    *out = static_cast<IDB_FF_FeatureInfo*>(new storewell::FeatureInfo);
  // Each branch converts to the interface before the pointer becomes void*, because the caller
  // casts it straight back to that interface and no adjustment can happen on the way.
  return *out ? 0 : -1;
}

int DB_Sync_FF_GetServiceVersion(IDB_FF_ServiceVersion_In* query, IDB_FF_ServiceVersion_Out** result, void*) {
  // The cast gives null for a null query as well as for an item of another class. Then -1 is
  // returned and the caller's result pointer is left untouched.
  auto* typed = dynamic_cast<storewell::ServiceVersionIn*>(query);
  if (!typed) return -1;
  int key = 0, version = 0;
  bool found = false;
  const bool open = Database::Instance().With([&](sqlite3* db) {
    found = storewell::FindService(db, typed->m_service, typed->m_account, typed->m_company, typed->m_clientCode,
                                   &key, &version);
  });
  // A service that is not stored gives code 1 with key 0 and version 0; a database that cannot be
  // opened gives -1 with the same zeros.
  const int code = !open ? storewell::kFailed : found ? storewell::kOk : storewell::kNotFound;
  // The template argument is spelled out because the two parameters would otherwise deduce
  // different types, the interface and the class.
  storewell::Hand<IDB_FF_ServiceVersion_Out>(result, new storewell::ServiceVersionOut(code, key, version));
  return code;
}

int DB_Sync_FF_UpdateServiceVersion(IDB_FF_ServiceVersion_In* query, IDB_FF_ServiceVersion_Out** result) {
  auto* typed = dynamic_cast<storewell::ServiceVersionIn*>(query);
  if (!typed) return -1;
  int key = 0, version = 0;
  bool stored = false;
  Database::Instance().With([&](sqlite3* db) {
    // OR IGNORE skips a row that would break a uniqueness constraint and still ends in
    // SQLITE_DONE. The version of a row that was already there is therefore set by the update that
    // follows.
    Statement insert(db,
                     "INSERT OR IGNORE INTO ff_service(service, account, company, client_code, version) "
                     "VALUES(?, ?, ?, ?, ?)");
    insert.Bind(1, typed->m_service).Bind(2, typed->m_account).Bind(3, typed->m_company);
    insert.Bind(4, typed->m_clientCode).Bind(5, typed->m_version);
    Statement update(db,
                     "UPDATE ff_service SET version = ? WHERE service = ? AND account = ? AND company = ? AND "
                     "client_code = ?");
    update.Bind(1, typed->m_version).Bind(2, typed->m_service).Bind(3, typed->m_account);
    update.Bind(4, typed->m_company).Bind(5, typed->m_clientCode);
    // The order matters: insert, then update, then read back, each only if the one before
    // succeeded. For a service stored at version 3 and a query with version 5, the update sets 5
    // and the result item reports 5 with the key of the row.
    stored = insert.Step() == SQLITE_DONE && update.Step() == SQLITE_DONE && storewell::FindService(db, typed->m_service, typed->m_account,
                                                                    typed->m_company, typed->m_clientCode, &key,
                                                                    &version);
  });
  const int code = stored ? storewell::kOk : storewell::kFailed;
  storewell::Hand<IDB_FF_ServiceVersion_Out>(result, new storewell::ServiceVersionOut(code, key, version));
  return code;
}

int DB_Sync_FF_ReadFeatureInfo(IDB_FF_ReadFeatureInfo* query, CIPtrArray<IDB_FF_FeatureInfo>** flags,
                               IDB_FF_Result** result) {
  auto* typed = dynamic_cast<storewell::ReadFeatureInfo*>(query);
  if (!typed) return -1;
  auto* array = new CIPtrArray<IDB_FF_FeatureInfo>;
  const bool open = Database::Instance().With([&](sqlite3* db) {
    Statement select(db, "SELECT flag_id, value FROM ff_flag WHERE kind = ? AND key = ? ORDER BY flag_id");
    select.Bind(1, typed->m_kind).Bind(2, typed->m_key);
    while (select.Step() == SQLITE_ROW) {
      auto* flag = new storewell::FeatureInfo;
      flag->m_kind = typed->m_kind;
      flag->m_key = typed->m_key;
      flag->m_id = static_cast<int>(select.Int(0));
      flag->m_value = select.Text(1);
      // The array takes over the flag's first reference, so there is no Release here.
      array->Add(flag);
    }
  });
  const int code = open ? storewell::kOk : storewell::kFailed;
  // The array is handed out even when it is empty or the database did not open; the code tells
  // these cases apart.
  if (flags)
    *flags = array;
  else
    array->Release();
  storewell::Hand<IDB_FF_Result>(result, new storewell::Result(code));
  return code;
}

int DB_Sync_FF_WriteFeatureInfo(CIPtrArray<IDB_FF_FeatureInfo>* flags, IDB_FF_Result** result) {
  if (!flags) return -1;
  bool stored = false;
  Database::Instance().With([&](sqlite3* db) {
    storewell::Exec(db, "BEGIN");
    stored = true;
    // Kinds and keys whose old flags are already deleted in this call. Without it, the second flag
    // of a kind and key would delete the first one just inserted.
    std::set<std::pair<std::u16string, int>> replaced;
    for (uint32_t i = 0; i < flags->GetCount() && stored; ++i) {
      auto* flag = dynamic_cast<storewell::FeatureInfo*>(flags->GetAt(i));
      // Null entries and items of another class are passed over without failing the call.
      if (!flag) continue;
      // insert().second is true only for the first flag of a pair. For flags (a, 1, id 5), (a, 1,
      // id 6) and (b, 1, id 5) the delete runs at the first and third, and the insert runs for all
      // three. An empty array deletes nothing and still gives 0.
      if (replaced.insert({flag->m_kind, flag->m_key}).second) {
        Statement remove(db, "DELETE FROM ff_flag WHERE kind = ? AND key = ?");
        remove.Bind(1, flag->m_kind).Bind(2, flag->m_key);
        stored = remove.Step() == SQLITE_DONE;
      }
      Statement insert(db, "INSERT OR IGNORE INTO ff_flag(kind, key, flag_id, value) VALUES(?, ?, ?, ?)");
      insert.Bind(1, flag->m_kind).Bind(2, flag->m_key).Bind(3, flag->m_id).Bind(4, flag->m_value);
      // After a failed delete the insert is not run, and the loop condition ends the loop.
      stored = stored && insert.Step() == SQLITE_DONE;
    }
    storewell::Exec(db, stored ? "COMMIT" : "ROLLBACK");
  });
  const int code = stored ? storewell::kOk : storewell::kFailed;
  storewell::Hand<IDB_FF_Result>(result, new storewell::Result(code));
  return code;
}

}  // extern "C"
