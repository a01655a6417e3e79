/*
 * Reads and writes the client's two keyed SQLite databases through an engine library loaded at run
 * time. Each public read or write is a one-shot: under one lock it loads the driver, opens and
 * keys the database, runs the caller's work, then closes the database and unloads the driver. The
 * driver table and the single database object are shared by the whole process, and the lock keeps
 * one-shots apart. Inside, failures travel as CppSQLite3Exception; OneShot turns them into -1 for
 * its callers.
 */
#include "updater/core/ClientDb.h"

#include <cstring>
#include <mutex>

#include "shell/shell.h"
#include "tabrix/tabrix.h"
#include "updater/core/Folders.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace rnv {

const char kProductHomePage[] = "http://www.quorvel.com";
const char kManualDownloadPage[] = "http://www.quorvel.com/portal/cn/valueadd/pcfunc_intromain.html";

namespace {

constexpr char kKey[] = "7316_dbfile_marlowe_8841";
constexpr char kGeneralConfig[] = "general_config";
constexpr int kSqliteError = 1;
constexpr int kSqliteSchema = 17;
constexpr int kSqliteRow = 100;
constexpr int kSqliteDone = 101;
// The wrapper's own error code, outside the range of the engine's codes that CodeName knows.
constexpr int kWrapperError = 1000;

// LoadSqliteDriver fills this struct as a plain array of pointers, so the members must stand in
// the same order as the names in tabrix::kEntryPoints. A new function needs a place in both,
// before library, which is set separately.
struct Api {
  int (*open16)(const void*, sqlite3**);
  int (*busy_timeout)(sqlite3*, int);
  int (*close)(sqlite3*);
  const void* (*errmsg16)(sqlite3*);
  void (*free)(void*);
  int (*step)(sqlite3_stmt*);
  int (*finalize)(sqlite3_stmt*);
  long long (*last_insert_rowid)(sqlite3*);  // the engine's sqlite3_int64
  int (*prepare16)(sqlite3*, const void*, int, sqlite3_stmt**, const void**);
  int (*column_count)(sqlite3_stmt*);
  const void* (*column_text16)(sqlite3_stmt*, int);
  int (*column_int)(sqlite3_stmt*, int);
  double (*column_double)(sqlite3_stmt*, int);
  const void* (*column_blob)(sqlite3_stmt*, int);
  const void* (*column_name16)(sqlite3_stmt*, int);
  const void* (*column_decltype16)(sqlite3_stmt*, int);
  int (*column_type)(sqlite3_stmt*, int);
  int (*column_bytes16)(sqlite3_stmt*, int);
  int (*key)(sqlite3*, const void*, int);
  HMODULE library;
};
// Nineteen functions and the library handle, without padding. This checks the size only; the order
// of the members is not covered.
static_assert(sizeof(Api) == 20 * sizeof(void*));

Api g_api{};
std::recursive_mutex g_oneShotLock;  // one-shots from the dialog and the HTTP worker never overlap

const Api& Driver() {
  // Engine calls made through Driver() fail with an exception instead of jumping through a null
  // pointer when no library is loaded.
  if (!g_api.library) throw CppSQLite3Exception(kWrapperError, "Database driver not initialize");
  return g_api;
}

std::string Utf16Text(const void* text) {
  return text ? qv::Utf16ToUtf8(static_cast<const char16_t*>(text)) : std::string();
}

// Trailing white space always goes, leading only with front: "  a b " gives "a b" with it and "  a
// b" without. Text made of white space alone becomes empty.
std::string Trimmed(std::string text, bool front) {
  const char* space = " \t\r\n\v\f";
  const size_t end = text.find_last_not_of(space);
  text.erase(end == std::string::npos ? 0 : end + 1);
  if (front) text.erase(0, std::min(text.size(), text.find_first_not_of(space)));
  return text;
}

std::string DatabaseFolder() {
  WCHAR documents[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents) != S_OK) return {};
  const std::string folder = qv::JoinPath(qv::JoinPath(qv::Utf16ToUtf8(documents), "Quorvel"), "Urlatlas");
  // The engine can create a missing database file but not its folders, so they are made before any
  // open.
  CreateFolderTree(folder);
  return folder;
}

CppSQLite3DB& Db() {
  static CppSQLite3DB db;
  return db;
}

