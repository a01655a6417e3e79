#include "records/runtime/RecordDefine.h"
#include "records/types/BasicValues.def"
#include "records/runtime/RecordRowsUndef.h"
