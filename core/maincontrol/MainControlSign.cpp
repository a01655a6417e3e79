/*
 * Makes the sign of a log-in by hashing the URL-encoded name, the URL-encoded password and a salt,
 * joined in that order. The salt comes from the settings, or is the built-in one when none is set.
 */
#include "core/maincontrol/MainControlSign.h"

#include "basewell/basewell.h"
#include "core/http/EngineSettings.h"
#include "core/kit/TextConvert.h"
#include "heapwell/heapwell.h"
#include "win32/textconv.h"

namespace wirelane {

const char* const kMainControlDefaultSalt = "Qv7#mC2r!Lx9@pT4$wZ6^kN8&bF3*hJ5";

CKTStringA MC_SignSalt() {
  WCHAR salt[256] = {};
  NWO_ReadTestString(u"SERVER", u"mc_salt_string", salt, 256);
  if (!salt[0]) return CKTStringA(kMainControlDefaultSalt);
  return CKTStringA(qv::Utf16ToUtf8(qv::WideView(salt)).c_str());
}

// Returns an empty string when name or password is missing or the hash fails, so callers must test
// for it. A null salt counts as empty.
CKTStringA mc_make_sign_with_salt(const char16_t* password, const char16_t* name, const char* salt) {
  if (!password || !*password || !name || !*name) return CKTStringA();
  CKTStringA text = url_encode_w(name);
  text.append(url_encode_w(password).c_str());
  text.append(salt ? salt : "");
  char* digest = nullptr;
  if (PALA_Sha1(text.c_str(), &digest) != 0 || !digest) return CKTStringA();
  CKTStringA sign(digest);
  PALA_FreeMemory(digest);
  return sign;
}

CKTStringA mc_make_sign(const char16_t* password, const char16_t* name) {
  return mc_make_sign_with_salt(password, name, MC_SignSalt().c_str());
}

}  // namespace wirelane
