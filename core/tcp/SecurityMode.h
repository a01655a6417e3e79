// The process-wide transport security mode of the stream transports (TCP, WebSocket):
// 2 encrypted (the default at load), 1 plain. The exported open sets it from each call's
// start information; the TCP log-in lowers it to 1 only when a server without STARTTLS is
// explicitly allowed (eimtest.ini [TLS] allow_plain_fallback).
#pragma once

#include <cstdint>

namespace wirelane {

constexpr int32_t kSecurityPlain = 1;
constexpr int32_t kSecurityEncrypted = 2;

int32_t NWO_GetSecurityMode();
void NWO_SetSecurityMode(int32_t mode);

}  // namespace wirelane
