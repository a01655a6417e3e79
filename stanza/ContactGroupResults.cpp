// The answers about the user's custom contact groups: the whole tree, one group with its
// contacts, and the group just added.
#include <cstring>
#include <string>

#include "core/dispatch/Carriers.h"
#include "stanza/RequestClasses.h"
#include "core/util/TextFit.h"
#include "records/NWOS.h"
#include "stanza/AnswerGate.h"
#include "stanza/AnswerText.h"

namespace wirelane {
namespace {

// Passed to AppendOwned as the growth step of the node array and also written as the starting
// nUdefNodeMax of a new tree.
constexpr int32_t kNodeStep = 1000;

// Decides what happens to an answer that has both a foreign namespace and no contacts element.
// NamespaceLast completes the request with code 11, while NamespaceFirst returns before the
// contacts are looked for and leaves the request as it was.
enum class UdefCheck { NamespaceLast, NamespaceFirst };

// The contacts element of a custom-group answer, or null when the reader is done: a missing
// query goes to the error reader, a missing udef or contacts completes with code 11, and
// an answer of another namespace is left as it stands.
XmlNode* ContactsOf(CRequest& request, XmlNode* iq, CNetworkProc* proc, UdefCheck order) {
  if (!AdmitAnswer(request, iq, proc, AnswerGate::MissingLeavesAlone)) return nullptr;
  XmlNode* query = xml_GetChild(iq, "query");
  if (!query) {
    request.IqError(iq, proc);
    return nullptr;
  }
  const bool ours = AttrEquals(query, "xmlns", "eicms:udef");
  if (order == UdefCheck::NamespaceFirst && !ours) return nullptr;
  XmlNode* contacts = xml_GetChild(xml_GetChild(query, "udef"), "contacts");
  if (!contacts) {
    request.SetResult(NWO_ERROR_CODE_PROTO_NO_ELEMENT, nullptr, true);
    return nullptr;
  }
  return ours ? contacts : nullptr;
}

// Groups and contacts below an element, in document pre-order; other elements are dropped
// with everything below them.
void RecursionUdefInfo(XmlNode* element, const std::u16string& parent, NWOS_BO_Udef_AllUdef* tree) {
  const int32_t children = element->child_count;
  for (int32_t i = 0; i < children; ++i) {
    XmlNode* child = element->children[i];
    const bool group = NodeNamed(child, "group");
    if (!group && !NodeNamed(child, "user")) continue;
    NWOS_Udef_NodeInfo* node = NWOS_Udef_NodeInfo_New(1);
    // Without a node, the element's whole subtree is skipped as well.
    if (!node) continue;
    node->isUser = group ? 0 : 1;
    CopyDecoded(node->id, xml_GetAttr(child, group ? "gid" : "uid"));
    CopyDecoded(node->name, xml_GetAttr(child, "name"));
    if (!group) CopyDecoded(node->cid, xml_GetAttr(child, "cid"));
    CopyWideFit(node->parentGid, parent);
    // The id is copied out before AppendOwned takes the node, because the recursion below still
    // needs it. Reading it from the stored field rather than the attribute keeps the children's
    // parentGid equal to the id the node really holds.
    const std::u16string id(WideFieldView(node->id));
    // When the append fails the descendants are not visited, so the flat list gets no entry whose
    // parent is absent from it.
    if (!AppendOwned(tree->ppUdefNode, tree->nUdefNodeNum, tree->nUdefNodeMax, node, kNodeStep,
                     [](NWOS_Udef_NodeInfo* n) { NWOS_Udef_NodeInfo_Free(n); }))
      continue;
    // The nesting survives only through parentGid: a group with gid 7 that holds user 42 gives
    // node 7 with an empty parent, then node 42 with parent 7.
    RecursionUdefInfo(child, id, tree);
  }
}

}  // namespace

void CIqGetAllUdf::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* contacts = ContactsOf(*this, iq, proc, UdefCheck::NamespaceLast);
  if (!contacts) return;
  NWOS_BO_Udef_AllUdef* tree = NWOS_BO_Udef_AllUdef_New(1);
  if (!tree) return;
  tree->nUdefNodeMax = kNodeStep;
  CopyDecoded(tree->szVer, xml_GetAttr(contacts, "ver"));
  // The contacts element gets no node of its own, so its direct children carry an empty parentGid.
  RecursionUdefInfo(contacts, std::u16string(), tree);
  SetResult(REQUEST_OK, new CParam_AllUdef(tree), true);
}

void CIqGetUdfByGroupID::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* contacts = ContactsOf(*this, iq, proc, UdefCheck::NamespaceFirst);
  if (!contacts) return;
  XmlNode* group = xml_GetChild(contacts, "group");
  // An absent group is a success without data here, so whoever reads the result must expect a null
  // carrier.
  if (!group) {
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  NWOS_Udef_GroupContactInfo* info = NWOS_Udef_GroupContactInfo_New(1);
  if (!info) return;
  CopyDecoded(info->ver, xml_GetAttr(contacts, "ver"));
  if (XmlNode* modules = xml_GetChild(group, "modules")) {
    // Each module is one bit, so a group with both review modules ends with 3, and a repeated
    // element changes nothing.
    for (int32_t i = 0; i < modules->child_count; ++i) {
      if (NodeNamed(modules->children[i], "log-review")) info->groupInfo.modules |= 1;
      if (NodeNamed(modules->children[i], "plan-review")) info->groupInfo.modules |= 2;
    }
  }
  CopyNarrow(info->groupInfo.gid, xml_GetAttr(group, "gid"));
  CopyDecoded(info->groupInfo.name, xml_GetAttr(group, "name"));
  // The child count is only an upper bound for the array; contactsNum counts the user elements
  // really stored. Five children of which three are users give five slots and contactsNum 3.
  if (group->child_count > 0) info->contactsInfo = NWOS_Udef_NodeInfo_New(static_cast<uint32_t>(group->child_count));
  for (int32_t i = 0; info->contactsInfo && i < group->child_count; ++i) {
    XmlNode* user = group->children[i];
    if (!NodeNamedNoCase(user, "user")) continue;
    NWOS_Udef_NodeInfo& entry = info->contactsInfo[info->contactsNum++];
    CopyNarrow(entry.id, xml_GetAttr(user, "uid"));
    CopyDecoded(entry.name, xml_GetAttr(user, "name"));
    CopyNarrow(entry.cid, xml_GetAttr(user, "cid"));
    // Copied from the record, so the group's gid must be filled before this loop starts.
    CopyWideFit(entry.parentGid, WideFieldView(info->groupInfo.gid));
    entry.isUser = 1;
  }
  SetResult(REQUEST_OK, new CParam_UdfGroupContactInfo(info), true);
}

void CIqUdfAddGroup::IqResult(XmlNode* iq, CNetworkProc* proc) {
  XmlNode* contacts = ContactsOf(*this, iq, proc, UdefCheck::NamespaceLast);
  if (!contacts) return;
  XmlNode* group = xml_GetChild(contacts, "group");
  // Unlike the lookup by id, an add answer without its group is an error, since the new gid is
  // what the answer is for.
  if (!group) {
    SetResult(NWO_ERROR_CODE_PROTO_NO_ELEMENT, nullptr, true);
    return;
  }
  NWOS_Udef_GroupInfo* info = NWOS_Udef_GroupInfo_New(1);
  if (!info) return;
  CopyNarrow(info->gid, xml_GetAttr(group, "gid"));
  CopyDecoded(info->name, xml_GetAttr(group, "name"));
  SetResult(REQUEST_OK, new CParam_NWOS_Udef_GroupInfo(info), true);
}

}  // namespace wirelane
