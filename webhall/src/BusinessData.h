// The JSON inside a business message, read into the messaging library's record.
#pragma once

#include "records/NWOS.h"

namespace webhall {

// 0 when read; -1 for a null text or text that is not JSON (the record's first member then
// becomes 4).
int ParseJsonBusinessData(const char* json, NWOS_BusinessDataInfo* record);

}  // namespace webhall
