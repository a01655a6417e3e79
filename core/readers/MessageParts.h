// The parts of a message that several readers gather while they walk its extension
// children, owned until a record takes them.
#pragma once

#include <cstdint>

#include "core/readers/ReaderText.h"

namespace wirelane::readers {

// Mentions of one kind: an array of the extension's child count.
class Mentions {
 public:
  Mentions() = default;
  Mentions(const Mentions&) = delete;
  Mentions& operator=(const Mentions&) = delete;
  ~Mentions() { Reset(); }
  void Reset(NWOS_GS_AtBuddy* entries = nullptr, uint32_t count = 0);
  NWOS_GS_AtBuddy* entries = nullptr;
  uint32_t count = 0;
};

// Which extensions a reader takes; the others go its "not handled" way.
enum Part : uint32_t {
  kLocation = 1u << 0,
  kThumb = 1u << 1,
  kImageFormat = 1u << 2,
  kFriendcard = 1u << 3,
  kBusiness = 1u << 4,
  kUploadFile = 1u << 5,
  kRevoked = 1u << 6,
  kAutoReply = 1u << 7,
  kMentions = 1u << 8,
};

struct Attachments {
  Owned<NWOS_UserLocation> location;
  Owned<NWOS_MsgImageInfo> image;
  Owned<NWOS_Friendcard> friendcard;
  Owned<NWOS_BusinessDataInfo> business;
  Owned<NWOS_UploadFileInfo> upload;
  Mentions atTo;
  Mentions atAll;
  bool revoked = false;
  bool autoReply = false;

  // Reads one extension when its namespace is one of parts; false otherwise.
  bool Read(const char* xmlns, const XmlNode* x, uint32_t parts);
  // The mentions as one array, the "all" entries first; ownership goes to the caller.
  void TakeMentions(NWOS_GS_AtBuddy** entries, uint32_t* count);
};

// The font of a body: 0 then the attribute's entries, or 1 and nothing else without one.
void ReadBodyFont(const XmlNode* body, NWOS_FontInfo* font);

}  // namespace wirelane::readers
