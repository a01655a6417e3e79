#include "records/runtime/RecordDefine.h"
#include "records/types/MediaActions.def"
#include "records/runtime/RecordRowsUndef.h"
