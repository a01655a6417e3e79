// Helpers of the readers of the chat-history, pinned-dialog and recent-dialog answers.
#pragma once

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"

namespace wirelane {

// The query of a result in eicms:chat:history with action poll_list; null (logged) otherwise.
XmlNode* GetIQQueryNode(XmlNode* iq);
// The list child of a result's query in eicms:dialog_stick with action poll; null otherwise.
XmlNode* GetIQNode(XmlNode* iq);
// Fills one recent-dialog record from its dialog element.
void Parse_LastDialog(NWOS_LastDialog* dialog, XmlNode* node);

}  // namespace wirelane
