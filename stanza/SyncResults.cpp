// Readers of the answers to the notice, history, advert, sync, user-configuration, pinned
// dialog, chat poll and recent-dialog requests.
#include <cstring>
#include <vector>

#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/Carriers.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/NetworkProc.h"
#include "stanza/RequestClasses.h"
#include "core/readers/MessageReaders.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "stanza/FriendResults.h"
#include "core/readers/ReaderText.h"
#include "records/types/ImageDecode.h"
#include "stanza/ReaderText.h"
#include "stanza/SyncResults.h"
#include "stanza/FriendResults.h"

// Log lines under a named function (the readers log under their class's name).
#define LOG_IN(function, ...) \
  LOGA_logA("Wirelane", __FILE__, __LINE__, function, "nontrace", "client_debug", 0, __VA_ARGS__)

namespace wirelane {
namespace {

// LOG_IN passes these values to %s, and a missing attribute gives a null pointer, which
// printf-style formatting does not define. The placeholder keeps the log line readable in that
// case.
const char* Printable(const char* text) { return text ? text : "(null)"; }

// The first family's type test: "result" (and "set" where pushes are read) goes on,
// "error" to the error reader, anything else leaves the request as it stands.
bool ReadableAnswer(CRequest& request, XmlNode* iq, CNetworkProc* proc, bool acceptSet) {
  // A false return tells the caller to stop at once: for "error" the failure has already been
  // reported through IqError, and for another or a missing type no result is set here. Callers
  // therefore must not report it a second time.
  const char* type = xml_GetAttr(iq, "type");
  // ReadSync is the caller that passes acceptSet as true, because pushed sync stanzas arrive as
  // "set" and run through the same reader as answers.
  if (type && (std::strcmp(type, "result") == 0 || (acceptSet && std::strcmp(type, "set") == 0))) return true;
  if (type && std::strcmp(type, "error") == 0) request.IqError(iq, proc);
  return false;
}

// The xmlns is not tested here. Callers that depend on it compare it themselves;
// CIqSendMsgMulti::IqResult goes on without that test.
XmlNode* QueryOf(XmlNode* iq) { return xml_GetChild(iq, "query"); }

// Null in gives null out, so an absent attribute or text becomes a null member instead of an empty
// string. The result is a separate wide text that the receiving record keeps; ReplaceOwned
// releases such texts with NWO_free.
WCHAR* NarrowText(const char* text) { return text ? NWO_mb_to_oschar(text) : nullptr; }

// What a query check logs at each step that fails: the user-configuration poll and the
// recent-dialog poll say it one way, the user-configuration update another, the chat-history
// and pinned-dialog polls a third (and go on with an absent iq to its type test).
struct QueryCheckTexts {
  // A null here skips the iq test in CheckedQuery; the other texts are used without a null test
  // and must be set.
  const char* noIq;
  // AttrIs passes two arguments with this format, the value found and the one expected. These
  // texts print just the first, which is fine since surplus printf arguments are ignored; a third
  // %s in any of the formats would read past the arguments.
  const char* wrongType;    // the type
  const char* noQuery;
  const char* wrongXmlns;   // the xmlns, the one expected
  const char* noAction;
  const char* wrongAction;  // the action, the one expected
};

constexpr QueryCheckTexts kResultChecks = {"iqNode is null",      "type is %s but not result",
                                           "query node is null",  "xmlns is %s but not %s",
                                           "action node is null", "action type is %s but not %s"};
constexpr QueryCheckTexts kUpdateChecks = {"iqNode is null",      "type is %s but not result",
                                           "query node is null",  "xmlns is %s but not %s",
                                           "action node is null", "the action is %s, expected %s"};
// The two finders that use these texts are run by FoundOrError, which has already handled a null
// iq before calling them.
constexpr QueryCheckTexts kPollChecks = {nullptr,
                                         "the iq type is %s but should be result",
                                         "not found query node",
                                         "the xmlns is %s but should be %s",
                                         "not found action node",
                                         "the action is %s but should be %s"};

// The attribute's value is `expected`; otherwise logged under `function` with the value
// and the one expected.
bool AttrIs(const char* function, XmlNode* node, const char* name, const char* expected, const char* wrong) {
  // An attribute that is absent counts as a mismatch and is logged as "(null)".
  const char* value = xml_GetAttr(node, name);
  if (value && std::strcmp(value, expected) == 0) return true;
  LOG_IN(function, wrong, Printable(value), expected);
  return false;
}

XmlNode* ChildOrLog(const char* function, XmlNode* node, const char* name, const char* missing) {
  XmlNode* child = xml_GetChild(node, name);
  // The text goes in as an argument to "%s", not as the format itself, so a percent sign in it
  // would be printed as it stands.
  if (!child) LOG_IN(function, "%s", missing);
  return child;
}

// A result with a query in xmlns and an action of the given type: the query, or null
// (logged under `function`) when any test fails.
XmlNode* CheckedQuery(const char* function, XmlNode* iq, const char* xmlns, const char* action,
                      const QueryCheckTexts& texts) {
  // The tests run from the outside in, since each needs the node found by the one before, and the
  // first failure ends the check with one log line. Nothing is reported to the request here: the
  // caller must turn a null return into IqError.
  if (!iq && texts.noIq) {
    LOG_IN(function, "%s", texts.noIq);
    return nullptr;
  }
  if (!AttrIs(function, iq, "type", "result", texts.wrongType)) return nullptr;
  XmlNode* query = ChildOrLog(function, iq, "query", texts.noQuery);
  if (!query || !AttrIs(function, query, "xmlns", xmlns, texts.wrongXmlns)) return nullptr;
  XmlNode* actionNode = ChildOrLog(function, query, "action", texts.noAction);
  if (!actionNode || !AttrIs(function, actionNode, "type", action, texts.wrongAction)) return nullptr;
  // The query is returned, not the action, because the payload (list, uconf, errorlist, user) sits
  // beside the action as another child of the query.
  return query;
}

// The node `find` takes from an answer (a poll's list or query), or null after the failure
// is logged under `function` and reported.
XmlNode* FoundOrError(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* function,
                      XmlNode* (*find)(XmlNode*)) {
  // Both failure paths call IqError exactly once, so a caller that gets null just returns. Calling
  // IqError again there would report the same failure twice.
  if (!iq) {
    LOG_IN(function, "iqNode is null");
    request.IqError(iq, proc);
    return nullptr;
  }
  // The finders log which of their checks failed, but GetIQNode says nothing when the list child
  // itself is missing; the line below covers that case.
  XmlNode* node = find(iq);
  if (!node) {
    LOG_IN(function, "not found list node");
    request.IqError(iq, proc);
  }
  return node;
}

// The query's list child, or null after the failure is logged under `function` and reported.
XmlNode* ListOrError(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* function, XmlNode* query) {
  // The query must already have passed its checks. As with FoundOrError, a null return means the
  // failure has been reported and the caller only has to return.
  XmlNode* list = xml_GetChild(query, "list");
  if (!list) {
    LOG_IN(function, "list node is null");
    request.IqError(iq, proc);
  }
  return list;
}

// The children of a list element that pass `wanted`, read into a new array by `fill`;
// the array holds only the entries read.
template <class Item, class Wanted, class Fill>
Item* ReadItems(XmlNode* list, uint32_t* count, Wanted wanted, Fill fill) {
  *count = 0;
  // Children are picked first and read second, so the array can be allocated at its exact size.
  // With three children of which one is refused, two are picked, two entries are allocated and the
  // count ends at 2.
  std::vector<XmlNode*> picked;
  // A null list is treated like an empty one: the result is null and the count stays 0.
  for (int32_t i = 0; list && i < list->child_count; ++i)
    if (wanted(list->children[i])) picked.push_back(list->children[i]);
  if (picked.empty()) return nullptr;
  Item* items = records::RecordOps<Item>::New(static_cast<uint32_t>(picked.size()));
  // The count is still 0 here, so a failed allocation leaves a null array and a matching count.
  if (!items) return nullptr;
  // The count goes up before `fill` runs, so an entry stays in the array even when its reader
  // returns early with some members unset.
  for (XmlNode* child : picked) fill(items[(*count)++], child);
  return items;
}

// A list's children into a new array that replaces `items`; `present` is set when it has any.
template <class Item, class Flag, class Fill>
void ReplaceItems(XmlNode* list, Flag& present, Item*& items, uint32_t& count, Fill fill) {
  // A missing or empty list changes nothing, so a repeated element without children does not wipe
  // out entries read from an earlier one.
  if (!list || list->child_count <= 0) return;
  present = 1;
  // The same element can occur more than once in an answer; the earlier array is released before
  // the pointer is overwritten, or it would leak. ReadItems then resets the count, so a failed
  // allocation leaves the flag set with no entries.
  records::RecordOps<Item>::Free(items);
  items = ReadItems<Item>(list, &count, [](XmlNode*) { return true; }, fill);
}

// A filter of a list's children that takes those of that name and logs the others, showing
// the member `shown` of each.
auto OnlyNamed(const char* function, const char* name, const char* logged, char* XmlNode::*shown) {
  // The lambda is returned to the caller, so it must copy its parameters; capturing them by
  // reference would leave it with dangling references once this function returns.
  return [=](XmlNode* child) {
    if (NodeNamed(child, name)) return true;
    LOG_IN(function, logged, Printable(child->*shown));
    return false;
  };
}

void ReadUConfItems(XmlNode* list, NWOS_UConfResults* out, const char* function) {
  // The lists under uconf and errorlist have the same item layout, so the poll and the update
  // share this reader. Children with another name are logged and left out of the count.
  out->results = ReadItems<NWOS_UConfItem>(
      list, &out->resultCount,
      OnlyNamed(function, "item", "the %s node is not item node", &XmlNode::text),
      [](NWOS_UConfItem& item, XmlNode* child) {
        item.key = xml_DupChildTextW(child, "key", 1);
        item.value = xml_DupChildTextW(child, "value", 1);
      });
}

void ReadUConf(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* function, bool update) {
  // The flag picks the action type that must match and the wording of the log lines; the namespace
  // is the same for both requests.
  XmlNode* query =
      CheckedQuery(function, iq, "eicms:uconf", update ? "update" : "poll", update ? kUpdateChecks : kResultChecks);
  if (!query) {
    request.IqError(iq, proc);
    return;
  }
  // A poll carries its settings under uconf, whereas an update answers with an errorlist.
  XmlNode* list = xml_GetChild(query, update ? "errorlist" : "uconf");
  if (!list) {
    // The same absence means different things: a poll without uconf has nothing to deliver and
    // fails, while an update without errorlist is a success and ends with REQUEST_OK and no
    // record.
    if (!update) {
      LOG_IN(function, "uconf node is null");
      request.IqError(iq, proc);
      return;
    }
    LOG_IN(function, "errorlist node is null");
    request.SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  NWOS_UConfResults* results = NWOS_UConfResults_New(1);
  if (results) ReadUConfItems(list, results, function);
  // An errorlist that is present but empty gives a record with a count of 0, unlike the null
  // passed when it is absent. Null also appears here if the record could not be allocated, so
  // receivers must accept REQUEST_OK without data.
  request.SetResult(REQUEST_OK, results ? new CParam_NWOS_UConfResults(results) : nullptr, true);
}

// The ids child's text of a sync element, as a new wide text or null.
WCHAR* IdsOf(XmlNode* element, const char* child = "ids") {
  // Text that HasText turns down gives null, the same as a missing child, so the two cannot be
  // told apart afterwards. Contacts updates pass "gid" to read their group ids the same way.
  XmlNode* ids = xml_GetChild(element, child);
  return ids && readers::HasText(ids->text) ? NarrowText(ids->text) : nullptr;
}

void ReplaceOwned(WCHAR*& member, WCHAR* text) {
  // `text` must be a separate allocation, not the member's current value, since that is freed
  // first. A null text clears the member, so a repeated element without ids drops those of the
  // earlier one.
  NWO_free(member);
  member = text;
}

// The array size is deduced from the member, so CopyNarrow receives the real capacity and a caller
// cannot pass a wrong one.
template <size_t N> void NarrowInto(WCHAR (&out)[N], XmlNode* element, const char* child) {
  XmlNode* node = xml_GetChild(element, child);
  CopyNarrow(out, node ? node->text : nullptr);
}

uint8_t UdefActionOf(const char* action) {
  if (!action) return 0;
  // The position in this table gives the code: "add" is 1, "delete" is 2, up to "move-user-cross"
  // at 5, with 0 for a missing or unknown action. Reordering the names would change the codes, and
  // a new name needs the loop bound raised too.
  static const char* const kActions[] = {"add", "delete", "modify", "group-rank", "move-user-cross"};
  for (uint8_t i = 0; i < 5; ++i)
    if (std::strcmp(action, kActions[i]) == 0) return static_cast<uint8_t>(i + 1);
  return 0;
}

// What no sync row says. `second` is the m_sync record around `info`, null for eicms:sync.

void ReadCorpInfoType(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2*) {
  const char* type = xml_GetAttr(child, "type");
  // A type that is missing or matches none of the three leaves this empty, which also overwrites
  // the letter from an earlier corp_info element.
  const char* kind = "";
  if (type && std::strcmp(type, "resource") == 0) kind = "r";
  if (type && std::strcmp(type, "space") == 0) kind = "s";
  if (type && std::strcmp(type, "addr") == 0) kind = "a";
  CopyNarrow(info.szCorpInfoType, kind);
}

void ReadMessages(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2* second) {
  // In eicms:sync the element itself carries the count and ids. In m_sync it is a container of
  // general, offline_suc and event sections, and nMsg and nMsgCount are left alone, so readers of
  // such a record must look at the flags in `second`.
  if (!second) {
    info.nMsg = 1;
    info.nMsgCount = NumberOf(xml_GetAttr(child, "count"));
    ReplaceOwned(info.cMsgIds, IdsOf(child));
    return;
  }
  if (XmlNode* general = xml_GetChild(child, "general")) {
    // The flag records that the section was present, even if its ids turn out to be missing.
    second->bGeneral = 1;
    ReplaceOwned(second->generalMsgIds, IdsOf(general));
  }
  XmlNode* offline = xml_GetChild(child, "offline_suc");
  // The entries lie one level deeper, under users. Without that child ReplaceItems gets null and
  // leaves the flag unset.
  ReplaceItems(offline ? xml_GetChild(offline, "users") : nullptr, second->bOfflineSuc, second->cUserOffLines,
               second->nUserOffLinesNum, [](NWOS_SyncMsgOfflineSUC& item, XmlNode* user) {
                 item.cUserJID = NarrowText(xml_GetAttr(user, "jid"));
                 item.cMsgIds = NarrowText(xml_GetAttr(user, "ids"));
               });
  // The event element is itself the list here, and its children are taken whatever their name.
  ReplaceItems(xml_GetChild(child, "event"), second->bEvent, second->syncEvents, second->nSyncEventsNum,
               [](NWOS_SyncMsgEvent& item, XmlNode* entry) {
                 item.cTypeID = NarrowText(xml_GetAttr(entry, "id"));
                 item.cMsgIds = IdsOf(entry);
               });
}

void ReadMailDetails(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2*) {
  info.nMailUserNum = NumberOf(xml_GetAttr(child, "u_num"));
  const char* type = xml_GetAttr(child, "type");
  // A mail element without a type counts as "new".
  CopyNarrow(info.szMailType, type ? type : "new");
}

void ReadUserDefined(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2* second) {
  // The version is taken before the type test, so an m_sync answer delivers it for any kind of
  // udef element. That order, and the flag that depends on the type, are why this work is done
  // here and not by the table's own columns.
  if (second) ReplaceOwned(info.udfVersion, NarrowText(xml_GetAttr(child, "ver")));
  if (!AttrEquals(child, "type", "contacts")) return;
  info.nUdefContacts = 1;
  info.byUdefAction = UdefActionOf(xml_GetAttr(child, "action"));
  ReplaceOwned(info.udef_contacts_gids, IdsOf(child, "gid"));
}

// This row has no flag or ids column, so whatever a friend element changes in the record is up to
// SYNC_FriendProcess.
void ReadFriendEvent(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2*) { SYNC_FriendProcess(child, &info); }

// The "id" child's narrow text into an inline member.
template <auto Member> void ReadNarrowId(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2*) {
  NarrowInto(info.*Member, child, "id");
}

// One element of a sync answer: which element (and "type" attribute, where several rows
// share an element), the flag it sets, its "count" attribute, its ids child, the "ver"
// attribute an m_sync answer adds, and a reader for the rest. A null member is not read.
struct SyncRow {
  const char* element;
  const char* type;  // null: any; "res" also takes an element without a type
  int32_t NWOS_SyncInfo::*flag;
  int32_t NWOS_SyncInfo::*count;
  WCHAR* NWOS_SyncInfo::*ids;
  WCHAR* NWOS_SyncInfo::*version;
  // Called last, after the row's other columns have been stored. `second` is null for eicms:sync,
  // so a reader must test it before use.
  void (*read)(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2* second);
};

using S = NWOS_SyncInfo;
// The first row that takes an element wins, so rows that share an element need distinct types. An
// sms with type "zf" skips the "res" row and lands on the next; one with a type not listed matches
// no row and is ignored, as are unknown elements. Rows are filled by position and must follow the
// member order of SyncRow.
const SyncRow kSyncRows[] = {
    {"version", nullptr, &S::nVersion, nullptr, nullptr, nullptr, nullptr},
    {"dept", nullptr, &S::nDept, nullptr, nullptr, &S::deptVersion, nullptr},
    {"gconf", nullptr, &S::nGconf, nullptr, nullptr, nullptr, nullptr},
    {"perm", nullptr, &S::nPerm, nullptr, nullptr, nullptr, nullptr},
    {"advert", nullptr, &S::nAdvert, nullptr, nullptr, nullptr, nullptr},
    {"corp_info", nullptr, &S::nCorpInfo, nullptr, nullptr, nullptr, &ReadCorpInfoType},
    {"msg", nullptr, nullptr, nullptr, nullptr, nullptr, &ReadMessages},
    {"sms", "res", &S::nSmsRes, &S::nSmsResCount, &S::cSmsIds, nullptr, nullptr},
    {"sms", "zf", &S::nSmsZF, &S::nSmsZFCount, &S::cSms_ZFIds, nullptr, nullptr},
    {"sms", "reply", &S::nSmsReply, &S::nSmsReplyCount, &S::cSms_replyIds, nullptr, nullptr},
    {"mail", nullptr, &S::nMail, &S::nMailCount, &S::cMailIds, nullptr, &ReadMailDetails},
    {"ft", nullptr, &S::nFt, &S::nFtCount, &S::cSids, nullptr, nullptr},
    {"un_list", nullptr, &S::nUnList, nullptr, nullptr, &S::unlistVersion, nullptr},
    {"un_org_buddy", nullptr, &S::nUnOrgBuddy, nullptr, nullptr, nullptr, &ReadNarrowId<&S::szUnOrgBuddyId>},
    {"un_org_local", nullptr, &S::nUnOrgLocal, nullptr, nullptr, nullptr, &ReadNarrowId<&S::szUnOrgLocalId>},
    {"un_info_buddy", nullptr, &S::nUnInfoBuddy, nullptr, nullptr, nullptr, &ReadNarrowId<&S::szUnInfoBuddyId>},
    {"un_info_card", nullptr, &S::nUnInfoCard, nullptr, nullptr, nullptr, &ReadNarrowId<&S::szUnInfoCardId>},
    {"un_group", nullptr, &S::nUnGroup, nullptr, nullptr, nullptr, nullptr},
    {"udef", nullptr, nullptr, nullptr, nullptr, nullptr, &ReadUserDefined},
    {"info_card", nullptr, &S::nInfoCard, nullptr, nullptr, nullptr, &ReadNarrowId<&S::szInfoCardId>},
    {"friend", nullptr, nullptr, nullptr, nullptr, nullptr, &ReadFriendEvent},
};

bool RowTakes(const SyncRow& row, XmlNode* child) {
  // A node without a name is compared as an empty string, which keeps strcmp away from a null
  // pointer and matches no row.
  if (std::strcmp(child->name ? child->name : "", row.element) != 0) return false;
  if (!row.type) return true;
  const char* type = xml_GetAttr(child, "type");
  // This is where an sms without a type falls to the "res" row and is refused by "zf" and "reply".
  if (!type) return std::strcmp(row.type, "res") == 0;
  return std::strcmp(type, row.type) == 0;
}

void ReadSyncChild(XmlNode* child, NWOS_SyncInfo& info, NWOS_SyncInfo2* second) {
  for (const SyncRow& row : kSyncRows) {
    if (!RowTakes(row, child)) continue;
    // Member access binds tighter than .*, so this reads row.flag first and then applies it to
    // info; no parentheses are needed.
    if (row.flag) info.*row.flag = 1;
    if (row.count) info.*row.count = NumberOf(xml_GetAttr(child, "count"));
    if (row.ids) ReplaceOwned(info.*row.ids, IdsOf(child));
    // An eicms:sync answer has no outer record, so its "ver" attributes are passed over and the
    // version members stay as they are.
    if (row.version && second) ReplaceOwned(info.*row.version, NarrowText(xml_GetAttr(child, "ver")));
    if (row.read) row.read(child, info, second);
    return;
  }
}

// Both sync readers: the query's children in document order into a new record.
template <class Record, class Carrier>
void ReadSync(CRequest& request, XmlNode* iq, CNetworkProc* proc, const char* xmlns) {
  if (!ReadableAnswer(request, iq, proc, true)) return;
  XmlNode* query = QueryOf(iq);
  if (!query) {
    // A stanza without a query means there is nothing to sync: success with no record. A query in
    // another namespace is an error instead.
    request.SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  const char* ns = xml_GetAttr(query, "xmlns");
  if (!ns || std::strcmp(ns, xmlns) != 0) {
    request.IqError(iq, proc);
    return;
  }
  Record* record = records::RecordOps<Record>::New(1);
  if (record) {
    // Document order matters when an element is repeated: a later count or ids text replaces the
    // earlier one, while flags stay set.
    for (int32_t i = 0; i < query->child_count; ++i) {
      // The choice is made at compile time because stSyncInfo exists in the outer record alone;
      // with a plain if, the NWOS_SyncInfo instance would not compile.
      if constexpr (std::is_same_v<Record, NWOS_SyncInfo2>)
        ReadSyncChild(query->children[i], record->stSyncInfo, record);
      else
        ReadSyncChild(query->children[i], *record, nullptr);
    }
  }
  request.SetResult(REQUEST_OK, record ? new Carrier(record) : nullptr, false);
}

// A sync set the server pushes is read by a fresh request, as if it answered one.
CRequest* MakePushedSync(CNetworkProc* proc) { return new CIqSync(proc); }
CRequest* MakePushedSync2(CNetworkProc* proc) { return new CIqSync2(proc); }
// The constructor of the global object below runs during static initialisation, which puts both
// makers in place without an explicit call. The order between source files is not fixed at that
// stage, so ENR_RegisterSyncRequest must not rely on globals that another file has yet to
// construct.
struct SyncRegistration {
  SyncRegistration() {
    // These names must stay the same as those the IqResult methods hand to ReadSync; otherwise a
    // pushed set would reach a request that rejects its namespace.
    ENR_RegisterSyncRequest("eicms:sync", &MakePushedSync);
    ENR_RegisterSyncRequest("eicms:m_sync", &MakePushedSync2);
  }
} g_syncRegistration;

}  // namespace

// The whole query is returned, not its list, because CChatMessagePollListIQ::IqResult also reads
// the user child from it.
XmlNode* GetIQQueryNode(XmlNode* iq) {
  return CheckedQuery("GetIQQueryNode", iq, "eicms:chat:history", "poll_list", kPollChecks);
}

XmlNode* GetIQNode(XmlNode* iq) {
  XmlNode* query = CheckedQuery("GetIQNode", iq, "eicms:dialog_stick", "poll", kPollChecks);
  // Null stands for a failed check as well as a missing list; FoundOrError treats both as a failed
  // request.
  return query ? xml_GetChild(query, "list") : nullptr;
}

void Parse_LastDialog(NWOS_LastDialog* dialog, XmlNode* node) {
  if (!dialog || !node) return;
  // The wide copy is kept in the record, while the narrow attribute below serves for the
  // comparisons.
  dialog->type = xml_DupAttrStringW(node, "type", 0);
  const char* type = xml_GetAttr(node, "type");
  if (!dialog->type) {
    LOG_IN("Parse_LastDialog", "type is null");
  } else if (std::strcmp(type, "chat") == 0) {
    // The type decides which attribute identifies the dialog: jid for "chat", room_id for "muc",
    // group_id for "group". All of them end up in fromID, so it has to be read together with type.
    dialog->fromID = xml_DupAttrStringW(node, "jid", 0);
    dialog->nameOrSubject = xml_DupAttrStringW(node, "name", 1);
  } else if (std::strcmp(type, "muc") == 0) {
    dialog->fromID = xml_DupAttrStringW(node, "room_id", 0);
    dialog->nameOrSubject = xml_DupAttrStringW(node, "subject", 1);
    dialog->creator = xml_DupAttrStringW(node, "creator", 1);
    dialog->creator_name = xml_DupAttrStringW(node, "creator_name", 1);
  } else if (std::strcmp(type, "group") == 0) {
    dialog->fromID = xml_DupAttrStringW(node, "group_id", 0);
    dialog->nameOrSubject = xml_DupAttrStringW(node, "name", 1);
  } else {
    // An unknown type does not end the reading: fromID stays unset, but the stamp, last_id and
    // message below are still filled in.
    LOG_IN("Parse_LastDialog", "fromID is not found");
  }
  if (const char* stamp = xml_GetAttr(node, "stamp")) dialog->stamp = Number64Of(stamp);
  dialog->last_id = xml_DupAttrStringW(node, "last_id", 0);
  if (XmlNode* message = xml_GetChild(node, "message")) Parse_SimpleMessage(message, &dialog->message);
}

void CIqSendMsgMulti::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!ReadableAnswer(*this, iq, proc, false)) return;
  XmlNode* query = QueryOf(iq);
  if (!query) {
    IqError(iq, proc);
    return;
  }
  XmlNode* mid = xml_GetChild(query, "mid");
  // An answer without a usable mid still means the request succeeded, so it ends with REQUEST_OK
  // and no record, unlike a missing query, which is an error.
  if (!mid || !readers::HasText(mid->text)) {
    SetResult(REQUEST_OK, nullptr, true);
    return;
  }
  NWOS_BRT_MsgServerBack* back = NWOS_BRT_MsgServerBack_New(1);
  if (back) CopyNarrow(back->szMid, mid->text);
  SetResult(REQUEST_OK, back ? new CParam_NWOS_BRT_MsgServerBack(back) : nullptr, true);
}

void CIqGetChatHistory::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!ReadableAnswer(*this, iq, proc, false)) return;
  XmlNode* query = QueryOf(iq);
  if (!query || !AttrEquals(query, "xmlns", "eicms:chat_history")) {
    IqError(iq, proc);
    return;
  }
  NWOS_SCHistory* history = NWOS_SCHistory_New(1);
  if (history) {
    // Just the number is taken from this answer. A missing msg-num child does not fail the
    // request; NumberOf is then given null.
    XmlNode* number = xml_GetChild(query, "msg-num");
    history->nMsgNum = NumberOf(number ? number->text : nullptr);
  }
  SetResult(REQUEST_OK, history ? new CParam_NWOS_SCHistory(history) : nullptr, true);
}

