#include "records/runtime/RecordDefine.h"
#include "records/types/UserGroups.def"
#include "records/runtime/RecordRowsUndef.h"