// Opens the database when none is open; -1 when the driver, open or key fails.
int OpenDb(const std::string& path) {
  // An open database is kept whatever path is asked for, and the end of a one-shot closes it. Work
  // passed to OneShot must therefore not start another one-shot, although the recursive lock would
  // let it in.
  if (Db().IsOpen()) return 0;
  try {
    if (!LoadSqliteDriver(qv::JoinPath(OwnFolder(), "Tabrix.dll"))) return -1;
    Db().Open(path);
    // The key has to be set right after opening, before any statement touches the file.
    Db().Key(kKey);
    return 0;
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
}

int CloseDb() {
  int result = 0;
  try {
    // Closing calls into the driver, so the library can be released only afterwards.
    Db().Close();
  } catch (const CppSQLite3Exception&) {
    result = -1;
  }
  UnloadSqliteDriver();
  return result;
}

// Opens, runs, and closes again also after a failure; -1 on any failure.
int OneShot(const std::string& path, const std::function<void(CppSQLite3DB&)>& work) {
  std::lock_guard<std::recursive_mutex> lock(g_oneShotLock);
  // The open may have failed halfway, with the driver loaded or the database open but not keyed,
  // so CloseDb runs here too.
  if (OpenDb(path) != 0) {
    CloseDb();
    return -1;
  }
  int result = 0;
  try {
    // Queries made by the work are local to it and are finalized before CloseDb; the engine
    // refuses to close a database that still has open statements.
    work(Db());
  } catch (const CppSQLite3Exception&) {
    result = -1;
  }
  CloseDb();
  return result;
}

std::string ReadFirstRowColumn(CppSQLite3DB& db, const std::string& sql, const std::string& column) {
  CppSQLite3Query query = db.ExecQuery(sql);
  if (query.Eof()) return {};
  // The column is found by name, so "select *" works whatever the column order; an unknown name
  // throws and makes the one-shot fail.
  return Trimmed(query.FieldText(query.FieldIndex(column)), false);
}

}  // namespace

CppSQLite3Exception::CppSQLite3Exception(int code, const std::string& message) : code_(code) {
  // Code 5 with the message "database is locked" reads "SQLITE_BUSY[5]: database is locked".
  text_ = std::string(CodeName(code)) + "[" + std::to_string(code) + "]: " + message;
}

const char* CppSQLite3Exception::CodeName(int code) {
  static const char* names[] = {"SQLITE_OK",     "SQLITE_ERROR",   "SQLITE_INTERNAL", "SQLITE_PERM",
                                "SQLITE_ABORT",  "SQLITE_BUSY",    "SQLITE_LOCKED",   "SQLITE_NOMEM",
                                "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT",
                                "SQLITE_NOTFOUND", "SQLITE_FULL",  "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
                                "SQLITE_EMPTY",  "SQLITE_SCHEMA",  "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
                                "SQLITE_MISMATCH", "SQLITE_MISUSE", "SQLITE_NOLFS",   "SQLITE_AUTH",
                                "SQLITE_FORMAT", "SQLITE_RANGE"};
  // The table is indexed by the code itself, so its 26 names must stay in numeric order; codes
  // from 26 on, apart from the three below, are unknown.
  if (code >= 0 && code <= 25) return names[code];
  if (code == kSqliteRow) return "SQLITE_ROW";
  if (code == kSqliteDone) return "SQLITE_DONE";
  if (code == kWrapperError) return "CPPSQLITE_ERROR";
  return "UNKNOWN_ERROR";
}

int LoadSqliteDriver(const std::string& libraryPath) {
  // A second load is a success without effect; loads are not counted, so one unload releases the
  // library.
  if (g_api.library) return 1;
  HMODULE library = LoadLibraryA(libraryPath.c_str());
  if (!library) return 0;
  // The table is filled in a local copy and published only when every name was found, so g_api
  // never holds a partly loaded driver.
  Api api{};
  void** slots = reinterpret_cast<void**>(&api);
  size_t index = 0;
  for (const char* name : tabrix::kEntryPoints) {
    void* symbol = GetProcAddress(library, name);
    if (!symbol) {
      FreeLibrary(library);
      g_api = Api{};
      return 0;
    }
    slots[index++] = symbol;
  }
  api.library = library;
  g_api = api;
  return 1;
}

