#include "records/runtime/RecordDefine.h"
#include "records/types/RoomEventsCallback.def"
#include "records/runtime/RecordRowsUndef.h"
