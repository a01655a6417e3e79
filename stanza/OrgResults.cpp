// The answers about the user's organisation and settings: the list versions, the
// organisation tree, the company information, the global configuration and the
// permissions.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "basewell/basewell.h"
#include "core/dispatch/Carriers.h"
#include "core/transport/LibraryState.h"
#include "stanza/RequestClasses.h"
#include "heapwell/heapwell.h"
#include "core/util/NumberText.h"
#include "core/util/TextFit.h"
#include "records/NWOS.h"
#include "stanza/AnswerGate.h"
#include "stanza/AnswerText.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Passed to every list append in this file, next to the list's own capacity field, whose starting
// value must be set before the first append.
constexpr int32_t kListStep = 100;

// The tree, configuration and permission answers may also come as a set.
bool AdmitResultOrSet(CRequest& request, XmlNode* iq, CNetworkProc* proc) {
  // A set is accepted before the gate sees it; all other types are judged by AdmitAnswer.
  if (AttrEquals(iq, "type", "set")) return true;
  return AdmitAnswer(request, iq, proc, AnswerGate::MissingLeavesAlone);
}

// Wraps the record's own release as a plain function that can be passed to AppendOwned. The
// callers below never free a record after a failed append; that is left to AppendOwned through
// this function.
template <class T> void FreeRecord(T* record) { records::RecordOps<T>::Free(record); }

// --- the organisation tree ---

// The tree being read, with its members by id: a company lists its members once and then
// places each in its departments, so every membership looks its member up.
struct OrgReading {
  // Borrowed: CIqGetAllOrgInfo creates the tree and either frees it or hands it to the result.
  NWOS_Org_Info* info;
  // The first member listed with each id, as a scan of the list in order finds it. The
  // views point into the members' records, which stay where they are while the list grows.
  std::unordered_map<std::u16string_view, NWOS_Org_UserInfo*> members;

  void Listed(NWOS_Org_UserInfo* user) {
    // emplace leaves an existing key alone, which is what keeps the first member when an id is
    // listed twice. The second one stays in the list but no membership can reach it. A member
    // without pPubInfo has no id and is not indexed.
    if (user->pPubInfo) members.emplace(WideFieldView(user->pPubInfo->szId), user);
  }
  NWOS_Org_UserInfo* FindOrgUser(std::u16string_view id) const {
    const auto found = members.find(id);
    return found == members.end() ? nullptr : found->second;
  }
};

// Scans the titles of all companies read so far and returns the first with this id.
NWOS_Org_TitleInfo* FindOrgTitle(NWOS_Org_Info* info, std::u16string_view id) {
  for (uint32_t i = 0; i < info->nTitleInfoNum; ++i) {
    NWOS_Org_TitleInfo* title = info->ppTitleInfo[i];
    if (title && WideFieldView(title->szId) == id) return title;
  }
  return nullptr;
}

// The type is 1 for a company, 2 for a department and 3 for a member. The name and the parent id
// are left to the caller, since not every node has them at this point.
NWOS_Org_Node_PubInfo* NewPubInfo(const char* id, int32_t type, int32_t level) {
  NWOS_Org_Node_PubInfo* pub = NWOS_Org_Node_PubInfo_New(1);
  if (!pub) return nullptr;
  CopyDecoded(pub->szId, id);
  pub->nType = type;
  pub->nLevel = level;
  return pub;
}

// A member record has room for one parent only, so each call overwrites the last. A member placed
// in department A and then in B ends with B as its parent, while its title entries still name both
// departments.
void PlaceMember(NWOS_Org_UserInfo* user, const std::u16string& parent, int32_t level) {
  if (!user->pPubInfo) return;
  CopyWideFit(user->pPubInfo->szParentId, parent);
  user->pPubInfo->nType = 3;
  user->pPubInfo->nLevel = level;
}

