// What the Metrix tests share: a fresh application folder and store, a fixed clock and zone,
// and readers of the stored records.
#pragma once

#include <json/json.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "metrix/metrix.h"
#include "recordhub/recordhub.h"
#include "storewell/storewell.h"
#include "win32/textconv.h"

namespace qvtest {

// 2020-10-22 10:39:58.123 at UTC+8.
constexpr int64_t kSampleStamp = 1603334398123LL;

struct StoredRecord {
  std::string type;
  std::string text;  // the JSON text as stored, line feed included
  Json::Value json;
};

inline std::vector<StoredRecord> StoredRecords() {
  std::vector<StoredRecord> records;
  for (const auto& record : storewell::MetrixRecords()) {
    StoredRecord r{qv::Utf16ToUtf8(record.type), qv::Utf16ToUtf8(record.content), {}};
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(r.text.data(), r.text.data() + r.text.size(), &r.json, nullptr);
    records.push_back(std::move(r));
  }
  return records;
}

class MetrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    storewell::SetDatabasePath(folder_.File("store.db"));
    recordhub::SetFixedTime(kSampleStamp);
    for (auto setter : {METRIXA_SetSysID, METRIXA_SetSessionID, METRIXA_SetUID, METRIXA_SetCID,
                        METRIXA_SetClientVersion, METRIXA_SetClientLang, METRIXA_SetClientFont, METRIXA_SetNewUID})
      setter("");
  }
  void TearDown() override {
    recordhub::ClearFixedTime();
    storewell::SetDatabasePath("");
  }

  TestFolder folder_;
};

}  // namespace qvtest
