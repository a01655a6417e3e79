#include "records/runtime/RecordDefine.h"
#include "records/types/ChatRooms.def"
#include "records/runtime/RecordRowsUndef.h"
