// Building, serialising and storing one usage-statistics record.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "storewell/storewell.h"
#include "win32/module.h"

namespace metrix {

// Compact JSON, members in ascending name order, non-ASCII bytes unchanged, and a line
// feed after the closing brace.
std::string Serialize(const Json::Value& value);

// A JSON value as text: integers in decimal (their low 32 bits, signed), reals with "%f",
// strings unchanged, Booleans "1" or "0", and "" for null, arrays and objects.
std::string ValueAsText(const Json::Value& value);

// The stamp text of a time value (milliseconds since 1970 when 16756732800 or more, else
// seconds), in local time with the zone's standard offset.
std::string StampText(int64_t timeValue);
// The current time value from the data manager, 0 when it is not available.
int64_t CurrentStamp();

// The store, which is used only when the process has loaded it: Metrix never loads it. An
// export looks it up once and takes all the functions it calls from that one handle. Once
// found, Metrix holds a reference of its own, so the handle stays valid and later exports
// skip the search of the loaded modules (it cost more than a counter update); while the
// store is not loaded, every export looks again.
HMODULE StoreModule();

template <class Fn>
Fn StoreFunction(HMODULE store, const char* name) {
  return store ? reinterpret_cast<Fn>(GetProcAddress(store, name)) : nullptr;
}
template <class Fn>
Fn StoreFunction(const char* name) {
  return StoreFunction<Fn>(StoreModule(), name);
}

// A new store item of the named interface, or null.
template <class Item>
Item* CreateItem(HMODULE store, const char16_t* interfaceName) {
  auto create = StoreFunction<int (*)(const WCHAR*, void**)>(store, "DB_GetInstanceMetrix");
  void* item = nullptr;
  if (!create || create(interfaceName, &item) != 0) return nullptr;
  return static_cast<Item*>(item);
}

// Hands one record to the store; dropped when the store is not loaded.
void StoreRecord(const char16_t* storeType, const std::string& json);

// Texts of the caller: null reads as "".
inline std::string Text(const char* text) { return text ? text : ""; }

}  // namespace metrix
