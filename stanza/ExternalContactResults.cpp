// The answers about the external network of linked companies: the company list, one
// company's people, titles and departments, its local users, its card, a person's card,
// the group tree, the local administrators, and the errors of the two management requests.
#include <strings.h>

#include <cstring>
#include <string>

#include "core/dispatch/Carriers.h"
#include "stanza/RequestClasses.h"
#include "records/NWOS.h"
#include "records/runtime/RecordArray.h"
#include "records/types/ImageDecode.h"
#include "stanza/AnswerGate.h"
#include "core/util/TextFit.h"
#include "stanza/ReaderText.h"

namespace wirelane {
namespace {

constexpr int32_t kProtoNoElement = 11;
// A company holds at most this many departments in one answer; further ones are dropped.
constexpr uint32_t kMaxDepartments = 1000;

// Attribute into an inline array when it is present.
template <size_t N> void AttrInto(WCHAR (&out)[N], const XmlNode* node, const char* name) {
  CopyDecoded(out, xml_GetAttr(node, name));
}
// An absent or empty attribute leaves the field as the new record had it.
template <size_t N> void NonEmptyAttrInto(WCHAR (&out)[N], const XmlNode* node, const char* name) {
  const char* text = xml_GetAttr(node, name);
  if (HasText(text)) CopyDecoded(out, text);
}
template <size_t N> void ChildTextInto(WCHAR (&out)[N], const XmlNode* node, const char* name) {
  CopyDecoded(out, xml_GetChildText(node, name));
}

// The gate of the readers that look at the type first: true to read on.
bool TypeGate(CRequest& request, XmlNode* iq, CNetworkProc* proc) {
  return AdmitAnswer(request, iq, proc, AnswerGate::MissingLeavesAlone);
}

// The gate of the readers that look at the query first.
bool QueryGate(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* xmlns) {
  // A missing type, a missing query and a foreign namespace all go to the error reader, before the
  // type's value is looked at. Readers that call TypeGate directly decide about the query
  // themselves, and some leave a foreign namespace alone. After a true return the query is known
  // to exist, so callers fetch it again without a test.
  XmlNode* query = xml_GetChild(iq, "query");
  if (!xml_GetAttr(iq, "type") || !query || !AttrEquals(query, "xmlns", xmlns)) {
    request.IqError(iq, proc);
    return false;
  }
  return TypeGate(request, iq, proc);
}

// The position in the table is the stored value: both is 0, none 1, stop-s 2, stop-p 3 and stop-t
// 4. Reordering the table would change what the records say. Absent or unknown text also gives 0.
uint8_t SubscriptionOf(const char* text) {
  static constexpr const char* kStates[] = {"both", "none", "stop-s", "stop-p", "stop-t"};
  for (uint8_t i = 0; i < 5; ++i)
    if (TextIs(text, kStates[i])) return i;
  return 0;
}

void ReadUserTitle(const XmlNode* u, NWOS_un_OrgBud_UserTitle& link) {
  AttrInto(link.szUserId, u, "i");
  AttrInto(link.szTitleId, u, "f");
}

// The list is an array of records, not of pointers, so the item only serves to fill a slot and is
// freed here after the append. The same pattern is used for id lists and groups.
void AppendUserTitle(const XmlNode* u, NWOS_un_OrgBud_UserTitle** list, uint32_t* count) {
  NWOS_un_OrgBud_UserTitle* item = NWOS_un_OrgBud_UserTitle_New(1);
  if (!item) return;
  ReadUserTitle(u, *item);
  records::AppendRecord(list, count, item);
  NWOS_un_OrgBud_UserTitle_Free(item);
}

// Flattens nested departments into the company's single array, parents before children, with
// szParentId as the only link between them. User links found inside a department go to that
// department's own list.
void VUV_RecursionUN_Dept_Info(const XmlNode* d, const WCHAR* parent, NWOS_un_OrgBud& company) {
  // Tested before a slot is taken, so the last index used is 999. A department past the limit is
  // dropped together with its sub-departments and user links.
  if (company.nDeptListNum >= kMaxDepartments) return;
  // This reference, and the id pointer handed to the recursion, stay valid because pDeptList is
  // allocated once at full size and does not grow. With a growing array both would dangle after a
  // nested department was added.
  NWOS_un_OrgBud_Dept& dept = company.pDeptList[company.nDeptListNum++];
  // The parent id arrives as a bare pointer without an array size, so the view is given an
  // explicit bound of 100.
  CopyWideFit(dept.szParentId, WideFieldView(parent, 100));
  AttrInto(dept.szId, d, "i");
  AttrInto(dept.szName, d, "n");
  ForEachChild(d, [&](XmlNode* child) {
    if (TextIs(child->name, "d"))
      VUV_RecursionUN_Dept_Info(child, dept.szId, company);
    else if (TextIs(child->name, "u"))
      AppendUserTitle(child, &dept.pUserTitleList, &dept.nUserTitleListNum);
  });
}

// A comma-separated id list, each piece (also the empty one after a last comma) an entry.
template <class T> void ReadIdList(const char* text, T** list, uint32_t* count) {
  // Absent or empty text gives no entry at all, whereas an empty piece inside the text does:
  // "7,,9" yields 7, an empty id and 9.
  if (!HasText(text)) return;
  std::string rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    T* item = records::RecordOps<T>::New(1);
    if (!item) return;
    // With no comma left, find returns npos and substr takes the whole remainder, which is the
    // last piece.
    CopyDecoded(item->szId, rest.substr(0, comma).c_str());
    records::AppendRecord(list, count, item);
    records::RecordOps<T>::Free(item);
    if (comma == std::string::npos) return;
    rest.erase(0, comma + 1);
  }
}

// Declared ahead because reading a group and appending a child group call each other, one round
// per nesting level.
void VUV_RecursionUN_Group_Info(const XmlNode* element, NWOS_un_Group& group);

void AppendGroup(const XmlNode* element, NWOS_un_Group& parent) {
  NWOS_un_Group* child = NWOS_un_Group_New(1);
  if (!child) return;
  // The child's whole subtree is read before the append, because the parent's array takes the
  // record as it stands at that moment.
  VUV_RecursionUN_Group_Info(element, *child);
  records::AppendRecord(&parent.pGroupChildList, &parent.nGroupChildListNum, child);
  NWOS_un_Group_Free(child);
}

// Fills one group from its element: organisations are kept by id only, nested groups are read in
// full, and other children are ignored.
void VUV_RecursionUN_Group_Info(const XmlNode* element, NWOS_un_Group& group) {
  AttrInto(group.szId, element, "id");
  AttrInto(group.szName, element, "name");
  ForEachChild(element, [&](XmlNode* child) {
    if (TextIs(child->name, "org")) {
      NWOS_un_GroupOrg* org = NWOS_un_GroupOrg_New(1);
      if (!org) return;
      AttrInto(org->szId, child, "id");
      records::AppendRecord(&group.pOrgList, &group.nOrgListNum, org);
      NWOS_un_GroupOrg_Free(org);
    } else if (TextIs(child->name, "group")) {
      AppendGroup(child, group);
    }
  });
}

}  // namespace

