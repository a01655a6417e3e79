/*
 * Allocates, frees and deep copies the management records from one table of what each type owns.
 * DESC builds a Desc per type, and the _New, _Free and _Dup functions at the end hand that Desc to
 * NewArray, ReleaseMembers and CopyMembers, which walk it recursively. There is no reference count
 * in this scheme: a nested member belongs to its parent alone and is freed with it. Blocks come
 * from PALA_MallocMemory and go back through PALA_FreeMemory, so a caller that fills in a member
 * has to allocate it there too.
 */
#include "webservo/mgtrecords.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "heapwell/heapwell.h"

namespace webservo {
namespace {

enum class Kind { Text, Bytes, Array, Pointers, Record };

struct Desc;
// One owned member: a text, a byte block of `count` bytes, an array of `count` entries of
// another record type, an array of `count` pointers to such records, or one such record.
struct Owned {
  Kind kind;
  size_t offset;
  // Where the record keeps the matching count, read as a 32-bit integer; 0 and unread for Text and
  // Record.
  size_t countOffset;
  const Desc* entry;
};
struct Desc {
  size_t size;
  std::vector<Owned> owned;
};

// Declared without a body: a type used by the macros below without a DESC line of its own does not
// build.
template <class T>
const Desc& DescOf();

#define TEXT(T, m) Owned{Kind::Text, offsetof(T, m), 0, nullptr}
#define BYTES(T, m, length) Owned{Kind::Bytes, offsetof(T, m), offsetof(T, length), nullptr}
#define ARRAY(T, m, count, E) Owned{Kind::Array, offsetof(T, m), offsetof(T, count), &DescOf<E>()}
#define POINTERS(T, m, count, E) Owned{Kind::Pointers, offsetof(T, m), offsetof(T, count), &DescOf<E>()}
#define RECORD(T, m, E) Owned{Kind::Record, offsetof(T, m), 0, &DescOf<E>()}
// The table is built on the first call and then shared; C++ makes that first construction
// thread-safe. A DESC with only a type name gives an empty member list.
#define DESC(T, ...)                              \
  template <>                                     \
  const Desc& DescOf<T>() {                       \
    static const Desc desc{sizeof(T), {__VA_ARGS__}}; \
    return desc;                                  \
  }

// An entry type needs its DESC line above the types that refer to it, since a specialization must
// come before its first use. A pointer member left out of its line is not freed by _Free, and _Dup
// then leaves both records pointing at the same block. Types with nothing listed are copied byte
// for byte.
DESC(WEBPS_Mgt_ErrorInfo)
DESC(WEBPS_WorkLog_GetSegment)
DESC(WEBPS_WorkLog_Item, TEXT(WEBPS_WorkLog_Item, shortContent))
DESC(WEBPS_WorkLog_GetItemRes, ARRAY(WEBPS_WorkLog_GetItemRes, items, count, WEBPS_WorkLog_Item))
DESC(WEBPS_WorkLog_Segment, TEXT(WEBPS_WorkLog_Segment, content))
DESC(WEBPS_WorkLog_Attachment)
DESC(WEBPS_WorkLog_Comment, TEXT(WEBPS_WorkLog_Comment, content))
DESC(WEBPS_WorkLog_GetDetailRes,
     ARRAY(WEBPS_WorkLog_GetDetailRes, segments, segmentCount, WEBPS_WorkLog_Segment),
     ARRAY(WEBPS_WorkLog_GetDetailRes, attachments, attachmentCount, WEBPS_WorkLog_Attachment),
     ARRAY(WEBPS_WorkLog_GetDetailRes, comments, commentCount, WEBPS_WorkLog_Comment))
DESC(WEBPS_WorkLog_OperateRes)
DESC(WEBPS_FS_Plain_Res)
DESC(WEBPS_FS_GetState_Res)
DESC(WEBPS_FS_RestoreNode_Res_Item_File)
DESC(WEBPS_FS_RestoreNode_Res_Item_Dir, TEXT(WEBPS_FS_RestoreNode_Res_Item_Dir, userRights),
     ARRAY(WEBPS_FS_RestoreNode_Res_Item_Dir, files, fileCount, WEBPS_FS_RestoreNode_Res_Item_File))
DESC(WEBPS_FS_RestoreNode_Res, ARRAY(WEBPS_FS_RestoreNode_Res, dirs, dirCount, WEBPS_FS_RestoreNode_Res_Item_Dir))
DESC(WEBPS_FS_GetUserList_Res, TEXT(WEBPS_FS_GetUserList_Res, userList))
DESC(WEBPS_FS_GetUserNode_Res_Item)
DESC(WEBPS_FS_GetUserNode_Res, ARRAY(WEBPS_FS_GetUserNode_Res, nodes, count, WEBPS_FS_GetUserNode_Res_Item))
DESC(WEBPS_FS_Dir_Item, TEXT(WEBPS_FS_Dir_Item, userRights))
DESC(WEBPS_FS_GetUserAllDir_Res_Item, ARRAY(WEBPS_FS_GetUserAllDir_Res_Item, dirs, dirCount, WEBPS_FS_Dir_Item))
DESC(WEBPS_FS_GetUserAllDir_Res,
     ARRAY(WEBPS_FS_GetUserAllDir_Res, users, count, WEBPS_FS_GetUserAllDir_Res_Item))
DESC(WEBPS_FS_GetUserDir_Res, ARRAY(WEBPS_FS_GetUserDir_Res, dirs, count, WEBPS_FS_Dir_Item))
DESC(WEBPS_FS_File_Item)
DESC(WEBPS_FS_Files_Res, ARRAY(WEBPS_FS_Files_Res, files, count, WEBPS_FS_File_Item))
DESC(WEBPS_MailPreviewInfo, TEXT(WEBPS_MailPreviewInfo, subject), TEXT(WEBPS_MailPreviewInfo, url),
     TEXT(WEBPS_MailPreviewInfo, senderUid), TEXT(WEBPS_MailPreviewInfo, senderName),
     TEXT(WEBPS_MailPreviewInfo, senderMailAddr), TEXT(WEBPS_MailPreviewInfo, abstractText))
DESC(WEBPS_MailPreview, ARRAY(WEBPS_MailPreview, mails, count, WEBPS_MailPreviewInfo))
DESC(WEBPS_SetMailState_Res)
DESC(WEBPS_AdvertInfo, TEXT(WEBPS_AdvertInfo, id), TEXT(WEBPS_AdvertInfo, subject), TEXT(WEBPS_AdvertInfo, url),
     TEXT(WEBPS_AdvertInfo, text1), TEXT(WEBPS_AdvertInfo, text2))
DESC(WEBPS_Advert, ARRAY(WEBPS_Advert, adverts, count, WEBPS_AdvertInfo))
DESC(WEBPS_AdvertView_Res, TEXT(WEBPS_AdvertView_Res, ids))
DESC(WEBPS_TDList_OperatRes)
DESC(WEBPS_Channel_VerInfo)
DESC(WEBPS_Channel_Version, ARRAY(WEBPS_Channel_Version, versions, count, WEBPS_Channel_VerInfo))
DESC(WEBPS_ChannelName)
DESC(WEBPS_ChannelInfo, ARRAY(WEBPS_ChannelInfo, names, nameCount, WEBPS_ChannelName),
     BYTES(WEBPS_ChannelInfo, listImage, listImageLength), BYTES(WEBPS_ChannelInfo, otherImage, otherImageLength))
DESC(WEBPS_Channel_Content, ARRAY(WEBPS_Channel_Content, channels, count, WEBPS_ChannelInfo))
DESC(SAttendanceSection)
DESC(SAttendanceInfo, ARRAY(SAttendanceInfo, sections, count, SAttendanceSection), TEXT(SAttendanceInfo, comment))
DESC(SAttendanceCheck)
DESC(WEBPS_AttendanceEditRemark, TEXT(WEBPS_AttendanceEditRemark, remark))
DESC(WEBPS_AttendanceSetRemind)
DESC(WEBPS_GetH5CookieAuthInfo, TEXT(WEBPS_GetH5CookieAuthInfo, authInfo))
DESC(WEBPS_Req_TDListList)
DESC(WEBPS_TDList_ItemDetail, TEXT(WEBPS_TDList_ItemDetail, content))
DESC(WEBPS_TDList_ListInfo, POINTERS(WEBPS_TDList_ListInfo, items, count, WEBPS_TDList_ItemDetail))
DESC(WEBPS_Channel_ImageInfo, BYTES(WEBPS_Channel_ImageInfo, firstImage, firstImageLength),
     BYTES(WEBPS_Channel_ImageInfo, secondImage, secondImageLength))
DESC(WEBPS_Channel_Image, POINTERS(WEBPS_Channel_Image, images, count, WEBPS_Channel_ImageInfo))
DESC(WEBPS_CollectionInfo, RECORD(WEBPS_CollectionInfo, attendance, SAttendanceInfo),
     RECORD(WEBPS_CollectionInfo, workLogRule, WEBPS_WorkLog_GetSegment),
     RECORD(WEBPS_CollectionInfo, channelVersion, WEBPS_Channel_Version),
     RECORD(WEBPS_CollectionInfo, openAppVersion, WEBPS_Channel_Version),
     RECORD(WEBPS_CollectionInfo, nodeList, WEBPS_FS_GetUserNode_Res),
     RECORD(WEBPS_CollectionInfo, shareState, WEBPS_FS_GetState_Res),
     RECORD(WEBPS_CollectionInfo, userBindList, WEBPS_FS_GetUserAllDir_Res))

#undef TEXT
#undef ARRAY
#undef BYTES
#undef POINTERS
#undef RECORD
#undef DESC

void*& Member(void* record, size_t offset) { return *reinterpret_cast<void**>(static_cast<char*>(record) + offset); }
// The count member must be 32 bits wide; another width would be misread here.
int32_t CountOf(const void* record, size_t offset) {
  int32_t count;
  std::memcpy(&count, static_cast<const char*>(record) + offset, sizeof count);
  return count;
}

void* NewArray(const Desc& desc, int count) {
  // A zero or negative count still gives one record, so a null result means that memory ran out.
  if (count < 1) count = 1;
  void* block = PALA_MallocMemory(desc.size * static_cast<size_t>(count));
  // Zero filling makes a fresh record valid for ReleaseMembers: its pointers are null and its
  // counts 0.
  if (block) std::memset(block, 0, desc.size * static_cast<size_t>(count));
  return block;
}

// Releases what one record owns (not the record's own block).
void ReleaseMembers(const Desc& desc, void* record) {
  // Goes depth first: what the entries own is freed before the block that holds them, because the
  // pointers to it lie in that block.
  for (const Owned& member : desc.owned) {
    void*& block = Member(record, member.offset);
    // A null member is skipped whatever its count says, so a count left beside a null array does
    // no harm.
    if (!block) continue;
    if (member.kind == Kind::Array) {
      const int32_t count = CountOf(record, member.countOffset);
      // Entries lie in a row in one block, so only their members are released here; entry 2 of
      // 40-byte records starts at byte 80.
      for (int32_t i = 0; i < count; ++i) ReleaseMembers(*member.entry, static_cast<char*>(block) + i * member.entry->size);
    } else if (member.kind == Kind::Pointers) {
      auto** entries = static_cast<void**>(block);
      const int32_t count = CountOf(record, member.countOffset);
      for (int32_t i = 0; i < count; ++i) {
        if (!entries[i]) continue;
        ReleaseMembers(*member.entry, entries[i]);
        PALA_FreeMemory(entries[i]);
      }
    } else if (member.kind == Kind::Record) {
      ReleaseMembers(*member.entry, block);
    }
    PALA_FreeMemory(block);
    block = nullptr;
  }
}

// The text must not be null; CopyMembers checks that first. For "ab" n is 2 and three characters
// are allocated, the NUL included.
WCHAR* DupText(const WCHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = static_cast<WCHAR*>(PALA_MallocMemory((n + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  return copy;
}

// Deep copies the owned members of `to`, a byte copy of its source; a copy that cannot be made
// is left null (and an array's count zero).
void CopyMembers(const Desc& desc, void* to) {
  // On entry the pointers in `to` are still those of the source. Each listed one must be replaced
  // or set to null here; a pointer left over would be freed by both records.
  for (const Owned& member : desc.owned) {
    void*& block = Member(to, member.offset);
    if (!block) continue;
    if (member.kind == Kind::Text) {
      block = DupText(static_cast<const WCHAR*>(block));
      continue;
    }
    if (member.kind == Kind::Bytes) {
      const int32_t length = CountOf(to, member.countOffset);
      const void* from = block;
      // A length of 0 or less gives a null member, and the length is then set to 0 to match.
      block = length > 0 ? PALA_MallocMemory(static_cast<size_t>(length)) : nullptr;
      if (block)
        std::memcpy(block, from, static_cast<size_t>(length));
      else
        std::memset(static_cast<char*>(to) + member.countOffset, 0, sizeof(int32_t));
      continue;
    }
    if (member.kind == Kind::Record) {
      const void* from = block;
      block = PALA_MallocMemory(member.entry->size);
      if (!block) continue;
      std::memcpy(block, from, member.entry->size);
      CopyMembers(*member.entry, block);
      continue;
    }
    if (member.kind == Kind::Pointers) {
      const int32_t count = CountOf(to, member.countOffset);
      auto* const* from = static_cast<void* const*>(block);
      // One pointer more than the count: for 3 entries, 4 pointers are allocated and the last
      // stays null.
      auto** entries = static_cast<void**>(PALA_MallocMemory(sizeof(void*) * static_cast<size_t>(count + 1)));
      block = entries;
      if (!entries) {
        std::memset(static_cast<char*>(to) + member.countOffset, 0, sizeof(int32_t));
        continue;
      }
      // Needed before the loop: a skipped entry keeps this null, which ReleaseMembers expects.
      std::memset(entries, 0, sizeof(void*) * static_cast<size_t>(count + 1));
      for (int32_t i = 0; i < count; ++i) {
        // Skips a null source entry and an entry that cannot be allocated. The count is not
        // reduced, so readers of a copy have to allow for null entries.
        if (!from[i] || !(entries[i] = PALA_MallocMemory(member.entry->size))) continue;
        std::memcpy(entries[i], from[i], member.entry->size);
        CopyMembers(*member.entry, entries[i]);
      }
      continue;
    }
    const int32_t count = CountOf(to, member.countOffset);
    const void* from = block;
    // One zeroed entry more than the count, so an array of 3 gets 4 and an empty one still gets a
    // block.
    block = NewArray(*member.entry, count + 1);
    if (!block) {
      std::memset(static_cast<char*>(to) + member.countOffset, 0, sizeof(int32_t));
      continue;
    }
    for (int32_t i = 0; i < count; ++i) {
      void* entry = static_cast<char*>(block) + i * member.entry->size;
      std::memcpy(entry, static_cast<const char*>(from) + i * member.entry->size, member.entry->size);
      CopyMembers(*member.entry, entry);
    }
  }
}

}  // namespace
}  // namespace webservo

extern "C" {

// _New(count) makes a block of `count` zeroed records in a row. _Free treats its argument as one
// record: it releases the members of the first and then the block, so an array belongs under a
// parent whose Desc knows the count. _Dup can succeed in part: a member that could not be
// allocated is null in the copy it returns.
#define WEBPS_DEFINE_MGT_RECORD(T)                                                    \
  T* T##_New(int count) { return static_cast<T*>(webservo::NewArray(webservo::DescOf<T>(), count)); } \
  void T##_Free(T* record) {                                                          \
    if (!record) return;                                                              \
    webservo::ReleaseMembers(webservo::DescOf<T>(), record);                          \
    PALA_FreeMemory(record);                                                          \
  }                                                                                   \
  T* T##_Dup(const T* record) {                                                       \
    if (!record) return nullptr;                                                      \
    T* copy = T##_New(1);                                                             \
    if (!copy) return nullptr;                                                        \
    std::memcpy(static_cast<void*>(copy), record, sizeof(T));                         \
    webservo::CopyMembers(webservo::DescOf<T>(), copy);                               \
    return copy;                                                                      \
  }
WEBPS_MGT_RECORD_TYPES(WEBPS_DEFINE_MGT_RECORD)
#undef WEBPS_DEFINE_MGT_RECORD
}
