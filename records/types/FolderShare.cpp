#include "records/runtime/RecordDefine.h"
#include "records/types/FolderShare.def"
#include "records/runtime/RecordRowsUndef.h"
