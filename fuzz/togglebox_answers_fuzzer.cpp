// Togglebox's reader of the flag services' answers (feature flags and detention share it):
// the code, the list's version and the flags. Every flag read is an element of the list
// with a text value.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ToggleboxData.h"
#include "fuzz/FuzzCheck.h"

using namespace togglebox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  FlagAnswer read;
  if (!ReadFlagAnswer(answer, &read)) return 0;
  if (read.code != 0 || !read.listed) {
    FUZZ_CHECK(read.flags.empty());
    return 0;
  }
  // The list as cJSON reads it on its own: no more flags than elements.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_ParseWithLength(answer.data(), answer.size()),
                                                       &cJSON_Delete);
  FUZZ_CHECK(json != nullptr);
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(json.get(), "3");
  FUZZ_CHECK(cJSON_IsArray(list));
  FUZZ_CHECK(read.flags.size() <= static_cast<size_t>(cJSON_GetArraySize(list)));
  return 0;
}
