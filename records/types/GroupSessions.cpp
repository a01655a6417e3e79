#include "records/runtime/RecordDefine.h"
#include "records/types/GroupSessions.def"
#include "records/runtime/RecordRowsUndef.h"
