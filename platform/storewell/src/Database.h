// The one SQLite connection of the store, opened on first use and guarded by one lock.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

  // Request counters. Every finished request of the client counts, on the thread that
  // finished it; a commit of its own for each cost that thread the file locks of the WAL
  // index and a WAL write every time. Counts are held in memory per type and name and
  // written together in one transaction: by the count that finds the held ones due (the
  // first held a second ago, or many names held), and before anything reads the counters,
  // closes the database or the process exits.
  void AddRequestCount(int type, std::u16string_view name, int64_t count);
  // Writes the held counts in one transaction; only inside With. Counts that cannot be
  // written stay held for the next attempt; true when none is left held.
  bool WriteHeldCountsLocked();
  // Drops the held counts (the counters are being emptied); only inside With.
  void DropHeldCountsLocked();

 private:
  struct CountKey {
    int type;
    std::u16string name;
  };
  struct CountKeyView {
    int type;
    std::u16string_view name;
  };
  struct CountKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.type != b.type ? a.type < b.type : std::u16string_view(a.name) < std::u16string_view(b.name);
    }
  };
  using HeldCounts = std::map<CountKey, int64_t, CountKeyLess>;

  bool OpenLocked();
  void CloseLocked();
  bool WriteCountsLocked(const HeldCounts& counts);
  bool HoldsCounts();
  void WriteHeldCounts();
  // Process exit and fork: what exits writes what was held; a forked child starts with
  // none of its parent's, which the parent writes itself.
  static void WriteHeldCountsAtExit();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  std::mutex m_mutex;
  sqlite3* m_db = nullptr;
  std::string m_path;
  std::vector<std::pair<std::string, sqlite3_stmt*>> m_cached;

  // Taken alone or inside m_mutex, never the other way round: a count never waits for
  // the database.
  std::mutex m_heldMutex;
  HeldCounts m_held;
  uint64_t m_heldSince = 0;  // when the first of the held counts came; valid when m_held has any
  bool m_countsWriting = false;      // a count is writing the held ones
  bool m_countsWriteFailed = false;  // the last write of held counts failed
  // Set once the process exits: counts that still come are written at once.
  std::atomic<bool> m_writeThrough{false};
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
