// The offline message cache of the network core sends kept room and group messages again
// through the bodies of the operations the application calls, in the session that kept them
// (never the one current by then); they are registered with it here, when the library loads,
// because the core sits below the operations.
#include "api/GroupSessionOperations.h"
#include "api/MessagingOperations.h"
#include "core/net/BriefMessagesCache.h"

namespace wirelane {
namespace {

struct OfflineReplayRegistration {
  OfflineReplayRegistration() { CBriefMessagesCache::RegisterSenders(&NWO_MUC_SendKept, &NWO_GS_SendKept); }
};
const OfflineReplayRegistration g_registration;

}  // namespace
}  // namespace wirelane