// Adds one title of the member, together with the department it is held in. The two lists grow
// separately, each with its own count and capacity; full decides which one receives the entry.
void AddUserTitle(NWOS_Org_UserInfo* user, bool full, std::u16string_view titleId, const std::u16string& dept,
                  int32_t level) {
  NWOS_Org_UserTitle* entry = NWOS_Org_UserTitle_New(1);
  if (!entry) return;
  CopyWideFit(entry->szTitleId, titleId);
  CopyWideFit(entry->szDeptId, dept);
  entry->nLevel = level;
  if (full)
    AppendOwned(user->ppFullUserTitle, user->nFullUserTitleNum, user->nFullTitleCapacity, entry, kListStep,
                FreeRecord<NWOS_Org_UserTitle>);
  else
    AppendOwned(user->ppNotFullUserTitle, user->nNotFullUserTitleNum, user->nNotFullTitleCapacity, entry, kListStep,
                FreeRecord<NWOS_Org_UserTitle>);
}

void ReadMembership(XmlNode* membership, const std::u16string& parent, int32_t level, OrgReading& reading) {
  NWOS_Org_Info* info = reading.info;
  WCHAR id[100] = {};
  CopyDecoded(id, xml_GetAttr(membership, "i"));
  // A membership without an id, or with an id that no company has listed so far, is dropped.
  if (!id[0]) return;
  NWOS_Org_UserInfo* user = reading.FindOrgUser(WideFieldView(id));
  if (!user) return;
  XmlNode* titles = xml_GetChild(membership, "ts");
  if (titles && titles->child_count > 0) {
    for (int32_t i = 0; i < titles->child_count; ++i) {
      XmlNode* title = titles->children[i];
      if (!NodeNamedNoCase(title, "t")) continue;
      WCHAR titleId[100] = {};
      CopyDecoded(titleId, xml_GetAttr(title, "i"));
      if (!titleId[0]) continue;
      NWOS_Org_TitleInfo* known = FindOrgTitle(info, WideFieldView(titleId));
      // Only titles that a company has listed are accepted, which is why the lists must be read
      // before the departments.
      if (!known) continue;
      const char* f = xml_GetAttr(title, "f");
      // A title is full when f is present and not "0". With f="1" it is full; with f="0" or no f
      // it is not.
      const bool full = f && std::strcmp(f, "0") != 0;
      // Only a full title sets the member's parent. A member whose titles here are all not full
      // keeps the parent it had, if any.
      if (full) PlaceMember(user, parent, level);
      AddUserTitle(user, full, WideFieldView(known->szId), parent, level);
    }
    // Titles were given, so the default below does not apply, even if none of them was known.
    return;
  }
  // Without titles the member counts as fully placed here. Title "0" serves as the default, but
  // only if a company has listed it.
  PlaceMember(user, parent, level);
  if (FindOrgTitle(info, u"0")) AddUserTitle(user, true, u"0", parent, level);
}

// Departments and memberships below a company (level 1) or a department (level 2), depth
// first, so that the department list comes out in document pre-order.
void RecursionOrgInfo(XmlNode* element, const std::u16string& parent, int32_t level, OrgReading& reading) {
  NWOS_Org_Info* info = reading.info;
  const int32_t children = element->child_count;
  for (int32_t i = 0; i < children; ++i) {
    XmlNode* child = element->children[i];
    if (!child || !child->name) continue;
    // These are the company's own lists, already read by ReadCompanyLists.
    if (level == 1 && (NodeNamed(child, "us") || NodeNamed(child, "ts"))) continue;
    if (NodeNamed(child, "d")) {
      NWOS_Org_Node_PubInfo* pub = NewPubInfo(xml_GetAttr(child, "i"), 2, level);
      // Without its record the department is skipped together with everything below it.
      if (!pub) continue;
      CopyDecoded(pub->szName, xml_GetAttr(child, "n"));
      CopyWideFit(pub->szParentId, parent);
      // The id is taken from the record, not from the attribute, so the children's parent id
      // equals the stored id even where the field has shortened it.
      const std::u16string deptId(WideFieldView(pub->szId));
      NWOS_Org_DeptInfo* dept = NWOS_Org_DeptInfo_New(1);
      if (!dept) {
        // The department that would own pub does not exist, so pub has to be freed by hand here.
        NWOS_Org_Node_PubInfo_Free(pub);
        continue;
      }
      dept->pPubInfo = pub;
      // Appending before descending puts a department ahead of its own children: A containing B,
      // followed by C, comes out as A, B, C. If the append fails, the subtree is skipped.
      if (!AppendOwned(info->ppDeptInfo, info->nDeptInfoNum, info->nDeptCapacity, dept, kListStep,
                       FreeRecord<NWOS_Org_DeptInfo>))
        continue;
      // The level stays 2 however deep the nesting goes. It tells a node below a company from a
      // node below a department and is not a depth.
      RecursionOrgInfo(child, deptId, 2, reading);
    } else if (NodeNamed(child, "u")) {
      ReadMembership(child, parent, level, reading);
    }
  }
}

