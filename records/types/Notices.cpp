#include "records/runtime/RecordDefine.h"
#include "records/types/Notices.def"
#include "records/runtime/RecordRowsUndef.h"
