#include "records/runtime/RecordDefine.h"
#include "records/types/GroupHistoryFiles.def"
#include "records/runtime/RecordRowsUndef.h"
