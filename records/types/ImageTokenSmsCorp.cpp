#include "records/runtime/RecordDefine.h"
#include "records/types/ImageTokenSmsCorp.def"
#include "records/runtime/RecordRowsUndef.h"
