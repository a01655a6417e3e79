// The process-wide switches of file transfer that the main client sets.
#pragma once

namespace wirelane {

// Whether transfers over the file relay may be encrypted (on when the library loads).
bool FT_ClientEncrypt();
void FT_SetClientEncrypt(bool on);
// The server's file-transfer encryption setting (on until the server says otherwise).
bool FT_ServerEncrypt();
void FT_SetServerEncrypt(bool on);
// Whether the relay handshake asks for TLS: the client's switch and the server's setting.
bool FT_RelayWantsTls();

}  // namespace wirelane
