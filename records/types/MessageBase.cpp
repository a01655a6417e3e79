#include "records/runtime/RecordDefine.h"
#include "records/types/MessageBase.def"
#include "records/runtime/RecordRowsUndef.h"
