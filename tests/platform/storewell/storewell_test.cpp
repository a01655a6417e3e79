/*
 * Runs the record store, the request counters and the service version and feature flag tables
 * against a real SQLite file that each test has to itself. Items come from factories by interface
 * name, are filled through setters, handed to a DB_Sync function and then released. Request counts
 * are held in memory and written later in groups, so several tests look at the file through a
 * separate SQLite connection to see what has arrived. Pointing the store at a path, even the same
 * one, closes the database and writes what is held.
 */
#include "storewell/storewell.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "win32/clock.h"

namespace {

// Creates an item by its interface name. The cast from void* is unchecked, so T and the name must
// agree. The caller gets a reference that it must release or hand over to an array.
template <class T>
T* Make(int (*factory)(const WCHAR*, void**), const char16_t* name) {
  void* item = nullptr;
  EXPECT_EQ(0, factory(name, &item)) << "no item";
  return static_cast<T*>(item);
}

class StorewellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's files.
    path_ = ::testing::TempDir() + "storewell_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    std::remove(path_.c_str());
    storewell::SetDatabasePath(path_);
  }
  void TearDown() override {
    // The store lets go of the file before it is removed; the other way round, a late write could
    // still be under way.
    storewell::SetDatabasePath("");
    std::remove(path_.c_str());
  }

  // Stores all records given in one order, so they share one stamp. The records are not released
  // here, because adding them hands them to the array; the order and the array are released by
  // this function.
  void StoreRecords(int64_t stamp, const std::vector<std::pair<std::u16string, std::u16string>>& records) {
    auto* array = new CIPtrArray<IDBMetrix_CacheInfo>;
    for (const auto& [type, content] : records) {
      auto* record = Make<IDBMetrix_CacheInfo>(DB_GetInstanceMetrix, u"IDBMetrix_CacheInfo");
      record->SetType(type.c_str());
      record->SetContent(content.c_str());
      array->Add(record);
    }
    auto* order = Make<IDBInMetrix_WriteMetrixInfo>(DB_GetInstanceMetrix, u"IDBInMetrix_WriteMetrixInfo");
    order->SetArray(array);
    order->SetStamp(stamp);
    EXPECT_EQ(0, DB_Sync_Metrix_WriteMetrixInfo(order, nullptr));
    order->Release();
    array->Release();
  }

  std::string path_;
};

TEST_F(StorewellTest, UnknownInterfaceNamesGiveNoItem) {
  // Starting from a non-null value shows that a failed request clears the pointer instead of
  // leaving it alone.
  void* item = reinterpret_cast<void*>(1);
  // The last name differs from a valid one only in case, so names are matched exactly.
  for (const char16_t* name : {u"IDBMetrix_Nothing", u"", u"idbmetrix_cacheinfo"}) {
    EXPECT_EQ(-1, DB_GetInstanceMetrix(name, &item));
    EXPECT_EQ(nullptr, item);
    EXPECT_EQ(-1, DB_GetInstanceTogglebox(name, &item));
  }
  EXPECT_EQ(-1, DB_GetInstanceMetrix(nullptr, &item));
  EXPECT_EQ(-1, DB_GetInstanceMetrix(u"IDBMetrix_CacheInfo", nullptr));
}

