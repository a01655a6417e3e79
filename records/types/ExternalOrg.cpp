#include "records/runtime/RecordDefine.h"
#include "records/types/ExternalOrg.def"
#include "records/runtime/RecordRowsUndef.h"
