/*
 * Fills records from JSON answers by tables of rules, each pairing a key with a member offset and
 * a way of reading it. ReadFields hands the members of an object to ReadField, which applies the
 * first matching rule and calls itself for nested tables. ParseTextAnswer serves answers that
 * carry one text: it offers each member to ReadOutputStatus first, then wraps the text in a
 * counted payload that AttachResult gives to the output.
 */
#include "shared/AnswerReading.h"

#include <cstring>

namespace webhall {

bool ReadField(void* record, std::span<const FieldRule> rules, const std::string& key, const Json::Value& value) {
  for (const FieldRule& rule : rules) {
    if (rule.reading == Reading::Rows || rule.reading == Reading::Into) {
      // Rows applies another table to this same record, while Into follows the pointer stored in
      // the member. When that pointer is null, or the nested table lacks the key, the search goes
      // on with the next rule.
      void* into = rule.reading == Reading::Rows ? record
                                                  : *reinterpret_cast<void**>(static_cast<char*>(record) + rule.offset);
      if (into && ReadField(into, rule.table->rules, key, value)) return true;
      continue;
    }
    if (key != rule.key) continue;
    char* member = static_cast<char*>(record) + rule.offset;
    switch (rule.reading) {
      case Reading::Text: {
        auto** text = reinterpret_cast<WCHAR**>(member);
        // The member owns its text, so the old one is freed before the pointer is overwritten.
        TrackedFree(*text);
        *text = JsonValueOSStringDup(value);
        break;
      }
      case Reading::UInt32:
        *reinterpret_cast<uint32_t*>(member) = JsonValueToUInt32(value);
        break;
      case Reading::Int32:
        *reinterpret_cast<int32_t*>(member) = JsonValueToInt32(value);
        break;
      case Reading::Int64:
        *reinterpret_cast<int64_t*>(member) = JsonValueToInt64(value);
        break;
      case Reading::UInt16:
        *reinterpret_cast<uint16_t*>(member) = static_cast<uint16_t>(JsonValueToUInt32(value));
        break;
      case Reading::Bool: {
        // Strings count by length and not by content, so "0" and "false" both read as 1; a JSON
        // null stays 0.
        bool truth = false;
        if (value.isBool()) truth = value.asBool();
        else if (value.isNumeric()) truth = value.asDouble() != 0;
        else if (value.isString()) truth = !value.asString().empty();
        else if (value.isArray() || value.isObject()) truth = value.size() > 0;
        *reinterpret_cast<uint8_t*>(member) = truth ? 1 : 0;
        break;
      }
      case Reading::Array: {
        const RecordRules& element = *rule.table;
        // rule.count is a second offset, measured from the start of the record, to the int32_t
        // that goes with the array.
        ReadRecordArray(value, reinterpret_cast<void***>(member),
                        reinterpret_cast<int32_t*>(static_cast<char*>(record) + rule.count), element.make,
                        [&](void* item, const Json::Value& v) { ReadFields(item, element.rules, v); },
                        element.skipEmpty);
        break;
      }
      case Reading::Owned: {
        auto** owned = reinterpret_cast<void**>(member);
        ReleaseRecord(static_cast<HTTPS_RecordHead*>(*owned));
        *owned = rule.table->make();
        if (*owned) ReadFields(*owned, rule.table->rules, value);
        break;
      }
      case Reading::Part:
        // The reader gets the start of the record, not the member; the offset is still available
        // to it through the rule.
        rule.part(static_cast<char*>(record), rule, value);
        break;
      case Reading::Rows:
      case Reading::Into:
        break;
      case Reading::Flag: {
        WCHAR* text = JsonValueOSStringDup(value);
        // No text at all counts as "0": the flag is only raised by a text other than "0".
        *reinterpret_cast<int32_t*>(member) = text && std::u16string(text) != u"0" ? 1 : 0;
        TrackedFree(text);
        break;
      }
    }
    return true;
  }
  return false;
}

void ReadFields(void* record, std::span<const FieldRule> rules, const Json::Value& object) {
  WalkMembers(object, [&](const std::string& key, const Json::Value& value) { ReadField(record, rules, key, value); });
}

bool ReadOutputStatus(HTTPS_Output* output, const std::string& key, const Json::Value& value) {
  if (key == "error_code") {
    output->status = static_cast<int>(JsonValueToUInt32(value));
    return true;
  }
  if (key == "error") {
    HTTPS_Output_SetErrorText(output, JsonValueToString(value).c_str());
    return true;
  }
  return false;
}

// Takes over the caller's reference to the record, which must begin with an HTTPS_RecordHead.
void AttachResult(HTTPS_Output* output, void* record) {
  if (output->result) ReleaseRecord(output->result);
  output->result = static_cast<HTTPS_RecordHead*>(record);
}

int ParseTextAnswer(HTTPS_Output* output, const Json::Value& root, const char* key) {
  if (!output) return 1;
  WalkMembers(root, [&](const std::string& name, const Json::Value& value) {
    // Status keys are tested first, so a key of "error" would set the error text and never become
    // the payload.
    if (ReadOutputStatus(output, name, value) || name != key) return;
    WCHAR* text = JsonValueOSStringDup(value);
    // The payload keeps its own copy, so the decoded text is freed right after; a value that gives
    // no text yields an empty payload.
    PayloadStringW* payload = Alloc_StringW(text ? text : u"");
    TrackedFree(text);
    if (payload) AttachResult(output, payload);
  });
  return 0;
}

}  // namespace webhall
