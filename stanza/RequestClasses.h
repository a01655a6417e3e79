// The request classes (core/net/RequestClasses.def): those of file transfer
// (filetrans/FileRequestClasses.h) and the catalogue's STANZA rows, defined here with their
// readers in stanza/.
//   #include "stanza/RequestClasses.h"
//   NWO_AddRequest<CIqGetvCard>(proc, std::make_unique<CParam_WString>(jid));
#pragma once

#include "core/net/RequestClasses.h"
#include "filetrans/FileRequestClasses.h"

namespace wirelane {

#define REQUEST_CLASS_FIXED_STANZA REQUEST_CLASS_FIXED
#define REQUEST_CLASS_GIVEN_STANZA REQUEST_CLASS_GIVEN
#define REQUEST_CLASS_FIXED_FILETRANS REQUEST_CLASS_SKIP
#define REQUEST_CLASS_GIVEN_FILETRANS REQUEST_CLASS_SKIP
#include "core/net/RequestClassRows.inc"

}  // namespace wirelane
