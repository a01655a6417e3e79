// The answer receivers and the JSON parser of each request type (the table is
// AnswerParsers.def). A parser takes (output, parsed root) and returns 0, or 1 for a null
// output.
#pragma once

#include "shared/AnswerReading.h"
#include "shared/WebCommon.h"

namespace webhall {

#define HTTP_PARSER(first, last, parser, ownResult) int parser(HTTPS_Output* output, const Json::Value& root);
#include "AnswerParsers.def"
#undef HTTP_PARSER

// The response handler of every JSON request: 0 accepted, nonzero refused.
int OnHttpReceive(const char* body, int length, HTTPS_Output* output);
int ParseHttpJsonByType(HTTPS_Output* output, const Json::Value& root);
// The response handler of the download by URL: keeps the raw bytes.
int OnHttpDownloadReceive(const char* body, int length, HTTPS_Output* output);
int ParseHttpFormUrlDownloadData(HTTPS_Output* output, int length, const char* body);

// The query nearly every builder appends to its path, in a buffer of 512 characters.
WCHAR* FillCommonQuery(WCHAR* buffer);
// The salt of this library's request signatures, made once per process.
const char* WebhallSignSalt();
// Percent-encoding of the management-site and disk code: a tracked narrow text, null for null.
char* URLEncode(const WCHAR* text);

}  // namespace webhall
