// The handlers of pushed service notices, events and messages plug into the IQ
// dispatcher when the library loads.
#include "core/dispatch/IqDispatch.h"
#include "stanza/NoticeService.h"
#include "stanza/PushEvents.h"
#include "stanza/PushMessages.h"

namespace wirelane {
namespace {

struct PushRegistration {
  PushRegistration() {
    ENR_RegisterIqHandler("eicms:msg", &ENR_ProEicmsMsg);
    ENR_RegisterIqHandler("eicms:sys_msg", &ENR_ProEicmsSysMsg);
    ENR_RegisterIqHandler("eicms:stop_service", &ENR_ProEicmsStopService);
    ENR_RegisterIqHandler("eicms:login_notice", &ENR_ProEicmsLoginNotice);
    ENR_RegisterIqHandler("eicms:event", &ENR_ProEicmsEvent);
    ENR_RegisterIqHandler("eicms:gs:ft", &ENR_ProEicmsGSFT);
  }
};
const PushRegistration g_registration;

}  // namespace
}  // namespace wirelane
