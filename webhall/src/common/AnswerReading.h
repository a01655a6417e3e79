// The reading rules every JSON answer parser follows: the result record is made and attached
// before anything is read, the root's members are walked by exact name, and each known key
// fills one member with one reading. A parser is mostly a table of (key, reading, member).
#pragma once

#include <cstddef>
#include <initializer_list>

#include "common/WebCommon.h"
#include "webservo/records.h"

namespace webhall {

enum class Reading {
  Text,    // JsonValueOSStringDup
  UInt32,  // JsonValueToUInt32
  Int32,   // JsonValueToInt32
  Int64,   // JsonValueToInt64
  UInt16,  // JsonValueToUInt32, the low 16 bits kept
  Flag,    // 1 when the text reading differs from "0", else 0
  Bool,    // the JSON library's truth of the value, into a byte: true, a nonzero number, a
           // non-empty string, array or object
};

struct FieldRule {
  const char* key;
  Reading reading;
  size_t offset;
};

#define WH_FIELD(Record, key, reading, member) \
  ::webhall::FieldRule { key, ::webhall::Reading::reading, offsetof(Record, member) }

// Calls fn(name, value) for each member of an object in the order the JSON library gives
// (ascending byte order); anything but an object has no members.
template <class Fn>
void WalkMembers(const Json::Value& value, Fn fn) {
  if (!value.isObject()) return;
  for (const std::string& name : value.getMemberNames()) fn(name, value[name]);
}

// Reads one member by its rule into the record; false when no rule names the key.
bool ReadField(void* record, std::initializer_list<FieldRule> rules, const std::string& key, const Json::Value& value);
// Walks an object and reads every member a rule names.
void ReadFields(void* record, std::initializer_list<FieldRule> rules, const Json::Value& object);

// "error_code" (unsigned reading) into the output's status and "error" (text reading) into its
// error text; false for any other key.
bool ReadOutputStatus(HTTPS_Output* output, const std::string& key, const Json::Value& value);

// Attaches a new result record to the output (releasing one that was there).
void AttachResult(HTTPS_Output* output, void* record);

// An array member: n element records made by `make` and filled by `fill`, stored in order.
// `skipEmpty`: elements without members are left out and not counted.
template <class T, class Make, class Fill>
void ReadRecordArray(const Json::Value& array, T*** items, int32_t* count, Make make, Fill fill, bool skipEmpty) {
  const Json::ArrayIndex n = array.isArray() ? array.size() : 0;
  if (n == 0) return;
  *items = static_cast<T**>(WH_ALLOC(sizeof(T*) * n));
  if (!*items) return;
  for (Json::ArrayIndex i = 0; i < n; ++i) (*items)[i] = nullptr;
  *count = 0;
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& element = array[i];
    const bool empty = !element.isObject() || element.empty();
    if (skipEmpty && empty) continue;
    T* item = make();
    if (!item) continue;
    (*items)[*count] = item;
    ++*count;
    fill(item, element);
  }
}

}  // namespace webhall
