// The extension elements ("x" children) that the message senders append to a message:
// image thumbnails, image format, friend cards, application summary and uploaded file.
// Every text is written XML-escaped.
#pragma once

#include <cstdint>

#include "core/kit/KTString.h"

struct NWOS_MsgImageThumb;
struct NWOS_MsgImageInfo;
struct NWOS_Friendcard;
struct NWOS_BusinessDataInfo;
struct NWOS_UploadFileInfo;

namespace wirelane {

// Replaces *out with one eicms:thumb_msg element per usable thumbnail.
void NPF_CreateMsgImageThumbXml(NWOS_MsgImageThumb* const* thumbs, int32_t count, CKTStringA* out);
// Appends the eicms:img_format element of the image ids (format orig or comp).
void NPF_CreateMsgImageFromatXml(const WCHAR* ids, uint8_t orig, CKTStringA* out);
void NPF_AppendMsgImageXInfo(const NWOS_MsgImageInfo* info, CKTStringA* out);
void NPF_AppendCreateFriendcardXInfo(const NWOS_Friendcard* cards, CKTStringA* out);
void NPF_AppendAppSummaryXInfo(const NWOS_BusinessDataInfo* data, CKTStringA* out);
void NPF_AppendUploadFileXInfo(const NWOS_UploadFileInfo* file, CKTStringA* out);

}  // namespace wirelane
