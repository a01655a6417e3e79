#include "records/runtime/RecordDefine.h"
#include "records/types/OfflineEvents.def"
#include "records/runtime/RecordRowsUndef.h"
