#include "records/runtime/RecordDefine.h"
#include "records/types/VCardOption.def"
#include "records/runtime/RecordRowsUndef.h"
