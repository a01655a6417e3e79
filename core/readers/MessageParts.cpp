/*
 * Gathers the extension parts of one message while a reader walks its children, and owns them
 * until a record takes them. Read chooses the parser by namespace and stores its result; parts
 * that no record takes are freed with the Attachments. TakeMentions joins the two kinds of mention
 * into a single array for the caller.
 */
#include "core/readers/MessageParts.h"

#include "core/readers/ExtensionReaders.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"

namespace wirelane::readers {

// The members of the entries go first, then the one block that holds them. A null array forces the
// count to 0, so an element whose parse gave nothing leaves no count behind.
void Mentions::Reset(NWOS_GS_AtBuddy* newEntries, uint32_t newCount) {
  if (entries) {
    for (uint32_t i = 0; i < count; ++i) records::RecordOps<NWOS_GS_AtBuddy>::FreeMember(&entries[i]);
    NWO_free(entries);
  }
  entries = newEntries;
  count = newEntries ? newCount : 0;
}

namespace {

// Takes over the thumbnail whatever happens: it is either appended or freed. The image info is
// made by whichever comes first, a thumbnail or the image format, so their order in the message
// does not matter.
void AppendThumb(Owned<NWOS_MsgImageInfo>& image, NWOS_MsgImageThumb* thumb) {
  if (!thumb) return;
  if (!image) image.reset(NewRecord<NWOS_MsgImageInfo>());
  NWOS_MsgImageInfo* info = image.get();
  void* grown = info ? NWO_realloc(info->ppImageThumb, (info->nImageThumbNum + 1) * sizeof(NWOS_MsgImageThumb*))
                     : nullptr;
  // A failed realloc leaves the old block valid, so the thumbnails gathered so far are kept and
  // just the new one is dropped.
  if (!grown) {
    records::RecordOps<NWOS_MsgImageThumb>::Free(thumb);
    return;
  }
  info->ppImageThumb = static_cast<NWOS_MsgImageThumb**>(grown);
  info->ppImageThumb[info->nImageThumbNum++] = thumb;
}

void ReadImageFormat(Owned<NWOS_MsgImageInfo>& image, const XmlNode* x) {
  const XmlNode* ids = xml_GetChild(x, "imgids");
  if (!HasText(ids)) return;
  if (!image) image.reset(NewRecord<NWOS_MsgImageInfo>());
  if (!image) return;
  NWO_free(image->pszImageIds);
  image->pszImageIds = OwnedText(ids);
  image->bOrigFormat = IsNoCase(xml_GetAttr(ids, "format"), "orig") ? 1 : 0;
}

}  // namespace

// True means that the namespace was recognised and wanted, not that a part was read: a parser may
// give null, and for the parts set with reset that null replaces an earlier one.
bool Attachments::Read(const char* xmlns, const XmlNode* x, uint32_t parts) {
  if ((parts & kLocation) && Is(xmlns, "eicms:location")) {
    Owned<NWOS_UserLocation> read(NewRecord<NWOS_UserLocation>());
    if (read) ENR_ParseLocation(xml_GetChild(x, "location"), read.get());
    location.reset(read.release());
  } else if ((parts & kThumb) && Is(xmlns, "eicms:thumb_msg")) {
    AppendThumb(image, ENR_ParseMsgImageThumb(x));
  } else if ((parts & kImageFormat) && Is(xmlns, "eicms:img_format")) {
    ReadImageFormat(image, x);
  } else if ((parts & kFriendcard) && Is(xmlns, "eicms:friend_card")) {
    friendcard.reset(parse_Friendcard(x));
  } else if ((parts & kBusiness) && Is(xmlns, "eicms:app_summary")) {
    business.reset(ParseBusinessInfo(x));
  } else if ((parts & kUploadFile) && Is(xmlns, "eicms:upload_file")) {
    upload.reset(ENR_ParseUploadFile(x));
  } else if ((parts & kRevoked) && Is(xmlns, "eicms:revoked")) {
    revoked = true;
  } else if ((parts & kAutoReply) && Is(xmlns, "eicms:auto_reply")) {
    autoReply = true;
  } else if ((parts & kMentions) && Is(xmlns, "eicms:at_to")) {
    atTo.Reset(ENR_ParseAtBuddy(x), static_cast<uint32_t>(x->child_count));
  } else if ((parts & kMentions) && Is(xmlns, "eicms:at_all")) {
    atAll.Reset(ENR_ParseAtAll(x), static_cast<uint32_t>(x->child_count));
  } else {
    return false;
  }
  return true;
}

void Attachments::TakeMentions(NWOS_GS_AtBuddy** entries, uint32_t* count) {
  *entries = nullptr;
  *count = 0;
  // When at most one kind is present its array is handed over without copying. With neither, this
  // picks atTo and the caller gets null and 0.
  Mentions* only = !atAll.entries ? &atTo : !atTo.entries ? &atAll : nullptr;
  if (only) {
    *entries = only->entries;
    *count = only->count;
    only->entries = nullptr;
    only->count = 0;
    return;
  }
  // Two "all" entries and three "to" entries give an array of five, with the "to" entries in slots
  // 2 to 4.
  const uint32_t total = atAll.count + atTo.count;
  NWOS_GS_AtBuddy* merged = records::RecordOps<NWOS_GS_AtBuddy>::New(total);
  if (merged) {
    for (uint32_t i = 0; i < atAll.count; ++i) records::RecordOps<NWOS_GS_AtBuddy>::Copy(&merged[i], &atAll.entries[i]);
    for (uint32_t i = 0; i < atTo.count; ++i)
      records::RecordOps<NWOS_GS_AtBuddy>::Copy(&merged[atAll.count + i], &atTo.entries[i]);
    *entries = merged;
    *count = total;
  }
  // Both sources are freed even when the merged array could not be allocated; the caller then has
  // null and 0.
  atAll.Reset();
  atTo.Reset();
}

void ReadBodyFont(const XmlNode* body, NWOS_FontInfo* font) {
  const char* text = xml_GetAttr(body, "font");
  if (!text) {
    font->nDefaultFont = 1;
    return;
  }
  font->nDefaultFont = 0;
  APF_Font_UTF8ToStruct(text, font);
}

}  // namespace wirelane::readers