void UnloadSqliteDriver() {
  if (g_api.library) FreeLibrary(g_api.library);
  g_api = Api{};
}

// Takes over a statement that has already been stepped once: unless eof is set, the first row can
// be read without calling NextRow.
CppSQLite3Query::CppSQLite3Query(sqlite3_stmt* statement, bool eof, int columns)
    : statement_(statement), eof_(eof), columns_(columns) {}

CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : statement_(other.statement_), eof_(other.eof_), columns_(other.columns_) {
  // The source gives up the statement, so that only one of the two objects finalizes it.
  other.statement_ = nullptr;
}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this != &other) {
    try {
      // The statement held so far is released first; its error is swallowed because a noexcept
      // function that throws ends the process.
      Finalize();
    } catch (const CppSQLite3Exception&) {
    }
    statement_ = other.statement_;
    eof_ = other.eof_;
    columns_ = other.columns_;
    other.statement_ = nullptr;
  }
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
  try {
    // A destructor must not throw, so an error from finalizing is lost here; call Finalize
    // directly to see it.
    Finalize();
  } catch (const CppSQLite3Exception&) {
  }
}

int CppSQLite3Query::FieldIndex(const std::string& name) const {
  if (!statement_) throw CppSQLite3Exception(kWrapperError, "Null Virtual Machine pointer");
  for (int column = 0; column < columns_; ++column) {
    // The comparison is exact, including upper and lower case.
    if (Utf16Text(Driver().column_name16(statement_, column)) == name) return column;
  }
  throw CppSQLite3Exception(kWrapperError, "Invalid field name requested");
}

std::string CppSQLite3Query::FieldText(int index) const {
  if (!statement_) throw CppSQLite3Exception(kWrapperError, "Null Virtual Machine pointer");
  if (index < 0 || index >= columns_) throw CppSQLite3Exception(kWrapperError, "Invalid field index requested");
  // The engine's text is valid only until the next step or finalize, so a copy is returned; a NULL
  // column gives empty text.
  return Utf16Text(Driver().column_text16(statement_, index));
}

void CppSQLite3Query::NextRow() {
  if (!statement_) throw CppSQLite3Exception(kWrapperError, "Null Virtual Machine pointer");
  const int result = Driver().step(statement_);
  if (result == kSqliteDone) {
    eof_ = true;
  } else if (result != kSqliteRow) {
    // After a failed step the statement is of no more use and is released before the error is
    // reported. Finalize may throw first, with the engine's code for the same failure.
    Finalize();
    throw CppSQLite3Exception(result, "step failed");
  }
}

void CppSQLite3Query::Finalize() {
  if (!statement_) return;
  sqlite3_stmt* statement = statement_;
  // Cleared before the call, so that a throw below cannot lead the destructor to finalize the same
  // statement twice.
  statement_ = nullptr;
  const int result = Driver().finalize(statement);
  if (result != 0) throw CppSQLite3Exception(result, "finalize failed");
}

CppSQLite3DB::~CppSQLite3DB() {
  // The driver may already be unloaded when the static database object is destroyed at exit, and
  // then there is no close function to call.
  if (db_ && g_api.library) g_api.close(db_);
  db_ = nullptr;
}

void CppSQLite3DB::Open(const std::string& path) {
  const Api& api = Driver();
  const std::u16string wide = qv::Utf8ToUtf16(path);
  sqlite3* db = nullptr;
  const int result = api.open16(wide.c_str(), &db);
  if (result != 0) {
    // The engine can hand out a handle even when opening fails; it carries the message, which is
    // copied before the handle is closed.
    const std::string message = db ? Utf16Text(api.errmsg16(db)) : "open failed";
    if (db) api.close(db);
    throw CppSQLite3Exception(result, message);
  }
  db_ = db;
  // Lets a statement wait for another process's lock for up to this time instead of failing at
  // once as busy.
  api.busy_timeout(db_, busyTimeoutMs_);
}

void CppSQLite3DB::Key(const std::string& key) {
  if (!db_) throw CppSQLite3Exception(kWrapperError, "Database not open");
  const int result = Driver().key(db_, key.data(), static_cast<int>(key.size()));
  if (result != 0) throw CppSQLite3Exception(result, Utf16Text(Driver().errmsg16(db_)));
}

