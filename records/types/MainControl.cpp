#include "records/runtime/RecordDefine.h"
#include "records/types/MainControl.def"
#include "records/runtime/RecordRowsUndef.h"
