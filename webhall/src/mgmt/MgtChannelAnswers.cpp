/*
 * Turns the channel and open-app answers into records. The version and content answers are XML:
 * the envelope is read first, then one entry record per list element, with window, images and
 * names read by one helper for channels and apps alike. The image answer is an archive instead: it
 * is unpacked into a temporary folder, its files are grouped by the id in their names, and the
 * folder is deleted at the end. Image bytes belong to the record once stored, and a later image
 * for the same slot frees the earlier one.
 */
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtFiles.h"
#include "mgmt/MgtReading.h"
#include "shared/WebCommon.h"

namespace webhall {
namespace {

bool AttrIs(const XmlNode* node, const char* name, const char* value) {
  // A missing attribute compares as false, so the flags raised on a match keep their created
  // value.
  const char* text = Node_FindAttr(node, name);
  return text && strcasecmp(text, value) == 0;
}

int ReadVersion(XmlNode* root, WEBPS_Channel_Version* record, const char* listName, const char* entryName) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  record->enabled = ReadInt(root, "enabled") > 0 ? 1 : 0;
  ReadList(Child(root, listName), entryName, 1, &record->versions, &record->count, WEBPS_Channel_VerInfo_New,
           [](const XmlNode* entry, WEBPS_Channel_VerInfo* version) {
             AttrWide(entry, "id", version->id);
             AttrWide(entry, "ver", version->ver);
             AttrWide(entry, "img_ver", version->imgVer);
           });
  return 1;
}

// A decoded Base64 image into a new block of its own; nothing for an empty result.
void DecodeImage(const char* text, BYTE** block, int32_t* length) {
  if (!text) return;
  BYTE* decoded = nullptr;
  INT size = 0;
  // A buffer handed back along with an error or a zero size is freed here too.
  if (PALA_Base64Decode1(text, &size, &decoded) != 0 || !decoded || size <= 0) {
    if (decoded) PALA_FreeMemory(decoded);
    return;
  }
  auto* copy = static_cast<BYTE*>(PALA_MallocMemory(static_cast<size_t>(size)));
  // The old block goes once the copy exists, so a failed allocation leaves the earlier image and
  // its length matched.
  if (copy) {
    std::memcpy(copy, decoded, static_cast<size_t>(size));
    if (*block) PALA_FreeMemory(*block);
    *block = copy;
    *length = size;
  }
  PALA_FreeMemory(decoded);
}

// What channels and apps share: window, image and names.
void ReadChannelCommon(const XmlNode* entry, WEBPS_ChannelInfo* channel) {
  if (const XmlNode* win = Child(entry, "win")) {
    // With "800,600" the width is read from the start of the text and the height from "600"; a
    // size without a comma sets neither.
    if (const char* size = Node_FindAttr(win, "size"); size && std::strchr(size, ',')) {
      channel->width = TextToInt(size);
      channel->height = TextToInt(std::strchr(size, ',') + 1);
    }
    if (AttrIs(win, "webpage", "browser")) channel->browser = 1;
  }
  if (const XmlNode* image = Child(entry, "image")) {
    if (AttrIs(image, "type", "ico")) channel->ico = 1;
    for (int32_t i = 0; i < image->child_count; ++i) {
      const XmlNode* data = image->children[i];
      if (!NameIs(data, "data") || !Node_FindAttr(data, "type")) continue;
      // Types other than "list" share one slot, so the last of them that decodes is kept.
      if (AttrIs(data, "type", "list"))
        DecodeImage(data->text, &channel->listImage, &channel->listImageLength);
      else
        DecodeImage(data->text, &channel->otherImage, &channel->otherImageLength);
    }
  }
  ReadList(Child(entry, "name"), "item", 1, &channel->names, &channel->nameCount, WEBPS_ChannelName_New,
           [](const XmlNode* item, WEBPS_ChannelName* name) {
             AttrWide(item, "lang", name->lang);
             TextToField(item->text, name->name, 1024);
           });
}

}  // namespace

int ParseDynamicChannel_GetVersion(XmlNode* root, WEBPS_Channel_Version* record) {
  return ReadVersion(root, record, "channels", "channel");
}
int ParseDynamicChannel_GetVersionThird(XmlNode* root, WEBPS_Channel_Version* record) {
  return ReadVersion(root, record, "apps", "app");
}