TEST_F(StorewellTest, RecordsAreReadOneAtATimeOldestFirstAndRemovedOnRequest) {
  StoreRecords(1603334398123, {{u"pc.action", u"{\"a\":\"\u4e2d\"}\n"}, {u"pc.sysinfo", u"{\"b\":1}\n"}});
  StoreRecords(7, {{u"pc.errorlog", u"{}\n"}});
  const auto stored = storewell::MetrixRecords();
  ASSERT_EQ(3u, stored.size());
  EXPECT_EQ(1603334398123, stored[0].stamp);
  // Age means order of writing, not the stamp: the record stamped 7 was stored last, stays last
  // and is also sent last below.
  EXPECT_EQ(7, stored[2].stamp);

  std::vector<std::u16string> sent;
  for (int round = 0; round < 3; ++round) {
    CIPtrArray<IDBMetrix_CacheInfo>* array = nullptr;
    // One read returns a single record, although the first order stored two.
    ASSERT_EQ(0, DB_Sync_Metrix_ReadOnceMetrixInfo(&array, nullptr));
    ASSERT_NE(nullptr, array);
    ASSERT_EQ(1u, array->GetCount());
    sent.push_back(array->GetAt(0)->GetType());
    if (round == 0) {
      EXPECT_EQ(u"{\"a\":\"\u4e2d\"}\n", std::u16string(array->GetAt(0)->GetContent()));
      // Not removed: the same record comes again.
      array->Release();
      ASSERT_EQ(0, DB_Sync_Metrix_ReadOnceMetrixInfo(&array, nullptr));
      EXPECT_EQ(u"pc.action", std::u16string(array->GetAt(0)->GetType()));
    }
    // Removal takes the very array that the read returned. Without it the next round would get the
    // same record again.
    EXPECT_EQ(0, DB_Sync_Metrix_RemoveMetrixInfo(array, nullptr));
    array->Release();
  }
  EXPECT_EQ((std::vector<std::u16string>{u"pc.action", u"pc.sysinfo", u"pc.errorlog"}), sent);
  CIPtrArray<IDBMetrix_CacheInfo>* none = reinterpret_cast<CIPtrArray<IDBMetrix_CacheInfo>*>(1);
  // An empty store is reported as -1 with a cleared pointer, not as an empty array.
  EXPECT_EQ(-1, DB_Sync_Metrix_ReadOnceMetrixInfo(&none, nullptr));
  EXPECT_EQ(nullptr, none);
}

TEST_F(StorewellTest, RecordsSurviveReopeningTheFile) {
  StoreRecords(1, {{u"pc.action", u"kept"}});
  storewell::SetDatabasePath(path_);  // closes; the next call opens the file again
  const auto stored = storewell::MetrixRecords();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(u"kept", stored[0].content);
}

// Adds to the counter for a type and name. The store may keep the count in memory for a while, so
// success here does not mean that it is in the file.
void Count(int type, const char16_t* name, int count = 1) {
  auto* item = Make<IDBMetrix_RequestInfo>(DB_GetInstanceMetrix, u"IDBMetrix_RequestInfo");
  item->SetCount(count);
  item->SetName(name);
  item->SetType(type);
  EXPECT_EQ(0, DB_Sync_Metrix_UpdateRequestInfo(item, nullptr));
  item->Release();
}

// The counters as another reader of the file sees them, without the store's own reads
// (which write held counts first): type, name and count of every row.
std::vector<std::tuple<int, std::string, int64_t>> CountersInFile(const std::string& path) {
  std::vector<std::tuple<int, std::string, int64_t>> rows;
  sqlite3* db = nullptr;
  // Opening read-only never creates the file. A missing file or table therefore gives an empty
  // list, which the callers take as nothing written yet.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name, count FROM metrix_request ORDER BY type, name", -1, &select,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(select) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int(select, 0), reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                          sqlite3_column_int64(select, 2));
    }
    // The statement must be finalized before the connection can close. Finalizing a null statement
    // does nothing, so a failed prepare needs no separate path.
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(StorewellTest, RequestCountersAddUpPerTypeAndName) {
  const struct {
    int type;
    const char16_t* name;
    int count;
  } updates[] = {{11, u"IQ_GET_VCARD", 1}, {11, u"IQ_GET_VCARD", 1}, {12, u"IQ_GET_VCARD", 1}, {11, u"OTHER", 3}};
  for (const auto& u : updates) Count(u.type, u.name, u.count);
  // The two updates of 1 for type 11 add up to 2, while the same name under type 12 keeps its own
  // counter.
  EXPECT_EQ(2, storewell::RequestCount(11, u"IQ_GET_VCARD"));
  EXPECT_EQ(1, storewell::RequestCount(12, u"IQ_GET_VCARD"));
  EXPECT_EQ(3, storewell::RequestCount(11, u"OTHER"));
  EXPECT_EQ(0, storewell::RequestCount(13, u"OTHER"));
}

