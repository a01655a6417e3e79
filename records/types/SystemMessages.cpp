#include "records/runtime/RecordDefine.h"
#include "records/types/SystemMessages.def"
#include "records/runtime/RecordRowsUndef.h"
