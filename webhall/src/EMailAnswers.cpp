// The answers of the e-mail requests: "code" is the mail service's failure code, reported in
// the output's status shifted by 200.
#include "common/AnswerParsers.h"

namespace webhall {
namespace {

bool ReadMailCode(HTTPS_Output* output, const std::string& key, const Json::Value& value) {
  if (key != "code") return false;
  const uint32_t code = JsonValueToUInt32(value);
  output->status = code != 0 ? static_cast<int>(code + 200) : 0;
  return true;
}

#include "common/AnswerRules.h"
#include "EMailAnswers.def"

// One answer: its record (1 when it cannot be made), read by its rules.
int ParseMailAnswer(HTTPS_Output* output, const Json::Value& root, const RecordRules& record) {
  return ParseAnswerRecord(output, root, record, 1, ReadMailCode);
}

}  // namespace

#define PARSER(parser, Name) \
  int parser(HTTPS_Output* output, const Json::Value& root) { return ParseMailAnswer(output, root, k##Name); }
#include "common/AnswerRules.h"
#include "EMailAnswers.def"

}  // namespace webhall

// This file's own macros end with it (a unity build compiles the next file after it).
#undef PARSER
