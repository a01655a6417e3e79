// Advert requests: the advert for a slot (described by an advert-request record tree written as
// JSON) and the display and click reports of text adverts, which call their report address
// without reading the answer.
#include <cstdlib>
#include <string>

#include "common/AnswerParsers.h"
#include "transfer/DiskRequests.h"
#include "basewell/basewell.h"
#include "webhall/webhall.h"
#include "winui/winui.h"

namespace webhall {
namespace {

// The report URLs live in a buffer of 1024 characters: one that does not fit is refused.
constexpr size_t kReportUrlChars = 1024;

// Adds the text when it is non-empty; true when added.
bool PutIfAny(Json::Value& object, const char* key, const WCHAR* text) {
  // An empty text leaves its key out of the object altogether, so the service sees a missing
  // member and not an empty string.
  if (IsEmptyText(text)) return false;
  object[key] = Narrow(text);
  return true;
}

bool PutIfPositive(Json::Value& object, const char* key, int32_t value) {
  // Zero and negative values count as "not set" and get no key.
  if (value <= 0) return false;
  object[key] = value;
  return true;
}

Json::Value SizeObject(const HTTPS_Advert_Size* size) {
  Json::Value object(Json::objectValue);
  object["height"] = size->height;
  object["width"] = size->width;
  return object;
}

// Writes the app part and tells whether it holds anything. On false, the output is left untouched,
// so the caller must go by the return value.
bool WriteApp(const HTTPS_Advert_App* app, Json::Value* out) {
  Json::Value object(Json::objectValue);
  bool any = PutIfAny(object, "id", app->id);
  // The call stands to the left of the || so that it runs each time; with "any" first, the short
  // circuit would skip the remaining members after the first one written.
  any = PutIfAny(object, "name", app->name) || any;
  any = PutIfAny(object, "version", app->version) || any;
  // The "cat" array comes into being with its first append, so a null list, or one with only empty
  // entries, adds no key.
  for (int32_t i = 0; app->categories && i < app->categoryCount; ++i) {
    if (IsEmptyText(app->categories[i])) continue;
    object["cat"].append(Narrow(app->categories[i]));
    any = true;
  }
  if (any) *out = object;
  return any;
}

bool WriteDevice(const HTTPS_Advert_Device* device, Json::Value* out) {
  Json::Value object(Json::objectValue);
  bool any = false;
  // Pairs each JSON key with its record text, so a further text member needs just one more row
  // here.
  const struct {
    const char* key;
    const WCHAR* text;
  } texts[] = {{"did", device->did},         {"ua", device->ua},         {"ip", device->ip},
               {"mac", device->mac},         {"ipv6", device->ipv6},     {"carrier", device->carrier},
               {"language", device->language}, {"vendor", device->vendor}, {"model", device->model},
               {"osv", device->osv}};
  for (const auto& text : texts) any = PutIfAny(object, text.key, text.text) || any;
  any = PutIfPositive(object, "carrier_type", device->carrierType) || any;
  any = PutIfPositive(object, "conn_type_enum", device->connType) || any;
  any = PutIfPositive(object, "device_type_enum", device->deviceType) || any;
  any = PutIfPositive(object, "ost", device->ost) || any;
  // The three coordinates are written even when zero, since 0 is a valid position; only the type
  // is dropped when not positive. None of this sets "any".
  if (const HTTPS_Advert_Geo* geo = device->geo) {
    Json::Value place(Json::objectValue);
    place["accu"] = geo->accuracy;
    place["latitude"] = geo->latitude;
    place["longitude"] = geo->longitude;
    PutIfPositive(place, "type", geo->type);
    object["geo"] = place;
  }
  if (device->size) object["size"] = SizeObject(device->size);
  // Place and screen alone do not make a device worth sending.
  if (any) *out = object;
  return any;
}

// Unlike the app and device writers, this one counts whatever was written: a slot with nothing but
// an accepted size is still sent.
bool WriteSlot(const HTTPS_Advert_Adslot* slot, Json::Value* out) {
  Json::Value object(Json::objectValue);
  PutIfAny(object, "id", slot->id);
  PutIfPositive(object, "adtype", slot->adType);
  PutIfPositive(object, "pos", slot->pos);
  // Null entries are passed over, so the JSON array can be shorter than the record's count.
  for (int32_t i = 0; slot->acceptedSizes && i < slot->acceptedSizeCount; ++i)
    if (slot->acceptedSizes[i]) object["accepted_sizes"].append(SizeObject(slot->acceptedSizes[i]));
  for (int32_t i = 0; slot->creativeTypes && i < slot->creativeTypeCount; ++i)
    object["accepted_creative_types"].append(slot->creativeTypes[i]);
  for (int32_t i = 0; slot->interactionTypes && i < slot->interactionTypeCount; ++i)
    object["accepted_interaction_types"].append(slot->interactionTypes[i]);
  if (slot->minimumCpm != 0) object["minimum_cpm"] = static_cast<int32_t>(static_cast<uint32_t>(slot->minimumCpm));
  // No key at all means that there is nothing to send, and the caller then leaves out the "imp"
  // member too.
  if (object.empty()) return false;
  *out = object;
  return true;
}

// A null argument becomes an empty text, which the JSON writers later drop, so callers can pass
// optional texts straight through.
WCHAR* Dup(const WCHAR* text) { return DupTextW(text ? text : u""); }

// Makes a list of one number for the slot. It gives null when the allocation fails, and the
// callers raise the matching count only for a non-null list, so count and list stay in step.
int32_t* OneValue(int32_t value) {
  auto* values = static_cast<int32_t*>(WH_ALLOC(sizeof(int32_t)));
  if (values) *values = value;
  return values;
}

// "chs" and "cht" for the two written forms of Chinese, nothing for other Chinese regions,
// "en" for every other language.
std::u16string InterfaceLanguage() {
  char lang[64] = {};
  PALA_GetOSLang(lang, sizeof lang);
  const std::string text = lang;
  // Looking from position 0 makes this a prefix test. "en-US" fails it and gives "en"; "zh-HK"
  // passes it, matches neither region below and gives an empty text, so the request carries no
  // "language" key.
  if (text.rfind("zh", 0) != 0) return u"en";
  if (text == "zh-CN") return u"chs";
  if (text == "zh-TW") return u"cht";
  return u"";
}

// The advert service's accepted creative types: 5 is sent as 6; values outside 1 to 5 list
// none.
int32_t MapCreativeType(int creativeType) {
  if (creativeType >= 1 && creativeType <= 4) return creativeType;
  return creativeType == 5 ? 6 : 0;
}

// Builds the record tree that CreateRequestGetAdvert turns into JSON. Each branch is allocated by
// itself, and one that fails stays null, which the JSON step checks for and leaves out; only a
// missing root ends the work. The caller owns the tree and releases it through its root.
HTTPS_Advert_AdRequest* FillAdvertRequest(const WCHAR* uid, const WCHAR* cid, const WCHAR* slotId, const WCHAR* appId,
                                          int creativeType, int width, int height) {
  HTTPS_Advert_AdRequest* request = HTTPS_Advert_AdRequest_New();
  if (!request) return nullptr;
  request->dfmt = Dup(u"json");
  request->cid = Dup(cid);
  request->uid = Dup(uid);

  if ((request->app = HTTPS_Advert_App_New())) {
    WCHAR version[512] = {};
    PALA_GetAppVersion(version, 512);
    request->app->id = Dup(appId);
    request->app->name = Dup(u"Quorvel");
    request->app->version = Dup(version);
  }

  if (HTTPS_Advert_Device* device = (request->device = HTTPS_Advert_Device_New())) {
    device->deviceType = 4;
    device->ost = 3;
    WCHAR os[200] = {};
    PALA_GetOSVersionW(os, 200);
    device->osv = Dup(os);
    WCHAR mac[64] = {};
    PALA_GetAdapterMac(mac, 64);
    // Changes the separators in place, for example "00-1A-2B" to "00:1A:2B".
    for (WCHAR* c = mac; *c; ++c)
      if (*c == u'-') *c = u':';
    device->mac = Dup(mac);
    device->language = Dup(InterfaceLanguage().c_str());
    if ((device->size = HTTPS_Advert_Size_New())) {
      // The device size is that of the primary screen in pixels, unlike the slot's accepted size
      // below, which is the caller's width and height.
      device->size->width = static_cast<uint32_t>(GetSystemMetrics(SM_CXSCREEN));
      device->size->height = static_cast<uint32_t>(GetSystemMetrics(SM_CYSCREEN));
    }
  }

  if ((request->imp = HTTPS_Advert_Impression_New()) && (request->imp->adslot = HTTPS_Advert_Adslot_New())) {
    HTTPS_Advert_Adslot* slot = request->imp->adslot;
    slot->id = Dup(slotId);
    slot->adType = 1;
    slot->pos = 2;
    if (HTTPS_Advert_Size* size = HTTPS_Advert_Size_New()) {
      // The slot holds an array of pointers, so the array and the size are two allocations. The
      // size belongs to the slot once it is stored in the array; until then this function must
      // release it itself.
      if ((slot->acceptedSizes = static_cast<HTTPS_Advert_Size**>(WH_ALLOC(sizeof(HTTPS_Advert_Size*))))) {
        size->width = static_cast<uint32_t>(width);
        size->height = static_cast<uint32_t>(height);
        slot->acceptedSizes[0] = size;
        // Set only after the entry is in place, so that the count never covers a missing element.
        slot->acceptedSizeCount = 1;
      } else {
        ReleaseRecord(size);
      }
    }
    // A mapped value of 0 skips the list: type 5 sends the list [6], while type 9 sends no
    // "accepted_creative_types" key.
    if (const int32_t mapped = MapCreativeType(creativeType)) {
      if ((slot->creativeTypes = OneValue(mapped))) slot->creativeTypeCount = 1;
    }
    if ((slot->interactionTypes = OneValue(1))) slot->interactionTypeCount = 1;
  }
  return request;
}

// The display and click reports differ only in their type.
CEMHttpRequest* CreateReportRequest(int type, const char* typeName, const WCHAR* uid, const WCHAR* cid,
                                    const WCHAR* reportUrl) {
  // A missing report address yields no request, and the null goes back through the exports'
  // lambdas.
  if (IsEmptyText(reportUrl)) return nullptr;
  // A null cid or uid becomes an empty value, but its key stays in the query: cid "7" with a null
  // uid ends in "?cid=7&uid=".
  const std::u16string url = std::u16string(reportUrl) + u"?cid=" + (cid ? cid : u"") + u"&uid=" + (uid ? uid : u"");
  // The limit includes the closing NUL, so 1023 characters still pass and 1024 are refused. The
  // check covers the finished address with its query, not just the caller's part.
  if (url.size() >= kReportUrlChars) return nullptr;
  CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_GET);
  if (!service) return nullptr;
  service->SetBody("", 0, 1);
  auto* request = new CEMHttpRequest(type, typeName, service);
  request->SetUrl(url.c_str());
  request->SetNeedToken(false);
  return request;
}

// Texts of a JSON array, in order; the count counts them.
void ReadTextArray(const Json::Value& array, WCHAR*** texts, int32_t* count) {
  // A value that is not an array is treated like an empty one, and both leave the member and its
  // count as they were.
  const Json::ArrayIndex n = array.isArray() ? array.size() : 0;
  if (n == 0) return;
  *texts = static_cast<WCHAR**>(WH_ALLOC(sizeof(WCHAR*) * n));
  *count = 0;
  // The count is already 0 here, so a failed allocation leaves a null list that matches its count.
  if (!*texts) return;
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    (*texts)[i] = JsonValueOSStringDup(array[i]);
    // Raised after the entry is stored, so the count covers only entries that have been written.
    ++*count;
  }
}