// The members and titles a company lists; false when it lacks either list.
bool ReadCompanyLists(XmlNode* company, OrgReading& reading) {
  NWOS_Org_Info* info = reading.info;
  XmlNode* users = xml_GetChild(company, "us");
  if (!users) return false;
  for (int32_t i = 0; i < users->child_count; ++i) {
    XmlNode* u = users->children[i];
    if (!NodeNamedNoCase(u, "u")) continue;
    NWOS_Org_UserInfo* user = NWOS_Org_UserInfo_New(1);
    if (!user) continue;
    // AddUserTitle appends to these two lists later, so their starting capacities are set while
    // the member is created.
    user->nFullTitleCapacity = 10;
    user->nNotFullTitleCapacity = 50;
    // Level 0 and an empty parent mean that the member is listed but not placed yet; PlaceMember
    // fills in both.
    user->pPubInfo = NewPubInfo(xml_GetAttr(u, "i"), 3, 0);
    if (user->pPubInfo) CopyDecoded(user->pPubInfo->szName, xml_GetAttr(u, "n"));
    CopyDecoded(user->szAccount, xml_GetAttr(u, "a"));
    CopyDecoded(user->szM, xml_GetAttr(u, "m"));
    // The member is indexed only once the list holds it. After a failed append the index would
    // otherwise point to a record that is not in the tree.
    if (AppendOwned(info->ppUserInfo, info->nUserInfoNum, info->nUserCapacity, user, kListStep,
                    FreeRecord<NWOS_Org_UserInfo>))
      reading.Listed(user);
  }
  XmlNode* titles = xml_GetChild(company, "ts");
  // The members are already in the tree at this point; the caller discards the whole tree on
  // false.
  if (!titles) return false;
  for (int32_t i = 0; i < titles->child_count; ++i) {
    XmlNode* t = titles->children[i];
    if (!NodeNamedNoCase(t, "t")) continue;
    NWOS_Org_TitleInfo* title = NWOS_Org_TitleInfo_New(1);
    if (!title) continue;
    CopyDecoded(title->szId, xml_GetAttr(t, "i"));
    const char* name = xml_GetAttr(t, "n");
    // Only an absent name gets the substitute; an empty name attribute is kept as it is.
    if (name)
      CopyDecoded(title->szName, name);
    else
      CopyWideFit(title->szName, u"undefined");
    AppendOwned(info->ppTitleInfo, info->nTitleInfoNum, info->nTitleCapacity, title, kListStep,
                FreeRecord<NWOS_Org_TitleInfo>);
  }
  return true;
}

// --- the configuration ---

struct CfgField {
  const char* child;
  const char* attribute;
  // The member of the record that receives the number, so one loop can serve every row.
  int32_t NWOS_CfgInfo::*member;
  int32_t absent;  // the value of a present child without the attribute
};

