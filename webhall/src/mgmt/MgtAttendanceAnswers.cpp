// The attendance answers and the merged poll's answer, which carries several other answers.
#include <strings.h>

#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtReading.h"

namespace webhall {
namespace {

// The check kind an action names, 0 for any other.
int32_t CheckKindOf(const char* action) {
  // The position decides the kind: "checkin_pre" gives 1, "force_checkin" 2, "checkout" 3 and
  // "update_checkout" 4. Reordering the table would change the numbers stored in a record, and the
  // loop's bound of 4 has to follow its length.
  static const char* const kActions[] = {"checkin_pre", "force_checkin", "checkout", "update_checkout"};
  if (!action) return 0;
  for (int i = 0; i < 4; ++i)
    if (strcasecmp(action, kActions[i]) == 0) return i + 1;
  return 0;
}

// A check's time attribute (milliseconds) as seconds.
int64_t AttrSeconds(const XmlNode* node, const char* name) { return AttrInt64(node, name) / 1000; }

// Fills one half of a section, check-in or check-out. The flag comes from the time in whole
// seconds: 1500 ms becomes 1 and sets it, 999 ms becomes 0 and clears it. Without the element the
// five fields stay as the section was created.
void ReadCheck(const XmlNode* check, int32_t* flag, int64_t* time, WCHAR (&ip)[128], WCHAR (&status)[128],
               WCHAR (&show)[128]) {
  if (!check) return;
  *time = AttrSeconds(check, "time");
  *flag = *time > 0 ? 1 : 0;
  AttrWide(check, "ip", ip);
  AttrWide(check, "status", status);
  AttrWide(check, "show", show);
}

// Reads the data element's inner answer into a new record; false when the reader refused it.
template <class R>
bool ReadContained(const XmlNode* data, const char* inner, int (*reader)(XmlNode*, R*), R* (*make)(int),
                   void (*free)(R*), R** slot) {
  XmlNode* element = Child(data, inner);
  // A data element without its inner answer is passed over, not refused, so the rest of the poll
  // is still read.
  if (!element) return true;
  R* record = make(1);
  // A failed allocation also counts as nothing to store; false is kept for a reader's refusal.
  if (!record) return true;
  // The inner element serves as the reader's root, so a contained answer is read by the same code
  // as a separate one. On refusal the new record is freed and the slot keeps what it had.
  if (!reader(element, record)) {
    free(record);
    return false;
  }
  // A repeated answer replaces the earlier one.
  if (*slot) free(*slot);
  *slot = record;
  return true;
}

}  // namespace

int ParseGetAttendanceInfo(XmlNode* root, SAttendanceInfo* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  record->awoke = ReadInt(root, "awoke");
  record->deviceStatus = ReadInt(root, "device_status");
  record->stamp = ReadInt64(root, "stamp");
  const XmlNode* items = Child(root, "items");
  // An answer without items is still accepted, with just the fields above filled.
  if (!items) return 1;
  ReadOwned(items, "comment", &record->comment);
  if (const XmlNode* remind = Child(items, "remind")) {
    // Positive values are folded to 1, so the two remind flags hold 0 or 1 whatever number the
    // site sends.
    record->checkInRemind = AttrInt(remind, "checkin") > 0 ? 1 : 0;
    record->aheadTime = AttrInt(remind, "ahead_time");
    record->checkOutRemind = AttrInt(remind, "checkout") > 0 ? 1 : 0;
    record->delayTime = AttrInt(remind, "delay_time");
  }
  ReadList(items, "section", 0, &record->sections, &record->count, SAttendanceSection_New,
           [](const XmlNode* entry, SAttendanceSection* section) {
             AttrWide(entry, "id", section->id);
             AttrWide(entry, "start", section->start);
             AttrWide(entry, "end", section->end);
             AttrWide(entry, "scope", section->scope);
             AttrWide(entry, "check_device", section->checkDevice);
             ReadCheck(Child(entry, "checkin"), &section->checkIn, &section->checkInTime, section->checkInIp,
                       section->checkInStatus, section->checkInShow);
             ReadCheck(Child(entry, "checkout"), &section->checkOut, &section->checkOutTime, section->checkOutIp,
                       section->checkOutStatus, section->checkOutShow);
           });
  return 1;
}

int ParseAttendanceCheck(XmlNode* root, SAttendanceCheck* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  // An action outside the table gives kind 0, and the answer is still accepted.
  record->kind = CheckKindOf(ChildText(root, "action"));
  ReadWide(root, "section", record->section);
  // Without a result element the time and ip stay as the record was created.
  if (const XmlNode* result = Child(root, "result")) {
    record->time = AttrSeconds(result, "time");
    AttrWide(result, "ip", record->ip);
  }
  return 1;
}

int ParseAttendanceEditRemark(XmlNode* root, WEBPS_AttendanceEditRemark* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  return 1;
}

int ParseAttendanceSetRemind(XmlNode* root, WEBPS_AttendanceSetRemind* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  return 1;
}

int ParseGetCollectionInfo(XmlNode* root, WEBPS_CollectionInfo* record) {
  if (!root || !record) return 0;
  bool ok = true;
  // Walks the children in document order and stops after the first refused answer. What earlier
  // data elements put into the record stays there, and the 0 returned tells the caller about the
  // refusal.
  for (int32_t i = 0; i < root->child_count && ok; ++i) {
    const XmlNode* child = root->children[i];
    if (NameIs(child, "return")) {
      TextToField(child->text, record->ret, 10);
      continue;
    }
    if (NameIs(child, "action")) {
      TextToField(child->text, record->action, 100);
      continue;
    }
    const char* type = NameIs(child, "data") ? Node_FindAttr(child, "type") : nullptr;
    if (!type) continue;
    // The type picks an inner element name, a reader and a slot that belong together:
    // "workLog_rule" reads the "workLog" element with ParseWorkLog_GetSegment into workLogRule. A
    // type not listed leaves ok true, so the poll goes on past it.
    auto is = [type](const char* name) { return strcasecmp(type, name) == 0; };
    if (is("attendance"))
      ok = ReadContained(child, "attendance", ParseGetAttendanceInfo, SAttendanceInfo_New, SAttendanceInfo_Free,
                         &record->attendance);
    else if (is("workLog_rule"))
      ok = ReadContained(child, "workLog", ParseWorkLog_GetSegment, WEBPS_WorkLog_GetSegment_New,
                         WEBPS_WorkLog_GetSegment_Free, &record->workLogRule);
    else if (is("winChannel2_version"))
      ok = ReadContained(child, "winChannel2", ParseDynamicChannel_GetVersion, WEBPS_Channel_Version_New,
                         WEBPS_Channel_Version_Free, &record->channelVersion);
    else if (is("winOpenApp2_version"))
      ok = ReadContained(child, "winOpenApp2", ParseDynamicChannel_GetVersionThird, WEBPS_Channel_Version_New,
                         WEBPS_Channel_Version_Free, &record->openAppVersion);
    else if (is("share_config_status"))
      ok = ReadContained(child, "config", ParseFS_GETSTATE, WEBPS_FS_GetState_Res_New, WEBPS_FS_GetState_Res_Free,
                         &record->shareState);
    else if (is("share_user_bind_list"))
      ok = ReadContained(child, "share_dir", ParseFS_GET_USERALLDIR, WEBPS_FS_GetUserAllDir_Res_New,
                         WEBPS_FS_GetUserAllDir_Res_Free, &record->userBindList);
    else if (is("share_node_list"))
      ok = ReadContained(child, "node", ParseFS_GET_USERNODE, WEBPS_FS_GetUserNode_Res_New,
                         WEBPS_FS_GetUserNode_Res_Free, &record->nodeList);
  }
  return ok ? 1 : 0;
}

}  // namespace webhall