TEST_F(StorewellTest, AReadRightAfterTheCountsSeesThem) {
  for (int i = 1; i <= 3; ++i) {
    Count(7, u"IQ_GET_VCARD");
    // The read must include counts still held in memory, since no time is given for them to be
    // written.
    EXPECT_EQ(i, storewell::RequestCount(7, u"IQ_GET_VCARD"));
  }
  Count(7, u"IQ_GET_VCARD", 40);
  EXPECT_EQ(43, storewell::RequestCount(7, u"IQ_GET_VCARD"));
}

TEST_F(StorewellTest, CountsFromManyThreadsAllArrive) {
  // More names than are held at once, so that writes run beside the threads' counts.
  constexpr int kThreads = 4, kRounds = 3, kNames = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < kRounds; ++round) {
        // n % 26 and n / 26 pick two letters, so 300 values of n give 300 different names, and
        // each name has one fixed type. Thread t adds t + 1 per round.
        for (int n = 0; n < kNames; ++n) Count(n % 5, (u"IQ_" + std::u16string(1, u'A' + n % 26) +
                                                       std::u16string(1, u'a' + n / 26)).c_str(), t + 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Closing writes what is still held; reopened, the file has every count.
  storewell::SetDatabasePath(path_);
  const auto rows = CountersInFile(path_);
  ASSERT_EQ(static_cast<size_t>(kNames), rows.size());
  // Per round the four threads add 1 + 2 + 3 + 4 = 10 to every name, so three rounds give 30.
  for (const auto& [type, name, count] : rows) EXPECT_EQ(kRounds * (1 + 2 + 3 + 4), count) << type << " " << name;
  // IQ_Da is n = 3: letter D, then a, with type 3 % 5 = 3.
  EXPECT_EQ(kRounds * 10, storewell::RequestCount(3, u"IQ_Da"));
}

TEST_F(StorewellTest, HeldCountsReachTheFileWithinASecondOrWhenManyNamesAreHeld) {
  // With the virtual clock, time moves only through Advance, so the limit can be met to the
  // millisecond.
  qv::clock::UseVirtual();
  Count(1, u"IQ_FIRST");
  Count(1, u"IQ_FIRST");
  Count(2, u"IQ_SECOND");
  EXPECT_TRUE(CountersInFile(path_).empty()) << "written together, later";
  qv::clock::Advance(999);
  Count(2, u"IQ_SECOND");
  EXPECT_TRUE(CountersInFile(path_).empty());
  qv::clock::Advance(1);
  // The second is counted from the first held count, not the latest: IQ_SECOND was counted again 1
  // ms ago, yet everything is written now. The count that arrives at 1000 ms goes out with the
  // rest.
  Count(3, u"IQ_THIRD");
  using Rows = std::vector<std::tuple<int, std::string, int64_t>>;
  EXPECT_EQ((Rows{{1, "IQ_FIRST", 2}, {2, "IQ_SECOND", 2}, {3, "IQ_THIRD", 1}}), CountersInFile(path_));

  // Many names at once are written without waiting for the second.
  for (int n = 0; n < 256; ++n) Count(4, std::u16string(1, static_cast<char16_t>(u'\u4e00' + n)).c_str());
  EXPECT_EQ(3u + 256u, CountersInFile(path_).size());
  qv::clock::UseReal();
}

TEST_F(StorewellTest, ClosingTheDatabaseWritesTheHeldCountsIntoIt) {
  Count(5, u"IQ_HELD", 2);
  const std::string other = path_ + ".other";
  // The change of path comes while the counts are still held. They must go into the old file and
  // must not follow the store to the new one.
  storewell::SetDatabasePath(other);
  EXPECT_EQ(0, storewell::RequestCount(5, u"IQ_HELD")) << "the counts stay with the database they were made in";
  storewell::SetDatabasePath(path_);
  EXPECT_EQ(2, storewell::RequestCount(5, u"IQ_HELD"));
  std::remove(other.c_str());
}

TEST_F(StorewellTest, AnExitingProcessWritesItsHeldCountsAndNoneOfItsParents) {
  // Still held in memory at the fork, so the child inherits a copy of it. If the child wrote that
  // copy, the parent's count would arrive twice.
  Count(6, u"IQ_PARENT");
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    Count(6, u"IQ_CHILD", 3);
    // The framework counts nothing in a child: its checks count through its status.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // Waiting for the child to end guarantees that its exit work is done before the file is read.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (its output above)";
  using Rows = std::vector<std::tuple<int, std::string, int64_t>>;
  // The file is read directly first, because RequestCount would write the parent's own held count
  // and hide whether the child had done so.
  EXPECT_EQ((Rows{{6, "IQ_CHILD", 3}}), CountersInFile(path_));
  // 1 and not 2: only the parent has written it.
  EXPECT_EQ(1, storewell::RequestCount(6, u"IQ_PARENT"));
  EXPECT_EQ(3, storewell::RequestCount(6, u"IQ_CHILD"));
}

TEST_F(StorewellTest, WritersOnManyThreadsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) StoreRecords(t, {{u"pc.action", u"x"}});
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads store ten orders of one record each.
  EXPECT_EQ(40u, storewell::MetrixRecords().size());
}

