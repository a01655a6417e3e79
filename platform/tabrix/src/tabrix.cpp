/*
 * Exports SQLite entry points that pass their calls on to an engine library opened at run time
 * from the path TABRIX_ENGINE. An exported function looks up its namesake in the engine on its
 * first call, keeps the pointer in a local static and hands the arguments over unchanged. When the
 * engine or the symbol cannot be found, the function answers with a fixed fallback instead.
 */
#include <dlfcn.h>

#include <cstdlib>

namespace {

// The engine itself, opened once and privately.
void* Engine() {
  // RTLD_LOCAL keeps the engine's sqlite3_ names out of the global scope, where they would meet
  // the same names exported here. A failed open is remembered as null and not tried again.
  static void* engine = dlopen(TABRIX_ENGINE, RTLD_NOW | RTLD_LOCAL);
  return engine;
}

template <class F>
F Bind(const char* name) {
  void* engine = Engine();
  // Searching the engine's own handle matters: a global lookup could find the forwarder itself,
  // which would then call itself without end.
  return engine ? reinterpret_cast<F>(dlsym(engine, name)) : nullptr;
}

}  // namespace

// params and args come with their parentheses, so "real args" expands to a call such as real(db).
#define TABRIX_FORWARD(ret, name, params, args, fallback)          \
  extern "C" __attribute__((visibility("default"))) ret name params { \
    using Fn = ret(*) params;                                      \
    static Fn real = Bind<Fn>(#name);                              \
    if (!real) return fallback;                                    \
    return real args;                                              \
  }

struct sqlite3;
struct sqlite3_stmt;

// The fallbacks are SQLite's own codes: 1 is SQLITE_ERROR, and the 5 of sqlite3_column_type is
// SQLITE_NULL.
TABRIX_FORWARD(int, sqlite3_open16, (const void* name, sqlite3** db), (name, db), 1)
TABRIX_FORWARD(int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms), 1)
TABRIX_FORWARD(int, sqlite3_close, (sqlite3 * db), (db), 1)
TABRIX_FORWARD(const void*, sqlite3_errmsg16, (sqlite3 * db), (db), u"no engine")
TABRIX_FORWARD(int, sqlite3_step, (sqlite3_stmt * statement), (statement), 1)
TABRIX_FORWARD(int, sqlite3_finalize, (sqlite3_stmt * statement), (statement), 1)
// The engine's own sqlite3_int64, which is long long, not int64_t's long.
TABRIX_FORWARD(long long, sqlite3_last_insert_rowid, (sqlite3 * db), (db), 0)
TABRIX_FORWARD(int, sqlite3_prepare16,
               (sqlite3 * db, const void* sql, int bytes, sqlite3_stmt** statement, const void** tail),
               (db, sql, bytes, statement, tail), 1)
TABRIX_FORWARD(int, sqlite3_column_count, (sqlite3_stmt * statement), (statement), 0)
TABRIX_FORWARD(const void*, sqlite3_column_text16, (sqlite3_stmt * statement, int column), (statement, column),
               nullptr)
TABRIX_FORWARD(int, sqlite3_column_int, (sqlite3_stmt * statement, int column), (statement, column), 0)
TABRIX_FORWARD(double, sqlite3_column_double, (sqlite3_stmt * statement, int column), (statement, column), 0)
TABRIX_FORWARD(const void*, sqlite3_column_blob, (sqlite3_stmt * statement, int column), (statement, column),
               nullptr)
TABRIX_FORWARD(const void*, sqlite3_column_name16, (sqlite3_stmt * statement, int column), (statement, column),
               nullptr)
TABRIX_FORWARD(const void*, sqlite3_column_decltype16, (sqlite3_stmt * statement, int column),
               (statement, column), nullptr)
TABRIX_FORWARD(int, sqlite3_column_type, (sqlite3_stmt * statement, int column), (statement, column), 5)
TABRIX_FORWARD(int, sqlite3_column_bytes16, (sqlite3_stmt * statement, int column), (statement, column), 0)
TABRIX_FORWARD(int, sqlite3_key, (sqlite3 * db, const void* key, int bytes), (db, key, bytes), 1)

extern "C" __attribute__((visibility("default"))) void sqlite3_free(void* block) {
  using Fn = void (*)(void*);
  // With no result there is no fallback to give; without the engine the call does nothing.
  static Fn real = Bind<Fn>("sqlite3_free");
  if (real) real(block);
}

// This file's own macros end with it (a unity build compiles the next file after it).
#undef TABRIX_FORWARD
