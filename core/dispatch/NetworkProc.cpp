#include "core/dispatch/NetworkProc.h"

namespace wirelane {

CNetworkProc::CNetworkProc() : sendQueue(new CQueue) {}

CNetworkProc::~CNetworkProc() {
  sendQueue->Clear();
  sendQueue->Release();
}

int32_t CNetworkProc::Init(NWO_AppCallback callback, void* data) {
  appCallback = callback;
  userData = data;
  reportClose = true;
  valid = true;
  return 1;
}

void CNetworkProc::Release() { valid = false; }

bool CNetworkProc::CanRelease() { return valid; }

std::string CNetworkProc::GetStateText() { return {}; }

uint8_t CNetworkProc::WritePackage(const char* text, int32_t elementKind) {
  return WriteTaggedPackage(text, nullptr, elementKind);
}

uint8_t CNetworkProc::WriteTaggedPackage(const char* text, const char16_t* tag, int32_t elementKind) {
  if (!sendQueue || !text) return QUEUE_BAD;
  return sendQueue->WriteString(text, elementKind, tag);
}

}  // namespace wirelane
