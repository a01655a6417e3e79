#include "records/runtime/RecordDefine.h"
#include "records/types/Sending.def"
#include "records/runtime/RecordRowsUndef.h"
