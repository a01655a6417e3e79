// Media signalling operations: the session start, transport candidates, channel choice,
// acceptance, end, transfer completion, remote control, conference members, relays, and
// the answers to signals received. A signal addressed to the user's own JID is not sent:
// the callback its receiver would get is raised at once on the calling thread.
#pragma once

#include "api/NWOA.h"

// Answer types of NWOA_Media_ProIQResult.
enum NWOE_MEDIA_IQRESULT : int32_t {
  MEDIA_IQRESULT_NONE = 1,
  MEDIA_IQRESULT_ACCEPT = 2,
  MEDIA_IQRESULT_FT_START = 3,
  MEDIA_IQRESULT_START_ERROR = 4,
  MEDIA_IQRESULT_TMINFO = 5,
  MEDIA_IQRESULT_TMACCEPT = 6,
  MEDIA_IQRESULT_MEMBER_OVER_LIMIT = 7,
  MEDIA_IQRESULT_FSHARE_START = 8,
};

extern "C" {
WIRELANE_API NWOA_RESULT NWOA_Media_StartSession(const NWOS_Media_StartSessionInfo* info);
WIRELANE_API NWOA_RESULT NWOA_Media_SendTMInfo(const NWOS_Media_TransportInfo* info);
WIRELANE_API NWOA_RESULT NWOA_Media_ActiveChannel(const NWOS_Media_TransportInfo* info);
WIRELANE_API NWOA_RESULT NWOA_Media_AcceptSession(const NWOS_Media_AcceptSession* info);
WIRELANE_API NWOA_RESULT NWOA_Media_TerminateSession(const NWOS_Media_TerminateSession* info);
WIRELANE_API NWOA_RESULT NWOA_Media_TransCompleted(const NWOS_Media_TransCompleted* info);
WIRELANE_API NWOA_RESULT NWOA_Media_RCHControl(const NWOS_Media_RCHControl* info);
WIRELANE_API NWOA_RESULT NWOA_Media_SendConferenceMemberInfo(const NWOS_Media_CFMemberAction* info);
WIRELANE_API NWOA_RESULT NWOA_Media_OpenRelay(const NWOS_Media_OpenRelay* relay);
WIRELANE_API NWOA_RESULT NWOA_Media_CloseRelay(const NWOS_Media_CloseRelay* relay);
WIRELANE_API NWOA_RESULT NWOA_Media_ProIQResult(const WCHAR* peerJid, const WCHAR* peerResource, const WCHAR* iqId,
                                                const WCHAR* sid, int32_t answerType, const void* answer);
WIRELANE_API NWOA_RESULT NWOA_Media_ProError(const WCHAR* peerJid, const WCHAR* iqId, int32_t code, int32_t detail);
}
