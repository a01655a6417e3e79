// The request classes of file transfer (the catalogue's FILETRANS rows, core/net/RequestClasses.def),
// defined here with their readers (filetrans/FileTransferAnswers.cpp).
//   #include "filetrans/FileRequestClasses.h"
//   auto* request = new CIqSendFile(proc, kind);
//   CRequestList::Add(request);
#pragma once

#include "core/net/RequestClasses.h"

namespace wirelane {

#define REQUEST_CLASS_FIXED_FILETRANS REQUEST_CLASS_FIXED
#define REQUEST_CLASS_GIVEN_FILETRANS REQUEST_CLASS_GIVEN
#define REQUEST_CLASS_FIXED_STANZA REQUEST_CLASS_SKIP
#define REQUEST_CLASS_GIVEN_STANZA REQUEST_CLASS_SKIP
#include "core/net/RequestClassRows.inc"

// The reader of the group file space's download-by-image answer, which the stanza readers
// register when the library loads (they share its record texts with the other group answers).
using GroupImageAnswerReader = void (*)(CRequest& request, XmlNode* iq, CNetworkProc* proc);
void FT_SetGroupImageAnswerReader(GroupImageAnswerReader reader);

}  // namespace wirelane
