// The addressee list of notices and file offers. Every list is written escaped: the ids
// come from the application and must not break the stanza.
#include <string>

#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"

namespace wirelane {


// The company flag stands for everyone, so the four lists are ignored when it is set. Otherwise
// each empty list leaves out its element.
std::string NWO_LocalTosXml(const NWOS_LocalTosInfo& local) {
  if (local.nCompany != 0) return "<company>1</company>";
  std::string out;
  AppendXmlElement(out, "depts", local.cDepts);
  AppendXmlElement(out, "titles", local.cTitles);
  AppendXmlElement(out, "groups", local.cGroups);
  AppendXmlElement(out, "users", local.cUsers);
  return out;
}

std::string NWO_BuddyTosXml(const NWOS_TosInfo& tos) {
  std::string out;
  // A null list counts as empty whatever nToBudListNum says.
  for (uint32_t i = 0; tos.pToBudList && i < tos.nToBudListNum; ++i) {
    const NWOS_BuddyTosInfo& buddy = tos.pToBudList[i];
    // The holder owns the escaped id and must live until it has been appended. An empty id still
    // gives a buddy element, with id=''.
    const CXMLEncodeString id(buddy.cBudID);
    out += "<buddy id='";
    out += id.c_str();
    out += "'>";
    AppendXmlElement(out, "depts", buddy.cDepts);
    AppendXmlElement(out, "titles", buddy.cTitles);
    AppendXmlElement(out, "users", buddy.cUsers);
    out += "</buddy>";
  }
  return out;
}

// The order is fixed: local addressees, then buddies, then the none element, which is added even
// when the company flag replaced the local lists.
std::string NWO_TosInfoXml(const NWOS_TosInfo& tos) {
  std::string out = NWO_LocalTosXml(tos.stLocalTos) + NWO_BuddyTosXml(tos);
  AppendXmlElement(out, "none", tos.cTo_none);
  return out;
}

char* ELD_TosXml(const NWOS_TosInfo* tos) {
  if (!tos) {
    WL_LOG("client_debug", "The parm of pSrc is NULL");
    return nullptr;
  }
  return NWO_str_dup_a(NWO_TosInfoXml(*tos).c_str());
}

}  // namespace wirelane
