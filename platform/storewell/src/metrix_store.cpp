// Usage-statistics records and request counters.
#include <cstring>

#include "win32/clock.h"

#include "Database.h"
#include "storewell/storewell.h"

namespace storewell {
namespace {

// Stores usage records in metrix_record and adds up request counts in metrix_request. Records are
// written at once, one transaction per order, then read oldest first and deleted by the row id
// that the read item carries. Counts go first into the map m_held, and a later call moves the
// whole map to the database in one transaction, or puts it back if that fails. Two locks are
// involved: m_mutex, taken by With, guards the connection, and m_heldMutex guards the held counts
// and is taken alone or inside the first.
class CacheInfo : public Item<IDBMetrix_CacheInfo> {
 public:
  explicit CacheInfo(int64_t id = 0) : m_id(id) {}
  void SetType(const WCHAR* type) override { m_type = Bounded(type, SIZE_MAX); }
  const WCHAR* GetType() override { return m_type.c_str(); }
  void SetContent(const WCHAR* content) override { m_content = Bounded(content, SIZE_MAX); }
  const WCHAR* GetContent() override { return m_content.c_str(); }
  int64_t Id() const { return m_id; }

 private:
  int64_t m_id;  // row of a record read from the store; 0 for a new one
  std::u16string m_type;
  std::u16string m_content;
};

class WriteMetrixInfo : public Item<IDBInMetrix_WriteMetrixInfo> {
 public:
  ~WriteMetrixInfo() override {
    if (m_array) m_array->Release();
  }
  void SetStamp(int64_t stamp) override { m_stamp = stamp; }
  void SetArray(CIPtrArray<IDBMetrix_CacheInfo>* array) override {
    // The new array gains its reference before the old one loses its own. Setting the same array
    // again would otherwise drop its count to 0 and destroy it while it is still needed. The
    // caller keeps its own reference; null just clears the order.
    if (array) array->AddRef();
    if (m_array) m_array->Release();
    m_array = array;
  }
  int64_t Stamp() const { return m_stamp; }
  CIPtrArray<IDBMetrix_CacheInfo>* Array() const { return m_array; }

 private:
  int64_t m_stamp = 0;
  CIPtrArray<IDBMetrix_CacheInfo>* m_array = nullptr;
};

class RequestInfo : public Item<IDBMetrix_RequestInfo> {
 public:
  void SetType(int type) override { m_type = type; }
  void SetName(const WCHAR* name) override { m_name = Bounded(name, SIZE_MAX); }
  // An amount to add to the counter, not its new total.
  void SetCount(int count) override { m_count = count; }
  int Type() const { return m_type; }
  const std::u16string& Name() const { return m_name; }
  int Count() const { return m_count; }

 private:
  int m_type = 0;
  std::u16string m_name;
  int m_count = 0;
};

// A second of counts is written together; so many names held at once are written sooner.
constexpr uint64_t kHoldCountsMs = 1000;
// Counts distinct pairs of type and name: 300 requests of one type and name are a single entry.
constexpr size_t kMostHeldNames = 256;

}  // namespace

// Usually costs the calling thread one short lock and a map lookup. The call that finds the held
// counts due does the writing on its own thread; there is no timer here, so a lone count stays
// held until a later call, a read or the exit writes it.
void Database::AddRequestCount(int type, std::u16string_view name, int64_t count) {
  const bool writeThrough = m_writeThrough.load(std::memory_order_relaxed);
  const uint64_t now = qv::NowMs();
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    if (m_held.empty()) m_heldSince = now;
    // The lookup uses a view of the name, so a string is built only for a name not yet held.
    if (auto held = m_held.find(CountKeyView{type, name}); held != m_held.end())
      held->second += count;
    else
      m_held.emplace(CountKey{type, std::u16string(name)}, count);
    // One count at a time writes them; the others go on holding theirs meanwhile. After a
    // failed write only the second's wait brings the next attempt.
    due = writeThrough || (!m_countsWriting && (now - m_heldSince >= kHoldCountsMs ||
                                                (m_held.size() >= kMostHeldNames && !m_countsWriteFailed)));
    // With the first count held at 5000 ms, one at 5999 is not due and one at 6000 is. The flag is
    // set under the same lock that tested it, so a second thread cannot find the same counts due.
    if (due) m_countsWriting = true;
  }
  // The held lock is released by now and must be: WriteHeldCounts takes m_mutex first and
  // m_heldMutex inside it, and the opposite order could deadlock.
  if (!due) return;
  WriteHeldCounts();
  std::lock_guard<std::mutex> lock(m_heldMutex);
  m_countsWriting = false;
}

