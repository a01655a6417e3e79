#include "core/util/MaskedLog.h"

#include <boost/regex.hpp>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

namespace {

// The transports' threads are not waited for when the interface closes, so one may still be
// logging while the process ends, and the exit tears down the regular-expression engine's
// own state (its cache of matcher blocks). Once the exit begins no masking starts, and the
// exit waits, boundedly, for those under way.
std::atomic<int> g_masking{0};
std::atomic<bool> g_ending{false};

void EndMasking() {
  g_ending.store(true);
  for (int i = 0; i < 2000 && g_masking.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The plain C library's character rules serve these ASCII patterns as well as the locale-bound
// default would, and the matcher is then compiled here, beside the log-in's code, instead of
// bringing most of the regular-expression library's own pages into every logged-in client.
using MaskRegex = boost::basic_regex<char, boost::c_regex_traits<char>>;

std::string Unmasked(const std::string& text) { return "*** (" + std::to_string(text.size()) + " bytes)"; }

}  // namespace

struct MaskRule::Compiled {
  MaskRegex regex;
};

MaskRule::MaskRule(const char* pattern, const char* format) : m_format(format) {
  static const bool guarded = [] {
    // One match first, so that the engine's state the exit destroys exists before the
    // handler, which then runs ahead of its destruction.
    MaskRegex first("(<b>)x", boost::regex::perl);
    boost::regex_replace(std::string("<b>x"), first, "$1", boost::format_perl);
    std::atexit(EndMasking);
    return true;
  }();
  (void)guarded;
  try {
    m_compiled = new Compiled{MaskRegex(pattern, boost::regex::perl)};
  } catch (const std::exception&) {
    m_compiled = nullptr;
  }
}

std::string MaskRule::Apply(const std::string& text) const {
  g_masking.fetch_add(1);
  struct Leave {
    ~Leave() { g_masking.fetch_sub(1); }
  } leave;
  if (g_ending.load() || !m_compiled) return Unmasked(text);
  try {
    return boost::regex_replace(text, m_compiled->regex, m_format.c_str(), boost::format_perl);
  } catch (const std::exception&) {
    // Never log what could not be masked.
    return Unmasked(text);
  }
}

std::string NWO_MaskText(const std::string& text) {
  // Never destroyed: a thread may mask with it while the exit runs the destructors.
  static const MaskRule* rule = new MaskRule(kMaskPattern, kMaskFormat);
  return rule->Apply(text);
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