void CppSQLite3DB::Close() {
  if (!db_) return;
  const int result = Driver().close(db_);
  // db_ is still set at this point because the message has to be read from the handle; it is
  // cleared only after a successful close.
  if (result != 0) throw CppSQLite3Exception(result, Utf16Text(Driver().errmsg16(db_)));
  db_ = nullptr;
}

sqlite3_stmt* CppSQLite3DB::Compile(const std::string& sql) {
  const Api& api = Driver();
  if (!db_) throw CppSQLite3Exception(kWrapperError, "Database not open");
  const std::u16string wide = qv::Utf8ToUtf16(sql);
  sqlite3_stmt* statement = nullptr;
  // The length -1 means up to the terminator. Only the first statement of the text is compiled, so
  // several need several calls; the caller must finalize the result.
  const int result = api.prepare16(db_, wide.c_str(), -1, &statement, nullptr);
  if (result != 0) throw CppSQLite3Exception(result, Utf16Text(api.errmsg16(db_)));
  return statement;
}

void CppSQLite3DB::ExecDML(const std::string& sql) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    sqlite3_stmt* statement = Compile(sql);
    const Api& api = Driver();
    const int step = api.step(statement);
    if (step == kSqliteError) {
      // Copied before finalize, which can replace the connection's last message.
      const std::string message = Utf16Text(api.errmsg16(db_));
      api.finalize(statement);
      throw CppSQLite3Exception(kSqliteError, message);
    }
    const int result = api.finalize(statement);
    if (result != kSqliteSchema) return;
  }
}

CppSQLite3Query CppSQLite3DB::ExecQuery(const std::string& sql) {
  for (int attempt = 0;; ++attempt) {
    sqlite3_stmt* statement = Compile(sql);
    const Api& api = Driver();
    const int step = api.step(statement);
    // The first step happens here, so an empty result is known at once, and the query object takes
    // over the statement.
    if (step == kSqliteDone || step == kSqliteRow)
      return CppSQLite3Query(statement, step == kSqliteDone, api.column_count(statement));
    const int result = api.finalize(statement);
    // A schema change makes the compiled statement stale, so it is compiled once more; a second
    // such failure is thrown.
    if (result == kSqliteSchema && attempt == 0) continue;
    throw CppSQLite3Exception(result, Utf16Text(api.errmsg16(db_)));
  }
}

int CppSQLite3DB::ExecScalar(const std::string& sql) {
  CppSQLite3Query query = ExecQuery(sql);
  // A result without rows is an error, while text that is not a number counts as 0.
  if (query.Eof()) throw CppSQLite3Exception(kWrapperError, "Invalid scalar query");
  return std::atoi(query.FieldText(0).c_str());
}

bool CppSQLite3DB::TableExists(const std::string& name) {
  return ExecScalar("select count(*) from sqlite_master where type='table' and name='" + QuoteDoubled(name) + "'") >
         0;
}

std::string QuoteDoubled(const std::string& value) {
  std::string doubled;
  for (char c : value) {
    doubled += c;
    // Doubling keeps a quote inside an SQL literal: it's becomes it''s. The caller adds the
    // enclosing quotes.
    if (c == '\'') doubled += '\'';
  }
  return doubled;
}

std::string ConfigDbPath() {
  return qv::JoinPath(DatabaseFolder(), "config.db");
}

std::string AddressDbPath() {
  return qv::JoinPath(DatabaseFolder(), "address.db");
}

int WithConfigDb(const std::function<void(CppSQLite3DB&)>& work) { return OneShot(ConfigDbPath(), work); }
int WithAddressDb(const std::function<void(CppSQLite3DB&)>& work) { return OneShot(AddressDbPath(), work); }

int EnsureGeneralConfig() {
  return WithConfigDb([](CppSQLite3DB& db) {
    if (db.TableExists(kGeneralConfig)) return;
    // The primary key allows one row per id, which is why the writers below delete a row before
    // inserting it.
    db.ExecDML(std::string("CREATE TABLE ") + kGeneralConfig + "(id INT NOT NULL, \t\t\t\t\t   " +
               "strval CHAR(255) NOT NULL DEFAULT '',\t\t\t\t\t   PRIMARY KEY (id))");
  });
}

