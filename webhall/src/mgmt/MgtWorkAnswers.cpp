/*
 * Fills the caller's records from the XML answers to work-log and to-do requests. A parser gets
 * the answer's root and a record, returns 0 if either is null and otherwise 1, so 1 means that the
 * record was visited, not that the server carried the request out. Single values come through the
 * Read helpers; lists become arrays of newly made entries, through ReadList or, for the to-do
 * list, a loop written out here. No state is kept between calls: whatever a parser learns goes
 * into the record.
 */
#include <strings.h>

#include <cstring>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtReading.h"

namespace webhall {
namespace {

// The operation number comes from the calling parser, not from the answer: 1 for an added log, 2
// for an edited segment, 3 for a removed attachment. The three share one record type, so this
// number is what tells their results apart.
int ReadWorkLogOperation(XmlNode* root, WEBPS_WorkLog_OperateRes* record, int operation) {
  if (!root || !record) return 0;
  record->operation = operation;
  ReadWide(root, "return", record->ret);
  record->id = ReadInt64(root, "id");
  return 1;
}

}  // namespace

int ParseWorkLog_Add(XmlNode* root, WEBPS_WorkLog_OperateRes* record) { return ReadWorkLogOperation(root, record, 1); }
int ParseWorkLog_EditSegment(XmlNode* root, WEBPS_WorkLog_OperateRes* record) {
  return ReadWorkLogOperation(root, record, 2);
}
int ParseWorkLog_DelAttachment(XmlNode* root, WEBPS_WorkLog_OperateRes* record) {
  return ReadWorkLogOperation(root, record, 3);
}

// Unlike the work-log answers, these name their action, and the number is worked out from that
// name. A missing or unknown action leaves record->operation as the caller set it.
int ParseTDList_OperatRes(XmlNode* root, WEBPS_TDList_OperatRes* record) {
  if (!root || !record) return 0;
  // The order is the numbering: a name's index plus 1 becomes the operation, so
  // "updateTdlistLabel" at index 3 gives 4. Inserting or moving a name renumbers those after it; a
  // new one belongs at the end, with the loop's bound of 6 raised to match.
  static const char* const kActions[] = {"addTdlist", "editTdlist", "updateTdlistStatus", "updateTdlistLabel",
                                         "deleteTdlist", "transferTdlist"};
  ReadWide(root, "return", record->ret);
  if (const char* action = ChildText(root, "action")) {
    for (int i = 0; i < 6; ++i)
      if (strcasecmp(action, kActions[i]) == 0) record->operation = i + 1;
  }
  record->id = ReadInt64(root, "id");
  return 1;
}

}  // namespace webhall