void CIqUNGetList::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!TypeGate(*this, iq, proc)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) return IqError(iq, proc);
  // A foreign namespace leaves the request untouched, while a missing query just above is treated
  // as an error.
  if (!AttrEquals(query, "xmlns", "eicms:un:list")) return;
  NWOS_un_List* list = NWOS_un_List_New(1);
  if (!list) return;
  // Sized for all children, though the list element among them takes no slot. One list and three
  // items give four slots and an nListNum of 3.
  if (query->child_count > 0) list->pList = NWOS_UN_CorpInfo_New(static_cast<uint32_t>(query->child_count));
  uint32_t items = 0;
  ForEachChild(query, [&](XmlNode* child) {
    if (TextIs(child->name, "list")) {
      AttrInto(list->szVer, child, "ver");
    } else if (TextIs(child->name, "item") && list->pList) {
      // Reached only when the array exists, so after a failed allocation the version is still
      // delivered with a count of zero.
      NWOS_UN_CorpInfo& item = list->pList[items++];
      AttrInto(item.szId, child, "id");
      AttrInto(item.szCode, child, "code");
      AttrInto(item.szName, child, "name");
      AttrInto(item.szVer, child, "ver");
      item.nNum = NumberOf(xml_GetAttr(child, "num"));
      item.bSubscription = SubscriptionOf(xml_GetAttr(child, "subscription"));
    }
  });
  list->nListNum = items;
  SetResult(REQUEST_OK, new CParam_UNList(list), true);
}