// A record member made by `make` when its key is met, then filled from the value.
template <class T, class Make, class Fill>
void ReadRecord(T** member, const Json::Value& value, Make make, Fill fill) {
  // The new record is made before the old one is released, so a failed allocation keeps the
  // earlier member.
  T* record = make();
  if (!record) return;
  ReleaseRecord(*member);
  *member = record;
  // Filling comes after attaching, so whatever the fill adds already hangs on the parent record
  // and is reachable from it.
  fill(record, value);
}

void ReadStyle(HTTPS_Advert_ButtonStyle* style, const Json::Value& object) {
  ReadFields(style,
             {WH_FIELD(HTTPS_Advert_ButtonStyle, "fontcol", Text, fontcol),
              WH_FIELD(HTTPS_Advert_ButtonStyle, "bgcol", Text, bgcol),
              WH_FIELD(HTTPS_Advert_ButtonStyle, "bordercol", Text, bordercol)},
             object);
}

void ReadSkip(HTTPS_Advert_SkipButton* skip, const Json::Value& object) {
  // Simple members go through the field table; a key it does not take is compared with the nested
  // ones, and an unknown key is ignored.
  WalkMembers(object, [&](const std::string& key, const Json::Value& value) {
    if (ReadField(skip, {WH_FIELD(HTTPS_Advert_SkipButton, "showflag", Bool, showflag)}, key, value)) return;
    if (key == "style") ReadRecord(&skip->style, value, HTTPS_Advert_ButtonStyle_New, ReadStyle);
  });
}

