// Metrix in a process that has not loaded the store: records are dropped until it is loaded.
#include <gtest/gtest.h>

#include "TestFolder.h"
#include "metrix/metrix.h"
#include "win32/module.h"

namespace {

TEST(MetrixWithoutStore, RecordsWaitForTheStoreToBeLoaded) {
  qvtest::TestFolder folder;
  ASSERT_EQ(nullptr, GetModuleHandleW(u"Storewell.dll"));
  EXPECT_EQ(-1, METRIXA_RunLog("dropped", "1"));
  EXPECT_EQ(-1, METRIXA_SysInfo());
  EXPECT_EQ(-1, METRIXA_RunLogEx("{\"a\":1}"));
  EXPECT_EQ(0, METRIXA_RunLogRqCount(1, "IQ"));

  // Once the client has loaded the store, the same calls reach it.
  HMODULE store = LoadLibraryW(u"Storewell.dll");
  ASSERT_NE(nullptr, store);
  EXPECT_EQ(-1, METRIXA_RunLog("kept", "1"));
  auto readOnce = reinterpret_cast<int (*)(CIPtrArray<IDBMetrix_CacheInfo>**, void*)>(
      GetProcAddress(store, "DB_Sync_Metrix_ReadOnceMetrixInfo"));
  auto remove = reinterpret_cast<int (*)(CIPtrArray<IDBMetrix_CacheInfo>*, void*)>(
      GetProcAddress(store, "DB_Sync_Metrix_RemoveMetrixInfo"));
  ASSERT_TRUE(readOnce && remove);
  int records = 0;
  CIPtrArray<IDBMetrix_CacheInfo>* array = nullptr;
  while (readOnce(&array, nullptr) == 0 && array) {
    ++records;
    EXPECT_NE(std::u16string::npos, std::u16string(array->GetAt(0)->GetContent()).find(u"\"kept\""));
    remove(array, nullptr);
    array->Release();
    array = nullptr;
  }
  EXPECT_EQ(1, records);
  FreeLibrary(store);
}

}  // namespace