void CIqUNGetOrgBuddy::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!TypeGate(*this, iq, proc)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  // A missing query passes this test; only an answer that names another namespace is left alone
  // here.
  if (query && !AttrEquals(query, "xmlns", "eicms:un:org:buddy")) return;
  XmlNode* company = xml_GetChild(query, "company");
  if (!company) return SetResult(kProtoNoElement, nullptr, true);
  NWOS_un_OrgBud* record = NWOS_un_OrgBud_New(1);
  if (!record) return;
  AttrInto(record->szCompanyId, company, "id");
  AttrInto(record->szVer, company, "ver");
  if (const XmlNode* us = xml_GetChild(company, "us"); us && us->child_count > 0) {
    record->pUserList = NWOS_un_OrgBud_User_New(static_cast<uint32_t>(us->child_count));
    if (record->pUserList) {
      // Each child of us is taken as a user whatever its element name, so the count equals the
      // child count and slots match the children by index.
      record->nUserListNum = static_cast<uint32_t>(us->child_count);
      for (int32_t i = 0; i < us->child_count; ++i) {
        NWOS_un_OrgBud_User& user = record->pUserList[i];
        // Empty attributes are skipped here, unlike in the title loop below, which uses the plain
        // attribute copy.
        NonEmptyAttrInto(user.szId, us->children[i], "i");
        NonEmptyAttrInto(user.szAccount, us->children[i], "a");
        NonEmptyAttrInto(user.szName, us->children[i], "n");
        NonEmptyAttrInto(user.szM, us->children[i], "m");
      }
    }
  }
  if (const XmlNode* ts = xml_GetChild(company, "ts"); ts && ts->child_count > 0) {
    record->pTitleList = NWOS_un_OrgBud_Title_New(static_cast<uint32_t>(ts->child_count));
    if (record->pTitleList) {
      record->nTitleListNum = static_cast<uint32_t>(ts->child_count);
      for (int32_t i = 0; i < ts->child_count; ++i) {
        NWOS_un_OrgBud_Title& title = record->pTitleList[i];
        AttrInto(title.szId, ts->children[i], "i");
        // The literal text "undefined" stands in for a missing title id and is stored as 0. The
        // test runs on the decoded field, so it has to follow the copy above.
        if (WideFieldView(title.szId) == u"undefined") CopyWideFit(title.szId, u"0");
        AttrInto(title.szName, ts->children[i], "n");
      }
    }
  }
  if (const XmlNode* ds = xml_GetChild(company, "ds")) {
    // Departments nest, so the child count of ds does not tell how many there are. The array is
    // therefore made at its maximum size at once, and nDeptListNum tells how many slots are in
    // use.
    record->pDeptList = NWOS_un_OrgBud_Dept_New(kMaxDepartments);
    if (record->pDeptList)
      ForEachChild(ds, [&](XmlNode* child) {
        // Top-level departments get an empty parent id. Users directly below ds belong to no
        // department and go to the company's own link list.
        if (TextIs(child->name, "d"))
          VUV_RecursionUN_Dept_Info(child, u"", *record);
        else if (TextIs(child->name, "u"))
          AppendUserTitle(child, &record->pUserTitleList, &record->nUserTitleListNum);
      });
  }
  SetResult(REQUEST_OK, new CParam_UNOrgBuddy(record), true);
}

void CIqUNGetOrgLocal::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!TypeGate(*this, iq, proc)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  if (query && !AttrEquals(query, "xmlns", "eicms:un:org:local")) return;
  XmlNode* company = xml_GetChild(query, "company");
  if (!company) return SetResult(kProtoNoElement, nullptr, true);
  NWOS_un_OrgLoc* record = NWOS_un_OrgLoc_New(1);
  if (!record) return;
  // This answer names the company in the attribute buddy, not in id as the organisation answer
  // does.
  AttrInto(record->szCompanyId, company, "buddy");
  // The three lists come as comma-separated text inside one element each, not as child elements,
  // and carry ids only.
  ReadIdList(xml_GetChildText(company, "us"), &record->pUserList, &record->nUserListNum);
  ReadIdList(xml_GetChildText(company, "ts"), &record->pTitleList, &record->nTitleListNum);
  ReadIdList(xml_GetChildText(company, "ds"), &record->pDeptList, &record->nDeptListNum);
  SetResult(REQUEST_OK, new CParam_UNOrgLocal(record), true);
}

