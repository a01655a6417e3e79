#include "records/runtime/RecordDefine.h"
#include "records/types/Organisation.def"
#include "records/runtime/RecordRowsUndef.h"