namespace webhall {
namespace {

// Milliseconds of an element's text as seconds; with the zone added for local times. No time
// (0) stays 0 rather than becoming the zone's offset.
int64_t ReadSeconds(const XmlNode* node, const char* name, bool local) {
  // The zero test looks at the milliseconds, before the division drops the fraction. With a zone
  // of 28800, a local 1700000000500 becomes 1700000000 + 28800 = 1700028800.
  const int64_t ms = ReadInt64(node, name);
  if (ms == 0) return 0;
  return local ? ms / 1000 + PALA_GetTimeZone() : ms / 1000;
}

}  // namespace

int ParseWorkLog_GetSegment(XmlNode* root, WEBPS_WorkLog_GetSegment* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  ReadWide(root, "start", record->start);
  ReadWide(root, "end", record->end);
  // Narrowed to one byte: a value outside 0 to 255 would wrap, 256 becoming 0.
  record->hour = static_cast<uint8_t>(ReadInt(root, "hour"));
  record->minute = static_cast<uint8_t>(ReadInt(root, "minute"));
  return 1;
}

int ParseWorkLog_GetItem(XmlNode* root, WEBPS_WorkLog_GetItemRes* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  record->total = ReadInt(root, "total");
  // An answer without this element leaves the four paging fields untouched, so they hold what the
  // caller put there.
  if (const XmlNode* condition = Child(root, "condition")) {
    record->scope = ReadInt(condition, "scope");
    record->pageMax = ReadInt(condition, "pageMax");
    record->curr = ReadInt(condition, "curr");
    record->contentMax = ReadInt(condition, "contentMax");
  }
  // The lambda captures nothing: an item is filled from its own entry alone, and the array and its
  // count are ReadList's to set.
  ReadList(Child(root, "items"), "item", 1, &record->items, &record->count, WEBPS_WorkLog_Item_New,
           [](const XmlNode* entry, WEBPS_WorkLog_Item* item) {
             item->id = ReadInt64(entry, "id");
             ReadOwned(entry, "shortContent", &item->shortContent);
             item->commentCount = ReadInt(entry, "commentCount");
             ReadWide(entry, "logDate", item->logDate);
             item->attachment = ReadInt(entry, "attachment");
           });
  return 1;
}

int ParseWorkLog_GetDetail(XmlNode* root, WEBPS_WorkLog_GetDetailRes* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  record->id = ReadInt64(root, "id");
  ReadWide(root, "logDate", record->logDate);
  // Segments, attachments and comments are read independently, each with its own array, count and
  // New function.
  ReadList(Child(root, "segments"), "segment", 1, &record->segments, &record->segmentCount,
           WEBPS_WorkLog_Segment_New, [](const XmlNode* entry, WEBPS_WorkLog_Segment* segment) {
             segment->id = ReadInt64(entry, "id");
             ReadOwned(entry, "content", &segment->content);
             segment->type = static_cast<uint8_t>(ReadInt(entry, "type"));
             // The segment's time travels under the name "typeId", in milliseconds; the to-do
             // items use the same name for theirs.
             segment->time = ReadSeconds(entry, "typeId", true);
             ReadWide(entry, "begin", segment->begin);
             ReadWide(entry, "end", segment->end);
             segment->status = static_cast<uint8_t>(ReadInt(entry, "status"));
             // These two times stay text as the server wrote them, while the to-do list below
             // turns its own into seconds.
             ReadWide(entry, "lastModifyTime", segment->lastModifyTime);
             ReadWide(entry, "finishedTime", segment->finishedTime);
           });
  ReadList(Child(root, "attachments"), "attachment", 1, &record->attachments, &record->attachmentCount,
           WEBPS_WorkLog_Attachment_New, [](const XmlNode* entry, WEBPS_WorkLog_Attachment* attachment) {
             attachment->id = ReadInt64(entry, "id");
             ReadWide(entry, "commentId", attachment->commentId);
             ReadWide(entry, "uploadUserId", attachment->uploadUserId);
             ReadWide(entry, "uploadUserName", attachment->uploadUserName);
             ReadWide(entry, "fileName", attachment->fileName);
             attachment->fileSize = ReadInt(entry, "fileSize");
             ReadWide(entry, "downloadPath", attachment->downloadPath);
           });
  ReadList(Child(root, "comments"), "comment", 1, &record->comments, &record->commentCount,
           WEBPS_WorkLog_Comment_New, [](const XmlNode* entry, WEBPS_WorkLog_Comment* comment) {
             comment->id = ReadInt64(entry, "id");
             ReadWide(entry, "commentUserId", comment->commentUserId);
             ReadWide(entry, "commentUserName", comment->commentUserName);
             ReadWide(entry, "time", comment->time);
             ReadOwned(entry, "content", &comment->content);
           });
  return 1;
}

// Entries are placed at array[record->count], so count must be 0 on entry; otherwise the first
// item lands past the first slot.
int ParseTDList_GetTDListInfoRes(XmlNode* root, WEBPS_TDList_ListInfo* record) {
  if (!root || !record) return 0;
  ReadWide(root, "return", record->ret);
  if (const char* action = ChildText(root, "action")) {
    if (strcasecmp(action, "poll") == 0) record->kind = 1;
    else if (strcasecmp(action, "list") == 0) record->kind = 0;
  }
  record->total = ReadInt(root, "total");
  // The pointer array exists even for an empty list: one null slot.
  const XmlNode* items = Child(root, "items");
  // Counts children of whatever name, so it is an upper bound for the items. With 5 children of
  // which 3 are "item", 6 slots are allocated, 3 are filled and count ends at 3.
  const int32_t children = items ? items->child_count : 0;
  auto** array = static_cast<WEBPS_TDList_ItemDetail**>(
      PALA_MallocMemory(sizeof(WEBPS_TDList_ItemDetail*) * static_cast<size_t>(children + 1)));
  if (!array) return 1;
  // Clearing the slots keeps the unfilled ones null, so the array ends in at least one null slot
  // even when entries are skipped or the loop stops early.
  std::memset(array, 0, sizeof(WEBPS_TDList_ItemDetail*) * static_cast<size_t>(children + 1));
  // Handed over before the loop, so items read before an early break can still be reached through
  // the record.
  record->items = array;
  for (int32_t i = 0; i < children; ++i) {
    const XmlNode* entry = items->children[i];
    if (!NameIs(entry, "item")) continue;
    WEBPS_TDList_ItemDetail* item = WEBPS_TDList_ItemDetail_New(1);
    if (!item) break;
    item->id = ReadInt64(entry, "id");
    ReadOwned(entry, "content", &item->content);
    item->createTime = ReadSeconds(entry, "createTime", true);
    item->status = static_cast<int16_t>(ReadInt(entry, "status"));
    item->label = static_cast<int16_t>(ReadInt(entry, "label"));
    item->category = static_cast<int16_t>(ReadInt(entry, "category"));
    // Has to follow the reading of category, which a positive time overrides: an item sent with
    // category 3 and a day ends up with 1. Without a day the server's category stands.
    item->time = ReadSeconds(entry, "typeId", true);
    // A to-do item with a day of its own belongs to the day's plan.
    if (item->time > 0) item->category = 1;
    // These two get no zone offset, unlike createTime and time, so the two pairs can't be compared
    // without allowing for it.
    item->updateLatestTime = ReadSeconds(entry, "updateLatestTime", false);
    item->finishedTime = ReadSeconds(entry, "finishedTime", false);
    // Indexed by count rather than i, so skipped children leave no gaps between the items.
    array[record->count++] = item;
  }
  return 1;
}

}  // namespace webhall