void CIqGetAdvert::IqResult(XmlNode* iq, CNetworkProc* proc) {
  if (!ReadableAnswer(*this, iq, proc, false)) return;
  XmlNode* query = QueryOf(iq);
  // Each lookup runs only if the one before succeeded, so a wrong namespace, a missing advert or a
  // missing home-page all fall through to the single error exit below.
  XmlNode* advert = query && AttrEquals(query, "xmlns", "eicms:advert") ? xml_GetChild(query, "advert") : nullptr;
  XmlNode* home = advert ? xml_GetChild(advert, "home-page") : nullptr;
  if (!home || !home->text) {
    IqError(iq, proc);
    return;
  }
  NWOS_AdvertInfo* info = NWOS_AdvertInfo_New(1);
  if (info) readers::FitDecoded(info->szHomePage, home->text);
  SetResult(REQUEST_OK, info ? new CParam_NWOS_AdvertInfo(info) : nullptr, true);
}

void CIqSync::IqResult(XmlNode* iq, CNetworkProc* proc) {
  // The record and carrier types must belong together, as ReadSync builds the second from a
  // pointer to the first.
  ReadSync<NWOS_SyncInfo, CParam_SyncInfo>(*this, iq, proc, "eicms:sync");
}

void CIqSync2::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadSync<NWOS_SyncInfo2, CParam_SyncInfo2>(*this, iq, proc, "eicms:m_sync");
}

void CUConfPollIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadUConf(*this, iq, proc, "CUConfPollIQ::IqResult", false);
}

void CUConfUpdateIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  ReadUConf(*this, iq, proc, "CUConfUpdateIQ::IqResult", true);
}

void CDialogStickIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  // FoundOrError has already reported any failure, hence the bare return. A list that is present
  // but holds no dialog children is a success with a null array and a count of 0.
  XmlNode* list = FoundOrError(*this, iq, proc, "CDialogStickIQ::IqResult", &GetIQNode);
  if (!list) return;
  NWOS_DialogSticks* sticks = NWOS_DialogSticks_New(1);
  if (sticks) {
    sticks->stickDialgs = ReadItems<NWOS_DialogStickItem>(
        list, &sticks->stickDialgsCount, [](XmlNode* child) { return NodeNamed(child, "dialog"); },
        [](NWOS_DialogStickItem& item, XmlNode* dialog) {
          item.type = xml_DupAttrStringW(dialog, "type", 0);
          item.sID = xml_DupAttrStringW(dialog, "id", 0);
          item.stamp = xml_GetAttrInt64Value(dialog, "stamp");
        });
  }
  SetResult(REQUEST_OK, sticks ? new CParam_NWOS_DialogSticks(sticks) : nullptr, true);
}

void CChatMessagePollListIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  constexpr const char* kFunction = "CChatMessagePollListIQ::IqResult";
  XmlNode* query = FoundOrError(*this, iq, proc, kFunction, &GetIQQueryNode);
  if (!query) return;
  XmlNode* list = ListOrError(*this, iq, proc, kFunction, query);
  if (!list) return;
  NWOS_ChatMessageList* messages = NWOS_ChatMessageList_New(1);
  if (messages) {
    // The jid belongs to the query's user child, outside the list, and applies to the answer as a
    // whole.
    messages->jid = xml_DupChildAttrStringW(query, "user", "jid", 0);
    messages->messages = ReadItems<NWOS_ChatMessageItem>(
        list, &messages->messageCount, [](XmlNode* child) { return NodeNamed(child, "item"); },
        [&](NWOS_ChatMessageItem& item, XmlNode* entry) {
          item.stamp = xml_GetAttrInt64Value(entry, "stamp");
          // Set before the message is looked up, so an entry without a message child still carries
          // its time in both places.
          item.message.llStamp = item.stamp;
          item.serv_id = xml_DupAttrStringW(entry, "serv_id", 0);
          XmlNode* message = xml_GetChild(entry, "message");
          if (!message) {
            LOG_IN(kFunction, "not found message node");
            // The entry has already been counted, so it stays in the list with its stamp and
            // serv_id but an unparsed message.
            return;
          }
          parse_SUCMessage(message, &item.message);
          // The server's id is a fallback for a message that brought no id of its own, so this
          // must come after parse_SUCMessage; an id found there is kept.
          if (item.message.szMsgId[0] == 0 && item.serv_id && *item.serv_id)
            CopyWideFit(item.message.szMsgId, std::u16string_view(item.serv_id));
        });
  }
  SetResult(REQUEST_OK, messages ? new CParam_NWOS_ChatMessageList(messages) : nullptr, true);
}