int ParseDynamicChannel_GetContent(XmlNode* root, WEBPS_Channel_Content* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  ReadWide(root, "image_url", record->imageUrl);
  ReadList(Child(root, "channels"), "channel", 1, &record->channels, &record->count, WEBPS_ChannelInfo_New,
           [](const XmlNode* entry, WEBPS_ChannelInfo* channel) {
             // A channel without a type attribute keeps nonWeb as it was created.
             if (Node_FindAttr(entry, "type")) channel->nonWeb = AttrIs(entry, "type", "web") ? 0 : 1;
             channel->auth = AttrInt(entry, "auth");
             AttrWide(entry, "ver", channel->ver);
             AttrWide(entry, "img_ver", channel->imgVer);
             ReadWide(entry, "id", channel->id);
             ReadWide(entry, "mod_str", channel->modStr);
             ReadWide(entry, "url", channel->url);
             ReadChannelCommon(entry, channel);
           });
  return 1;
}

int ParseDynamicChannel_GetContentThird(XmlNode* root, WEBPS_Channel_Content* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  ReadWide(root, "more_url", record->moreUrl);
  ReadWide(root, "image_url", record->imageUrl);
  ReadList(Child(root, "apps"), "app", 1, &record->channels, &record->count, WEBPS_ChannelInfo_New,
           [](const XmlNode* entry, WEBPS_ChannelInfo* app) {
             // Apps use the channels' record type, but the flag is set here without looking at a
             // type attribute.
             app->nonWeb = 1;
             AttrWide(entry, "ver", app->ver);
             AttrWide(entry, "img_ver", app->imgVer);
             app->test = AttrInt(entry, "test");
             ReadWide(entry, "id", app->id);
             ReadWide(entry, "url", app->url);
             ReadChannelCommon(entry, app);
           });
  return 1;
}

}  // namespace webhall

namespace webhall {

int ParseDynamicChannel_GetImage(const char* body, int length, WEBPS_Channel_Image* record) {
  if (!body || length <= 0 || !record) return 0;
  std::u16string folder;
  if (UnzipToTempFolder(&folder, reinterpret_cast<const BYTE*>(body), length) != 0) return 0;
  std::vector<std::u16string> files;
  GetFolderFiles(folder, &files);
  for (const std::u16string& file : files) {
    std::u16string base, extension;
    BYTE* bytes = nullptr;
    size_t size = 0;
    if (LoadImageFile(file, &base, &extension, &bytes, &size) != 0) continue;
    // "<id>-<kind>": kind "1" is the first image, any other the second.
    const size_t dash = base.rfind(u'-');
    // The last dash splits, so an id may hold dashes itself: "a-b-1" gives id "a-b" and kind "1".
    // A name without a dash, or whose last dash is its first character, is an id as a whole with
    // an empty kind.
    const bool split = dash != std::u16string::npos && dash > 0;
    const std::u16string id = split ? base.substr(0, dash) : base;
    const std::u16string kind = split ? base.substr(dash + 1) : u"";
    WEBPS_Channel_ImageInfo* entry = nullptr;
    // Files of the same id meet in one entry, whichever order the folder lists them in.
    for (int32_t i = 0; i < record->count && !entry; ++i)
      if (id == record->images[i]->id) entry = record->images[i];
    if (!entry) {
      // A failed resize keeps the old block: the record still owns it.
      void* grown = record->images;
      if (!PALA_ReallocMemory2(&grown, sizeof(WEBPS_Channel_ImageInfo*) * static_cast<size_t>(record->count + 1),
                               __FILE__, __LINE__, __func__, kModuleName))
        grown = nullptr;
      entry = grown ? WEBPS_Channel_ImageInfo_New(1) : nullptr;
      // Growing may have moved the array, so the new pointer is stored even when no entry could be
      // made; count is unchanged then, and the extra slot is not looked at.
      if (grown) record->images = static_cast<WEBPS_Channel_ImageInfo**>(grown);
      if (!entry) {
        // The loaded bytes are owned by this loop until they are put into an entry.
        PALA_FreeMemory(bytes);
        continue;
      }
      const size_t n = std::min<size_t>(id.size(), 511);
      std::memcpy(entry->id, id.data(), n * sizeof(WCHAR));
      record->images[record->count++] = entry;
    }
    // The flag belongs to the entry, so the file read last for an id decides it.
    entry->ico = extension == u"ico" ? 1 : 0;
    BYTE** block = kind == u"1" ? &entry->firstImage : &entry->secondImage;
    int32_t* blockLength = kind == u"1" ? &entry->firstImageLength : &entry->secondImageLength;
    if (*block) PALA_FreeMemory(*block);
    *block = bytes;
    *blockLength = static_cast<int32_t>(size);
  }
  // The images are in memory by now, so the unpacked files can go.
  DeleteFolder(folder);
  // Files that did not load were skipped above; one entry is enough for the answer to count as
  // read.
  return record->count > 0 ? 1 : 0;
}

int ParseDynamicChannel_GetImageThird(const char* body, int length, WEBPS_Channel_Image* record) {
  return ParseDynamicChannel_GetImage(body, length, record);
}

}  // namespace webhall