void CIqUNGetBuddyCorpInfo::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!TypeGate(*this, iq, proc)) return;
  XmlNode* query = xml_GetChild(iq, "query");
  // Unlike the list and organisation readers, this one sends a foreign namespace to the error
  // reader too.
  if (!query || !AttrEquals(query, "xmlns", "eicms:un:info:buddy")) return IqError(iq, proc);
  NWOS_un_BudCorpInfo* record = NWOS_un_BudCorpInfo_New(1);
  if (!record) return;
  ChildTextInto(record->szCorpId, query, "id");
  // The address block is optional; without it the request still succeeds with stAddr as allocated.
  if (const XmlNode* addr = xml_GetChild(query, "addr")) {
    NWOS_Corp_Addr& a = record->stAddr;
    const XmlNode* name = xml_GetChild(addr, "name");
    ChildTextInto(a.szFullName, name, "full");
    ChildTextInto(a.szShortName, name, "short");
    const XmlNode* adr = xml_GetChild(addr, "adr");
    ChildTextInto(a.szStreet, adr, "street");
    ChildTextInto(a.szLocality, adr, "locality");
    ChildTextInto(a.szRegion, adr, "region");
    ChildTextInto(a.szPostCode, adr, "pcode");
    ChildTextInto(a.szCountry, adr, "ctry");
    // The number sits inside the voice or fax element. A tel with both counts as voice only, and a
    // later tel of the same kind writes to the same field.
    ForEachChild(addr, [&](XmlNode* tel) {
      if (!TextIsNoCase(tel->name, "tel")) return;
      if (const XmlNode* voice = xml_GetChild(tel, "voice"))
        ChildTextInto(a.szTel, voice, "number");
      else if (const XmlNode* fax = xml_GetChild(tel, "fax"))
        ChildTextInto(a.szFax, fax, "number");
    });
    ChildTextInto(a.szUrl, addr, "url");
    const XmlNode* logo = xml_GetChild(addr, "logo");
    ChildTextInto(a.szLogoType, logo, "type");
    records::DecodeBase64Block(xml_GetChildText(logo, "binval"), &a.cLogoBuffer, &a.nLogoLen);
    // The presence test keeps an absent cert apart from one with a value: when it is absent, nCert
    // is not written.
    if (xml_GetChild(addr, "cert")) a.nCert = xml_GetChildIntValue(addr, "cert");
  }
  if (const XmlNode* enterprise = xml_GetChild(xml_GetChild(query, "edition"), "enterprise")) {
    // The flag records that the element is there, even if it has no start, end or activate
    // attribute.
    record->nHasEnterprise = 1;
    const char* start = xml_GetAttr(enterprise, "start");
    if (HasText(start)) PALA_IsoToUnixTime(start, &record->stEnterprise.llStart);
    if (const char* end = xml_GetAttr(enterprise, "end")) PALA_IsoToUnixTime(end, &record->stEnterprise.llEnd);
    record->stEnterprise.nActivate = NumberOf(xml_GetAttr(enterprise, "activate"));
  }
  SetResult(REQUEST_OK, new CParam_UNBuddyCorpInfo(record), true);
}

