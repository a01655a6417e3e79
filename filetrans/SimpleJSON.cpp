/*
 * Parses a JSON text into a cJSON tree held for the reader's lifetime and looks up members of its
 * root by name. The typed lookup and the text and integer readings all go through the plain
 * lookup. Pointers handed out belong to the tree and die with the reader.
 */
#include "filetrans/SimpleJSON.h"

#include <cjson/cJSON.h>

#include <climits>

#include "journo/journo.h"

#define SJ_LOG(...) LOGA_logA("Wirelane", "StreamBuffer", __LINE__, __func__, "nontrace", "client_debug", 0, __VA_ARGS__)

namespace wirelane {

// cJSON keeps types as bit flags, so the checks turn them into small numbers: a string's flag 16
// becomes 4. Null gives -1, anything unlisted 7.
int SimpleJsonType(const cJSON* item) {
  if (!item) return -1;
  // cJSON's own numbering as the library's build counts it: false 0, true 1, null 2,
  // number 3, string 4, array 5, object 6.
  if (cJSON_IsFalse(item)) return 0;
  if (cJSON_IsTrue(item)) return 1;
  if (cJSON_IsNull(item)) return 2;
  if (cJSON_IsNumber(item)) return 3;
  if (cJSON_IsString(item)) return 4;
  if (cJSON_IsArray(item)) return 5;
  if (cJSON_IsObject(item)) return 6;
  return 7;
}

CSimpleJSON::CSimpleJSON(const char* text) {
  // Null or malformed text leaves the root null, and lookups then miss instead of crashing.
  if (text) m_root = cJSON_Parse(text);
}

CSimpleJSON::~CSimpleJSON() {
  if (m_root) cJSON_Delete(m_root);
}

cJSON* CSimpleJSON::GetItem(const char* name) const {
  if (!name || !*name) {
    SJ_LOG("The name is null");
    return nullptr;
  }
  if (!m_root) {
    SJ_LOG("The json is null");
    return nullptr;
  }
  // cJSON matches names here without regard to case.
  return cJSON_GetObjectItem(m_root, name);
}

cJSON* CSimpleJSON::GetItem(const char* name, int type) const {
  cJSON* item = GetItem(name);
  if (!item) {
    SJ_LOG("Not found string json object for %s", name ? name : "");
    return nullptr;
  }
  if (SimpleJsonType(item) != type) {
    SJ_LOG("The json type should be %d but is %d", type, SimpleJsonType(item));
    return nullptr;
  }
  return item;
}

const char* CSimpleJSON::GetString(const char* name) const {
  cJSON* item = GetItem(name, kTypeString);
  if (!item) {
    SJ_LOG("Not found string json object for %s", name ? name : "");
    return nullptr;
  }
  return item->valuestring;
}

// Clamps instead of truncating: 3000000000 gives 2147483647, not a negative number.
int32_t CSimpleJSON::GetInt(const char* name) const {
  const int64_t value = GetInt64(name);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A stored -1 looks the same as a miss.
int64_t CSimpleJSON::GetInt64(const char* name) const {
  cJSON* item = GetItem(name);
  if (!item) {
    SJ_LOG("Not found string json object for %s", name ? name : "");
    return -1;
  }
  if (cJSON_IsNumber(item)) {
    const double value = item->valuedouble;
    // Converting a double beyond the 64-bit range is undefined, so values are cut off just short
    // of it.
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(value);
  }
  if (cJSON_IsString(item)) {
    const char* text = item->valuestring;
    int64_t value = 0;
    // Empty text counts as no digits, and a sign fails too: "-5" gives -1, "42" gives 42.
    bool digits = text && *text;
    for (const char* p = text; digits && *p; ++p) {
      if (*p < '0' || *p > '9') digits = false;
      // A longer run of digits than the value holds stays at its limit.
      else if (value <= (INT64_MAX - 9) / 10) value = value * 10 + (*p - '0');
      else value = INT64_MAX;
    }
    if (!digits) {
      SJ_LOG("The string of %s is not ineger", name);
      return -1;
    }
    return value;
  }
  return -1;
}

}  // namespace wirelane

// This file's own macros end with it (a unity build compiles the next file after it).
#undef SJ_LOG
