#include "records/runtime/RecordDefine.h"
#include "records/types/Friends.def"
#include "records/runtime/RecordRowsUndef.h"