void ReadImage(HTTPS_Advert_Image* image, const Json::Value& object) {
  ReadFields(image,
             {WH_FIELD(HTTPS_Advert_Image, "url", Text, url), WH_FIELD(HTTPS_Advert_Image, "width", Int32, width),
              WH_FIELD(HTTPS_Advert_Image, "height", Int32, height)},
             object);
}

// Reads the advert's material. The scalar members come from the table, while the image and the
// four address lists need allocations of their own and are handled by key below it.
void ReadCreative(HTTPS_Advert_MaterialMeta* meta, const Json::Value& object) {
  WalkMembers(object, [&](const std::string& key, const Json::Value& value) {
    if (ReadField(meta,
                  {WH_FIELD(HTTPS_Advert_MaterialMeta, "creative_type", UInt32, creativeType),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "interaction_type", UInt32, interactionType),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "target_url", Text, targetUrl),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "download_url", Text, downloadUrl),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "title", Text, title),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "description", Text, description),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "ext", Text, ext),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "auth", UInt32, auth),
                   WH_FIELD(HTTPS_Advert_MaterialMeta, "cacheable", UInt32, cacheable)},
                  key, value))
      return;
    if (key == "image") ReadRecord(&meta->image, value, HTTPS_Advert_Image_New, ReadImage);
    else if (key == "win_notice_urls") ReadTextArray(value, &meta->winNoticeUrls, &meta->winNoticeUrlCount);
    else if (key == "show_urls") ReadTextArray(value, &meta->showUrls, &meta->showUrlCount);
    else if (key == "click_urls") ReadTextArray(value, &meta->clickUrls, &meta->clickUrlCount);
    else if (key == "skip_urls") ReadTextArray(value, &meta->skipUrls, &meta->skipUrlCount);
  });
}

