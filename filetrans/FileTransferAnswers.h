// The readers of the file-transfer answers and the handler of pushed eicms:ft IQs.
#pragma once

#include <cstdint>

#include "records/NWOS.h"

namespace wirelane {

struct XmlNode;
class CNetworkProc;
class CRequest;

// The upload start answers (create-task, get-token, upload): 1 read, 0 not; the record is
// made first and handed out in either case (the caller frees it on 0).
int32_t ENR_FT_ParseSendStart(XmlNode* iq, NWOS_FS_StartInfo** out);
// The download start answers (download, get-token): 1 read, 0 not; *out is made once
// the answer is a result (the caller frees it on 0).
int32_t ENR_FT_ParseRecvStart(XmlNode* iq, NWOS_FR_StartInfo** out);
// The image download answers (download_msg_file, download_img_file) of a request; the
// group form also takes the group namespace.
void FT_ReadImageAnswer(CRequest& request, XmlNode* iq, CNetworkProc* proc, bool group);
// A pushed eicms:ft "set": "push" offers a file, "notify" is a receiver's answer.
void ENR_ProEicmsFT(XmlNode* iq, CNetworkProc* proc);
void ENR_FT_ProFileComing(XmlNode* iq, CNetworkProc* proc);
void ENR_FT_ProRecvStatus(XmlNode* iq, CNetworkProc* proc);

}  // namespace wirelane
