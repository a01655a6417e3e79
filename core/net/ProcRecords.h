// What the network object does with the records of its user and of the token answers,
// and with its file-transfer transmitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/NWOS.h"

namespace wirelane {

class CFTTransmitter;

// A new, empty user record whose log-in account is a copy of account; null when the
// record cannot be made.
NWOS_UserInfo* ProcNewUserInfo(const NWOS_LoginAccount& account);
void ProcFreeUserInfo(NWOS_UserInfo* user);
// The user's display name, UTF-8 and wide; a null or empty name clears both.
void ProcSetUserName(NWOS_UserInfo* user, const char16_t* name);
// The refresh token of the user's log-in account.
void ProcSetUserRefreshToken(NWOS_UserInfo* user, const char16_t* token);
// Copies UTF-8 into an inline member of capacity bytes, cut on a character boundary.
void ProcCopyUtf8(char* to, size_t capacity, const std::string& text);
// The user's resource as it goes into stanzas (UTF-8, "" when unknown). The JID's forms are
// read through the network object, under its lock.
const char* ProcUserResourceUtf8(const NWOS_UserInfo* user);

void ProcFreeVerifyAnswer(NWOS_VerifyAccountResponse* answer);
void ProcFreeGrantAnswer(NWOS_GrantOauthTokenResponse* answer);
// The answers' access tokens, or null.
const char16_t* ProcVerifyAccessToken(const NWOS_VerifyAccountResponse* answer);
const char16_t* ProcGrantAccessToken(const NWOS_GrantOauthTokenResponse* answer);

// The object's file-transfer transmitter, made and driven by the steps the file-transfer
// layer registers (core/net/FileTransferSteps.h); null, and every call a no-op, without them.
CFTTransmitter* ProcNewTransmitter();
void ProcDeleteTransmitter(CFTTransmitter* transmitter);
// Whether the transmitter's thread is inside a callback into the application: the object
// that owns it is not released meanwhile (the application may close the library there).
bool ProcTransmitterDelivering(CFTTransmitter* transmitter);
// Sets every file-transfer task of the transmitter to the given final statuses.
void ProcStopAllTransfers(CFTTransmitter* transmitter, int32_t sendStatus, int32_t receiveStatus);
// Offers a callback to the transmitter; true when it belongs to a file transfer.
bool ProcOfferToTransmitter(CFTTransmitter* transmitter, int32_t kind, int32_t code, void* input, void* result,
                            void* extra, void* proc, NWOS_CallbackFucInfo* info);

}  // namespace wirelane
