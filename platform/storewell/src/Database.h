// The one SQLite connection of the store, opened on first use and guarded by one lock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win32/wintypes.h"

namespace storewell {

class Database {
 public:
  static Database& Instance();

  // Runs fn(db) under the lock with the database open; false when it cannot be opened.
  template <class Fn>
  bool With(Fn&& fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked()) return false;
    fn(m_db);
    return true;
  }

  void SetPath(const std::string& path);
  std::string Path();

  // The statement of that text, prepared once per connection and kept for the next call
  // (a Statement made from it resets it); only inside With. Null when it cannot be prepared.
  sqlite3_stmt* Cached(const char* sql);
  // Runs a kept statement without parameters or rows (BEGIN, COMMIT); true when it is done.
  bool RunCached(const char* sql);
  // Ends the open transaction: committed when `keep`, rolled back otherwise or when the
  // commit fails; true when it was committed.
  bool EndTransaction(bool keep);

 private:
  bool OpenLocked();
  void CloseLocked();

  std::mutex m_mutex;
  sqlite3* m_db = nullptr;
  std::string m_path;
  std::vector<std::pair<std::string, sqlite3_stmt*>> m_cached;
};

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  // Uses a statement of Database::Cached: reset and kept instead of finalised.
  explicit Statement(sqlite3_stmt* cached) : m_stmt(cached), m_kept(true) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_stmt != nullptr; }
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, const std::u16string& text);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step();
  int64_t Int(int column);
  std::u16string Text(int column);

 private:
  sqlite3_stmt* m_stmt = nullptr;
  bool m_kept = false;
};

bool Exec(sqlite3* db, const char* sql);

// A text given to an item: kept up to `limit` characters; null reads as empty.
std::u16string Bounded(const WCHAR* text, size_t limit);

// Base of every item: the reference count and its Release.
template <class Interface>
class Item : public Interface {
 public:
  LONG Release() override {
    const LONG count = --m_refCount;
    if (count == 0) delete this;
    return count;
  }
  LONG AddRef() { return ++m_refCount; }

 protected:
  virtual ~Item() = default;

 private:
  std::atomic<LONG> m_refCount{1};
};

}  // namespace storewell
