// Readers of the extension elements ("x" children) that messages and history results
// carry: location, image thumbnails, friend cards, application summaries, uploaded files
// and mentions. Each gives a new record (freed with its type's Free) or fills one.
#pragma once

#include <cstdint>

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

// A "location" element into record (which keeps what it held before for absent parts).
void ENR_ParseLocation(const XmlNode* location, NWOS_UserLocation* record);
// An "eicms:thumb_msg" element; null for a null node.
NWOS_MsgImageThumb* ENR_ParseMsgImageThumb(const XmlNode* x);
// An "eicms:friend_card" element.
NWOS_Friendcard* parse_Friendcard(const XmlNode* x);
int32_t parse_FriendcardItem(const XmlNode* item, NWOS_FriendcardItem* entry);
// An "eicms:app_summary" element; null without a positive module id.
NWOS_BusinessDataInfo* ParseBusinessInfo(const XmlNode* x);
// The same, optionally taking any module id (stored message history keeps them all).
NWOS_BusinessDataInfo* ReadBusinessInfo(const XmlNode* x, bool requireModuleId);
// An "eicms:upload_file" element; null without its "file" child.
NWOS_UploadFileInfo* ENR_ParseUploadFile(const XmlNode* x);
// "eicms:at_to" and "eicms:at_all": one entry per child of the element (its child count is
// the array's count), or null when it has none.
NWOS_GS_AtBuddy* ENR_ParseAtBuddy(const XmlNode* x);
NWOS_GS_AtBuddy* ENR_ParseAtAll(const XmlNode* x);

}  // namespace wirelane
