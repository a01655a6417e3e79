// The readers plug into the dispatcher when the library is loaded: message and presence
// stanzas, and the pushed notices of the namespaces that the dispatcher searches last.
#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/readers/MessageReaders.h"
#include "core/readers/NoticeReaders.h"
#include "core/readers/PresenceReaders.h"

namespace wirelane {
namespace {

struct ReaderRegistration {
  ReaderRegistration() {
    ENR_RegisterStanzaReaders(&ENR_ProcessMessage, &ENR_ProcessPresence);
    ENR_RegisterIqHandler("eicms:chat:history", &ENR_ProcesserUnreadMessage);
    ENR_RegisterIqHandler("eicms:msg_status", &ENR_ProcesserMsgReadStatus);
    ENR_RegisterIqHandler("eicms:dialog_stick", &ENR_ProcesserDialogStick);
    ENR_RegisterIqHandler("eicms:uconf", &ENR_ProcesserUConfig);
  }
};
const ReaderRegistration g_registration;

}  // namespace
}  // namespace wirelane
