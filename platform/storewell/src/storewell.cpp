#include "storewell/storewell.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

#include <algorithm>

#include "Database.h"
#include "win32/module.h"

namespace storewell {

namespace {
// The database stays for late callers during process exit, so the library pins itself in
// memory once it holds it: a client that frees the library would otherwise unmap the only
// pointer to the open database.
void PinThisLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PinThisLibrary), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
}  // namespace

Database& Database::Instance() {
  static Database* instance = [] {
    PinThisLibrary();
    // SQLite gives every connection an up-front block for 100 cache pages (about 430 kB,
    // every page of it written) at its first read, which then stays resident in an idle
    // client whose store takes a few short writes; without it the cache takes pages as it
    // needs them. Possible only before SQLite's first use in the process: afterwards the
    // call is refused and changes nothing.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    auto* database = new Database;
    std::atexit(WriteHeldCountsAtExit);
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    return database;
  }();
  return *instance;
}

void Database::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counts held so far belong to the database they were made with.
  if (HoldsCounts() && OpenLocked()) WriteHeldCountsLocked();
  CloseLocked();
  m_path = path;
}

std::string Database::Path() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_path.empty() ? qv::JoinPath(qv::ApplicationFolder(), "storewell.db") : m_path;
}

bool Database::OpenLocked() {
  if (m_db) return true;
  const std::string path = m_path.empty() ? qv::JoinPath(qv::ApplicationFolder(), "storewell.db") : m_path;
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    CloseLocked();
    return false;
  }
  sqlite3_busy_timeout(m_db, 5000);
  // One write touches a few pages (the table's, its sequence's), and the file system keeps
  // the rest at hand: the default cache of 2 MB would hold every page the schema's creation
  // and the first writes read for as long as the client runs.
  Exec(m_db, "PRAGMA cache_size=-16; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  const bool ready = Exec(m_db,
                          "CREATE TABLE IF NOT EXISTS metrix_record("
                          "  id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, content TEXT NOT NULL,"
                          "  stamp INTEGER NOT NULL);"
                          "CREATE TABLE IF NOT EXISTS metrix_request("
                          "  type INTEGER NOT NULL, name TEXT NOT NULL, count INTEGER NOT NULL,"
                          "  PRIMARY KEY(type, name));"
                          "CREATE TABLE IF NOT EXISTS ff_service("
                          "  key INTEGER PRIMARY KEY AUTOINCREMENT, service TEXT NOT NULL, account TEXT NOT NULL,"
                          "  company TEXT NOT NULL, client_code INTEGER NOT NULL, version INTEGER NOT NULL,"
                          "  UNIQUE(service, account, company, client_code));"
                          "CREATE TABLE IF NOT EXISTS ff_flag("
                          "  kind TEXT NOT NULL, key INTEGER NOT NULL, flag_id INTEGER NOT NULL, value TEXT NOT NULL,"
                          "  PRIMARY KEY(kind, key, flag_id));");
  if (!ready) CloseLocked();
  return ready;
}

sqlite3_stmt* Database::Cached(const char* sql) {
  for (const auto& [text, stmt] : m_cached) {
    if (text == sql) return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (!m_db || sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  m_cached.emplace_back(sql, stmt);
  return stmt;
}

bool Database::RunCached(const char* sql) { return Statement(Cached(sql)).Step() == SQLITE_DONE; }

bool Database::EndTransaction(bool keep) {
  if (keep && RunCached("COMMIT")) return true;
  RunCached("ROLLBACK");
  return false;
}

void Database::CloseLocked() {
  for (auto& [text, stmt] : m_cached) sqlite3_finalize(stmt);
  m_cached.clear();
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
  }
}

Statement::~Statement() {
  if (!m_kept) {
    sqlite3_finalize(m_stmt);
  } else if (m_stmt) {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
}

Statement& Statement::Bind(int index, int64_t value) {
  if (m_stmt) sqlite3_bind_int64(m_stmt, index, value);
  return *this;
}

Statement& Statement::Bind(int index, const std::u16string& text) {
  if (m_stmt)
    sqlite3_bind_text16(m_stmt, index, text.data(), static_cast<int>(text.size() * sizeof(char16_t)),
                        SQLITE_TRANSIENT);
  return *this;
}

int Statement::Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }

int64_t Statement::Int(int column) { return m_stmt ? sqlite3_column_int64(m_stmt, column) : 0; }

std::u16string Statement::Text(int column) {
  if (!m_stmt) return {};
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(m_stmt, column));
  const int bytes = sqlite3_column_bytes16(m_stmt, column);
  return text ? std::u16string(text, static_cast<size_t>(bytes) / sizeof(char16_t)) : std::u16string();
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::u16string Bounded(const WCHAR* text, size_t limit) {
  if (!text) return {};
  std::u16string value(text);
  if (value.size() > limit) value.resize(limit);
  return value;
}

void SetDatabasePath(const std::string& path) { Database::Instance().SetPath(path); }

std::string DatabasePath() { return Database::Instance().Path(); }

void Clear() {
  Database& database = Database::Instance();
  database.With([&](sqlite3* db) {
    database.DropHeldCountsLocked();
    Exec(db, "DELETE FROM metrix_record; DELETE FROM metrix_request; DELETE FROM ff_service; DELETE FROM ff_flag;");
  });
}

}  // namespace storewell
