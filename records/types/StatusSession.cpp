#include "records/runtime/RecordDefine.h"
#include "records/types/StatusSession.def"
#include "records/runtime/RecordRowsUndef.h"
