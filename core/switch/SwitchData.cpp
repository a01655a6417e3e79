/*
 * Builds the two texts of a feature-switch request, the URL query and the JSON body, and turns the
 * JSON answer into a record. Parsing goes top down: ParseSwitchData sizes the module array,
 * ReadModule fills one element of it and ReadFlags the flags of that module. cJSON's lookups and
 * type tests accept null, so a missing or mistyped member leaves its field unset and the rest is
 * still read. The functions share no state, and JsonPtr deletes each JSON tree on early returns
 * too.
 */
#include "core/switch/SwitchData.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "basewell/basewell.h"
#include "core/kit/TextConvert.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

struct JsonDelete {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;

WCHAR* DupString(const cJSON* item) {
  return cJSON_IsString(item) && item->valuestring ? NWO_utf8_to_oschar(item->valuestring, 0) : nullptr;
}

std::string Encoded(const char16_t* text) { return url_encode_w(text).c_str(); }

void ReadFlags(const cJSON* flags, NWOS_SwitchModule* module) {
  const int count = cJSON_IsArray(flags) ? cJSON_GetArraySize(flags) : 0;
  // A missing, non-array or empty list ends here, so no array is allocated for zero flags.
  if (count <= 0) return;
  module->flagArr = NWOS_SwitchFlag_New(static_cast<uint32_t>(count));
  if (!module->flagArr) return;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, flags) {
    // The array was sized from this same list, so the index stays below count. An entry without a
    // usable name or flag still takes its slot.
    NWOS_SwitchFlag& flag = module->flagArr[module->flagArrCount++];
    flag.name = DupString(cJSON_GetObjectItemCaseSensitive(item, "name"));
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(item, "flag");
    if (cJSON_IsNumber(value)) flag.flag = value->valueint;
  }
}

void ReadModule(const cJSON* item, NWOS_SwitchModule* module) {
  module->name = DupString(cJSON_GetObjectItemCaseSensitive(item, "key"));
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(item, "value");
  if (!cJSON_IsObject(value)) return;
  const cJSON* version = cJSON_GetObjectItemCaseSensitive(value, "ver");
  if (cJSON_IsNumber(version)) {
    // The number is kept as text: 12 becomes "12", and a fraction is dropped, so 3.7 becomes "3".
    const std::string text = std::to_string(version->valueint);
    module->version = NWO_utf8_to_oschar(text.c_str(), 0);
  }
  ReadFlags(cJSON_GetObjectItemCaseSensitive(value, "flagArr"), module);
}

}  // namespace

std::string SwitchQuery(const SwitchUser& user, const char* appVersion) {
  // Values are encoded so that an '&' or '#' in an id or a version cannot cut the query.
  return "?appId=quorvel&client=win&uid=" + Encoded(user.user.c_str()) + "&cid=" + Encoded(user.domain.c_str()) +
         "&appVersion=" + Encoded(qv::Utf8ToUtf16(appVersion ? appVersion : "").c_str());
}

std::string SwitchBody(const char* adVersion, const char* httpDnsVersion) {
  JsonPtr body(cJSON_CreateObject());
  char osVersion[200] = {};
  PALA_GetOSVersion(osVersion, sizeof(osVersion));
  cJSON_AddStringToObject(body.get(), "osName", "window");
  cJSON_AddStringToObject(body.get(), "manufacturers", "Microsoft");
  cJSON_AddStringToObject(body.get(), "channelId", "");
  cJSON_AddStringToObject(body.get(), "deviceModel", "pc");
  cJSON_AddStringToObject(body.get(), "osVersion", osVersion);
  cJSON_AddStringToObject(body.get(), "configuration", "release");
  if (adVersion && httpDnsVersion) {
    cJSON* modules = cJSON_AddArrayToObject(body.get(), "modules");
    for (const auto& [key, version] : {std::pair<const char*, const char*>{"ad", adVersion}, {"httpdns", httpDnsVersion}}) {
      if (!*version) continue;
      cJSON* module = cJSON_CreateObject();
      cJSON_AddStringToObject(module, "key", key);
      // atoi reads only the leading number: "12.5" is sent as 12, and text that starts with no
      // number as 0.
      cJSON_AddNumberToObject(module, "ver", std::atoi(version));
      cJSON_AddItemToArray(modules, module);
    }
  }
  char* text = cJSON_PrintUnformatted(body.get());
  // Printing yields null on failure, which std::string must not be given; the body is then empty.
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

NWOS_SwitchData* ParseSwitchData(const char* reply) {
  JsonPtr root(reply ? cJSON_Parse(reply) : nullptr);
  const cJSON* modules = cJSON_GetObjectItemCaseSensitive(root.get(), "modules");
  const int count = cJSON_IsArray(modules) ? cJSON_GetArraySize(modules) : 0;
  // A null or unparsable reply ends here as well: the null root gives null modules and so a count
  // of 0.
  if (count <= 0) return nullptr;
  NWOS_SwitchData* data = NWOS_SwitchData_New(1);
  if (!data) return nullptr;
  data->moduleArr = NWOS_SwitchModule_New(static_cast<uint32_t>(count));
  if (!data->moduleArr) {
    NWOS_SwitchData_Free(data);
    return nullptr;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, modules) ReadModule(item, &data->moduleArr[data->moduleArrCount++]);
  return data;
}

}  // namespace wirelane
