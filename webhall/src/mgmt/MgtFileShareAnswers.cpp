// File-share lists hold exactly as many entries as their list element has children.
#include <cstring>

#include "basewell/basewell.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtReading.h"

namespace webhall {
namespace {

// Shifts a time attribute by the zone offset. The shift is unconditional: with an offset of 28800,
// a value of 0 becomes 28800, so zero cannot be used to recognise an absent date.
int64_t LocalTime(const XmlNode* node, const char* name) { return AttrInt64(node, name) + PALA_GetTimeZone(); }

// Fills one directory entry from attributes; ParseFS_GET_USERALLDIR passes it to ReadList for each
// user's directories.
void ReadDir(const XmlNode* node, WEBPS_FS_Dir_Item* dir) {
  AttrWide(node, "name", dir->name);
  AttrOwned(node, "user_r", &dir->userRights);
  // Stored as sent, without the zone shift that dates get through LocalTime.
  dir->stamp = AttrInt64(node, "stamp");
}

// The entries of the file lists (109, 110); the all-files answer names the user too.
int ReadFiles(XmlNode* root, WEBPS_FS_Files_Res* record, bool withOrgAndUser) {
  // Fails only without a root or a record; an answer with no files still returns 1.
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  record->total = ReadInt(root, "total");
  record->pageMax = ReadInt(root, "pageMax");
  record->curr = ReadInt(root, "curr");
  // When the flag is false, `org` and each file's `user` are left as they were allocated.
  if (withOrgAndUser) ReadWide(root, "org", record->org);
  ReadList(Child(root, "items"), "item", 0, &record->files, &record->count, WEBPS_FS_File_Item_New,
           [withOrgAndUser](const XmlNode* item, WEBPS_FS_File_Item* file) {
             if (withOrgAndUser) AttrWide(item, "user", file->user);
             AttrWide(item, "node", file->node);
             AttrWide(item, "share_dir", file->shareDir);
             const char* type = Node_FindAttr(item, "type");
             // The match is exact and case-sensitive: "folder" gives 1, while "Folder", another
             // type or no type at all gives 0.
             file->folder = type && std::strcmp(type, "folder") == 0 ? 1 : 0;
             file->size = AttrInt64(item, "size");
             file->date = LocalTime(item, "date");
             file->shareTime = LocalTime(item, "share_time");
             // The name is the element's own text, not an attribute, and is limited by the 256
             // passed here.
             TextToField(item->text, file->name, 256);
           });
  return 1;
}

}  // namespace

// Serves answers from which nothing beyond the common envelope is read.
int ParseFS_Plain(XmlNode* root, WEBPS_FS_Plain_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  return 1;
}

int ParseFS_GETSTATE(XmlNode* root, WEBPS_FS_GetState_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  ReadWide(root, "share-status", record->shareStatus);
  ReadWide(root, "binding-node", record->bindingNode);
  return 1;
}

// Reads three levels: the node, its shared directories, and the files and folders inside each
// directory.
int ParseFS_RESTORENODE(XmlNode* root, WEBPS_FS_RestoreNode_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  const XmlNode* node = Child(root, "node_data");
  // An answer without node data still counts as parsed: the envelope has been read and the node
  // fields stay untouched.
  if (!node) return 1;
  AttrWide(node, "id", record->nodeId);
  AttrWide(node, "host", record->host);
  record->binding = AttrInt(node, "binding");
  // The directories are read directly from the node element, with no "items" element between as in
  // the other lists.
  ReadList(node, "share_dir", 0, &record->dirs, &record->dirCount, WEBPS_FS_RestoreNode_Res_Item_Dir_New,
           [](const XmlNode* share, WEBPS_FS_RestoreNode_Res_Item_Dir* dir) {
             AttrWide(share, "name", dir->name);
             AttrOwned(share, "user_r", &dir->userRights);
             dir->stamp = AttrInt64(share, "stamp");
             // A directory without children keeps its name, rights and stamp, and no file array is
             // requested for it.
             if (share->child_count <= 0) return;
             dir->files = WEBPS_FS_RestoreNode_Res_Item_File_New(share->child_count);
             // If the array cannot be allocated, this directory goes without files but the parse
             // as a whole still succeeds.
             if (!dir->files) return;
             // Every child takes a slot, whatever its name.
             for (int32_t i = 0; i < share->child_count; ++i) {
               const XmlNode* child = share->children[i];
               WEBPS_FS_RestoreNode_Res_Item_File& file = dir->files[i];
               // Here the element's name tells folders from files, not a "type" attribute as in
               // ReadFiles. Children named folder, file and other give 1, 0 and 0.
               file.folder = NameIs(child, "folder") ? 1 : 0;
               AttrWide(child, "name", file.name);
               file.size = AttrInt64(child, "size");
               file.date = LocalTime(child, "date");
               file.shareTime = LocalTime(child, "share_time");
               AttrWide(child, "path", file.path);
               // Raised only after the slot is filled, so the count never includes an entry that
               // has not been read.
               ++dir->fileCount;
             }
           });
  return 1;
}

int ParseFS_GET_USERLIST(XmlNode* root, WEBPS_FS_GetUserList_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  // The list is kept as one text and is not split into users here.
  ReadOwned(root, "item", &record->userList);
  return 1;
}

int ParseFS_GET_USERNODE(XmlNode* root, WEBPS_FS_GetUserNode_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  ReadList(Child(root, "items"), "item", 0, &record->nodes, &record->count, WEBPS_FS_GetUserNode_Res_Item_New,
           [](const XmlNode* item, WEBPS_FS_GetUserNode_Res_Item* entry) {
             AttrWide(item, "user", entry->user);
             AttrWide(item, "id", entry->nodeId);
             AttrWide(item, "host", entry->host);
             // Reduced to a flag, so 2 becomes 1; ParseFS_RESTORENODE stores the number itself.
             entry->binding = AttrInt(item, "binding") != 0 ? 1 : 0;
           });
  return 1;
}

int ParseFS_GET_USERALLDIR(XmlNode* root, WEBPS_FS_GetUserAllDir_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  ReadList(Child(root, "items"), "user", 0, &record->users, &record->count, WEBPS_FS_GetUserAllDir_Res_Item_New,
           [](const XmlNode* user, WEBPS_FS_GetUserAllDir_Res_Item* entry) {
             AttrWide(user, "id", entry->userId);
             AttrWide(user, "node", entry->node);
             entry->haveFile = AttrInt(user, "have_file");
             // A nested list: each user entry gets its own directory array and count, read from
             // that user's element.
             ReadList(user, "dir", 0, &entry->dirs, &entry->dirCount, WEBPS_FS_Dir_Item_New, ReadDir);
           });
  return 1;
}

int ParseFS_GET_USERDIR(XmlNode* root, WEBPS_FS_GetUserDir_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  // Yields the same entry type as ReadDir but reads it with the Read helpers instead of the Attr
  // ones, so ReadDir cannot be used here.
  ReadList(Child(root, "items"), "item", 0, &record->dirs, &record->count, WEBPS_FS_Dir_Item_New,
           [](const XmlNode* item, WEBPS_FS_Dir_Item* dir) {
             ReadWide(item, "name", dir->name);
             ReadOwned(item, "user_r", &dir->userRights);
             dir->stamp = ReadInt64(item, "stamp");
           });
  return 1;
}

// Shares ReadFiles with the all-files answer; the flag alone decides whether organisation and user
// are read.
int ParseFS_GET_USERFILE(XmlNode* root, WEBPS_FS_Files_Res* record) { return ReadFiles(root, record, false); }
int ParseFS_GET_ALLFILE(XmlNode* root, WEBPS_FS_Files_Res* record) { return ReadFiles(root, record, true); }

}  // namespace webhall
