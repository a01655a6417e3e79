// The reading rules every JSON answer parser follows: the result record is made and attached
// before anything is read, the root's members are walked by exact name, and each known key
// fills one member with one reading. A parser is mostly a table of (key, reading, member),
// whose member the compiler checks against the reading (shared/TypedRows.h).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <type_traits>

#include "shared/TypedRows.h"
#include "shared/WebCommon.h"
#include "webservo/records.h"

namespace webhall {

struct FieldRule;
struct RecordRules;

enum class Reading {
  Text,    // JsonValueOSStringDup
  UInt32,  // JsonValueToUInt32
  Int32,   // JsonValueToInt32
  Int64,   // JsonValueToInt64
  UInt16,  // JsonValueToUInt32, the low 16 bits kept
  Flag,    // 1 when the text reading differs from "0", else 0
  Bool,    // the JSON library's truth of the value, into a byte: true, a nonzero number, a
           // non-empty string, array or object
  Array,   // an array of element records (`table`) into the member and its count (`count`)
  Owned,   // an owned record (`table`) into the member, replacing an earlier one
  Part,    // read by `part` (the record, the rule, the value): what no other reading says
  Rows,    // no key of its own: the rows of `table` are read as if they stood here
  Into,    // no key of its own: the rows of `table` are read into the record the member
           // points to, when there is one
};

using PartReader = void (*)(char* record, const FieldRule& rule, const Json::Value& value);

struct FieldRule {
  const char* key;
  Reading reading;
  size_t offset;
  const RecordRules* table = nullptr;
  size_t count = 0;
  PartReader part = nullptr;
};

// A record an answer carries: how it is made and the rules of its members. `skipEmpty`: as
// an array element, one without members is left out and not counted.
struct RecordRules {
  void* (*make)();
  std::span<const FieldRule> rules;
  bool skipEmpty = false;
};

template <auto New> void* MakeRecord() { return New(); }

// Which member types a reading writes (see ReadField); a part's reader knows its own member.
template <auto kReading, class M> struct Takes : std::bool_constant<false> {};
template <class M> struct Takes<Reading::Text, M> : std::is_same<M, WCHAR*> {};
template <class M> struct Takes<Reading::UInt32, M> : std::bool_constant<wirelane::rows::kIntegerOf<M, 4>> {};
template <class M> struct Takes<Reading::Int32, M> : std::bool_constant<wirelane::rows::kIntegerOf<M, 4>> {};
template <class M> struct Takes<Reading::Int64, M> : std::bool_constant<wirelane::rows::kIntegerOf<M, 8>> {};
template <class M> struct Takes<Reading::UInt16, M> : std::bool_constant<wirelane::rows::kIntegerOf<M, 2>> {};
template <class M> struct Takes<Reading::Flag, M> : std::bool_constant<wirelane::rows::kIntegerOf<M, 4>> {};
template <class M> struct Takes<Reading::Bool, M> : std::bool_constant<wirelane::rows::kIntegerOf<M, 1>> {};
template <class M>
struct Takes<Reading::Array, M> : std::bool_constant<std::is_pointer_v<M> && std::is_pointer_v<std::remove_pointer_t<M>>> {};
template <class M> struct Takes<Reading::Owned, M> : std::is_pointer<M> {};
template <class M> struct Takes<Reading::Into, M> : std::is_pointer<M> {};
template <class M> struct Takes<Reading::Part, M> : std::true_type {};
// An array's count.
template <auto, class M> struct TakesCount : std::bool_constant<wirelane::rows::kIntegerOf<M, 4>> {};

#define WH_FIELD(Record, key, reading, member) \
  ::webhall::FieldRule { key, ::webhall::Reading::reading, ROW_OFFSET(::webhall::Takes, ::webhall::Reading::reading, Record, member) }
#define WH_ARRAY(Record, key, member, countMember, table)                                                   \
  ::webhall::FieldRule {                                                                                    \
    key, ::webhall::Reading::Array, ROW_OFFSET(::webhall::Takes, ::webhall::Reading::Array, Record, member), \
        &(table), ROW_OFFSET(::webhall::TakesCount, 0, Record, countMember)                                  \
  }
#define WH_OWNED(Record, key, member, table) \
  ::webhall::FieldRule { key, ::webhall::Reading::Owned, ROW_OFFSET(::webhall::Takes, ::webhall::Reading::Owned, Record, member), &(table) }
#define WH_PART(Record, key, member, reader)                                                                        \
  ::webhall::FieldRule {                                                                                            \
    key, ::webhall::Reading::Part, ROW_OFFSET(::webhall::Takes, ::webhall::Reading::Part, Record, member), nullptr, 0, \
        reader                                                                                                      \
  }
#define WH_PART_COUNTED(Record, key, member, countMember, reader)                                                   \
  ::webhall::FieldRule {                                                                                            \
    key, ::webhall::Reading::Part, ROW_OFFSET(::webhall::Takes, ::webhall::Reading::Part, Record, member), nullptr, \
        ROW_OFFSET(::webhall::TakesCount, 0, Record, countMember), reader                                           \
  }
#define WH_ROWS(table) \
  ::webhall::FieldRule { "", ::webhall::Reading::Rows, 0, &(table) }
#define WH_INTO(Record, member, table) \
  ::webhall::FieldRule { "", ::webhall::Reading::Into, ROW_OFFSET(::webhall::Takes, ::webhall::Reading::Into, Record, member), &(table) }

// Calls fn(name, value) for each member of an object in the order the JSON library gives
// (ascending byte order); anything but an object has no members.
template <class Fn>
void WalkMembers(const Json::Value& value, Fn fn) {
  if (!value.isObject()) return;
  for (const std::string& name : value.getMemberNames()) fn(name, value[name]);
}

// Reads one member by its rule into the record; false when no rule names the key.
bool ReadField(void* record, std::span<const FieldRule> rules, const std::string& key, const Json::Value& value);
inline bool ReadField(void* record, std::initializer_list<FieldRule> rules, const std::string& key,
                      const Json::Value& value) {
  return ReadField(record, std::span<const FieldRule>(rules.begin(), rules.size()), key, value);
}
// Walks an object and reads every member a rule names.
void ReadFields(void* record, std::span<const FieldRule> rules, const Json::Value& object);
inline void ReadFields(void* record, std::initializer_list<FieldRule> rules, const Json::Value& object) {
  ReadFields(record, std::span<const FieldRule>(rules.begin(), rules.size()), object);
}

// "error_code" (unsigned reading) into the output's status and "error" (text reading) into its
// error text; false for any other key.
bool ReadOutputStatus(HTTPS_Output* output, const std::string& key, const Json::Value& value);

// Attaches a new result record to the output (releasing one that was there).
void AttachResult(HTTPS_Output* output, void* record);

// An answer whose member `key` becomes a text payload (empty for a null text); the status
// members are read as everywhere. 1 for a null output, else 0.
int ParseTextAnswer(HTTPS_Output* output, const Json::Value& root, const char* key);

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

// The record of an answer, made and attached to the output before anything is read; every
// member of the root but those `status` takes (it answers true for them) is read by the
// record's rules. 1 for a null output, `failed` when the record cannot be made, else 0.
template <class Status>
int ParseAnswerRecord(HTTPS_Output* output, const Json::Value& root, const RecordRules& record, int failed,
                      Status status) {
  if (!output) return 1;
  void* made = record.make();
  if (!made) return failed;
  AttachResult(output, made);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (!status(output, key, value)) ReadField(made, record.rules, key, value);
  });
  return 0;
}

}  // namespace webhall
