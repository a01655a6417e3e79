// The helpers the network-disk answer parsers share.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "webservo/records.h"

namespace webhall {

// Splits at `separator`, trims spaces around each piece and keeps each piece once; a
// separator at the very end adds no empty piece.
void SplitUniqueText(const std::string& text, char separator, std::vector<std::string>* out);
// Orders the steps of a folder path by their index; equal indexes keep their order.
void SortFolderPaths(int32_t count, HTTPS_DiskFolderPath** paths);
// An array of persons ("jid", "name").
void ParseUsers(const Json::Value& array, HTTPS_User*** users, int32_t* count);

}  // namespace webhall
