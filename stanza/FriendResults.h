// The friend answers and pushes: the readers of a friend's card and company, the pushed
// friend events (registered with the IQ dispatcher when the library loads) and the friend
// part of a sync answer.
#pragma once

#include <cstdint>

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;

// The code of a friend error condition name (700 to 712), or 0 for another name.
int32_t FriendErrorCode(const char* condition);

// Fill an existing card or company record from its element; a text read again replaces
// (and releases) the one read before.
void Friend_ParseVCardInfo(NWOS_FriendVCard* card, XmlNode* vcard);
void Friend_ParseCorpInfo(NWOS_FriendCorpInfo* corp, XmlNode* company);

// A pushed eicms:friend:event: a friend request (263), an accepted request (264) or a
// message action (265), delivered with error 0.
void ENR_ProFriendEvent(XmlNode* iq, CNetworkProc* proc);

// One <friend> element of a sync answer into the friend members of `sync`; 0, or -1 when
// the element has no type or one not known. Texts and the user list set by an earlier
// element are released before they are replaced.
int32_t SYNC_FriendProcess(XmlNode* friendNode, NWOS_SyncInfo* sync);

}  // namespace wirelane
