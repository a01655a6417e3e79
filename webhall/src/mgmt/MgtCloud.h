// Cloud-message history answers: the messages of a conversation as the messaging library's
// own message records, with the conversation key the request asked for.
#pragma once

#include "common/XmlLookup.h"
#include "webhall/webpa.h"

namespace webhall {

// (root "items", record) -> 1, or 0 for a null argument; one entry per item.
int ParseCloudMessageSUC(XmlNode* root, WEBPS_CloudMessageSUCInfo* record);
int ParseCloudMessageMUC(XmlNode* root, WEBPS_CloudMessageMUCInfo* record);
int ParseCloudMessageGroup(XmlNode* root, WEBPS_CloudMessageGroupInfo* record);

}  // namespace webhall

// The result records' operations, as the other result records have them.
#define WEBHALL_DECLARE_CLOUD_RECORD(T) \
  T* T##_New(int count);                \
  void T##_Free(T* record);             \
  T* T##_Dup(const T* record);
WEBHALL_DECLARE_CLOUD_RECORD(WEBPS_CloudMessageSUCInfo)
WEBHALL_DECLARE_CLOUD_RECORD(WEBPS_CloudMessageMUCInfo)
WEBHALL_DECLARE_CLOUD_RECORD(WEBPS_CloudMessageGroupInfo)
#undef WEBHALL_DECLARE_CLOUD_RECORD