void Database::WriteHeldCounts() {
  // True means only that the database was open. A write that failed there has already put its
  // counts back and restarted the wait.
  if (With([this](sqlite3*) { WriteHeldCountsLocked(); })) return;
  // The database cannot be opened: the counts stay held, tried again a second later.
  std::lock_guard<std::mutex> lock(m_heldMutex);
  // Switches off the limit on held names, which would otherwise make each further count try again
  // at once.
  m_countsWriteFailed = true;
  m_heldSince = qv::NowMs();
}

bool Database::HoldsCounts() {
  std::lock_guard<std::mutex> lock(m_heldMutex);
  return !m_held.empty();
}

bool Database::WriteHeldCountsLocked() {
  HeldCounts counts;
  {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    // Takes the whole map, so that threads can go on counting into the empty one while SQLite
    // works without m_heldMutex.
    counts.swap(m_held);
  }
  if (counts.empty()) return true;
  const bool stored = WriteCountsLocked(counts);
  std::lock_guard<std::mutex> lock(m_heldMutex);
  m_countsWriteFailed = !stored;
  if (!stored) {
    // Added rather than assigned, since new counts may have come in during the write: 3 taken out
    // and 2 arrived since make 5.
    for (const auto& [key, count] : counts) m_held[key] += count;
    m_heldSince = qv::NowMs();
  }
  return stored;
}

bool Database::WriteCountsLocked(const HeldCounts& counts) {
  // The engine behind the store predates upserts: a name's row is updated, and made when
  // there is none. The write lock is taken first, so no other writer makes it meanwhile.
  bool stored = RunCached("BEGIN IMMEDIATE");
  if (stored) {
    for (const auto& [key, count] : counts) {
      Statement update(Cached("UPDATE metrix_request SET count = count + ? WHERE type = ? AND name = ?"));
      update.Bind(1, count).Bind(2, key.type).Bind(3, key.name);
      stored = update.Step() == SQLITE_DONE;
      // No row changed means the name has no row yet. A stored 7 with 3 held becomes 10 by the
      // update; without a row, one is inserted with 3. The number must be read before another
      // statement changes rows on this connection.
      if (stored && sqlite3_changes(m_db) == 0) {
        Statement insert(Cached("INSERT INTO metrix_request(type, name, count) VALUES(?, ?, ?)"));
        insert.Bind(1, key.type).Bind(2, key.name).Bind(3, count);
        stored = insert.Step() == SQLITE_DONE;
      }
      if (!stored) break;
    }
    // One failure rolls back the whole batch. That lets the caller put all the counts back without
    // any being counted twice.
    stored = EndTransaction(stored);
  }
  return stored;
}

void Database::DropHeldCountsLocked() {
  std::lock_guard<std::mutex> lock(m_heldMutex);
  m_held.clear();
}

void Database::WriteHeldCountsAtExit() {
  Database& database = Instance();
  // Set before looking for held counts, so that counts starting afterwards write themselves
  // instead of waiting for a later call that may never come.
  database.m_writeThrough = true;
  if (database.HoldsCounts()) database.WriteHeldCounts();
}

// Holds the lock across the fork so that the child does not inherit the map in the middle of a
// change; the handler on each side unlocks its own copy.
void Database::BeforeFork() { Instance().m_heldMutex.lock(); }

void Database::AfterForkInParent() { Instance().m_heldMutex.unlock(); }

void Database::AfterForkInChild() {
  Database& database = Instance();
  database.m_held.clear();
  // A thread that was writing in the parent does not exist in the child. Left set, the flag would
  // keep the child's counts from becoming due.
  database.m_countsWriting = false;
  database.m_heldMutex.unlock();
}

std::vector<MetrixRecord> MetrixRecords() {
  std::vector<MetrixRecord> records;
  Database::Instance().With([&](sqlite3* db) {
    Statement select(db, "SELECT id, type, content, stamp FROM metrix_record ORDER BY id");
    while (select.Step() == SQLITE_ROW)
      records.push_back({select.Int(0), select.Text(1), select.Text(2), select.Int(3)});
  });
  return records;
}

int64_t RequestCount(int type, const std::u16string& name) {
  int64_t count = 0;
  Database& database = Database::Instance();
  database.With([&](sqlite3* db) {
    // Brings the held counts in first so the total includes them. It has to be the Locked form, as
    // With already holds m_mutex, which cannot be taken twice.
    database.WriteHeldCountsLocked();
    Statement select(db, "SELECT count FROM metrix_request WHERE type = ? AND name = ?");
    select.Bind(1, type).Bind(2, name);
    if (select.Step() == SQLITE_ROW) count = select.Int(0);
  });
  return count;
}

}  // namespace storewell

using storewell::Database;
using storewell::Statement;

