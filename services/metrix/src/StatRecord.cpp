#include "StatRecord.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include "metrix/metrix.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace metrix {
namespace {

constexpr int64_t kMillisecondsFrom = 16756732800LL;

}  // namespace

namespace {

// A module the host has loaded, kept with a reference of Metrix's own once found, so that
// later calls neither search the loaded modules nor the library path for it.
HMODULE KeptModule(const char16_t* name, std::atomic<HMODULE>& held) {
  if (HMODULE module = held.load(std::memory_order_acquire)) return module;
  if (!GetModuleHandleW(name)) return nullptr;
  // What is kept and returned is the reference taken here: the handle the look-up gave holds
  // nothing, and another thread's free can unload that module before this load, which then
  // loads it anew.
  HMODULE reference = LoadLibraryW(name);
  if (!reference) return nullptr;
  HMODULE expected = nullptr;
  if (!held.compare_exchange_strong(expected, reference, std::memory_order_acq_rel)) {
    FreeLibrary(reference);  // another thread kept its own first
    return expected;
  }
  return reference;
}

}  // namespace

HMODULE StoreModule() {
  static std::atomic<HMODULE> held{nullptr};
  return KeptModule(u"Storewell.dll", held);
}

std::string Serialize(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

std::string ValueAsText(const Json::Value& value) {
  char text[64];
  switch (value.type()) {
    case Json::intValue:
      std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(static_cast<uint64_t>(value.asLargestInt())));
      return text;
    case Json::uintValue:
      std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(static_cast<uint32_t>(value.asLargestUInt())));
      return text;
    case Json::realValue:
      std::snprintf(text, sizeof text, "%f", value.asDouble());
      return text;
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "1" : "0";
    default:
      return "";
  }
}

int64_t CurrentStamp() {
  using Now = int64_t (*)();
  // The clock of the data manager the host holds; without it the library is looked for
  // and let go again at each stamp.
  static std::atomic<HMODULE> held{nullptr};
  if (HMODULE hub = KeptModule(u"Recordhub.dll", held)) {
    auto now = reinterpret_cast<Now>(GetProcAddress(hub, "EDMA_GetCurrentStamp"));
    return now ? now() : 0;
  }
  HMODULE hub = LoadLibraryW(u"Recordhub.dll");
  if (!hub) return 0;
  int64_t stamp = 0;
  if (auto now = reinterpret_cast<Now>(GetProcAddress(hub, "EDMA_GetCurrentStamp"))) stamp = now();
  FreeLibrary(hub);
  return stamp;
}

std::string StampText(int64_t timeValue) {
  int64_t seconds = timeValue;
  int64_t milliseconds = 0;
  if (timeValue >= kMillisecondsFrom) {
    seconds = timeValue / 1000;
    milliseconds = timeValue % 1000;
  }
  tzset();
  const time_t when = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&when, &local);
  // The zone's standard-time bias in seconds west of UTC; daylight saving is not shown.
  const long bias = timezone;
  char zone[32];
  if (bias <= 0)
    std::snprintf(zone, sizeof zone, "+%02ld%02ld", -bias / 3600, (-bias % 3600) / 60);
  else
    std::snprintf(zone, sizeof zone, "-%02ld%02ld", bias / 3600, (bias % 3600) / 60);
  char text[128];
  std::snprintf(text, sizeof text, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d%3.3d%s", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milliseconds), zone);
  return text;
}

void StoreRecord(const char16_t* storeType, const std::string& json) {
  HMODULE store = StoreModule();
  auto* array = new CIPtrArray<IDBMetrix_CacheInfo>(METRIXA_FreeInsetanceArray);
  if (auto* record = CreateItem<IDBMetrix_CacheInfo>(store, u"IDBMetrix_CacheInfo")) {
    record->SetType(storeType);
    record->SetContent(qv::Utf8ToUtf16(json).c_str());
    array->Add(record);
  }
  if (auto* order = CreateItem<IDBInMetrix_WriteMetrixInfo>(store, u"IDBInMetrix_WriteMetrixInfo")) {
    order->SetArray(array);
    order->SetStamp(CurrentStamp());
    if (auto write = StoreFunction<int (*)(IDBInMetrix_WriteMetrixInfo*, void*)>(store, "DB_Sync_Metrix_WriteMetrixInfo"))
      write(order, nullptr);
    order->Release();
  }
  array->Release();
}

}  // namespace metrix
