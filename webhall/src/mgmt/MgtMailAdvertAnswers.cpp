/*
 * Turns the XML answers of the mail and advert requests into their WEBPS records. Each parser
 * refuses a null root or record with 0, reads the envelope first and then returns 1 whatever the
 * envelope held, so a caller has to judge the outcome from the record and not from the result. The
 * two list answers go on to fill an array and its count through ReadList and a lambda that reads
 * one item; the other two take nothing beyond the envelope.
 */
#include "basewell/basewell.h"
#include "mgmt/MgtAnswers.h"
#include "mgmt/MgtReading.h"

namespace webhall {

int ParseMail_GetPreview(XmlNode* root, WEBPS_MailPreview* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  ReadList(Child(root, "mail-list"), "item", 1, &record->mails, &record->count, WEBPS_MailPreviewInfo_New,
           [](const XmlNode* item, WEBPS_MailPreviewInfo* mail) {
             mail->state = AttrInt(item, "state");
             mail->hasAttach = AttrInt(item, "has_attach");
             mail->id = ReadInt64(item, "id");
             ReadOwned(item, "subject", &mail->subject);
             ReadOwned(item, "url", &mail->url);
             ReadOwned(item, "abstract", &mail->abstractText);
             // Milliseconds become local seconds: 1700000000000 with an offset of 28800 gives
             // 1700028800. An absent or empty element leaves the field as the new record had it.
             if (const char* created = ChildText(item, "create_time"); created && *created)
               mail->createTime = TextToInt64(created) / 1000 + PALA_GetTimeZone();
             if (const XmlNode* from = Child(item, "from")) {
               AttrOwned(from, "uid", &mail->senderUid);
               AttrOwned(from, "mail_addr", &mail->senderMailAddr);
               // The name is the text of the from element itself, and the record takes over the
               // buffer that TextToOwned allocates.
               if (from->text) mail->senderName = TextToOwned(from->text);
             }
           });
  return 1;
}

int ParseMail_SetState(XmlNode* root, WEBPS_SetMailState_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  return 1;
}

int ParseAdvert_GetAdvert(XmlNode* root, WEBPS_Advert* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  // Without an update element both fields keep the values the new record came with.
  if (const XmlNode* update = Child(root, "update")) {
    record->pollT = AttrInt(update, "poll_t");
    record->reportT = AttrInt(update, "report_t");
  }
  ReadList(Child(root, "items"), "item", 1, &record->adverts, &record->count, WEBPS_AdvertInfo_New,
           [](const XmlNode* item, WEBPS_AdvertInfo* advert) {
             ReadOwned(item, "id", &advert->id);
             ReadOwned(item, "subject", &advert->subject);
             ReadOwned(item, "url", &advert->url);
             ReadOwned(item, "text1", &advert->text1);
             ReadOwned(item, "text2", &advert->text2);
           });
  return 1;
}

int ParseAdvert_ReportAdvertView(XmlNode* root, WEBPS_AdvertView_Res* record) {
  if (!root || !record) return 0;
  ReadEnvelope(root, record);
  return 1;
}

}  // namespace webhall
