// The friend operations. Each returns the new request's id (above 10), or -1 when it
// registered nothing (no logged-in process object, or a required text missing); the
// answer reaches the application's callback with the request's kind.
#pragma once

#include "api/NWOA.h"

extern "C" {
// The context text of the first four comes back as the callback's input.
WIRELANE_API int32_t NWOA_FriendSearch(const WCHAR* key, const WCHAR* context);
WIRELANE_API int32_t NWOA_FriendAdd(const WCHAR* user, const WCHAR* context);
WIRELANE_API int32_t NWOA_FriendApply(const WCHAR* user, const WCHAR* description, const WCHAR* context);
WIRELANE_API int32_t NWOA_FriendRequestAccept(const WCHAR* user, const WCHAR* context);
WIRELANE_API int32_t NWOA_FriendRemove(const WCHAR* user);
WIRELANE_API int32_t NWOA_FriendDeleteMessage(const WCHAR* ids);
WIRELANE_API int32_t NWOA_FriendSetMessageReceived(const WCHAR* ids);
WIRELANE_API int32_t NWOA_FriendPollMessage(const WCHAR* ids);
WIRELANE_API int32_t NWOA_FriendPollList(const WCHAR* version);
WIRELANE_API int32_t NWOA_FriendPollVCard(const WCHAR* jid);
WIRELANE_API int32_t NWOA_FriendPollCorpInfo(const WCHAR* companyId);
WIRELANE_API int32_t NWOA_FriendSetting(int32_t canBeFound, int32_t byMobile);
WIRELANE_API int32_t NWOA_FriendPollSetting();
WIRELANE_API int32_t NWOA_FriendBlacklistAdd(const WCHAR* jid);
WIRELANE_API int32_t NWOA_FriendBlacklistRemove(const WCHAR* jid);
WIRELANE_API int32_t NWOA_FriendBlacklistPoll(const WCHAR* version);
WIRELANE_API int32_t NWOA_FriendStatusPoll();
// The contacts text goes into the stanza as ready markup.
WIRELANE_API int32_t NWOA_FriendContactAdd(const WCHAR* contacts, const WCHAR* deviceId, const WCHAR* code);
WIRELANE_API int32_t NWOA_FriendContactRemove(const WCHAR* contacts, const WCHAR* deviceId, const WCHAR* code);
WIRELANE_API int32_t NWOA_FriendContactGet(const WCHAR* contacts, const WCHAR* deviceId, const WCHAR* code);
}