void CLastDialogIQ::IqResult(XmlNode* iq, CNetworkProc* proc) {
  constexpr const char* kFunction = "CLastDialogIQ::IqResult";
  // CheckedQuery is called directly here, not through FoundOrError, so this method has to report
  // the failure itself, including a null iq.
  XmlNode* query = CheckedQuery(kFunction, iq, "eicms:history", "poll_last_dialog", kResultChecks);
  if (!query) {
    IqError(iq, proc);
    return;
  }
  XmlNode* list = ListOrError(*this, iq, proc, kFunction, query);
  if (!list) return;
  NWOS_LastDialogList* dialogs = NWOS_LastDialogList_New(1);
  if (dialogs) {
    dialogs->lastDialogs = ReadItems<NWOS_LastDialog>(
        list, &dialogs->lastDialogCount,
        OnlyNamed(kFunction, "dialog", "the %s node is not dialog node", &XmlNode::name),
        [](NWOS_LastDialog& dialog, XmlNode* node) { Parse_LastDialog(&dialog, node); });
  }
  SetResult(REQUEST_OK, dialogs ? new CParam_NWOS_LastDialogList(dialogs) : nullptr, true);
}

}  // namespace wirelane

// This file's own macros end with it (a unity build compiles the next file after it).
#undef LOG_IN
