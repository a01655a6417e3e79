#include <strings.h>

#include <cstring>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtReading.h"

namespace webhall {
namespace {

bool AttrIs(const XmlNode* node, const char* name, const char* value) {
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
  if (PALA_Base64Decode1(text, &size, &decoded) != 0 || !decoded || size <= 0) {
    if (decoded) PALA_FreeMemory(decoded);
    return;
  }
  auto* copy = static_cast<BYTE*>(PALA_MallocMemory(static_cast<size_t>(size)));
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
