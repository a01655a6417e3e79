#include "records/runtime/RecordDefine.h"
#include "records/types/GroupJoinSearch.def"
#include "records/runtime/RecordRowsUndef.h"
