#include "records/runtime/RecordDefine.h"
#include "records/types/UserTransferCache.def"
#include "records/runtime/RecordRowsUndef.h"
