// The error codes of file transfer (shared with the messaging requests and the media
// sessions), their names for statistics and logs, and which of them are worth a retry.
#pragma once

#include <cstdint>

namespace wirelane {

enum FTError : int32_t {
  FT_ERROR_OK = 0,
  FT_ERROR_ITEM_NOT_FOUND = 13,
  FT_ERROR_FILENOTEXISTS = 200,
  FT_ERROR_FILEMODIFY = 201,
  FT_ERROR_OPENERROR = 202,
  FT_ERROR_OPENERROR_OPENED = 203,
  FT_ERROR_READERROR = 204,
  FT_ERROR_WIRTEERROR = 205,
  FT_ERROR_DISKFULL = 206,
  FT_ERROR_HASHERROR = 208,
  FT_ERROR_CONNECTFAILED = 209,
  FT_ERROR_NETCLOSE = 210,
  FT_ERROR_STOPED = 211,
  FT_ERROR_REJECT = 212,
  FT_ERROR_HTTPERROR = 217,
  FT_ERROR_STORAGEEXHAUSTED = 218,
  FT_ERROR_CREATEFILEERROR = 219,
  FT_ERROR_FILEEXCEEDSIZE = 224,
  FT_ERROR_UNAUTHORIZED = 225,  // a download answered with HTTP 401; it has no name
  FT_ERROR_TASKNOTEXIST = 232,
  FT_ERROR_UNKNOWN = 0x7fffffff,
};

// The constant name of a code; "Unknown error code" (logged) for any other.
const char* BDFT_GetErrorCodeName(int32_t code);
// False for the codes a second attempt cannot cure (stops, refusals, local file errors,
// server limits), true for the rest.
bool FT_IsRetryableError(int32_t code);

}  // namespace wirelane
