/*
 * Turns a numeric transfer code into text and decides whether another attempt makes sense. The two
 * functions share no data: the name comes from a table, the retry answer from a separate switch. A
 * new code therefore has to be considered in both places, and leaving it out of the switch makes
 * it retryable.
 */
#include "filetrans/FTErrors.h"

#include "core/util/WirelaneLog.h"

namespace wirelane {
namespace {

// One row of the name table. The name points to a string literal, so it stays valid for the whole
// run and callers must not free it.
struct CodeName {
  int32_t code;
  const char* name;
};

// The search is linear, so gaps in the numbering need no filler rows and the ascending order is
// only for readers. Codes must stay unique, since a later duplicate would never be reached. The
// strings are independent of the enum: 13 is FT_ERROR_ITEM_NOT_FOUND there but gives
// "NWO_ERROR_ITEM_NOT_FOUND" here.
constexpr CodeName kNames[] = {
    {0, "FT_ERROR_OK"},
    {1, "NWO_ERROR_CODE_SERVER_RETURN"},
    {2, "NWO_ERROR_CODE_TIMEOUT"},
    {3, "NWO_ERROR_CODE_INTERNAL_ERROR"},
    {4, "NWO_ERROR_CODE_PROTO_ERROR"},
    {10, "NWO_ERROR_CODE_SYNTAX_ERROR"},
    {11, "NWO_ERROR_CODE_PROTO_NO_ELEMENT"},
    {12, "NWO_ERROR_NOT_AUTHORIZED"},
    {13, "NWO_ERROR_ITEM_NOT_FOUND"},
    {14, "NWO_ERROR_SERVICE_INTERNAL_ERROR"},
    {120, "NWO_ERROR_GS_NOT_AUTHORIZED"},
    {121, "NWO_ERROR_GS_ITEM_NOT_FOUND"},
    {122, "NWO_ERROR_GS_NOT_ALLOWED"},
    {123, "NWO_ERROR_GS_USER_OVER_LIMIT"},
    {124, "NWO_ERROR_GS_GROUP_OVER_LIMIT"},
    {125, "NWO_ERROR_GS_SERVER_BUSY"},
    {126, "NWO_ERROR_GS_SERVICE_UNAVAILABLE"},
    {129, "NWO_ERROR_GS_SERVICE_ERROR"},
    {131, "NWO_ERROR_GS_FILE_UPLOAD_NOT_COMPLETE"},
    {132, "NWO_ERROR_GS_FILE_OVER_LIMIT"},
    {133, "NWO_ERROR_GS_STORAGEEXHAUSTED"},
    {200, "FT_ERROR_FILENOTEXISTS"},
    {201, "FT_ERROR_FILEMODIFY"},
    {202, "FT_ERROR_OPENERROR"},
    {203, "FT_ERROR_OPENERROR_OPENED"},
    {204, "FT_ERROR_READERROR"},
    {205, "FT_ERROR_WIRTEERROR"},
    {206, "FT_ERROR_DISKFULL"},
    {207, "FT_ERROR_TIMEOUT"},
    {208, "FT_ERROR_HASHERROR"},
    {209, "FT_ERROR_CONNECTFAILED"},
    {210, "FT_ERROR_NETCLOSE"},
    {211, "FT_ERROR_STOPED"},
    {212, "FT_ERROR_REJECT"},
    {213, "FT_ERROR_ACCEPTTIMEOUT"},
    {214, "FT_ERROR_CONNECTTIMEOUT"},
    {215, "FT_ERROR_RECVCANCEL"},
    {216, "FT_ERROR_SENDCANCEL"},
    {217, "FT_ERROR_HTTPERROR"},
    {218, "FT_ERROR_STORAGEEXHAUSTED"},
    {219, "FT_ERROR_CREATEFILEERROR"},
    {220, "FT_ERROR_RENAMEERROR"},
    {221, "FT_ERROR_DES_OFFLINE"},
    {222, "FT_ERROR_VERIFYERROR"},
    {223, "FT_ERROR_FILETOOLARGE"},
    {224, "FT_ERROR_FILEEXCEEDSIZE"},
    {227, "FT_ERROR_FILEEMPTY"},
    {228, "FT_ERROR_FILESIZEEXCEEDFAT32"},
    {231, "FT_ERROR_UPLOAD_NOT_COMPLETE"},
    {232, "FT_ERROR_TASKNOTEXIST"},
    {300, "MEDIA_ERROR_SERVICE_UNAVAILABLE"},
    {301, "MEDIA_ERROR_RECIPIENT_UNAVAILABLE"},
    {302, "MEDIA_ERROR_FEATURE_NOT_IMPLEMENTED"},
    {303, "MEDIA_ERROR_UNSUPPORTED_MEDIA"},
    {304, "MEDIA_ERROR_UNSUPPORTED_TRANSPORT"},
    {305, "MEDIA_ERROR_UNSUPPORTED_MEDIATRANS"},
    {306, "MEDIA_ERROR_CONFLICT"},
    {307, "MEDIA_ERROR_LINE_BUSY"},
    {308, "MEDIA_ERROR_SID_INUSE"},
    {309, "MEDIA_ERROR_BAD_REQUEST"},
    {310, "MEDIA_ERROR_CANCEL"},
    {311, "MEDIA_ERROR_VER_UNMATCHED"},
    {312, "MEDIA_ERROR_VER_LOWER"},
    {313, "MEDIA_ERROR_VER_UPPER"},
    {314, "MEDIA_ERROR_MEMBER_OVER_LIMIT"},
    {315, "MEDIA_ERROR_HOST_ERROR"},
    {316, "MEDIA_ERROR_CONNECT_FAILED"},
    {317, "MEDIA_ERROR_CONNECT_ERROR"},
    {318, "MEDIA_ERROR_KEEPALIVE_TIMEOUT"},
    {319, "MEDIA_ERROR_ITEMNOTFOUNT"},
    {320, "MEDIA_ERROR_SHARENODENOTFOUNT"},
    {321, "MEDIA_ERROR_SHAREDIRNOTFOUNT"},
    {322, "MEDIA_ERROR_FILENOTFOUNT"},
    {323, "MEDIA_ERROR_NOTALLOWED"},
    {0x7fffffff, "FT_ERROR_UNKNOWN"},
};

}  // namespace

const char* BDFT_GetErrorCodeName(int32_t code) {
  for (const CodeName& entry : kNames)
    if (entry.code == code) return entry.name;
  // Reached by 225, which has an enumerator but no row. 0x7fffffff does have one and returns
  // "FT_ERROR_UNKNOWN", not the fallback text. The result is never null, so it can go straight
  // into a format string.
  WL_LOG("client_debug", "Unsupported error code %d", code);
  return "Unknown error code";
}

bool FT_IsRetryableError(int32_t code) {
  switch (code) {
    // Success (0) is listed too, as there is nothing to repeat. 229, 405 and 510 are final here
    // although the name table has no row for them.
    case 0: case 12: case 200: case 201: case 206: case 211: case 212: case 215: case 216: case 218:
    case 220: case 221: case 222: case 223: case 224: case 227: case 228: case 229: case 231:
    case 300: case 301: case 302: case 303: case 304: case 305:
    // The gaps count: 306 to 308 and 315 to 318 are left out of these runs and so return true.
    case 309: case 310: case 311: case 312: case 313: case 314:
    case 319: case 320: case 321: case 322: case 323: case 405: case 510:
      return false;
    // Any unlisted value can be retried, including negative ones, 209 (connect failed) and 225
    // (HTTP 401).
    default:
      return true;
  }
}

}  // namespace wirelane
