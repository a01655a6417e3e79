#include "core/util/MaskedLog.h"

#include <boost/regex.hpp>

#include <cinttypes>
#include <cstdio>

#include "journo/journo.h"

namespace wirelane {

namespace {

// Each alternative keeps its opening tag (odd group) and closing tag (even group) and
// hides what lies between. Besides the message texts, log-in secrets are hidden too.
const char kMaskPattern[] =
    "(<body[^>]*>)[^<]*(</body>)|(<BINVAL>)[^<]*(</BINVAL>)|(<content>)[^<]*(</content>)|"
    "(<subject>)[^<]*(</subject>)|(<text>)[^<]*(</text>)|(<msg>)[^<]*(</msg>)|(<title>)[^<]*(</title>)|"
    "(<company[^>]+>).*(</company>)|(<authn-token>)[^<]*(</authn-token>)|(<password>)[^<]*(</password>)|"
    "(<token>)[^<]*(</token>)|( password=')[^']*(')";
const char kMaskFormat[] =
    "$1$3$5$7$9$11$13$15$17$19$21$23***$2$4$6$8$10$12$14$16$18$20$22$24";

}  // namespace

std::string NWO_MaskText(const std::string& text) {
  static const boost::regex pattern(kMaskPattern, boost::regex::perl);
  try {
    return boost::regex_replace(text, pattern, kMaskFormat, boost::format_perl);
  } catch (const std::exception&) {
    // Never log what could not be masked.
    return "*** (" + std::to_string(text.size()) + " bytes)";
  }
}

void NWO_LogMasked(const char* function, const void* object, const char* file, int line, const char* category,
                   const char* text, const char* label) {
  if (!text || !*text || !LOGA_IsLogTypeEnabled(category)) return;
  const std::string masked = NWO_MaskText(text);
  std::string out(masked.size() + 64, '\0');
  const int n = std::snprintf(out.data(), out.size(), "[%08" PRIXPTR "]-[%s] %s",
                              reinterpret_cast<uintptr_t>(object), label ? label : "", masked.c_str());
  out.resize(n > 0 ? std::min(static_cast<size_t>(n), out.size() - 1) : 0);
  LOGA_AddLogA("Wirelane", file, line, function, "nontrace", category, 0, out.c_str());
}

}  // namespace wirelane
