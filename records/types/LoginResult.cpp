#include "records/runtime/RecordDefine.h"
#include "records/types/LoginResult.def"
#include "records/runtime/RecordRowsUndef.h"
