#include "records/runtime/RecordDefine.h"
#include "records/types/GroupMembership.def"
#include "records/runtime/RecordRowsUndef.h"
