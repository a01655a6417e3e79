// The offline message cache of the network core sends kept room and group messages again
// through the same operations the application calls; they are registered with it here,
// when the library loads, because the core sits below the operations.
#include "api/GroupSessionOperations.h"
#include "api/MessagingOperations.h"
#include "core/net/BriefMessagesCache.h"

namespace wirelane {
namespace {

struct OfflineReplayRegistration {
  OfflineReplayRegistration() { CBriefMessagesCache::RegisterSenders(&NWOA_MUC_SendMsg, &NWOA_GS_SendMsg); }
};
const OfflineReplayRegistration g_registration;

}  // namespace
}  // namespace wirelane
