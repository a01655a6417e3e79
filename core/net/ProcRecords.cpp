/*
 * Fills and reads the fixed-size text members of the user record, and passes transfer calls on to
 * a steps object registered at run time. Text that is too long is cut to its member and ended with
 * a zero, never refused. The transfer functions read one process-wide pointer afresh on each call,
 * so the same transmitter reaches whichever steps object is registered at that moment. That
 * pointer is atomic, but the user record is written here without a lock, so its callers must keep
 * writers and readers apart.
 */
#include "core/net/ProcRecords.h"

#include <atomic>
#include <string>

#include "core/net/FileTransferSteps.h"

#include "core/util/TextFit.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Copies a wide text into an inline member of capacity units, cut to fit.
void CopyWide(char16_t* to, size_t capacity, const char16_t* text) {
  const std::u16string_view view = qv::WideView(text);
  // Capacity must be at least 1, as one unit is kept for the zero: with capacity 4, "abcdef" is
  // stored as "abc".
  const size_t n = view.size() < capacity ? view.size() : capacity - 1;
  view.copy(to, n);
  to[n] = 0;
}

}  // namespace

void ProcCopyUtf8(char* to, size_t capacity, const std::string& text) {
  // While n is below the text's size, text[n] is the first byte left out; a continuation byte
  // there means the cut splits a character, so n steps back to its lead byte. With capacity 4, the
  // bytes 61 62 C3 A9 give n = 3, then 2, and "ab" is stored.
  size_t n = text.size() < capacity ? text.size() : capacity - 1;
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.copy(to, n);
  to[n] = 0;
}

NWOS_UserInfo* ProcNewUserInfo(const NWOS_LoginAccount& account) {
  NWOS_UserInfo* user = NWOS_UserInfo_New(1);
  if (!user) return nullptr;
  // A byte copy of the account; the embedded record keeps its own (empty) header.
  const NWOS_Header header = user->stLoginAccount.header;
  user->stLoginAccount = account;
  user->stLoginAccount.header = header;
  // The resource's forms are the account's for the object's life: made here, they are never
  // written while other threads read them.
  const std::u16string_view resource = WideFieldView(user->stLoginAccount.szResource);
  CopyWideFit(user->szResourceLower, resource);
  // Folds ASCII letters alone, whatever the locale; other characters stay as they are.
  for (char16_t* c = user->szResourceLower; *c; ++c)
    if (*c >= u'A' && *c <= u'Z') *c = static_cast<char16_t>(*c - u'A' + u'a');
  // Made from the resource as given, not from the lower-cased copy, so its case is kept.
  ProcCopyUtf8(user->szResourceUtf8, sizeof user->szResourceUtf8, qv::Utf16ToUtf8(resource));
  return user;
}

void ProcFreeUserInfo(NWOS_UserInfo* user) { NWOS_UserInfo_Free(user); }

void ProcSetUserName(NWOS_UserInfo* user, const char16_t* name) {
  if (!user) return;
  if (!name || !*name) {
    user->szUserNameUtf8[0] = 0;
    user->szUserName[0] = 0;
    return;
  }
  // Each form is cut to its own member, so a long name may end at different characters in the two.
  ProcCopyUtf8(user->szUserNameUtf8, sizeof user->szUserNameUtf8, qv::Utf16ToUtf8(qv::WideView(name)));
  CopyWide(user->szUserName, std::size(user->szUserName), name);
}

void ProcSetUserRefreshToken(NWOS_UserInfo* user, const char16_t* token) {
  if (user) CopyWide(user->stLoginAccount.szToken, std::size(user->stLoginAccount.szToken), token);
}

const char* ProcUserResourceUtf8(const NWOS_UserInfo* user) { return user ? user->szResourceUtf8 : ""; }

void ProcFreeVerifyAnswer(NWOS_VerifyAccountResponse* answer) { NWOS_VerifyAccountResponse_Free(answer); }

void ProcFreeGrantAnswer(NWOS_GrantOauthTokenResponse* answer) { NWOS_GrantOauthTokenResponse_Free(answer); }

const char16_t* ProcVerifyAccessToken(const NWOS_VerifyAccountResponse* answer) {
  return answer ? answer->accessToken : nullptr;
}

const char16_t* ProcGrantAccessToken(const NWOS_GrantOauthTokenResponse* answer) {
  return answer ? answer->accessToken : nullptr;
}

namespace {
// Constant-initialised, so a registration from another object's static initializer finds it.
std::atomic<CFileTransferSteps*> g_fileTransferSteps{nullptr};
}  // namespace

// Keeps the pointer without owning it, so the object must outlive its registration. A later call
// replaces it, and null turns the transfer functions into no-ops.
void RegisterFileTransferSteps(CFileTransferSteps* steps) { g_fileTransferSteps.store(steps); }

CFileTransferSteps* FileTransferSteps() { return g_fileTransferSteps.load(); }

CFTTransmitter* ProcNewTransmitter() {
  // Loaded once into a local, so the null check and the call see the same object even if the
  // registration changes between them.
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->NewTransmitter() : nullptr;
}

void ProcDeleteTransmitter(CFTTransmitter* transmitter) {
  if (CFileTransferSteps* steps = FileTransferSteps(); steps && transmitter) steps->DeleteTransmitter(transmitter);
}

bool ProcTransmitterDelivering(CFTTransmitter* transmitter) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps && transmitter && steps->Delivering(transmitter);
}

void ProcStopAllTransfers(CFTTransmitter* transmitter, int32_t sendStatus, int32_t receiveStatus) {
  if (CFileTransferSteps* steps = FileTransferSteps(); steps && transmitter)
    steps->StopAllTransfers(transmitter, sendStatus, receiveStatus);
}

bool ProcOfferToTransmitter(CFTTransmitter* transmitter, int32_t kind, int32_t code, void* input, void* result,
                            void* extra, void* proc, NWOS_CallbackFucInfo* info) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps && transmitter && steps->OfferToTransmitter(transmitter, kind, code, input, result, extra, proc, info);
}

}  // namespace wirelane
