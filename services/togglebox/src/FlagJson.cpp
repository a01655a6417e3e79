/*
 * Reads members of cJSON trees by exact name, checking the type and logging what does not fit, so
 * that callers handle a null or -1 instead of walking the tree. Pointers returned here belong to
 * the tree and end with it.
 */
#include "FlagJson.h"

#include <cstdlib>
#include <cstring>

#include "ToggleboxData.h"
#include "journo/journo.h"

namespace togglebox {

int JsonTypeNumber(const cJSON* item) {
  if (!item) return -1;
  // cJSON keeps extra flags above the low byte, such as the one for references, so they are masked
  // off before comparing.
  switch (item->type & 0xFF) {
    case cJSON_False: return kJsonFalse;
    case cJSON_True: return kJsonTrue;
    case cJSON_NULL: return kJsonNull;
    case cJSON_Number: return kJsonNumber;
    case cJSON_String: return kJsonString;
    case cJSON_Array: return kJsonArray;
    case cJSON_Object: return kJsonObject;
    default: return -1;
  }
}

cJSON* cJSON_GetItem(const cJSON* object, const char* name, JsonType type) {
  if (!name || !*name) {
    TOGGLEBOX_LOG("The name is null");
    return nullptr;
  }
  if (!object) {
    TOGGLEBOX_LOG("The json is null");
    return nullptr;
  }
  cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!item) {
    TOGGLEBOX_LOG("Not found string json object for %s", name);
    return nullptr;
  }
  // True and false are separate types here, so asking for one does not match the other.
  if (JsonTypeNumber(item) != type) {
    TOGGLEBOX_LOG("The json type should be %d but is %d", static_cast<int>(type), JsonTypeNumber(item));
    return nullptr;
  }
  return item;
}

const char* cJSON_GetString(const cJSON* object, const char* name) {
  const cJSON* item = object && name ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
  if (!cJSON_IsString(item) || !item->valuestring) {
    TOGGLEBOX_LOG("No json object for %s", name ? name : "");
    return nullptr;
  }
  return item->valuestring;
}

// The number 12 and the text "12" both give 12, while "-3", "1.5" and the empty text give -1. A
// member that really holds the number -1 looks the same as a missing one.
int cJSON_GetInt(const cJSON* object, const char* name) {
  const cJSON* item = object && name ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
  if (cJSON_IsNumber(item)) return item->valueint;
  if (cJSON_IsString(item) && item->valuestring) {
    const char* text = item->valuestring;
    // Counts the leading digits; the text is accepted only if the terminator follows them
    // directly.
    const size_t digits = std::strspn(text, "0123456789");
    if (digits > 0 && text[digits] == '\0') return static_cast<int>(std::strtol(text, nullptr, 10));
    TOGGLEBOX_LOG("%s is not UInteger", name);
    return -1;
  }
  TOGGLEBOX_LOG("No json object for %s", name ? name : "");
  return -1;
}

}  // namespace togglebox
