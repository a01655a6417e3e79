#include "records/runtime/RecordDefine.h"
#include "records/types/ExternalContacts.def"
#include "records/runtime/RecordRowsUndef.h"
