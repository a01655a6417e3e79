/*
 * Routes a received element by its name. A message or presence goes through a reader pointer held
 * in an atomic, so readers can be exchanged while another thread dispatches.
 */
#include "core/dispatch/StanzaEntry.h"

#include <atomic>
#include <cstring>

#include "core/dispatch/IqDispatch.h"

namespace wirelane {

namespace {
std::atomic<StanzaReader> messageReader{nullptr};
std::atomic<StanzaReader> presenceReader{nullptr};
}  // namespace

void ENR_RegisterStanzaReaders(StanzaReader message, StanzaReader presence) {
  messageReader = message;
  presenceReader = presence;
}

bool ENR_DispatchStanza(XmlNode* stanza, CNetworkProc* proc) {
  if (!stanza || !stanza->name) return false;
  if (std::strcmp(stanza->name, "iq") == 0) {
    ENR_ProcessIq(stanza, proc);
    return true;
  }
  StanzaReader reader = nullptr;
  if (std::strcmp(stanza->name, "message") == 0) {
    reader = messageReader;
  } else if (std::strcmp(stanza->name, "presence") == 0) {
    reader = presenceReader;
  } else {
    return false;
  }
  // The pointer was read once into a local, so it cannot turn null between this test and the call.
  // With no reader the result is still true.
  if (reader) reader(stanza, proc);
  return true;
}

}  // namespace wirelane
