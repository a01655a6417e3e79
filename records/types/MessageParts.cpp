#include "records/runtime/RecordDefine.h"
#include "records/types/MessageParts.def"
#include "records/runtime/RecordRowsUndef.h"