// Each row is one attribute of a child of gconf. The last value applies only when the child is
// there without the attribute: a bare sms element gives nSmsLimit 70 and nSmsMultiNum 250, while
// no sms element at all leaves both members untouched.
constexpr CfgField kCfgFields[] = {
    {"sms", "enabled", &NWOS_CfgInfo::nSmsEnabled, 0},
    {"sms", "multi-num", &NWOS_CfgInfo::nSmsMultiNum, 250},
    {"sms", "max-char", &NWOS_CfgInfo::nSmsMaxChar, 200},
    {"sms", "limit", &NWOS_CfgInfo::nSmsLimit, 70},
    {"sms", "mobile-len", &NWOS_CfgInfo::nSmsMobileLen, 20},
    {"fil", "enabled", &NWOS_CfgInfo::nFilEnabled, 0},
    {"fil", "max-count", &NWOS_CfgInfo::nFilMaxCount, 0},
    {"fil", "max-size", &NWOS_CfgInfo::nFilMaxSize, 0},
    {"fil", "encrypt", &NWOS_CfgInfo::nFilEncrypt, 1},
    {"cha", "enabled", &NWOS_CfgInfo::nChaEnabled, 0},
    {"cha", "max-char", &NWOS_CfgInfo::nChaMaxChar, 10240},
    {"off", "enabled", &NWOS_CfgInfo::nOffEnabled, 0},
    {"off", "wait-life", &NWOS_CfgInfo::nOffWaitLife, 0},
    {"png", "enabled", &NWOS_CfgInfo::nPngEnabled, 0},
    {"png", "interval", &NWOS_CfgInfo::nPngInterval, 0},
    {"mail", "enabled", &NWOS_CfgInfo::nMailEnabled, 0},
    {"mail-query", "enabled", &NWOS_CfgInfo::nMailQueryEnabled, 0},
    {"advert", "enabled", &NWOS_CfgInfo::nAdvertEnabled, 1},
    {"advert", "mode", &NWOS_CfgInfo::nAdvertMode, 1},
    {"group", "enabled", &NWOS_CfgInfo::nGroupEnabled, 0},
    {"lan-image", "enabled", &NWOS_CfgInfo::nLanImageEnabled, 0},
    {"dds", "enabled", &NWOS_CfgInfo::nDdsEnabled, 0},
    {"revoke", "enabled", &NWOS_CfgInfo::nRevokeEnabled, 0},
    {"revoke", "interval", &NWOS_CfgInfo::nRevokeInterval, 0},
};

// The chat length the server gives counts bytes of a doubled text with a reserve; the
// client never goes below 10240 characters.
int32_t ChatMaxChars(int32_t value) {
  // Zero and negative values pass through unchanged, without the lower limit.
  if (value <= 0) return value;
  // 40960 gives 20480 - 2048 = 18432. 20480 gives 8192, which is raised to 10240. The limit stops
  // applying at 24576, which gives exactly 10240.
  const int32_t chars = value / 2 - 2048;
  return chars < 10240 ? 10240 : chars;
}

struct PermField {
  const char* child;
  const char* attribute;
  int32_t NWOS_PermInfo::*member;
};

// There is no substitute value here: a missing child or attribute leaves its member as the new
// record had it. The texts must match the stanza letter for letter, including "initilized".
constexpr PermField kPermFields[] = {
    {"sms", "allowed", &NWOS_PermInfo::nSmsAllowed},
    {"sms", "multi", &NWOS_PermInfo::nSmsMulti},
    {"telex", "allowed", &NWOS_PermInfo::nTelexAllowed},
    {"union", "allowed", &NWOS_PermInfo::nUnionAllowed},
    {"company_init", "allowed", &NWOS_PermInfo::nCompanyInitAllowed},
    {"company_init", "initilized", &NWOS_PermInfo::nCompanyInitialized},
    {"group_owner", "allowed", &NWOS_PermInfo::nGroupOwnerAllowed},
    {"group_manage", "allowed", &NWOS_PermInfo::nGroupManageAllowed},
    {"sys_manage", "allowed", &NWOS_PermInfo::nSysManageAllowed},
    {"org_manage", "allowed", &NWOS_PermInfo::nOrgManageAllowed},
    {"edition_manage", "allowed", &NWOS_PermInfo::nEditionManageAllowed},
};

// --- the company information ---

void ReadResources(XmlNode* resource, NWOS_CorpInfo* corp) {
  if (!resource || resource->child_count <= 0) return;
  // Set before the allocation, so a record may say that it has resources and still have no list;
  // nResNum is the count to rely on.
  corp->nHasResource = 1;
  corp->resList = NWOS_Corp_Resource_New(static_cast<uint32_t>(resource->child_count));
  if (!corp->resList) return;
  for (int32_t i = 0; i < resource->child_count; ++i) {
    XmlNode* item = resource->children[i];
    if (!NodeNamedNoCase(item, "item")) continue;
    // The array has room for every child, but the count advances only for an item, so the filled
    // entries have no gaps.
    NWOS_Corp_Resource& entry = corp->resList[corp->nResNum++];
    CopyDecoded(entry.szId, xml_GetAttr(item, "id"));
    CopyDecoded(entry.szValue, xml_GetAttr(item, "value"));
    // Resource "100" also acts beyond the record: it switches the receiving of files for the whole
    // library, off with "0" and on with "1". The value goes back to narrow text because TextToInt
    // reads that.
    if (WideFieldView(entry.szId) == u"100")
      NWO_SetFileRecvAllowed(static_cast<uint8_t>(TextToInt(qv::Utf16ToUtf8(WideFieldView(entry.szValue)).c_str())) != 0);
  }
}

