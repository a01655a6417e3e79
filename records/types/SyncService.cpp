#include "records/runtime/RecordDefine.h"
#include "records/types/SyncService.def"
#include "records/runtime/RecordRowsUndef.h"
