/*
 * Turns the server's pushed event and group-file stanzas into typed records and reports them to
 * the network proc. ENR_ProEicmsEvent takes the type from the action element, finds its row in
 * kEvents and lets that row's function hang a sub-record on a fresh NWOS_Event, which also carries
 * the stamp, message id, acknowledgement flag and numeric code. The readers return null when a
 * required element or the allocation is missing, and the event is then dropped without a report.
 * Receipts leave this path early and become a smaller record. ENR_ProEicmsGSFT handles file pushes
 * on its own, without the table.
 */
#include "stanza/PushEvents.h"

#include "core/dispatch/MessageKinds.h"
#include "core/readers/ReaderText.h"
#include "core/util/NumberText.h"
#include "core/util/WirelaneLog.h"

namespace wirelane {

using namespace readers;

namespace {

// The result is an owned string meant to be stored in a record field, so two fields should not
// share one call's result. The mode is handed on to the decoder unchanged.
WCHAR* Attr(const XmlNode* node, const char* name, int mode = 0) { return OwnedDecoded(xml_GetAttr(node, name), mode); }

WCHAR* Text(const XmlNode* node, const char* child, int mode = 0) { return OwnedChildText(node, child, mode); }

// The "group" element with its id, which most readers require.
const XmlNode* GroupOf(const XmlNode* payload) {
  // Only a missing id rejects the group; an id that is present but empty passes. Readers return
  // null on a null group before they allocate, so nothing has to be released on that path.
  const XmlNode* group = xml_GetChild(payload, "group");
  return xml_GetAttr(group, "id") ? group : nullptr;
}

// The fallback covers both a missing and an empty attribute. With fallback 0, count="12" gives 12
// and count="" gives 0.
int32_t IntAttr(const XmlNode* node, const char* name, int32_t fallback) {
  const char* value = xml_GetAttr(node, name);
  return HasText(value) ? TextToInt(value) : fallback;
}

// The group's option element of the create and passive-join events.
template <class T> void ReadOption(const XmlNode* group, T* record) {
  // The record type must have the fields auth, pub and nGroupType. Without an option element they
  // stay as the new record had them, and the caller still returns its record.
  const XmlNode* option = xml_GetChild(group, "option");
  if (!option) {
    WL_LOG("gs2client", "Not found option");
    return;
  }
  // A missing attribute is only logged; the event is not rejected for it.
  if (!xml_GetAttr(option, "auth")) WL_LOG("gs2client", "auth");
  if (!xml_GetAttr(option, "list")) WL_LOG("gs2client", "list");
  record->auth = Attr(option, "auth");
  // The list attribute is what fills pub. The type "corp" gives group type 1, while another or
  // missing type gives 0.
  record->pub = Attr(option, "list");
  record->nGroupType = Is(xml_GetAttr(option, "type"), "corp") ? 1 : 0;
}

// Null means either no corp_info element or a failed allocation. The callers store the result
// unchecked and still return their own record, so users of those records must expect a null
// company.
NWOS_Account_CorpInfo* ReadCorpInfo(const XmlNode* payload) {
  const XmlNode* info = xml_GetChild(payload, "corp_info");
  if (!info) return nullptr;
  NWOS_Account_CorpInfo* corp = NewRecord<NWOS_Account_CorpInfo>();
  if (!corp) return nullptr;
  corp->pCid = Text(info, "id", 1);
  corp->pCode = Text(info, "code", 1);
  corp->pName = Text(info, "name", 1);
  corp->pShortName = Text(info, "shortname", 1);
  return corp;
}

// A text that is present but does not decode is kept as an empty text.
WCHAR* TextOrEmpty(const XmlNode* element) {
  // Keeps two cases apart: an absent element gives null, while an element that is there gives a
  // string, even if an empty one. A consumer can thus tell a title that was not sent from one that
  // was cleared.
  if (!element) return nullptr;
  WCHAR* text = OwnedText(element);
  return text ? text : NWO_str_dup_w(u"");
}

}  // namespace

NWOS_GS_GroupInfo* ENR_ProEicmsEvent_GSUpdate(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_GroupInfo* info = NewRecord<NWOS_GS_GroupInfo>();
  if (!info) return nullptr;
  info->pszId = Attr(group, "id");
  info->pszName = Attr(group, "name");
  // The name gets an empty string when the attribute is missing or does not decode, so it does not
  // share the null meaning that title and notice have.
  if (!info->pszName) info->pszName = NWO_str_dup_w(u"");
  info->pszTitle = TextOrEmpty(xml_GetChild(payload, "title"));
  info->pszNotice = TextOrEmpty(xml_GetChild(payload, "notice"));
  // In this event title, notice and option are siblings of the group element; in the invite and
  // create events they are looked up inside it.
  const XmlNode* option = xml_GetChild(payload, "option");
  info->pszAuthOption = Attr(option, "auth");
  info->pszListOption = Attr(option, "list");
  return info;
}

NWOS_GS_Invite* ENR_ProEicmsEvent_GSInviteRequest(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_Invite* invite = NewRecord<NWOS_GS_Invite>();
  if (!invite) return nullptr;
  invite->pGroupInfo = NewRecord<NWOS_GS_GroupInfo>();
  // The nested group record is allocated separately. If that fails, the invite is still returned
  // with a null pGroupInfo, so it has to be tested before use.
  if (NWOS_GS_GroupInfo* info = invite->pGroupInfo) {
    info->pszId = Attr(group, "id");
    info->pszName = Attr(group, "name");
    info->pszCode = Attr(group, "code");
    info->pszTitle = Text(group, "title");
    info->pszNotice = Text(group, "notice");
    ReadParty(xml_GetChild(group, "owner"), &info->pszOwner, &info->pszOwnerName);
    // The time is converted only when there is text; otherwise the field keeps its initial value.
    if (const char* created = xml_GetChildText(group, "createtime"); HasText(created))
      info->llCreateTime = IsoTime(created);
    // The two numbers are attributes of one member element, and each falls back to 0 by itself.
    const XmlNode* member = xml_GetChild(group, "member");
    info->nMemberCount = IntAttr(member, "count", 0);
    info->nMemberLimit = IntAttr(member, "limit", 0);
  }
  // The inviting user is at payload level, outside the group. ReadParty fills the id and the name
  // together through the two pointers.
  ReadParty(xml_GetChild(payload, "from"), &invite->pszInvitor, &invite->pszInvitorName);
  return invite;
}

NWOS_GS_JoinParam* ENR_ProEicmsEvent_MPOPInviteAccept(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_JoinParam* param = NewRecord<NWOS_GS_JoinParam>();
  if (!param) return nullptr;
  param->pszGroupId = Attr(group, "id");
  param->pszGroupName = Attr(group, "name");
  param->pszCode = Attr(group, "code");
  return param;
}

NWOS_GS_RejectInvite* ENR_ProEicmsEvent_GSInviteReject(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_RejectInvite* reject = NewRecord<NWOS_GS_RejectInvite>();
  if (!reject) return nullptr;
  reject->pszGroupId = Attr(group, "id");
  // The party in "from" is the user who turned the invitation down, which is why it goes into the
  // user fields.
  ReadParty(xml_GetChild(payload, "from"), &reject->pszUserId, &reject->pszUserName);
  reject->pszReason = Text(payload, "reason");
  return reject;
}

NWOS_GS_DestroyGroup* ENR_ProEicmsEvent_GSDestroy(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_DestroyGroup* destroy = NewRecord<NWOS_GS_DestroyGroup>();
  if (!destroy) return nullptr;
  destroy->pszGroupId = Attr(group, "id");
  destroy->pszGroupCode = Attr(group, "code");
  destroy->pszGroupName = Attr(group, "name");
  destroy->pszReason = Text(payload, "reason");
  return destroy;
}

NWOS_GS_MemberUpdate* ENR_ProEicmsEvent_GSUserUpdate(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_MemberUpdate* update = NewRecord<NWOS_GS_MemberUpdate>();
  if (!update) return nullptr;
  update->pszGroupId = Attr(group, "id");
  update->pszGroupCode = Attr(group, "code");
  update->pszGroupName = Attr(group, "name");
  const XmlNode* member = xml_GetChild(payload, "member");
  // The array is sized by all children, an upper bound on the "u" elements. For the children u, x,
  // u it has three slots, the two users fill the first two, and nMembersNum ends at 2.
  if (member && member->child_count > 0)
    update->members = records::RecordOps<NWOS_GS_MemberState>::New(static_cast<uint32_t>(member->child_count));
  // The array pointer is set only when member exists, so testing it also guards the use of member
  // in the loop condition.
  for (int32_t i = 0; update->members && i < member->child_count; ++i) {
    const XmlNode* user = member->children[i];
    if (!Is(user->name, "u")) continue;
    NWOS_GS_MemberState& state = update->members[update->nMembersNum++];
    state.pszUserId = Attr(user, "i");
    state.pszUserName = Attr(user, "n");
    // The server names a member's state by its type.
    state.pszState = Attr(user, "type");
    // The same attribute is decoded a second time so that pszState and pszType each hold a string
    // of their own.
    state.pszType = Attr(user, "type");
    state.pszOperator = Attr(user, "operator", 1);
    state.pszAction = Attr(user, "action", 1);
  }
  return update;
}

NWOS_GS_Resource* ENR_ProEicmsEvent_GSResourceUpdate(const XmlNode* payload) {
  const XmlNode* resource = xml_GetChild(payload, "resource");
  if (!resource) return nullptr;
  NWOS_GS_Resource* record = NewRecord<NWOS_GS_Resource>();
  if (!record) return nullptr;
  // The fallback is -1 here but 0 for the other two, so a member value that was not sent can be
  // told from a real 0.
  record->nMember = IntAttr(resource, "member", -1);
  record->nTotal = IntAttr(resource, "total", 0);
  record->nAvail = IntAttr(resource, "avail", 0);
  return record;
}

// No element is required: a payload with none of these children still yields a record, and the
// event is raised with whatever was found.
NWOS_CMNMsg_DDSInfo* ENR_ProEicmsEvent_DDS(const XmlNode* payload) {
  NWOS_CMNMsg_DDSInfo* info = NewRecord<NWOS_CMNMsg_DDSInfo>();
  if (!info) return nullptr;
  info->cType = Text(payload, "type");
  const XmlNode* win = xml_GetChild(payload, "win");
  info->cCaption = Attr(win, "caption");
  info->llCloseTime = TextToInt64(xml_GetAttr(win, "close_time"));
  info->cTitle = Text(payload, "title");
  info->cText = Text(payload, "text");
  info->cTabIndex = Text(payload, "tabIndex");
  return info;
}

NWOS_Account_CorpInvite* ENR_ProEicmsEvent_AccountCorpInvite(const XmlNode* payload) {
  NWOS_Account_CorpInvite* invite = NewRecord<NWOS_Account_CorpInvite>();
  if (!invite) return nullptr;
  // May be null when the payload has no corp_info; the invitation is reported all the same.
  invite->corp_info = ReadCorpInfo(payload);
  invite->desc = Text(payload, "desc");
  return invite;
}

NWOS_Account_CorpAdd* ENR_ProEicmsEvent_AccountCorpAdd(const XmlNode* payload) {
  NWOS_Account_CorpAdd* add = NewRecord<NWOS_Account_CorpAdd>();
  if (!add) return nullptr;
  add->pJid = Text(payload, "jid");
  add->pLoginAccount = Text(payload, "login_account");
  add->pCorpInfo = ReadCorpInfo(payload);
  return add;
}

NWOS_Account_Update* ENR_ProEicmsEvent_AccountUpdate(const XmlNode* payload) {
  NWOS_Account_Update* update = NewRecord<NWOS_Account_Update>();
  // The single test covers a failed allocation: the null falls through to the return, and the
  // event is dropped as with the other readers.
  if (update) update->id = Text(payload, "id");
  return update;
}

NWOS_GS_MPOP_JoinAccept* ENR_ProEicmsEvent_MPOPJoinAccept(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_MPOP_JoinAccept* accept = NewRecord<NWOS_GS_MPOP_JoinAccept>();
  if (!accept) return nullptr;
  accept->pszGroupId = Attr(group, "id");
  // The "request" element names the user who asked to join, not the one who decided.
  ReadParty(xml_GetChild(payload, "request"), &accept->pszJID, &accept->pszUserName);
  return accept;
}

NWOS_GS_MPOP_JoinReject* ENR_ProEicmsEvent_MPOPJoinReject(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_MPOP_JoinReject* reject = NewRecord<NWOS_GS_MPOP_JoinReject>();
  if (!reject) return nullptr;
  reject->pszGroupId = Attr(group, "id");
  // The party is read as in the accept event; a rejection additionally brings its reason from the
  // payload.
  ReadParty(xml_GetChild(payload, "request"), &reject->pszJID, &reject->pszUserName);
  reject->pszReason = Text(payload, "reason");
  return reject;
}

NWOS_GS_JoinAccept* ENR_ProEicmsEvent_GSJoinAccept(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_JoinAccept* accept = NewRecord<NWOS_GS_JoinAccept>();
  if (!accept) return nullptr;
  accept->pszGroupId = Attr(group, "id");
  accept->pszCode = Attr(group, "code");
  accept->pszGroupName = Attr(group, "name");
  // Two people take part: the one who asked, from "request", and the one who approved, from
  // "operator". Swapping the elements would credit the approval to the applicant.
  ReadParty(xml_GetChild(payload, "request"), &accept->pszRequestID, &accept->pszRequestName);
  ReadParty(xml_GetChild(payload, "operator"), &accept->pszOerpatorID, &accept->pszOperatorName);
  return accept;
}

NWOS_GS_JoinReject* ENR_ProEicmsEvent_GSJoinReject(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_JoinReject* reject = NewRecord<NWOS_GS_JoinReject>();
  if (!reject) return nullptr;
  reject->pszGroupId = Attr(group, "id");
  reject->pszCode = Attr(group, "code");
  reject->pszGroupName = Attr(group, "name");
  // This event names its party in "from", while the join-accept event uses "request"; the two
  // readers cannot share the element name.
  ReadParty(xml_GetChild(payload, "from"), &reject->pszFromID, &reject->pszFromName);
  reject->pszReason = Text(payload, "reason");
  return reject;
}

NWOS_GS_Assign* ENR_ProEicmsEvent_GSAssign(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_Assign* assign = NewRecord<NWOS_GS_Assign>();
  if (!assign) return nullptr;
  assign->pszGroupId = Attr(group, "id");
  // The new owner and the person who made the change are separate elements, each giving an id and
  // a name.
  ReadParty(xml_GetChild(payload, "new_owner"), &assign->pszUser, &assign->pszName);
  ReadParty(xml_GetChild(payload, "operator"), &assign->operatorJID, &assign->operatorName);
  return assign;
}

NWOS_GS_JoinRequest* ENR_ProEicmsEvent_GSJoinRequest(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_JoinRequest* request = NewRecord<NWOS_GS_JoinRequest>();
  if (!request) return nullptr;
  request->pszGroupId = Attr(group, "id");
  request->pszCode = Attr(group, "code");
  request->pszGroupName = Attr(group, "name");
  // Here "from" is the applicant, whose id and name are stored next to the group asked for.
  ReadParty(xml_GetChild(payload, "from"), &request->pszJID, &request->pszUserName);
  request->pszReason = Text(payload, "reason");
  return request;
}

NWOS_GS_CreateUpdate* ENR_ProEicmsEvent_GSCreate(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_CreateUpdate* create = NewRecord<NWOS_GS_CreateUpdate>();
  if (!create) return nullptr;
  create->pszGroupId = Attr(group, "id");
  create->pszName = Attr(group, "name");
  create->pszCode = Attr(group, "code");
  // The option element is looked up inside the group, so the group is passed and not the payload.
  ReadOption(group, create);
  return create;
}

NWOS_GS_PassiveJoin* ENR_ProEicmsEvent_GSPassiveJoin(const XmlNode* payload) {
  const XmlNode* group = GroupOf(payload);
  if (!group) return nullptr;
  NWOS_GS_PassiveJoin* join = NewRecord<NWOS_GS_PassiveJoin>();
  if (!join) return nullptr;
  join->pszGroupId = Attr(group, "id");
  join->pszName = Attr(group, "name", 1);
  join->pszCode = Attr(group, "code");
  ReadOption(group, join);
  // The owner is searched for inside the group, but "from" below at payload level. In both the id
  // is the element's text and the name an attribute. Either may be missing, which is logged and
  // does not stop the event.
  if (const XmlNode* owner = xml_GetChild(group, "owner")) {
    join->pszOwnerName = Attr(owner, "name", 1);
    join->pszOwnerJID = OwnedText(owner);
  } else {
    WL_LOG("gs2client", "Not found owner");
  }
  if (const XmlNode* from = xml_GetChild(payload, "from")) {
    join->pszFromName = Attr(from, "name", 1);
    join->pszFromJID = OwnedText(from);
  } else {
    WL_LOG("gs2client", "Not found from node");
  }
  return join;
}

NWOS_QuorvelAppMsg* ENR_ProEicmsEvent_QuorvelAppMsg(const XmlNode* payload) {
  const XmlNode* module = xml_GetChild(payload, "module");
  // The module is the one element that must be there. The others are optional, and most of them
  // leave a log line when absent.
  if (!module) return nullptr;
  NWOS_QuorvelAppMsg* message = NewRecord<NWOS_QuorvelAppMsg>();
  if (!message) return nullptr;
  message->pszModuleId = OwnedText(module);
  message->pszModuleName = Attr(module, "name");
  if (const XmlNode* group = xml_GetChild(payload, "group")) {
    // The group id is the element's text here, not an id attribute as elsewhere, which is why
    // GroupOf is not used.
    message->pszGroupId = OwnedText(group);
    // Only the value "true" marks the last message; a missing attribute or another word gives 0.
    message->nLast = Is(xml_GetAttr(group, "last"), "true") ? 1 : 0;
  } else {
    WL_LOG("gs2client", "Not found group");
  }
  if (const XmlNode* title = xml_GetChild(payload, "title")) {
    message->pszTitle = OwnedText(title);
  } else {
    WL_LOG("gs2client", "Not found title");
  }
  if (const XmlNode* operate = xml_GetChild(payload, "operate")) {
    message->pszOperateName = Attr(operate, "name", 1);
    message->pszOperateID = OwnedText(operate);
  } else {
    WL_LOG("gs2client", "Not found operate node");
  }
  if (const XmlNode* who = xml_GetChild(payload, "operator")) {
    message->pszOperatorName = Attr(who, "name", 1);
    message->pszOperatorJID = OwnedText(who);
  } else {
    WL_LOG("gs2client", "Not found operator node");
  }
  message->pszText = Text(payload, "text");
  // The address sits two levels down, in redirect and then web, and each level is checked and
  // logged separately.
  if (const XmlNode* redirect = xml_GetChild(payload, "redirect")) {
    if (const XmlNode* web = xml_GetChild(redirect, "web")) {
      message->pszUrl = OwnedText(web);
    } else {
      WL_LOG("gs2client", "Not found web node");
    }
  } else {
    WL_LOG("gs2client", "Not found redirect node");
  }
  return message;
}

namespace {

// One event type: its code and how the payload becomes the event's sub-record. A row
// without reader raises the code at once; an ignored row raises nothing.
struct EventRow {
  const char* type;
  int32_t code;
  // Fills the event and decides its fate: true has it reported, false has it discarded. The
  // dispatcher calls it without a null test, so each row needs a function, even one that does
  // nothing.
  bool (*read)(NWOS_Event* event, const XmlNode* payload);
};

// Member picks the field of NWOS_Event and Reader the function that makes its record, so one
// template serves many rows. For example, a gs_group_destroy without a group id makes the reader
// return null, Read returns false, and no event goes out.
template <auto Member, auto Reader> bool Read(NWOS_Event* event, const XmlNode* payload) {
  event->*Member = Reader(payload);
  return event->*Member != nullptr;
}

// Returning false after the log line keeps this type from being reported, although its row has a
// code.
bool NewMessage(NWOS_Event*, const XmlNode*) {
  WL_LOG("client_debug", "ENR_ProEicmsEvent_GSNewMsg not supported");
  return false;
}

// The type is recognised but discarded silently, so the code 0 in these rows never reaches a
// receiver.
bool Ignored(NWOS_Event*, const XmlNode*) { return false; }

// For types where the code itself is the message: the event is reported with its stamp, id and
// acknowledgement flag but without a sub-record.
bool NoRecord(NWOS_Event*, const XmlNode*) { return true; }

// Compared in this order; the rows after "dds" are the event table proper.
const EventRow kEvents[] = {
    {"gs_group_update", 1, &Read<&NWOS_Event::pGroupInfo, &ENR_ProEicmsEvent_GSUpdate>},
    {"gs_msg_new", 2, &NewMessage},
    {"gs_user_invite_request", 4, &Read<&NWOS_Event::pInvite, &ENR_ProEicmsEvent_GSInviteRequest>},
    {"gs_mpop_invite_accept", 16, &Read<&NWOS_Event::pJoinParam, &ENR_ProEicmsEvent_MPOPInviteAccept>},
    {"gs_user_invite_reject", 5, &Read<&NWOS_Event::pRejectInvite, &ENR_ProEicmsEvent_GSInviteReject>},
    {"gs_group_destroy", 8, &Read<&NWOS_Event::pDestroyGroup, &ENR_ProEicmsEvent_GSDestroy>},
    {"gs_user_update", 6, &Read<&NWOS_Event::pMemberUpdate, &ENR_ProEicmsEvent_GSUserUpdate>},
    {"gs_resource_update", 10, &Read<&NWOS_Event::pResource, &ENR_ProEicmsEvent_GSResourceUpdate>},
    {"gs_msg_offline", 0, &Ignored},
    {"gs_service_update", 0, &Ignored},
    {"gs_fs_msg_new", 0, &Ignored},
    {"gs_fs_list_new", 0, &Ignored},
    {"gs_fs_list_delete", 0, &Ignored},
    {"ms_client_query", 17, &NoRecord},
    {"account_corp_invite", 20, &Read<&NWOS_Event::pCorpInvite, &ENR_ProEicmsEvent_AccountCorpInvite>},
    {"account_corp_add", 21, &Read<&NWOS_Event::pCorpAdd, &ENR_ProEicmsEvent_AccountCorpAdd>},
    {"account_update", 22, &Read<&NWOS_Event::pAccountUpdate, &ENR_ProEicmsEvent_AccountUpdate>},
    {"gs_mpop_user_join_succeed", 30, &NoRecord},
    {"dds", 18, &Read<&NWOS_Event::pDDSInfo, &ENR_ProEicmsEvent_DDS>},
    {"gs_mpop_join_accept", 28, &Read<&NWOS_Event::pMpopJoinAccept, &ENR_ProEicmsEvent_MPOPJoinAccept>},
    {"gs_mpop_join_reject", 29, &Read<&NWOS_Event::pMpopJoinReject, &ENR_ProEicmsEvent_MPOPJoinReject>},
    {"gs_user_join_accept", 26, &Read<&NWOS_Event::pJoinAccept, &ENR_ProEicmsEvent_GSJoinAccept>},
    {"gs_user_join_reject", 27, &Read<&NWOS_Event::pJoinReject, &ENR_ProEicmsEvent_GSJoinReject>},
    {"gs_group_assign", 7, &Read<&NWOS_Event::pAssign, &ENR_ProEicmsEvent_GSAssign>},
    {"gs_user_join_request", 25, &Read<&NWOS_Event::pJoinRequest, &ENR_ProEicmsEvent_GSJoinRequest>},
    {"gs_group_create", 11, &Read<&NWOS_Event::pCreateUpdate, &ENR_ProEicmsEvent_GSCreate>},
    {"passive_join_group", 13, &Read<&NWOS_Event::pPassiveJoin, &ENR_ProEicmsEvent_GSPassiveJoin>},
    {"quorvel_app_msg", 23, &Read<&NWOS_Event::pAppMsg, &ENR_ProEicmsEvent_QuorvelAppMsg>},
};

void ReportReceipt(const XmlNode* action, CNetworkProc* proc) {
  const char* event = xml_GetAttr(action, "event");
  // Zero means that the receipt is for a type nobody reports, and it ends the function. The three
  // numbers repeat the codes in kEvents and must be changed together with them.
  int32_t code = 0;
  if (Is(event, "gs_user_invite_request")) code = 4;
  if (Is(event, "gs_user_invite_reject")) code = 5;
  if (Is(event, "quorvel_app_msg")) code = 23;
  if (code == 0) return;
  NWOS_EventReceive* receipt = NewRecord<NWOS_EventReceive>();
  if (!receipt) return;
  receipt->nEventType = code;
  FitDecoded(receipt->szMid, xml_GetAttr(action, "mid"));
  // The receipt record is handed over here and not touched afterwards.
  Report(proc, EICMS_EVENTRECEIVE, receipt);
}

}  // namespace

void ENR_ProEicmsEvent(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* query = xml_GetChild(iq, "query");
  const XmlNode* action = xml_GetChild(query, "action");
  const char* type = xml_GetAttr(action, "type");
  if (!type) return;
  // This comes before the payload check because a receipt is built from the action's attributes
  // alone and needs no payload.
  if (Is(type, "receive")) return ReportReceipt(action, proc);
  const XmlNode* payload = xml_GetChild(query, "payload");
  // Applies to the rows without a sub-record too: even ms_client_query is dropped when the payload
  // element is missing.
  if (!payload) return;
  for (const EventRow& row : kEvents) {
    if (!Is(type, row.type)) continue;
    // The event is held by an owner until it is reported, so a reader that returns false leaves
    // nothing to clean up by hand.
    Owned<NWOS_Event> event(NewRecord<NWOS_Event>());
    if (!event) return;
    event->llStamp = IsoTime(xml_GetChildText(query, "stamp"));
    // A positive number becomes 1 and everything else 0, so ack="3" is stored as 1 and ack="0" as
    // 0.
    event->nAck = TextToInt(xml_GetAttr(action, "ack")) > 0 ? 1 : 0;
    FitDecoded(event->szMid, xml_GetAttr(action, "mid"));
    event->nEventType = row.code;
    // The reader has to run while the owner still holds the event; release then gives the finished
    // event to Report. The return after it ends the search at the first matching row, and a type
    // without a row is ignored.
    if (row.read(event.get(), payload)) Report(proc, EICMS_EVENT, event.release());
    return;
  }
}

void ENR_ProEicmsGSFT(XmlNode* iq, CNetworkProc* proc) {
  const XmlNode* query = xml_GetChild(iq, "query");
  const XmlNode* action = xml_GetChild(query, "action");
  const XmlNode* group = xml_GetChild(query, "group");
  const char* type = xml_GetAttr(action, "type");
  const char* groupId = xml_GetAttr(group, "id");
  // Both file events belong to a group, so without a group id nothing is reported.
  if (!type || !groupId) return;
  const XmlNode* file = xml_GetChild(query, "file");
  if (Is(type, "push_new")) {
    NWOS_GS_FSPushFile* push = NewRecord<NWOS_GS_FSPushFile>();
    if (!push) return;
    push->pszGroupId = OwnedDecoded(groupId);
    // A push without a file element is still reported, with only the group id filled in.
    if (file) {
      push->pszSId = Attr(file, "sid");
      push->pszImageId = Attr(file, "imgid");
      push->pszSender = Attr(file, "sender");
      // The position in this list is the stored file type: "audio" is entry 3, so wFileType
      // becomes 3. Reordering the names would change the values receivers see, and a new name also
      // needs the loop bound raised. An unlisted type leaves the field as it was.
      static const char* const kFileTypes[] = {"normal", "simg", "uface", "audio", "video"};
      const char* fileType = xml_GetAttr(file, "type");
      for (uint16_t i = 0; i < 5; ++i) {
        if (Is(fileType, kFileTypes[i])) push->wFileType = i;
      }
    }
    Report(proc, GS_FS_PUSHNEWFILE, push);
  } else if (Is(type, "push_delete")) {
    NWOS_GS_FileIds* ids = NewRecord<NWOS_GS_FileIds>();
    if (!ids) return;
    ids->pszGroupId = OwnedDecoded(groupId);
    // The deletion stores the sid attribute in pszIds and reads nothing else from the file
    // element.
    ids->pszIds = Attr(file, "sid");
    Report(proc, GS_FS_PUSHDELETEFILE, ids);
  }
}

}  // namespace wirelane
