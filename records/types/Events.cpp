#include "records/runtime/RecordDefine.h"
#include "records/types/Events.def"
#include "records/runtime/RecordRowsUndef.h"