extern "C" {

int DB_GetInstanceMetrix(const WCHAR* interfaceName, void** out) {
  if (!out) return -1;
  *out = nullptr;
  const std::u16string name = storewell::Bounded(interfaceName, 64);
  IDBItem* item = nullptr;
  if (name == u"IDBMetrix_CacheInfo")
    item = new storewell::CacheInfo;
  else if (name == u"IDBInMetrix_WriteMetrixInfo")
    item = new storewell::WriteMetrixInfo;
  else if (name == u"IDBMetrix_RequestInfo")
    item = new storewell::RequestInfo;
  // Each item is handed out as the interface the caller named.
  if (auto* cache = dynamic_cast<IDBMetrix_CacheInfo*>(item)) *out = cache;
  if (auto* order = dynamic_cast<IDBInMetrix_WriteMetrixInfo*>(item)) *out = order;
  if (auto* request = dynamic_cast<IDBMetrix_RequestInfo*>(item)) *out = request;
  // An unknown or null name leaves the item null, and each cast of null gives null, so this
  // returns -1.
  return *out ? 0 : -1;
}

int DB_Sync_Metrix_WriteMetrixInfo(IDBInMetrix_WriteMetrixInfo* order, void*) {
  auto* typed = dynamic_cast<storewell::WriteMetrixInfo*>(order);
  // An order without an array is refused; one with an empty array commits nothing and returns 0.
  if (!typed || !typed->Array()) return -1;
  bool stored = false;
  Database& database = Database::Instance();
  database.With([&](sqlite3*) {
    // Every statistics record of the process is written here: the statements are kept.
    if (!database.RunCached("BEGIN")) return;
    CIPtrArray<IDBMetrix_CacheInfo>* array = typed->Array();
    stored = true;
    for (uint32_t i = 0; i < array->GetCount() && stored; ++i) {
      IDBMetrix_CacheInfo* record = array->GetAt(i);
      if (!record) continue;
      Statement insert(database.Cached("INSERT INTO metrix_record(type, content, stamp) VALUES(?, ?, ?)"));
      insert.Bind(1, std::u16string(record->GetType())).Bind(2, std::u16string(record->GetContent()));
      insert.Bind(3, typed->Stamp());
      stored = insert.Step() == SQLITE_DONE;
    }
    // The records of an order are stored together or not at all, and a failed commit also turns
    // the result to -1.
    stored = database.EndTransaction(stored);
  });
  return stored ? 0 : -1;
}

int DB_Sync_Metrix_UpdateRequestInfo(IDBMetrix_RequestInfo* update, void*) {
  auto* typed = dynamic_cast<storewell::RequestInfo*>(update);
  if (!typed) return -1;
  Database::Instance().AddRequestCount(typed->Type(), typed->Name(), typed->Count());
  // 0 says that the count was accepted, not that it is in the database yet.
  return 0;
}

// Reading does not remove the record: until DB_Sync_Metrix_RemoveMetrixInfo deletes it, the next
// call hands out the same one. An empty table and a database that cannot be opened both give -1
// and null.
int DB_Sync_Metrix_ReadOnceMetrixInfo(CIPtrArray<IDBMetrix_CacheInfo>** out, void*) {
  if (!out) return -1;
  *out = nullptr;
  Database::Instance().With([&](sqlite3* db) {
    Statement select(db, "SELECT id, type, content FROM metrix_record ORDER BY id LIMIT 1");
    if (select.Step() != SQLITE_ROW) return;
    auto* record = new storewell::CacheInfo(select.Int(0));
    record->SetType(select.Text(1).c_str());
    record->SetContent(select.Text(2).c_str());
    auto* array = new CIPtrArray<IDBMetrix_CacheInfo>;
    array->Add(record);
    *out = array;
  });
  return *out ? 0 : -1;
}

int DB_Sync_Metrix_RemoveMetrixInfo(CIPtrArray<IDBMetrix_CacheInfo>* array, void*) {
  if (!array) return -1;
  bool removed = false;
  Database::Instance().With([&](sqlite3* db) {
    removed = true;
    for (uint32_t i = 0; i < array->GetCount(); ++i) {
      auto* record = dynamic_cast<storewell::CacheInfo*>(array->GetAt(i));
      // Id 0 marks a record the caller created, which has no row to delete.
      if (!record || record->Id() == 0) continue;
      Statement remove(db, "DELETE FROM metrix_record WHERE id = ?");
      remove.Bind(1, record->Id());
      // Step stands first so that the remaining deletes still run after one has failed. A row that
      // is already gone counts as removed, since a delete without a match also ends in
      // SQLITE_DONE.
      removed = remove.Step() == SQLITE_DONE && removed;
    }
  });
  return removed ? 0 : -1;
}

}  // extern "C"