// Builds a query that serves both lookups and updates; lookups leave the version at 0. The caller
// releases it.
IDB_FF_ServiceVersion_In* ServiceQuery(const char16_t* service, const char16_t* account, const char16_t* company,
                                       int version = 0) {
  auto* query = Make<IDB_FF_ServiceVersion_In>(DB_GetInstanceTogglebox, u"IDB_FF_ServiceVersion_In");
  query->SetServiceName(service);
  query->SetAccount(account);
  query->SetCompany(company);
  query->SetClientCode(200);
  query->SetVersion(version);
  return query;
}

TEST_F(StorewellTest, ServiceVersionsAreKeptPerServiceAccountAndCompany) {
  IDB_FF_ServiceVersion_Out* result = nullptr;
  auto* query = ServiceQuery(u"service_version", u"alice", u"corp");
  DB_Sync_FF_GetServiceVersion(query, &result, nullptr);
  ASSERT_NE(nullptr, result);
  // A lookup that finds nothing still hands back a result, marked by a key that is not positive
  // and by version 0.
  EXPECT_LE(result->GetKey(), 0);
  EXPECT_EQ(0, result->GetVersion());
  result->Release();
  query->Release();

  query = ServiceQuery(u"service_version", u"alice", u"corp", 7);
  ASSERT_EQ(0, DB_Sync_FF_UpdateServiceVersion(query, &result));
  EXPECT_EQ(0, result->GetResult());
  const int key = result->GetKey();
  EXPECT_GT(key, 0);
  EXPECT_EQ(7, result->GetVersion());
  result->Release();
  query->Release();

  query = ServiceQuery(u"service_version", u"alice", u"corp", 9);
  ASSERT_EQ(0, DB_Sync_FF_UpdateServiceVersion(query, &result));
  // Updating an existing entry from 7 to 9 changes the version but keeps its key.
  EXPECT_EQ(key, result->GetKey());
  result->Release();
  query->Release();

  const struct {
    const char16_t* service;
    const char16_t* account;
    bool found;
    int version;
  } lookups[] = {{u"service_version", u"alice", true, 9},
                 {u"service_detention_version", u"alice", false, 0},
                 {u"service_version", u"bob", false, 0}};
  for (const auto& l : lookups) {
    query = ServiceQuery(l.service, l.account, u"corp");
    DB_Sync_FF_GetServiceVersion(query, &result, nullptr);
    // A result code of 0 and a positive key must go together, and both mean that the entry exists.
    EXPECT_EQ(l.found, result->GetResult() == 0);
    EXPECT_EQ(l.found, result->GetKey() > 0);
    EXPECT_EQ(l.version, result->GetVersion());
    result->Release();
    query->Release();
  }
}

