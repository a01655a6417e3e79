// The answers of the network-disk requests. Every parser attaches its record before reading,
// so an answer without the expected keys still yields an empty record; "error_code" and
// "error" go to the output and never stop the reading.
#include "DiskAnswers.h"

#include <algorithm>

#include "common/AnswerParsers.h"

namespace webhall {
namespace {

// "rights": the codes of a comma list, each setting its flag.
void ReadRightsPart(char* record, const FieldRule& rule, const Json::Value& value) {
  auto* rights = reinterpret_cast<HTTPS_DiskRights*>(record + rule.offset);
  std::vector<std::string> codes;
  SplitUniqueText(JsonValueToString(value), ',', &codes);
  auto has = [&](const char* code) { return std::find(codes.begin(), codes.end(), code) != codes.end() ? 1 : 0; };
  rights->code1 = has("1");
  rights->code6 = has("6");
  rights->code2 = has("2");
  rights->code3 = has("3");
  rights->code4 = has("4");
  rights->code5 = has("5");
  rights->code7 = has("7");
}

// The steps of a path, in the order of their index.
void ReadPathsPart(char* record, const FieldRule& rule, const Json::Value& value);

// A search result names a person, empty when the answer names nobody.
void* MakeSearchResult() {
  HTTPS_DiskFileInfo* file = HTTPS_DiskFileInfo_New();
  if (file) file->createUser = HTTPS_User_New();
  return file;
}

#include "common/AnswerRules.h"
#include "DiskAnswers.def"

void ReadPathsPart(char* record, const FieldRule& rule, const Json::Value& value) {
  auto*** paths = reinterpret_cast<HTTPS_DiskFolderPath***>(record + rule.offset);
  auto* count = reinterpret_cast<int32_t*>(record + rule.count);
  ReadRecordArray(value, paths, count, HTTPS_DiskFolderPath_New,
                  [](HTTPS_DiskFolderPath* path, const Json::Value& element) { ReadFields(path, kPath.rules, element); },
                  false);
  SortFolderPaths(*count, *paths);
}

}  // namespace

void SplitUniqueText(const std::string& text, char separator, std::vector<std::string>* out) {
  out->clear();
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find(separator, position);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(position, end - position);
    const size_t first = piece.find_first_not_of(' ');
    piece = first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of(' ') - first + 1);
    if (std::find(out->begin(), out->end(), piece) == out->end()) out->push_back(piece);
    position = end + 1;
  }
}

void SortFolderPaths(int32_t count, HTTPS_DiskFolderPath** paths) {
  if (!paths || count <= 1) return;
  std::stable_sort(paths, paths + count, [](const HTTPS_DiskFolderPath* a, const HTTPS_DiskFolderPath* b) {
    return (a ? a->index : 0) < (b ? b->index : 0);
  });
}

void ReadDocReadRecords(const Json::Value& array, HTTPS_DocReadRecord*** records, int32_t* count) {
  ReadRecordArray(array, records, count, HTTPS_DocReadRecord_New,
                  [](HTTPS_DocReadRecord* record, const Json::Value& element) {
                    ReadFields(record, kDocReadRecord.rules, element);
                  }, false);
}

#define PARSER(parser, Name) \
  int parser(HTTPS_Output* output, const Json::Value& root) { return ParseDiskRecord(output, root, k##Name); }
#include "common/AnswerRules.h"
#include "DiskAnswers.def"

int ParseHttpJsonWebDiskOrder(HTTPS_Output* output, const Json::Value& root) {
  if (!output) return 1;
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) { ReadOutputStatus(output, key, value); });
  return 0;
}

int ParseHttpJsonWebDiskFileCheck(HTTPS_Output* output, const Json::Value& root) { return ParseTextAnswer(output, root, "id"); }

}  // namespace webhall

// This file's own macros end with it (a unity build compiles the next file after it).
#undef PARSER
