// The answer of the version poll.
#include <strings.h>

#include <string>
#include <string_view>

#include "basewell/basewell.h"
#include "core/http/EngineSettings.h"
#include "core/dispatch/Carriers.h"
#include "core/transport/LibraryState.h"
#include "core/transport/LoginResults.h"
#include "core/transport/RestoreToken.h"
#include "core/util/NumberText.h"
#include "core/util/TextFit.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "stanza/ReaderText.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// A received UTF-8 text decoded into a fixed member; empty when it is missing or cannot be
// decoded.
template <size_t N> void DecodeInto(WCHAR (&out)[N], const char* utf8) {
  out[0] = 0;
  WCHAR* decoded = nullptr;
  if (!utf8 || !PALA_TextDecodeW1(utf8, &decoded, 0) || !decoded) return;
  CopyWideFit(out, qv::WideView(decoded));
  PALA_FreeMemory(decoded);
}

// A received UTF-8 text as a new owned wide text; an empty one when it cannot be decoded,
// so that a list never holds a null item.
WCHAR* DecodeOwned(std::string_view utf8) {
  const std::string piece(utf8);
  WCHAR* decoded = nullptr;
  if (PALA_TextDecodeW1(piece.c_str(), &decoded, 0) && decoded) {
    WCHAR* owned = NWO_str_dup_w(decoded);
    PALA_FreeMemory(decoded);
    return owned;
  }
  return NWO_str_dup_w(u"");
}

// Each piece between commas, the one after the last comma included, adds one item.
void ReadMailSites(NWOS_EicmsVerInfo* info, const char* text) {
  std::string_view rest(text);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    auto** grown = static_cast<WCHAR**>(
        NWO_realloc(info->ppMailListSite, static_cast<uint32_t>((info->nMailListSiteNum + 1) * sizeof(WCHAR*))));
    if (!grown) return;
    info->ppMailListSite = grown;
    grown[info->nMailListSiteNum++] = DecodeOwned(piece);
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

void CIqSyncPollVersion::IqResult(XmlNode* iq, CNetworkProc* proc) {
  switch (AnswerTypeOf(iq)) {
    case AnswerType::Result: break;
    case AnswerType::Error: IqError(iq, proc); return;
    case AnswerType::Other:
    case AnswerType::Missing: return;
  }
  XmlNode* query = xml_GetChild(iq, "query");
  XmlNode* version = xml_GetChild(query, "version");
  if (!version) {
    IqError(iq, proc);
    return;
  }
  // An answer of another namespace is left to the timeout.
  if (!AttrEquals(query, "xmlns", "eicms:version")) return;
  NWOS_EicmsVerInfo* info = NWOS_EicmsVerInfo_New(1);
  if (!info) return;
  if (XmlNode* site = xml_GetChild(version, "mgt-site")) DecodeInto(info->szMgtSite, site->text);
  if (XmlNode* time = xml_GetChild(version, "server-time"); time && time->text) {
    info->llServerTime = TextToInt64(time->text);
    NWO_SetServerTimeBase(static_cast<uint64_t>(info->llServerTime));
  }
  if (XmlNode* wan = xml_GetChild(version, "wan-ip")) {
    DecodeInto(info->szWanIp, wan->text);
    NWO_SetClientWanIp(info->szWanIp);
  }
  if (XmlNode* advert = xml_GetChild(version, "adpost-url")) DecodeInto(info->szAdpostUrl, advert->text);
  if (const char* token = xml_GetChildAttr(version, "session", "id")) NWO_SetRestoreSessionToken(token);
  if (XmlNode* group = xml_GetChild(version, "group")) {
    if (const char* service = xml_GetAttr(group, "service"))
      info->nErrorVersion = strcasecmp(service, "error-version") == 0 ? 1 : 0;
    DecodeInto(info->szGroupVer, xml_GetAttr(group, "ver"));
  }
  if (XmlNode* mail = xml_GetChild(version, "maillist-site"); mail && mail->text) ReadMailSites(info, mail->text);
  SetResult(REQUEST_OK, new CParam_NWOS_EicmsVerInfo(info), true);
}

}  // namespace wirelane
