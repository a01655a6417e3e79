/*
 * Copies members of a parsed JSON object into a plain record, guided by tables of key, reading and
 * offset. ReadFields passes each name and value to ReadField, which writes straight into the
 * record's memory. The two status keys go to the output itself, and AttachResult makes the output
 * the owner of the record.
 */
#include "common/AnswerReading.h"

#include <cstring>

namespace webhall {

// The first rule with the key wins. Nothing checks the member's type, so the table must match the
// record: Int64 writes eight bytes, UInt16 two, Bool one.
bool ReadField(void* record, std::initializer_list<FieldRule> rules, const std::string& key, const Json::Value& value) {
  for (const FieldRule& rule : rules) {
    if (key != rule.key) continue;
    char* member = static_cast<char*>(record) + rule.offset;
    switch (rule.reading) {
      case Reading::Text: {
        auto** text = reinterpret_cast<WCHAR**>(member);
        // Members must start as null or tracked text, because the earlier text is freed here.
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
        bool truth = false;
        // JSON null matches no branch and stays false, while the text "0" counts as true.
        if (value.isBool()) truth = value.asBool();
        else if (value.isNumeric()) truth = value.asDouble() != 0;
        else if (value.isString()) truth = !value.asString().empty();
        else if (value.isArray() || value.isObject()) truth = value.size() > 0;
        *reinterpret_cast<uint8_t*>(member) = truth ? 1 : 0;
        break;
      }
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

void ReadFields(void* record, std::initializer_list<FieldRule> rules, const Json::Value& object) {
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

void AttachResult(HTTPS_Output* output, void* record) {
  // The record must begin with an HTTPS_RecordHead and must not be the one already attached, which
  // is released first.
  if (output->result) ReleaseRecord(output->result);
  output->result = static_cast<HTTPS_RecordHead*>(record);
}

}  // namespace webhall
