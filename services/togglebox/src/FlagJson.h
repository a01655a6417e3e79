// Readers of cJSON trees that log what they miss and never throw.
#pragma once

#include <cjson/cJSON.h>

namespace togglebox {

// Type numbers as the service's logs count them: false 0, true 1, null 2, number 3, text 4,
// array 5, object 6.
enum JsonType { kJsonFalse = 0, kJsonTrue, kJsonNull, kJsonNumber, kJsonString, kJsonArray, kJsonObject };
int JsonTypeNumber(const cJSON* item);

// The member of that name and type, or null (logged).
cJSON* cJSON_GetItem(const cJSON* object, const char* name, JsonType type);
// The member's text when it is a text, else null (logged).
const char* cJSON_GetString(const cJSON* object, const char* name);
// A number's integer value, or a text of decimal digits read as a number; -1 otherwise (logged).
int cJSON_GetInt(const cJSON* object, const char* name);

}  // namespace togglebox
