// The type test that the room, offline, token, vCard and SMS readers start with.
#pragma once

#include <cstring>

#include "core/dispatch/Request.h"
#include "core/xml/XmlNode.h"

namespace wirelane {

enum class AnswerGate {
  MissingLeavesAlone,      // no type: the request is delivered as it stands
  MissingIsError,          // no type: the error reader
  MissingOrNoFromIsError,  // no type or no sender: the error reader
};

// True when the answer is a result to read. An error answer (and a missing type or
// sender where the gate says so) goes to the request's error reader; any other type
// leaves the request as it stands.
inline bool AdmitAnswer(CRequest& request, XmlNode* iq, CNetworkProc* proc, AnswerGate gate) {
  const char* type = xml_GetAttr(iq, "type");
  const bool noFrom = gate == AnswerGate::MissingOrNoFromIsError && !xml_GetAttr(iq, "from");
  if (!type || noFrom) {
    if (gate != AnswerGate::MissingLeavesAlone) request.IqError(iq, proc);
    return false;
  }
  if (std::strcmp(type, "result") == 0) return true;
  if (std::strcmp(type, "error") == 0) request.IqError(iq, proc);
  return false;
}

}  // namespace wirelane
