#include "records/runtime/RecordDefine.h"
#include "records/types/QueryConfig.def"
#include "records/runtime/RecordRowsUndef.h"
