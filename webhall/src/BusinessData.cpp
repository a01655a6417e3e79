/*
 * Reads a JSON text into a business-data record supplied by the caller. ParseJsonBusinessData
 * walks the top-level keys and writes the known ones to their members, with ReadTargets building
 * the list of persons and ReadUrlQuery the nested address settings. Pointers already in the record
 * are freed before they are replaced, so it must arrive with each of them null or owned.
 */
#include "BusinessData.h"

#include "shared/AnswerReading.h"

namespace webhall {
namespace {

void ReadText(WCHAR** member, const Json::Value& value) {
  if (*member) NWO_free(*member);
  *member = JsonValueOSStringDup(value);
}

// Gives a list without persons for an empty array or a value that is no array; null means the list
// itself could not be allocated.
NWOS_TargetPersons* ReadTargets(const Json::Value& array) {
  NWOS_TargetPersons* targets = NWOS_TargetPersons_New(1);
  if (!targets) return nullptr;
  const Json::ArrayIndex n = array.isArray() ? array.size() : 0;
  if (n == 0) return targets;
  targets->target_person = static_cast<NWOS_TargetPerson**>(NWO_alloc_ex(n, sizeof(NWOS_TargetPerson*)));
  if (!targets->target_person) return targets;
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& element = array[i];
    NWOS_TargetPerson* person = nullptr;
    // An element without members leaves its place empty, yet counts.
    if (element.isObject() && !element.empty() && (person = NWOS_TargetPerson_New(1))) {
      WalkMembers(element, [&](const std::string& key, const Json::Value& value) {
        if (key == "jid") ReadText(&person->jid, value);
        if (key == "name") ReadText(&person->name, value);
      });
    }
    // The place is filled even with null, so positions match the JSON:
    // [{"jid":"a"},{},{"jid":"b"}] gives a person, null, a person, and a count of 3. Readers must
    // test each place.
    targets->target_person[i] = person;
    ++targets->target_person_count;
  }
  return targets;
}

NWOS_URLQueryPara* ReadUrlQuery(const Json::Value& object) {
  NWOS_URLQueryPara* query = NWOS_URLQueryPara_New(1);
  if (!query) return nullptr;
  WalkMembers(object, [&](const std::string& key, const Json::Value& value) {
    if (key == "relativeUrl") {
      ReadText(&query->relative_url, value);
    } else if (key == "localConfig") {
      if (query->local_config) NWOS_LocalConfig_Free(query->local_config);
      query->local_config = NWOS_LocalConfig_New(1);
      // Leaves this key alone; the walk goes on with the next one, and `local_config` stays null.
      if (!query->local_config) return;
      WalkMembers(value, [&](const std::string& name, const Json::Value& item) {
        if (name == "relativeUrlKey") ReadText(&query->local_config->relative_url_key, item);
        if (name == "queryParameter") ReadText(&query->local_config->query_parameter, item);
      });
    }
  });
  return query;
}

}  // namespace

int ParseJsonBusinessData(const char* json, NWOS_BusinessDataInfo* record) {
  if (!json) {
    WH_LOG("unkown_error", "pcJsonString is null");
    return -1;
  }
  if (!record) return -1;
  Json::Value root;
  if (!ParseJsonText(json, &root)) {
    record->extra = 4;
    return -1;
  }
  // Keys without a branch here are passed over, and a nested record that could not be allocated
  // does not change the 0 returned.
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (key == "action") ReadText(&record->action, value);
    else if (key == "moduleName") ReadText(&record->module_name, value);
    else if (key == "from") ReadText(&record->from, value);
    else if (key == "title") ReadText(&record->title, value);
    else if (key == "content") ReadText(&record->content, value);
    else if (key == "owner") ReadText(&record->owner, value);
    else if (key == "roomId") ReadText(&record->room_id, value);
    else if (key == "mucSubject") ReadText(&record->muc_subject, value);
    else if (key == "moduleId") record->module_id = static_cast<int32_t>(JsonValueToUInt32(value));
    else if (key == "to") {
      // The old list goes first, since the assignment below overwrites the one pointer to it,
      // possibly with null.
      if (record->target_persons) NWOS_TargetPersons_Free(record->target_persons);
      record->target_persons = ReadTargets(value);
    } else if (key == "urlQueryParameter") {
      if (record->url_query_parameter) NWOS_URLQueryPara_Free(record->url_query_parameter);
      record->url_query_parameter = ReadUrlQuery(value);
    }
  });
  return 0;
}

}  // namespace webhall
