#include "records/runtime/RecordDefine.h"
#include "records/types/Connection.def"
#include "records/runtime/RecordRowsUndef.h"
