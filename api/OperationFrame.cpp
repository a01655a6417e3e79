/*
 * Fails an operation whose stanza the full send queue refused, logging it and invalidating the
 * requests registered on this thread since the watch was built.
 */
#include "api/OperationFrame.h"

namespace wirelane {

NWOA_RESULT NWO_SendWatch::Fail(const char* operation) const {
  LOGA_logA("Wirelane", __FILE__, __LINE__, operation, "nontrace", "client_debug", 0,
            "the send queue is full: nothing more is taken until the connection sends again");
  for (uint64_t index = m_ids; index < RequestIdsTakenOnThisThread(); ++index)
    if (const int32_t id = RequestIdTakenOnThisThread(index)) CRequestList::IqInvalid(id);
  return NWOA_RESULT_FAILED;
}

}  // namespace wirelane