void ReadSpace(XmlNode* space, NWOS_CorpInfo* corp) {
  if (!space) return;
  // Says only that the element came, even if it is empty; the fields below are filled one by one
  // as their children are found.
  corp->nHasSpace = 1;
  if (XmlNode* storage = xml_GetChild(space, "storage")) {
    if (const char* status = ChildText(storage, "status"); status && *status)
      CopyDecoded(corp->szStorageStatus, status);
    if (const char* res = ChildText(storage, "res")) corp->llStorageRes = TextToInt64(res);
    if (const char* time = ChildText(storage, "time")) corp->llStorageTime = IsoTimeOf(time);
  }
  if (XmlNode* sms = xml_GetChild(space, "sms"))
    if (const char* res = ChildText(sms, "res")) corp->nSmsRes = TextToInt(res);
  // The server's number is reduced to a flag: "3" gives 1, while "0" or a negative number gives 0.
  if (XmlNode* group = xml_GetChild(space, "group"))
    if (const char* created = ChildText(group, "corp-group-created"))
      corp->nCorpGroupCreated = TextToInt(created) > 0 ? 1 : 0;
}

void ReadAddress(XmlNode* addr, NWOS_CorpInfo* corp) {
  if (!addr) return;
  corp->nHasAddr = 1;
  NWOS_Corp_Addr& out = corp->stAddr;
  if (XmlNode* name = xml_GetChild(addr, "name")) {
    CopyDecoded(out.szFullName, ChildText(name, "full"));
    CopyDecoded(out.szShortName, ChildText(name, "short"));
  }
  if (XmlNode* adr = xml_GetChild(addr, "adr")) {
    CopyDecoded(out.szStreet, ChildText(adr, "street"));
    CopyDecoded(out.szLocality, ChildText(adr, "locality"));
    CopyDecoded(out.szRegion, ChildText(adr, "region"));
    CopyDecoded(out.szPostCode, ChildText(adr, "pcode"));
    CopyDecoded(out.szCountry, ChildText(adr, "ctry"));
  }
  // Each tel goes to one field, and voice wins over fax when it is marked as both. A later number
  // of the same kind replaces the earlier one.
  for (int32_t i = 0; i < addr->child_count; ++i) {
    XmlNode* tel = addr->children[i];
    if (!NodeNamedNoCase(tel, "tel")) continue;
    if (xml_GetChild(tel, "voice"))
      CopyDecoded(out.szTel, ChildText(tel, "number"));
    else if (xml_GetChild(tel, "fax"))
      CopyDecoded(out.szFax, ChildText(tel, "number"));
  }
  CopyDecoded(out.szUrl, ChildText(addr, "url"));
  if (XmlNode* logo = xml_GetChild(addr, "logo")) {
    CopyDecoded(out.szLogoType, ChildText(logo, "type"));
    // The decoded logo belongs to the record, and its length is written beside it by the same
    // call.
    out.cLogoBuffer = DecodedBytes(ChildText(logo, "binval"), &out.nLogoLen);
  }
  out.nCert = xml_GetChildIntValue(addr, "cert");
}

void ReadEdition(XmlNode* edition, NWOS_CorpInfo* corp) {
  XmlNode* enterprise = xml_GetChild(edition, "enterprise");
  if (!enterprise) return;
  corp->nHasEnterprise = 1;
  // An empty start is passed over like a missing one, so llStart is left alone.
  if (const char* start = ChildText(enterprise, "start"); start && *start)
    corp->stEnterprise.llStart = IsoTimeOf(start);
  if (const char* end = ChildText(enterprise, "end")) corp->stEnterprise.llEnd = IsoTimeOf(end);
  if (const char* activate = ChildText(enterprise, "activate")) corp->stEnterprise.nActivate = TextToInt(activate);
}

}  // namespace

