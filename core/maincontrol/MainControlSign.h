// The sign of a location request: the SHA-1 of the encoded account name and password and a
// salt that the location service shares.
#pragma once

#include "core/kit/KTString.h"

namespace wirelane {

// Used when eimtest.ini [SERVER] mc_salt_string is not set.
extern const char* const kMainControlDefaultSalt;

// eimtest.ini [SERVER] mc_salt_string (at most 255 characters) as UTF-8, or the built-in salt.
CKTStringA MC_SignSalt();

// Lower-case hexadecimal SHA-1 of url_encode_w(name) + url_encode_w(password) + salt;
// empty when either text is null or empty, or when no digest can be made.
CKTStringA mc_make_sign_with_salt(const char16_t* password, const char16_t* name, const char* salt);
CKTStringA mc_make_sign(const char16_t* password, const char16_t* name);

}  // namespace wirelane
