#include "records/runtime/RecordDefine.h"
#include "records/types/TimeSwitchAccounts.def"
#include "records/runtime/RecordRowsUndef.h"