void CIqUNGetvCard::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!QueryGate(*this, iq, proc, "eicms:un:info:card")) return;
  // No null test is needed, because QueryGate has already refused an answer without a query.
  XmlNode* query = xml_GetChild(iq, "query");
  NWOS_un_UserCard* record = NWOS_un_UserCard_New(1);
  if (!record) return;
  ChildTextInto(record->szUserId, query, "id");
  if (const XmlNode* org = xml_GetChild(query, "org")) {
    ChildTextInto(record->stOrg.szOrgName, org, "name");
    ChildTextInto(record->stOrg.szDept, org, "dept");
    const char* title = xml_GetChildText(org, "title");
    // Here "undefined" leaves the title text unset, rather than being replaced by 0 as it is for
    // title ids.
    if (!TextIs(title, "undefined")) CopyDecoded(record->stOrg.szTitle, title);
  }
  NWOS_un_vCardInfo& card = record->stVCard;
  ChildTextInto(card.szFullName, query, "FN");
  ChildTextInto(card.szNickName, query, "NICKNAME");
  ChildTextInto(card.szGender, query, "GENDER");
  ForEachChild(query, [&](XmlNode* tel) {
    if (!TextIsNoCase(tel->name, "TEL")) return;
    // The kind is an empty element beside the number, as in every vCard.
    if (xml_GetChild(tel, "CELL")) ChildTextInto(card.szCell, tel, "NUMBER");
    // These are separate tests, not a chain, so one TEL that carries both EXT and VOICE puts its
    // number into both fields.
    if (xml_GetChild(tel, "EXT")) ChildTextInto(card.szExt, tel, "NUMBER");
    if (xml_GetChild(tel, "VOICE")) ChildTextInto(card.szVoice, tel, "NUMBER");
  });
  ChildTextInto(card.szEmail, xml_GetChild(query, "EMAIL"), "USERID");
  // The remark is held through a pointer to its own text, unlike the neighbouring fields, which
  // are arrays of fixed size.
  card.pRemark = DecodedText(xml_GetChildText(query, "REMARK"));
  const XmlNode* photo = xml_GetChild(query, "PHOTO");
  ChildTextInto(card.szPhotoType, photo, "TYPE");
  records::DecodeBase64Block(xml_GetChildText(photo, "BINVAL"), &card.cPhoto_Buffer, &card.nPhotoLength);
  SetResult(REQUEST_OK, new CParam_UNvCard(record), true);
}

void CIqUNGetGroup::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!QueryGate(*this, iq, proc, "eicms:un:group")) return;
  const XmlNode* groups = xml_GetChild(xml_GetChild(iq, "query"), "groups");
  // No groups is a valid answer and completes successfully with a null carrier.
  if (!groups || groups->child_count <= 0) return SetResult(REQUEST_OK, nullptr, true);
  // The root matches no element of the answer: it has no id or name and only holds the top-level
  // groups as its children.
  NWOS_un_Group* root = NWOS_un_Group_New(1);
  if (!root) return;
  ForEachChild(groups, [&](XmlNode* child) { AppendGroup(child, *root); });
  SetResult(REQUEST_OK, new CParam_UNGroup(root), true);
}

void CIqUNGetLocalAdmin::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!QueryGate(*this, iq, proc, "eicms:un:manage")) return;
  const XmlNode* users = xml_GetChild(xml_GetChild(iq, "query"), "users");
  // A missing users element completes with an error code, while an empty one succeeds with
  // pUserUIDs not filled in.
  if (!users) return SetResult(REQUEST_NO_ERROR_INFO, nullptr, true);
  NWOS_un_GetLocalAdmin* record = NWOS_un_GetLocalAdmin_New(1);
  if (!record) return;
  // The ids stay together in one string; they are not split as ReadIdList does.
  if (HasText(users->text)) record->pUserUIDs = DecodedText(users->text);
  SetResult(REQUEST_OK, new CParam_UNGetLocalAdmin(record), true);
}

void CIqBuddy::IqError(XmlNode* iq, CNetworkProc*) {
  // An error inside the query takes precedence over one directly below the iq.
  XmlNode* error = xml_GetChild(xml_GetChild(iq, "query"), "error");
  if (!error) error = xml_GetChild(iq, "error");
  struct Condition {
    const char* name;
    int32_t code;
  };
  // Table order decides when several conditions are present: buddy-over-limit together with
  // buddy-rejected gives 151, not 154. The two limits that share 151 cannot be told apart by the
  // caller.
  static constexpr Condition kConditions[] = {
      {"not-authorized", 153},         {"buddy-over-limit", 151},       {"local-user-over-limit", 151},
      {"buddy-subscription-none", 152}, {"buddy-rejected", 154},        {"buddy-accepted", 155},
      {"my-buddy-over-limit", 156},     {"other-buddy-over-limit", 157}, {"my-user-over-limit", 158},
      {"other-user-over-limit", 159},
  };
  // Stays in force when there is no error element or none of its conditions is in the table.
  int32_t code = REQUEST_NO_ERROR_INFO;
  for (const Condition& c : kConditions)
    if (error && xml_GetChild(error, c.name)) {
      code = c.code;
      break;
    }
  SetResult(code, nullptr, true);
}

}  // namespace wirelane
