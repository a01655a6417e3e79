#include "records/runtime/RecordDefine.h"
#include "records/types/FileTransfer.def"
#include "records/runtime/RecordRowsUndef.h"