void CIqGetOrgMainVer::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingLeavesAlone)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  const char* xmlns = xml_GetAttr(query, "xmlns");
  if (!xmlns) {
    IqError(iq, proc);
    return;
  }
  // The namespace of the query tells which list the version is for, and each list keeps its
  // version on a different child: company, list or contacts.
  int32_t listType = 0;
  XmlNode* versioned = nullptr;
  if (std::strcmp(xmlns, "eicms:dept") == 0) {
    listType = 1;
    versioned = xml_GetChild(query, "company");
  } else if (std::strcmp(xmlns, "eicms:un:list") == 0) {
    listType = 2;
    versioned = xml_GetChild(query, "list");
  } else if (std::strcmp(xmlns, "eicms:udef") == 0) {
    listType = 3;
    versioned = xml_GetChild(query, "contacts");
  }
  // Catches both an unknown namespace and a known one without its child, since versioned is still
  // null in either case.
  if (!versioned) {
    IqError(iq, proc);
    return;
  }
  NWOS_OrgMainVer* version = NWOS_OrgMainVer_New(1);
  if (!version) return;
  version->nListType = listType;
  // Only the department list carries the id of its company; for the other two szId is not filled.
  if (listType == 1) CopyNarrow(version->szId, xml_GetAttr(versioned, "id"));
  CopyNarrow(version->szVer, xml_GetAttr(versioned, "ver"));
  SetResult(REQUEST_OK, new CParam_NWOS_OrgMainVer(version), true);
}

void CIqGetAllOrgInfo::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitResultOrSet(*this, iq, proc)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query || !xml_GetChild(query, "company")) {
    // An answer without a company has its own result code, so the caller can tell it from an error
    // that goes through IqError.
    SetResult(NWO_ERROR_CODE_PROTO_NO_ELEMENT, nullptr, true);
    return;
  }
  if (!AttrEquals(query, "xmlns", "eicms:dept")) return;
  NWOS_Org_Info* info = NWOS_Org_Info_New(1);
  if (!info) return;
  // Starting capacities for the four lists; they have to be set before the first append, which
  // reads them.
  info->nTitleCapacity = 100;
  info->nCompanyCapacity = 10;
  info->nDeptCapacity = 200;
  info->nUserCapacity = 2000;
  // One index serves all companies of the answer, so a later company can place a member that an
  // earlier one listed.
  OrgReading reading{info, {}};
  for (int32_t i = 0; i < query->child_count; ++i) {
    XmlNode* company = query->children[i];
    if (!NodeNamedNoCase(company, "company")) continue;
    NWOS_Org_CompanyInfo* entry = NWOS_Org_CompanyInfo_New(1);
    if (!entry) continue;
    entry->pPubInfo = NewPubInfo(xml_GetAttr(company, "i"), 1, 0);
    CopyDecoded(entry->szCid, xml_GetAttr(company, "cid"));
    CopyDecoded(entry->szVer, xml_GetAttr(company, "ver"));
    // A copy, because the append below may fail and its result is not checked; the id must outlive
    // the entry for the departments that name it as their parent.
    const std::u16string companyId(entry->pPubInfo ? WideFieldView(entry->pPubInfo->szId) : std::u16string_view());
    AppendOwned(info->ppCompanyInfo, info->nCompanyInfoNum, info->nCompanyCapacity, entry, kListStep,
                FreeRecord<NWOS_Org_CompanyInfo>);
    // Several companies add to the same lists, so none of an earlier company's entries is lost.
    if (!ReadCompanyLists(company, reading)) {
      // One company without its lists fails the whole answer. Nothing has been handed on yet, so
      // the tree is still freed here.
      NWOS_Org_Info_Free(info);
      IqError(iq, proc);
      return;
    }
    // Has to follow ReadCompanyLists: memberships look up members and titles that must already be
    // listed.
    RecursionOrgInfo(company, companyId, 1, reading);
  }
  SetResult(REQUEST_OK, new CParam_OrgInfo(info), true);
}

