// The helpers the network-disk and document answer parsers share.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "shared/AnswerReading.h"
#include "webservo/records.h"

namespace webhall {

// Splits at `separator`, trims spaces around each piece and keeps each piece once; a
// separator at the very end adds no empty piece.
void SplitUniqueText(const std::string& text, char separator, std::vector<std::string>* out);
// Orders the steps of a folder path by their index; equal indexes keep their order.
void SortFolderPaths(int32_t count, HTTPS_DiskFolderPath** paths);
// The accesses of a file ("jid", "username", "time", "type").
void ReadDocReadRecords(const Json::Value& array, HTTPS_DocReadRecord*** records, int32_t* count);

// The record of a parser, attached to the output at once; `onKey` reads the members.
template <class T, class OnKey>
int ParseDiskRecord(HTTPS_Output* output, const Json::Value& root, T* (*make)(), OnKey onKey) {
  if (!output) return 1;
  T* record = make();
  if (!record) return 0;
  AttachResult(output, record);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (!ReadOutputStatus(output, key, value)) onKey(record, key, value);
  });
  return 0;
}

// The same for a record read by its rules alone.
inline int ParseDiskRecord(HTTPS_Output* output, const Json::Value& root, const RecordRules& record) {
  return ParseAnswerRecord(output, root, record, 0, ReadOutputStatus);
}

}  // namespace webhall