// The middle level of the answer: the response reads "ad" through this function, which in turn
// hands "creative" to ReadCreative.
void ReadAd(HTTPS_Advert_Ad* ad, const Json::Value& object) {
  WalkMembers(object, [&](const std::string& key, const Json::Value& value) {
    if (ReadField(ad, {WH_FIELD(HTTPS_Advert_Ad, "id", Text, id)}, key, value)) return;
    if (key == "creative") ReadRecord(&ad->creative, value, HTTPS_Advert_MaterialMeta_New, ReadCreative);
  });
}

}  // namespace

// Writes the record as a compact JSON body and wraps it in a POST request. The record is only
// read, so it stays the caller's to release. Null comes back for a null record or when no service
// object could be made.
CEMHttpRequest* CreateRequestGetAdvert(const HTTPS_Advert_AdRequest* record, const int64_t* userValue) {
  if (!record) return nullptr;
  Json::Value body(Json::objectValue);
  Json::Value part;
  // One variable serves all three parts. This works because each writer replaces its whole value
  // when it returns true, and the value is used only then, so nothing of the app can turn up in
  // the device.
  if (record->app && WriteApp(record->app, &part)) body["app"] = part;
  if (record->device && WriteDevice(record->device, &part)) body["device"] = part;
  PutIfAny(body, "dfmt", record->dfmt);
  // The "imp" object is created by this assignment alone, so it is absent when the slot has
  // nothing to send.
  if (record->imp && record->imp->adslot && WriteSlot(record->imp->adslot, &part)) body["imp"]["adslot"] = part;
  PutIfAny(body, "uid", record->uid);
  PutIfAny(body, "cid", record->cid);

  CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_POST);
  if (!service) return nullptr;
  const std::string text = WriteJsonCompact(body);
  service->SetBody(text.c_str(), static_cast<int>(text.size()), 1);
  // DISK_KIND supplies two constructor arguments, the type and its name.
  auto* request = new CEMHttpRequest(DISK_KIND(HTTP_ADVERT_REQUEST), service);
  request->SetWebservoName(u"advert_url");
  request->SetSubUrl(u"");
  request->SetNeedToken(false);
  // The advert's answer has to be parsed, whereas the report requests set no handler because
  // theirs is not read.
  request->SetResponseHandler(OnHttpReceive);
  // Going through an unsigned type keeps the bit pattern and makes the shift bring in zeros. The
  // value 0x100000002 splits into low 2 and high 1, and -1 into two halves of 0xFFFFFFFF. A null
  // pointer is sent as 0, so a receiver cannot tell it from a real 0.
  const uint64_t value = userValue ? static_cast<uint64_t>(*userValue) : 0;
  PayloadLongLong* payload = Alloc_LongLongBuffer(static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
  request->SetUserData(payload);
  // Gives up this function's own hold on the payload, which must not be used after this point.
  ReleaseRecord(payload);
  return request;
}

