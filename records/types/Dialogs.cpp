#include "records/runtime/RecordDefine.h"
#include "records/types/Dialogs.def"
#include "records/runtime/RecordRowsUndef.h"