// Writes a whole set of flags in one call. Each flag carries its kind and key itself, and the
// array takes over the flags added to it.
void WriteFlags(const char16_t* kind, int key, const std::vector<std::pair<int, std::u16string>>& flags) {
  auto* array = new CIPtrArray<IDB_FF_FeatureInfo>;
  for (const auto& [id, value] : flags) {
    auto* flag = Make<IDB_FF_FeatureInfo>(DB_GetInstanceTogglebox, u"IDB_FF_FeatureInfo");
    flag->SetKind(kind);
    flag->SetKey(key);
    flag->SetFlagId(id);
    flag->SetValue(value.c_str());
    array->Add(flag);
  }
  IDB_FF_Result* result = nullptr;
  EXPECT_EQ(0, DB_Sync_FF_WriteFeatureInfo(array, &result));
  EXPECT_EQ(0, result->GetResult());
  result->Release();
  array->Release();
}

// Reads a set back as plain pairs. The texts are copied into strings before the array is released,
// so nothing returned points into it.
std::vector<std::pair<int, std::u16string>> ReadFlags(const char16_t* kind, int key) {
  auto* query = Make<IDB_FF_ReadFeatureInfo>(DB_GetInstanceTogglebox, u"IDB_FF_ReadFeatureInfo");
  query->SetKind(kind);
  query->SetKey(key);
  CIPtrArray<IDB_FF_FeatureInfo>* array = nullptr;
  IDB_FF_Result* result = nullptr;
  EXPECT_EQ(0, DB_Sync_FF_ReadFeatureInfo(query, &array, &result));
  EXPECT_EQ(0, result->GetResult());
  std::vector<std::pair<int, std::u16string>> flags;
  for (uint32_t i = 0; i < array->GetCount(); ++i)
    flags.emplace_back(array->GetAt(i)->GetFlagId(), array->GetAt(i)->GetValue());
  array->Release();
  result->Release();
  query->Release();
  return flags;
}

TEST_F(StorewellTest, AFlagSetReplacesTheStoredSetOfItsKindAndKey) {
  WriteFlags(u"feature_flag", 1, {{4, u"1"}, {2, u"false"}});
  WriteFlags(u"detention", 1, {{9, u"x"}});
  WriteFlags(u"feature_flag", 2, {{4, u"0"}});
  using Flags = std::vector<std::pair<int, std::u16string>>;
  // Written as 4, 2 and read as 2, 4: flags come back ordered by id.
  EXPECT_EQ((Flags{{2, u"false"}, {4, u"1"}}), ReadFlags(u"feature_flag", 1));

  WriteFlags(u"feature_flag", 1, {{5, std::u16string(300, u'v')}});
  // Both old flags are gone although neither id was written again, and the value of 300 characters
  // is cut to 255.
  EXPECT_EQ((Flags{{5, std::u16string(255, u'v')}}), ReadFlags(u"feature_flag", 1));
  EXPECT_EQ((Flags{{9, u"x"}}), ReadFlags(u"detention", 1));
  EXPECT_EQ((Flags{{4, u"0"}}), ReadFlags(u"feature_flag", 2));
  // A set that does not exist reads as an empty array with a result of 0, not as a failure.
  EXPECT_EQ(Flags{}, ReadFlags(u"feature_flag", -1));
}

TEST_F(StorewellTest, ArraysCallTheirFreeFunctionOrDeleteThemselves) {
  static int freed = 0;
  // The static counter keeps its value when the tests are repeated in one process, so it is set
  // back here.
  freed = 0;
  // The function runs in place of the array's own deletion and therefore has to delete the array
  // itself.
  auto* array = new CIPtrArray<IDB_FF_FeatureInfo>([](CIPtrArrayBase* a) {
    ++freed;
    delete a;
  });
  for (int i = 0; i < 25; ++i) array->Add(Make<IDB_FF_FeatureInfo>(DB_GetInstanceTogglebox, u"IDB_FF_FeatureInfo"));
  EXPECT_EQ(25u, array->GetCount());
  // A new array already has one reference, so this makes two. Only the release that reaches 0
  // calls the function.
  EXPECT_EQ(2, array->AddRef());
  EXPECT_EQ(1, array->Release());
  EXPECT_EQ(0, freed);
  EXPECT_EQ(0, array->Release());
  EXPECT_EQ(1, freed);
}

}  // namespace