CEMHttpRequest* CreateRequestAdvertDisplayRpy(const WCHAR* uid, const WCHAR* cid, const WCHAR* reportUrl) {
  // The macro fills both the type and the type name, so these four written arguments match the
  // five parameters.
  return CreateReportRequest(DISK_KIND(HTTP_ADVERT_DISPLAY_RPY), uid, cid, reportUrl);
}

CEMHttpRequest* CreateRequestAdvertClickRpy(const WCHAR* uid, const WCHAR* cid, const WCHAR* reportUrl) {
  return CreateReportRequest(DISK_KIND(HTTP_ADVERT_CLICK_RPY), uid, cid, reportUrl);
}

// Builds the response record from the answer's JSON. The return value is 1 only for a null output;
// 0 is also returned when the record could not be allocated, so a reader of the output has to
// check that a result is there.
int ParseHttpJsonAdvertRequest(HTTPS_Output* output, const Json::Value& root) {
  if (!output) {
    WH_LOG("unkown_error", "dstOutput is null");
    return 1;
  }
  HTTPS_Advert_AdResponse* response = HTTPS_Advert_AdResponse_New();
  if (!response) return 0;
  // Attached before the members are read, so an answer without any known key still delivers a
  // record, with its members as they were created.
  AttachResult(output, response);
  WalkMembers(root, [&](const std::string& key, const Json::Value& value) {
    if (ReadField(response,
                  {WH_FIELD(HTTPS_Advert_AdResponse, "id", Text, id),
                   WH_FIELD(HTTPS_Advert_AdResponse, "dsp_name", Text, dspName),
                   WH_FIELD(HTTPS_Advert_AdResponse, "expire_time", UInt32, expireTime),
                   WH_FIELD(HTTPS_Advert_AdResponse, "display_time", UInt32, displayTime),
                   WH_FIELD(HTTPS_Advert_AdResponse, "adslot", Text, adslot),
                   WH_FIELD(HTTPS_Advert_AdResponse, "creative_type", UInt32, creativeType),
                   WH_FIELD(HTTPS_Advert_AdResponse, "client_watermark", Bool, clientWatermark)},
                  key, value))
      return;
    // The two nested records are made only when their keys occur, so users of the response must
    // expect either of them to be null.
    if (key == "ad") ReadRecord(&response->ad, value, HTTPS_Advert_Ad_New, ReadAd);
    else if (key == "skip") ReadRecord(&response->skip, value, HTTPS_Advert_SkipButton_New, ReadSkip);
  });
  return 0;
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API LONG WINAPI HTTPS_GetAdvert(const WCHAR* uid, const WCHAR* cid, const WCHAR* slotId, const WCHAR* appId,
                                        int creativeType, int width, int height, const int64_t* userValue) {
  return Guarded([&] {
    // Null when the root record could not be allocated; CreateRequestGetAdvert then returns null
    // as well.
    HTTPS_Advert_AdRequest* record = FillAdvertRequest(uid, cid, slotId, appId, creativeType, width, height);
    CEMHttpRequest* request = CreateRequestGetAdvert(record, userValue);
    // The request carries the JSON text and not the record, so the tree can go before the request
    // is started.
    ReleaseRecord(record);
    return request;
  });
}

WEBHALL_API LONG WINAPI HTTPS_DisplayTextAdvertRpy(const WCHAR* uid, const WCHAR* cid, const WCHAR* reportUrl) {
  // An empty or overlong report address gives Guarded a null request.
  return Guarded([&] { return CreateRequestAdvertDisplayRpy(uid, cid, reportUrl); });
}

WEBHALL_API LONG WINAPI HTTPS_ClickTextAdvertRpy(const WCHAR* uid, const WCHAR* cid, const WCHAR* reportUrl) {
  // Differs from the display report only in the request type, by which result callbacks can tell
  // the two apart.
  return Guarded([&] { return CreateRequestAdvertClickRpy(uid, cid, reportUrl); });
}

}  // extern "C"