int ReadGeneralValue(int id, std::string& value) {
  value.clear();
  return WithConfigDb([&](CppSQLite3DB& db) {
    CppSQLite3Query query =
        db.ExecQuery(std::string("select strval from ") + kGeneralConfig + " where id = " + std::to_string(id));
    // An id without a row leaves the value empty and still gives 0; a missing table gives -1.
    if (!query.Eof()) value = Trimmed(query.FieldText(0), true);
  });
}

int SetInstallMarker(bool pending, const std::string& version) {
  const std::string table = kGeneralConfig;
  return WithConfigDb([&](CppSQLite3DB& db) {
    // The first failing statement ends its group, but the next group still runs. As errors stop
    // here, the function's -1 means only that the database could not be opened.
    auto group = [&](std::initializer_list<std::string> statements) {
      try {
        for (const auto& sql : statements) db.ExecDML(sql);
      } catch (const CppSQLite3Exception&) {
      }
    };
    if (pending) {
      group({"delete from " + table + " where id=18", "delete from " + table + " where id=24"});
      group({"insert into " + table + "(id, strval) values(18, '1')",
             "insert into " + table + "(id, strval) values(24, '" + QuoteDoubled(version) + "')"});
    } else {
      // Row 18 is kept with the value 0, while the version in row 24 is removed; without a row 18
      // the update changes nothing.
      group({"update " + table + " set strval = '0' where id=18"});
      group({"delete from " + table + " where id=24"});
    }
  });
}

int WriteUpdateRecord(const std::string& installed, const std::string& newVersion, const std::string& source,
                      const std::string& kind) {
  std::string record;
  // One empty part makes the whole record empty; row 28 is then still replaced, which clears an
  // earlier record.
  if (!installed.empty() && !newVersion.empty() && !source.empty() && !kind.empty())
    record = installed + "," + newVersion + "," + source + "," + kind;
  const std::string table = kGeneralConfig;
  return WithConfigDb([&](CppSQLite3DB& db) {
    db.ExecDML("delete from " + table + " where id=28");
    db.ExecDML("insert into " + table + "(id, strval) values(28, '" + QuoteDoubled(record) + "')");
  });
}

int ReadWebLink(const std::string& language, const std::string& id, std::string& url) {
  url.clear();
  // An empty id gives 1 without opening the database; an id without a matching row gives 0 and an
  // empty url.
  if (id.empty()) return 1;
  return WithAddressDb([&](CppSQLite3DB& db) {
    std::string sql = "select * from url_info where id = '" + QuoteDoubled(id) + "'";
    if (!language.empty()) sql += " and lang = '" + QuoteDoubled(language) + "'";
    url = ReadFirstRowColumn(db, sql, "url");
  });
}

int ReadConfigFileVersion(const std::string& fileName, std::string& version) {
  version.clear();
  if (fileName.empty()) return 1;
  // The result is not passed on: a database that fails looks the same as a file without a stored
  // version, an empty text and 0.
  WithConfigDb([&](CppSQLite3DB& db) {
    if (!db.TableExists("file_config")) return;
    version = ReadFirstRowColumn(
        db, "select ver from file_config where filename='" + QuoteDoubled(fileName) + "' order by ver", "ver");
  });
  return 0;
}

namespace {
int ReadLastUserColumn(const std::string& column, std::string& value) {
  value.clear();
  return WithConfigDb([&](CppSQLite3DB& db) {
    if (!db.TableExists("login_users")) return;
    // The newest lasttime comes first, so its row is the last user; the column name is used for
    // the lookup and never enters the SQL.
    value = ReadFirstRowColumn(db, "select * from login_users order by lasttime desc", column);
  });
}
}  // namespace

int ReadLastUserId(std::string& uid) { return ReadLastUserColumn("uid", uid); }
int ReadLastCompanyId(std::string& cid) { return ReadLastUserColumn("cid", cid); }

std::string ProductLink(const std::string& language) {
  std::string url;
  // The return code can be ignored, since a failed read and a missing row both leave url empty and
  // lead to the built-in page.
  ReadWebLink(language, "product-link", url);
  return url.empty() ? kProductHomePage : url;
}

std::string DownloadPage(const std::string& language) {
  std::string url;
  ReadWebLink(language, "winclient-down", url);
  return url.empty() ? kManualDownloadPage : url;
}

}  // namespace rnv
