/*
 * Turns message records (image thumbnails, image ids, friend cards, app summaries, uploaded files)
 * into XML extension elements, each an <x> whose xmlns names its kind. Each builder gathers its
 * markup in a local string and appends it to the caller's string once at the end, so an early
 * return leaves no half-written element there. Image bytes go in as base64. The functions return
 * nothing: input that can't be used is left out, at most with a log line. NPF_AppendMsgImageXInfo
 * only chains the two image builders, and their order matters.
 */
#include "core/dispatch/ExtensionXml.h"

#include <string>

#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"

namespace wirelane {

namespace {

// Null and empty count alike as no text.
bool HasText(const WCHAR* text) { return text && *text; }

// name='escaped text', always written.
void AppendAttribute(std::string& out, const char* name, const WCHAR* text) {
  const CXMLEncodeString escaped(text);
  out += ' ';
  out += name;
  out += "='";
  out += escaped.c_str();
  out += '\'';
}

}  // namespace

// Writes one <x> per usable thumbnail. A bad entry is logged and skipped without stopping the
// rest: of three thumbs whose second has no buffer, the first and third are still written.
void NPF_CreateMsgImageThumbXml(NWOS_MsgImageThumb* const* thumbs, int32_t count, CKTStringA* out) {
  if (!out) {
    WL_LOG("unkown_error", "xml_xmlns_x is null");
    return;
  }
  // Unlike the other builders, this one assigns to the output before it appends, and does so even
  // when the checks below then return. Call it ahead of anything that appends to the same string.
  out->assign(nullptr);
  if (!thumbs) {
    WL_LOG("unkown_error", "ppImageThumb is null");
    return;
  }
  if (count <= 0) {
    WL_LOG("unkown_error", "nImageThumbNum = %d", count);
    return;
  }
  std::string xml;
  for (int32_t i = 0; i < count; ++i) {
    const NWOS_MsgImageThumb* thumb = thumbs[i];
    if (!thumb) {
      WL_LOG("unkown_error", "ppImageThumb[%d] is null", i);
      continue;
    }
    const NWOS_ImageBuffer* image = thumb->pImageBuffer;
    if (!image) {
      WL_LOG("unkown_error", "pBuffer is null");
      continue;
    }
    if (!image->pBuffer) {
      WL_LOG("unkown_error", "pImageThumb is null");
      continue;
    }
    if (image->length == 0) {
      WL_LOG("unkown_error", "pImageThumb->length = %u", image->length);
      continue;
    }
    const std::string base64 = Base64Text(image->pBuffer, image->length);
    if (base64.empty()) {
      WL_LOG("unkown_error", "img_base64_buffer is null");
      continue;
    }
    xml += "<x xmlns='eicms:thumb_msg'><type>";
    const CXMLEncodeString type(image->pstrType);
    // A missing type doesn't drop the thumbnail; its <type> element is written empty.
    if (type.get()) {
      xml += type.get();
    } else {
      WL_LOG("unkown_error", "pstrType is null");
    }
    xml += "</type>";
    // The id is optional: without one the <imgid> element is left out, and the image is still
    // sent.
    if (HasText(thumb->pszImageID)) {
      const CXMLEncodeString id(thumb->pszImageID);
      if (id.get()) {
        xml += "<imgid>";
        xml += id.get();
        xml += "</imgid>";
      } else {
        WL_LOG("client_debug", "Image id converter failed");
      }
    } else {
      WL_LOG("client_debug", "Image id is null");
    }
    xml += thumb->bIncludePhoto ? "<include_photo>1</include_photo>" : "<include_photo>0</include_photo>";
    xml += "<binval>" + base64 + "</binval></x>";
  }
  out->append(xml.c_str());
}

// Writes the ids as one escaped text, without splitting them; any nonzero `orig` selects 'orig',
// zero 'comp'.
void NPF_CreateMsgImageFromatXml(const WCHAR* ids, uint8_t orig, CKTStringA* out) {
  if (!ids || !out) return;
  const CXMLEncodeString escaped(ids);
  if (!escaped.get()) {
    WL_LOG("unkown_error", "PALA_TextEncode2 error");
    return;
  }
  std::string xml = "<x xmlns='eicms:img_format'>";
  xml += orig ? "<imgids format='orig'>" : "<imgids format='comp'>";
  xml += escaped.get();
  xml += "</imgids></x>";
  out->append(xml.c_str());
}

void NPF_AppendMsgImageXInfo(const NWOS_MsgImageInfo* info, CKTStringA* out) {
  if (!info || !out) return;
  // Thumbnails go first because their builder assigns to `out`; after the id element it would act
  // on that text too. The test also keeps a message without thumbnails from being logged as an
  // error.
  if (info->ppImageThumb && info->nImageThumbNum > 0) {
    NPF_CreateMsgImageThumbXml(info->ppImageThumb, static_cast<int32_t>(info->nImageThumbNum), out);
  }
  if (info->pszImageIds) NPF_CreateMsgImageFromatXml(info->pszImageIds, info->bOrigFormat, out);
}

void NPF_AppendCreateFriendcardXInfo(const NWOS_Friendcard* cards, CKTStringA* out) {
  if (!cards || cards->friendcard_count == 0 || !out) return;
  std::string xml = "<x xmlns='eicms:friend_card'>";
  // A nonzero count with a null array ends the loop at once and gives an <x> with no cards.
  for (uint32_t i = 0; cards->friendcards && i < cards->friendcard_count; ++i) {
    const NWOS_FriendcardItem& card = cards->friendcards[i];
    xml += "<friend_card>";
    AppendXmlElement(xml, "jid", card.jid);
    AppendXmlElement(xml, "account", card.account);
    AppendXmlElement(xml, "name", card.name);
    // A photo needs a type, data, a nonzero length and a base64 result; failing any of these, the
    // card goes out without it.
    if (HasText(card.photo.pstrType)) {
      if (!card.photo.imageData) {
        WL_LOG("client_debug", "The image data is null");
      } else if (card.photo.length == 0) {
        WL_LOG("client_debug", "the photo data size is zero");
      } else {
        const std::string base64 = Base64Text(card.photo.imageData, card.photo.length);
        if (base64.empty()) {
          WL_LOG("client_debug", "failed endode photo data to base64");
        } else {
          const CXMLEncodeString type(card.photo.pstrType);
          xml += std::string("<photo><type>") + type.c_str() + "</type><binval>" + base64 + "</binval></photo>";
        }
      }
    }
    // Either field is enough: a card with only corp_id 7 gives <corp cid='7'/>.
    if (HasText(card.corp_name) || HasText(card.corp_id)) {
      xml += "<corp";
      if (HasText(card.corp_name)) AppendAttribute(xml, "name", card.corp_name);
      if (HasText(card.corp_id)) AppendAttribute(xml, "cid", card.corp_id);
      xml += "/>";
    }
    xml += "</friend_card>";
  }
  xml += "</x>";
  out->append(xml.c_str());
}

void NPF_AppendAppSummaryXInfo(const NWOS_BusinessDataInfo* data, CKTStringA* out) {
  if (!data || data->module_id <= 0 || !out) return;
  std::string xml = "<x xmlns='eicms:app_summary'>";
  // The module id is written only together with a name; without one the summary carries neither.
  if (HasText(data->module_name)) {
    const CXMLEncodeString name(data->module_name);
    xml += "<module id='" + std::to_string(data->module_id) + "'>" + name.c_str() + "</module>";
  }
  AppendXmlElement(xml, "title", data->title);
  AppendXmlElement(xml, "content", data->content);
  AppendXmlElement(xml, "owner", data->owner);
  if (const NWOS_URLQueryPara* link = data->url_query_parameter) {
    xml += "<url_query_parameter>";
    AppendXmlElement(xml, "relative_url", link->relative_url);
    xml += "<local_config>";
    // <local_config> is written even when the record has none, and is then empty.
    if (const NWOS_LocalConfig* local = link->local_config) {
      AppendXmlElement(xml, "relative_url_key", local->relative_url_key);
      AppendXmlElement(xml, "query_parameter", local->query_parameter);
    }
    xml += "</local_config></url_query_parameter>";
  }
  xml += "</x>";
  out->append(xml.c_str());
}

void NPF_AppendUploadFileXInfo(const NWOS_UploadFileInfo* file, CKTStringA* out) {
  if (!file || !out) return;
  std::string xml = "<x xmlns='eicms:upload_file'><file";
  AppendAttribute(xml, "sid", file->sid);
  AppendAttribute(xml, "name", file->filename);
  xml += " size='" + std::to_string(file->size) + "'";
  AppendAttribute(xml, "hash", file->hash);
  xml += "></file></x>";
  out->append(xml.c_str());
}

}  // namespace wirelane
