// The client's encrypted databases as the updater sees them: the keyed SQLite engine loaded
// by file name from the updater's folder and bound by name, a thin query wrapper over it,
// and one-shot operations that open a database, do one thing and close it again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The engine's own handle types, opaque here: the bound entry points are called as the
// engine declares them.
struct sqlite3;
struct sqlite3_stmt;

namespace rnv {

class CppSQLite3Exception {
 public:
  CppSQLite3Exception(int code, const std::string& message);
  int Code() const { return code_; }
  // "<code name>[<code>]: <message>"
  const std::string& Text() const { return text_; }
  static const char* CodeName(int code);

 private:
  int code_;
  std::string text_;
};


// Binds the engine's nineteen entry points; 1 when all are there (or were already).
int LoadSqliteDriver(const std::string& libraryPath);
void UnloadSqliteDriver();

class CppSQLite3Query {
 public:
  CppSQLite3Query() = default;
  CppSQLite3Query(sqlite3_stmt* statement, bool eof, int columns);
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  ~CppSQLite3Query();
  bool Eof() const { return eof_; }
  int FieldIndex(const std::string& name) const;
  std::string FieldText(int index) const;
  void NextRow();
  void Finalize();

 private:
  sqlite3_stmt* statement_ = nullptr;
  bool eof_ = true;
  int columns_ = 0;
};

// The one database object of the process.
class CppSQLite3DB {
 public:
  ~CppSQLite3DB();
  void Open(const std::string& path);
  void Key(const std::string& key);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  void ExecDML(const std::string& sql);
  CppSQLite3Query ExecQuery(const std::string& sql);
  int ExecScalar(const std::string& sql);
  bool TableExists(const std::string& name);

 private:
  sqlite3_stmt* Compile(const std::string& sql);
  sqlite3* db_ = nullptr;
  int busyTimeoutMs_ = 60000;
};

// Every "'" doubled, for values put into SQL text.
std::string QuoteDoubled(const std::string& value);

// Paths of config.db and address.db ("<Documents>/Quorvel/Urlatlas").
std::string ConfigDbPath();
std::string AddressDbPath();

// One-shot operations; 0 done, -1 failed (never throw).
int EnsureGeneralConfig();
int ReadGeneralValue(int id, std::string& value);
int SetInstallMarker(bool pending, const std::string& version);
int WriteUpdateRecord(const std::string& installed, const std::string& newVersion, const std::string& source,
                      const std::string& kind);
// 1 for a missing id.
int ReadWebLink(const std::string& language, const std::string& id, std::string& url);
// 1 for a missing name, else 0 (the version stays empty when there is none).
int ReadConfigFileVersion(const std::string& fileName, std::string& version);
int ReadLastUserId(std::string& uid);
int ReadLastCompanyId(std::string& cid);
// The maker's fixed pages, taken when url_info has no link.
extern const char kProductHomePage[];
extern const char kManualDownloadPage[];
std::string ProductLink(const std::string& language);
std::string DownloadPage(const std::string& language);

// Runs work with the config database open and keyed, under the lock of the one-shots
// (tests prepare the client's tables with it); -1 when it cannot be opened.
int WithConfigDb(const std::function<void(CppSQLite3DB&)>& work);
int WithAddressDb(const std::function<void(CppSQLite3DB&)>& work);

}  // namespace rnv
