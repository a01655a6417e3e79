#include "records/runtime/RecordDefine.h"
#include "records/types/MediaSignal.def"
#include "records/runtime/RecordRowsUndef.h"
