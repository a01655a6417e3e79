// Folder sharing as it arrives: the question a peer asks about a shared folder, the
// chunks of a folder's profile that answer it, and the readers that unpack a chunk
// (Base64, then the side library's uncompressing, then the profile XML) into records.
#pragma once

#include <cstdint>

#include "core/xml/XmlNode.h"

struct NWOS_FShareFolder;
struct NWOS_FShareFolderInfo;

namespace wirelane {

class CNetworkProc;

// The push handler of eicms:media data: a "get" is a question, anything else a further
// answer chunk (raised with the media error code when it carries an error instead).
void ENR_ProEicmsMediaData(XmlNode* iq, CNetworkProc* proc);
void ENR_ProFShareQuery(XmlNode* iq, CNetworkProc* proc);
void ENR_ProFShareFolderData(CNetworkProc* proc, XmlNode* iq);

// Reads one answer chunk into info: the header always (when the chunk names it), the
// entries when the profile could be unpacked and read (1); 0 otherwise.
int32_t ENR_ParseFillShareFolderProfile(int32_t* index, XmlNode* iq, NWOS_FShareFolderInfo* info, int32_t* count);
// A completed top-level element of a profile: "profile" fills info's entries.
void ENR_OnShareFolderProfile(XmlNode* element, void* info);
// One "d" or "f" element into entry (1); 0 for any other element.
int32_t ENR_ParseFShareEntry(const XmlNode* element, NWOS_FShareFolder* entry);

// A profile chunk grows to at most this many bytes when unpacked; a larger one is not read.
constexpr int32_t kMaxProfileBytes = 32 * 1024 * 1024;

}  // namespace wirelane
