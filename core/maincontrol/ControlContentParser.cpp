/*
 * Turns the location service's XML answer into a status and a result record. ParseReply feeds the
 * text to the base parser, OnElement accepts the root by name, and xmlParseData maps the code and
 * fills the record through the Read helpers. The status and the record live in the parser, which
 * owns the record and frees it on the next accepted root or on destruction, so a pointer from
 * result() lasts no longer than that.
 */
#include "core/maincontrol/ControlContentParser.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/util/NetworkUtil.h"
#include "core/util/NetLog.h"
#include "records/NWOS.h"

namespace wirelane {

std::atomic<int32_t> g_subaccountInfoDisabled{1};

// The statuses do not follow the order of the codes: 3 gives 64, 4 gives 59 and 5 gives 58, so no
// fixed offset can replace the table. Code 1 has no case and ends as MC_UNKNOWN_CODE.
int32_t MC_StatusOfCode(int32_t code) {
  switch (code) {
    case 0: return MC_OK;
    case 2: return MC_REFUSED_2;
    case 3: return MC_REFUSED_3;
    case 4: return MC_REFUSED_4;
    case 5: return MC_REFUSED_5;
    case 6: return MC_REFUSED_6;
    case 7: return MC_REFUSED_7;
    case 8: return MC_REFUSED_8;
    default: return MC_UNKNOWN_CODE;
  }
}

namespace {

// A null node or one without a name matches nothing, so callers may pass a child unchecked.
bool NameIs(const XmlNode* node, const char* name, bool ignoreCase) {
  if (!node || !node->name) return false;
  return ignoreCase ? strcasecmp(node->name, name) == 0 : std::strcmp(node->name, name) == 0;
}

void ReadDns(const XmlNode* dns, NWOS_MainControlResult* result) {
  if (!dns || dns->child_count <= 0) return;
  // One slot per child; only the "item" children are filled and counted.
  result->dns = NWOS_DNSInfo_New(static_cast<uint32_t>(dns->child_count));
  if (!result->dns) return;
  for (int32_t i = 0; i < dns->child_count; ++i) {
    const XmlNode* item = dns->children[i];
    if (!NameIs(item, "item", true)) continue;
    // The index moves only for an accepted child, which keeps the entries packed: for item, other,
    // item, slots 0 and 1 of three are filled. Readers must go by dnsNum, not by the number of
    // slots.
    NWOS_DNSInfo& entry = result->dns[result->dnsNum++];
    entry.domain = xml_DupAttrStringW(item, "domain", 0);
    entry.ip = xml_DupAttrStringW(item, "ip", 0);
  }
}

void ReadAccount(const XmlNode* account, NWOS_MainControlResult* result) {
  if (!account) return;
  result->account.sID = xml_DupChildTextW(account, "id", 0);
  result->account.im_id = xml_DupChildTextW(account, "im_id", 0);
  result->account.lum_code = xml_DupChildTextW(account, "lum_code", 0);
}

void ReadServers(const XmlNode* servers, NWOS_MainControlResult* result) {
  if (!servers || servers->child_count <= 0) return;
  result->pServices = NWOS_ServiceInfo_New(static_cast<uint32_t>(servers->child_count));
  if (!result->pServices) return;
  for (int32_t i = 0; i < servers->child_count; ++i) {
    const XmlNode* item = servers->children[i];
    // Case matters here, unlike under dns: an "ITEM" child is skipped.
    if (!NameIs(item, "item", false)) continue;
    NWOS_ServiceInfo& entry = result->pServices[result->nServicesNum++];
    entry.cHost = xml_DupAttrStringW(item, "host", 0);
    entry.wPort = static_cast<uint16_t>(xml_GetAttrIntValue(item, "port", 0));
    entry.cProto = xml_DupAttrStringW(item, "proto", 0);
    const char* host = xml_GetAttr(item, "host");
    const char* proto = xml_GetAttr(item, "proto");
    if (!g_subaccountInfoDisabled.load())
      NET_LOG_AS("CControlContentParser::xmlParseData", "client_debug", "MC: Host: %s  Port: %d  Proto: %s",
                 host ? host : "(null)", entry.wPort, proto ? proto : "(null)");
    if (entry.cProto) entry.nProto = NWO_GetServerProtoType(proto);
  }
}

}  // namespace

CControlContentParser::~CControlContentParser() { NWOS_MainControlResult_Free(m_result); }

void CControlContentParser::OnElement(XmlNode* node) {
  if (NameIs(node, "location", true) || NameIs(node, "result", true)) {
    xmlParseData(node);
  } else {
    m_status = MC_BAD_ANSWER;
  }
}

void CControlContentParser::xmlParseData(XmlNode* node) {
  // Dropped before the code is checked, so an answer without a code leaves no record of an earlier
  // one; the null keeps the destructor from freeing it twice.
  NWOS_MainControlResult_Free(m_result);
  m_result = nullptr;
  const XmlNode* code = xml_GetChild(node, "code");
  if (!code || !code->text || !*code->text) {
    m_status = MC_BAD_ANSWER;
    return;
  }
  const int32_t value = std::atoi(code->text);
  m_status = MC_StatusOfCode(value);
  m_result = NWOS_MainControlResult_New(1);
  // The status is already set, so a failed allocation still reports the service's code, and
  // result() may be null even with MC_OK.
  if (!m_result) return;
  // The record carries the mapped status, not the service's number: code 5 is stored as 58.
  m_result->code = m_status;
  m_result->locator = xml_DupChildTextW(node, "locator", 0);
  m_result->gateway = xml_DupChildTextW(node, "gateway", 0);
  ReadDns(xml_GetChild(node, "dns"), m_result);
  ReadAccount(xml_GetChild(node, "account"), m_result);
  ReadServers(xml_GetChild(node, "vuv-server"), m_result);
}

int32_t CControlContentParser::ParseReply(const char* text) {
  // A null text leaves the status as it was, MC_NO_ANSWER on a fresh parser.
  if (text) Parse(text, -1, true);
  return m_status;
}

}  // namespace wirelane
