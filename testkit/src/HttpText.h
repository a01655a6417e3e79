// Small text helpers shared by the HTTP server and the proxies.
#pragma once

#include "testkit/HttpServer.h"

#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// The first value of a header, by case-insensitive name.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

// RFC 4648 Base64 with padding.
std::string Base64(std::string_view bytes);

// The value of a "Basic" Authorization/Proxy-Authorization header for these credentials.
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace testkit