void CIqGetCorpInfo::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitAnswer(*this, iq, proc, AnswerGate::MissingLeavesAlone)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!AttrEquals(query, "xmlns", "eicms:corp_info")) {
    IqError(iq, proc);
    return;
  }
  NWOS_CorpInfo* corp = NWOS_CorpInfo_New(1);
  if (!corp) return;
  // Each part of the answer is optional and sets its own nHas flag, so the receiver can tell a
  // missing part from an empty one in most cases; a resource element without children counts as
  // missing.
  ReadResources(xml_GetChild(query, "resource"), corp);
  ReadSpace(xml_GetChild(query, "space"), corp);
  ReadAddress(xml_GetChild(query, "addr"), corp);
  ReadEdition(xml_GetChild(query, "edition"), corp);
  SetResult(REQUEST_OK, new CParam_CorpInfo(corp), true);
}

void CIqGetAllCfgInfo::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitResultOrSet(*this, iq, proc)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    IqError(iq, proc);
    return;
  }
  XmlNode* gconf = xml_GetChild(query, "gconf");
  if (!gconf) {
    SetResult(NWO_ERROR_CODE_PROTO_NO_ELEMENT, nullptr, true);
    return;
  }
  if (!AttrEquals(query, "xmlns", "eicms:gconf")) return;
  NWOS_CfgInfo* cfg = NWOS_CfgInfo_New(1);
  if (!cfg) return;
  for (const CfgField& field : kCfgFields) {
    XmlNode* child = xml_GetChild(gconf, field.child);
    if (!child) continue;
    const char* value = xml_GetAttr(child, field.attribute);
    cfg->*field.member = value ? TextToInt(value) : field.absent;
  }
  // Replaces the raw number that the table loop stored. Without the attribute the table's 10240
  // stands, which is already in characters.
  if (const char* chat = xml_GetChildAttr(gconf, "cha", "max-char")) cfg->nChaMaxChar = ChatMaxChars(TextToInt(chat));
  // Applied only if the server sent the element; otherwise the setting in force stays. An element
  // without the encrypt attribute turns encryption on, by the table's value of 1.
  if (xml_GetChild(gconf, "fil")) NWO_SetServerFileEncrypt(cfg->nFilEncrypt != 0);
  // From here there are two versions: cfg goes to the caller, and kept becomes the library's own
  // configuration. They can differ only in the two keep-alive fields.
  NWOS_CfgInfo kept = *cfg;
  if (xml_GetChild(gconf, "png")) {
    NWO_SetServerPingInterval(cfg->nPngInterval);
  } else {
    // A server that says nothing of keep-alive does not switch the engine's off: a dead
    // connection would then never be noticed. The delivered record says what the server
    // said, nothing.
    const NWOS_CfgInfo stored = NWO_GetGlobalCfgInfo();
    kept.nPngEnabled = stored.nPngEnabled;
    kept.nPngInterval = stored.nPngInterval;
  }
  // Stored before the request completes, so whoever is waiting for the result already finds the
  // new configuration in place.
  NWO_SetGlobalCfgInfo(kept);
  SetResult(REQUEST_OK, new CParam_NWOS_CfgInfo(cfg), true);
}

void CIqGetUserPerm::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!AdmitResultOrSet(*this, iq, proc)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    IqError(iq, proc);
    return;
  }
  XmlNode* perm = xml_GetChild(query, "perm");
  if (!perm) {
    SetResult(NWO_ERROR_CODE_PROTO_NO_ELEMENT, nullptr, true);
    return;
  }
  if (!AttrEquals(query, "xmlns", "eicms:perm")) return;
  NWOS_PermInfo* permissions = NWOS_PermInfo_New(1);
  if (!permissions) return;
  // Attributes that are missing are skipped, so an incomplete answer still delivers the
  // permissions it does name.
  for (const PermField& field : kPermFields)
    if (const char* value = xml_GetChildAttr(perm, field.child, field.attribute))
      permissions->*field.member = TextToInt(value);
  SetResult(REQUEST_OK, new CParam_NWOS_PermInfo(permissions), true);
}

}  // namespace wirelane
