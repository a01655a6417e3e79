#include "records/runtime/RecordDefine.h"
#include "records/types/StickUnreadRead.def"
#include "records/runtime/RecordRowsUndef.h"
