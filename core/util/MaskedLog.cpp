#include "core/util/MaskedLog.h"

#include <boost/regex.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "journo/journo.h"

namespace wirelane {

// Each alternative keeps its opening tag (odd group) and closing tag (even group) and
// hides what lies between. Besides the message texts, log-in secrets are hidden too.
const char kStanzaMaskPattern[] =
    "(<body[^>]*>)[^<]*(</body>)|(<BINVAL>)[^<]*(</BINVAL>)|(<content>)[^<]*(</content>)|"
    "(<subject>)[^<]*(</subject>)|(<text>)[^<]*(</text>)|(<msg>)[^<]*(</msg>)|(<title>)[^<]*(</title>)|"
    "(<company[^>]+>).*(</company>)|(<authn-token>)[^<]*(</authn-token>)|(<password>)[^<]*(</password>)|"
    "(<token>)[^<]*(</token>)|( password=')[^']*(')";
const char kStanzaMaskFormat[] =
    "$1$3$5$7$9$11$13$15$17$19$21$23***$2$4$6$8$10$12$14$16$18$20$22$24";

// Every match of the pattern above begins with one of these, in the alternatives' order.
const std::vector<std::string>& StanzaMaskLeads() {
  static const std::vector<std::string>* leads = new std::vector<std::string>{
      "<body", "<BINVAL>", "<content>", "<subject>", "<text>", "<msg>", "<title>", "<company", "<authn-token>",
      "<password>", "<token>", " password='"};
  return *leads;
}

namespace {

// The transports' threads are not waited for when the interface closes, so one may still be
// logging while the process ends, and the exit tears down the regular-expression engine's
// own state (its cache of matcher blocks). Once the exit begins no masking starts, and the
// exit waits, boundedly, for those under way.
std::atomic<int> g_masking{0};
std::atomic<bool> g_ending{false};

// The engine's matcher takes its state blocks from a cache inside the regular-expression
// library and gives them back there when it ends, so a block one thread wrote is written
// next by another. The cache's own synchronisation is compiled into that library, where
// ThreadSanitizer sees none of it: one match at a time, under this lock, orders every
// hand-over of a block where the sanitizer sees it, and no suppression has to hide our
// matcher's code.
std::mutex g_engine;

void EndMasking() {
  g_ending.store(true);
  for (int i = 0; i < 2000 && g_masking.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The exit frees the cached blocks after the last match that used them (a match still
  // under way past the wait above is not waited for).
  if (g_engine.try_lock()) g_engine.unlock();
}

// The plain C library's character rules serve these ASCII patterns as well as the locale-bound
// default would, and the matcher is then compiled here, beside the log-in's code, instead of
// bringing most of the regular-expression library's own pages into every logged-in client.
using MaskRegex = boost::basic_regex<char, boost::c_regex_traits<char>>;

std::string Unmasked(std::string_view text) { return "*** (" + std::to_string(text.size()) + " bytes)"; }

}  // namespace

struct MaskRule::Compiled {
  MaskRegex regex;
};

MaskRule::MaskRule(const char* pattern, const char* format, std::vector<std::string> leads)
    : m_format(format), m_leads(std::move(leads)) {
  std::erase_if(m_leads, [](const std::string& lead) { return lead.empty(); });
  for (size_t index = 0; index < m_leads.size(); ++index) {
    const std::string& lead = m_leads[index];
    auto group = std::find_if(m_groups.begin(), m_groups.end(), [&](const LeadGroup& g) { return g.first == lead[0]; });
    if (group == m_groups.end()) group = m_groups.insert(m_groups.end(), LeadGroup{lead[0], {}, {}, false});
    group->leads.push_back(index);
    if (lead.size() == 1) {
      group->single = true;
      for (std::vector<size_t>& leads : group->bySecond) leads.push_back(index);
    } else {
      group->bySecond[static_cast<unsigned char>(lead[1])].push_back(index);
    }
  }
  // Leads of more first bytes than the search keeps track of: the plain replace.
  if (m_groups.size() > 8) m_groups.clear();
  // Only "$n" references and literal text are put together here; any other format (escapes,
  // named or braced references) is left to the regular-expression library's formatter.
  m_plainFormat = true;
  for (size_t at = 0; at < m_format.size();) {
    if (m_format[at] == '\\') {
      m_plainFormat = false;
      break;
    }
    if (m_format[at] == '$') {
      size_t end = at + 1;
      while (end < m_format.size() && end - at <= 9 && std::isdigit(static_cast<unsigned char>(m_format[end]))) ++end;
      if (end == at + 1 || (end < m_format.size() && std::isdigit(static_cast<unsigned char>(m_format[end])))) {
        m_plainFormat = false;
        break;
      }
      m_pieces.push_back({std::atoi(m_format.c_str() + at + 1), {}});
      at = end;
      continue;
    }
    const size_t next = std::min(m_format.find_first_of("$\\", at), m_format.size());
    m_pieces.push_back({-1, m_format.substr(at, next - at)});
    at = next;
  }
  if (m_plainFormat && !m_groups.empty()) ReadAlternatives(pattern ? pattern : "");
  // A rule whose every alternative is matched straight never needs the engine: it is not
  // compiled, and a log-in that masks only with such rules leaves the regular-expression
  // library's code and state untouched.
  m_straightOnly = !m_alternatives.empty() &&
                   std::all_of(m_alternatives.begin(), m_alternatives.end(), [](const Alternative& a) { return a.plain; });
  if (m_straightOnly) return;
  static const bool guarded = [] {
    // One match first, so that the engine's state the exit destroys exists before the
    // handler, which then runs ahead of its destruction.
    MaskRegex first("(<b>)x", boost::regex::perl);
    std::lock_guard<std::mutex> engine(g_engine);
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
  std::string out;
  ApplyTo(text, out);
  return out;
}

void MaskRule::ApplyTo(std::string_view text, std::string& out) const {
  g_masking.fetch_add(1);
  struct Leave {
    ~Leave() { g_masking.fetch_sub(1); }
  } leave;
  const size_t kept = out.size();
  if (!m_straightOnly && (g_ending.load() || !m_compiled)) {
    out += Unmasked(text);
    return;
  }
  try {
    if (!m_groups.empty()) {
      ApplyAtLeads(text, out);
    } else {
      std::lock_guard<std::mutex> engine(g_engine);
      boost::regex_replace(std::back_inserter(out), text.begin(), text.end(), m_compiled->regex, m_format.c_str(),
                           boost::format_perl);
    }
  } catch (const std::exception&) {
    // Never log what could not be masked.
    out.resize(kept);
    out += Unmasked(text);
  }
}

// Splits the pattern into its top-level alternatives and reads each as straight steps where
// it can. Anything this reading does not know for sure (escapes, "(?", nested brackets)
// leaves every alternative to the engine.
void MaskRule::ReadAlternatives(const std::string& pattern) {
  auto quantifier = [&](size_t at) { return at < pattern.size() && std::strchr("*+?{", pattern[at]) != nullptr; };
  std::vector<Alternative> alternatives(1);
  size_t groups = 0;
  int depth = 0;
  bool opening = true;  // the alternative's literal opening still grows
  for (size_t at = 0; at < pattern.size();) {
    Alternative& alternative = alternatives.back();
    const char c = pattern[at];
    if (c == '\\' || (c == '(' && at + 1 < pattern.size() && pattern[at + 1] == '?')) return;
    if (c == '|') {
      // Alternatives inside a group would make the opening literal a guess.
      if (depth > 0) return;
      alternatives.emplace_back();
      opening = true;
      ++at;
      continue;
    }
    if (c == '(') {
      ++depth;
      alternative.steps.push_back({Step::kOpen, {}, static_cast<int>(++groups), false});
      if (depth > 1) alternative.plain = false;
      ++at;
      continue;
    }
    if (c == ')') {
      if (--depth < 0) return;
      // Groups are numbered by their opening, so the one closed is the last one still open.
      int group = 0;
      int open = 0;
      for (auto step = alternative.steps.rbegin(); step != alternative.steps.rend() && group == 0; ++step) {
        if (step->kind == Step::kClose) ++open;
        if (step->kind == Step::kOpen && open-- == 0) group = step->group;
      }
      alternative.steps.push_back({Step::kClose, {}, group, false});
      ++at;
      // A group that may be left out or repeated: its text is not an opening either.
      if (quantifier(at)) return;
      opening = false;
      continue;
    }
    if (c == '[') {
      size_t close = at + 1;
      const bool negated = close < pattern.size() && pattern[close] == '^';
      if (negated) ++close;
      if (close < pattern.size() && pattern[close] == ']') ++close;
      close = pattern.find(']', close);
      if (close == std::string::npos) return;
      const std::string set = pattern.substr(at + 1 + (negated ? 1 : 0), close - at - 1 - (negated ? 1 : 0));
      if (set.find_first_of("[\\") != std::string::npos) return;
      at = close + 1;
      opening = false;
      const bool run = at < pattern.size() && (pattern[at] == '*' || pattern[at] == '+') && !quantifier(at + 1);
      const bool range = set.size() > 2 && set.find('-', 1) < set.size() - 1;
      if (!negated || !run || range || set.empty()) {
        alternative.plain = false;
        continue;
      }
      alternative.steps.push_back({Step::kRun, set, 0, pattern[at] == '+'});
      ++at;
      continue;
    }
    if (c == '.' && at + 1 < pattern.size() && pattern[at + 1] == '*' && !quantifier(at + 2)) {
      alternative.steps.push_back({Step::kAny, {}, 0, false});
      opening = false;
      at += 2;
      continue;
    }
    if (std::strchr(".^$*+?{}]", c) != nullptr || quantifier(at + 1)) {
      // A quantifier applies to the byte before it alone: that byte is no longer literal.
      alternative.plain = false;
      opening = false;
      ++at;
      continue;
    }
    if (alternative.steps.empty() || alternative.steps.back().kind != Step::kLiteral)
      alternative.steps.push_back({Step::kLiteral, {}, 0, false});
    alternative.steps.back().text += c;
    if (opening) alternative.opening += c;
    ++at;
  }
  if (depth != 0) return;
  // A run must end where the literal after it begins (with a byte the run stops at), or at
  // the alternative's end: then the longest run is the only one that can match, and nothing
  // is ever given back. A ".*" must be followed by a literal and nothing more: it then runs to
  // that literal's last occurrence, or the alternative does not match.
  auto matching = [](Step::Kind kind) { return kind != Step::kOpen && kind != Step::kClose; };
  for (Alternative& alternative : alternatives) {
    std::vector<Step>& steps = alternative.steps;
    for (size_t i = 0; alternative.plain && i < steps.size(); ++i) {
      if (steps[i].kind != Step::kRun && steps[i].kind != Step::kAny) continue;
      size_t next = i + 1;
      while (next < steps.size() && !matching(steps[next].kind)) ++next;
      if (steps[i].kind == Step::kRun) {
        alternative.plain = next == steps.size() || (steps[next].kind == Step::kLiteral &&
                                                     steps[i].text.find(steps[next].text[0]) != std::string::npos);
        continue;
      }
      size_t after = next + 1;
      while (after < steps.size() && !matching(steps[after].kind)) ++after;
      alternative.plain = next < steps.size() && steps[next].kind == Step::kLiteral && after == steps.size();
      if (alternative.plain) steps[i].text = steps[next].text;
    }
  }
  m_alternatives = std::move(alternatives);
  m_groupCount = groups;
}

MaskRule::Straight MaskRule::MatchStraight(const char* at, const char* end, std::vector<const char*>& spans) const {
  const size_t left = static_cast<size_t>(end - at);
  for (const Alternative& alternative : m_alternatives) {
    if (!alternative.plain) {
      if (left < alternative.opening.size() ||
          std::memcmp(at, alternative.opening.data(), alternative.opening.size()) != 0)
        continue;
      return Straight::kUndecided;
    }
    std::fill(spans.begin(), spans.end(), nullptr);
    const char* p = at;
    bool matched = true;
    for (const Step& step : alternative.steps) {
      if (step.kind == Step::kLiteral) {
        matched = static_cast<size_t>(end - p) >= step.text.size() && std::memcmp(p, step.text.data(), step.text.size()) == 0;
        if (!matched) break;
        p += step.text.size();
      } else if (step.kind == Step::kAny) {
        const size_t last = std::string_view(p, static_cast<size_t>(end - p)).rfind(step.text);
        matched = last != std::string_view::npos;
        if (!matched) break;
        p += last;
      } else if (step.kind == Step::kRun) {
        const char* stop = p;
        if (step.text.size() == 1) {
          stop = static_cast<const char*>(std::memchr(p, step.text[0], static_cast<size_t>(end - p)));
          if (!stop) stop = end;
        } else {
          while (stop < end && step.text.find(*stop) == std::string::npos) ++stop;
        }
        matched = !step.atLeastOne || stop > p;
        if (!matched) break;
        p = stop;
      } else {
        spans[2 * static_cast<size_t>(step.group) + (step.kind == Step::kClose ? 1 : 0)] = p;
      }
    }
    if (!matched) continue;
    spans[0] = at;
    spans[1] = p;
    return Straight::kMatch;
  }
  return Straight::kNoMatch;
}

// Where one of the group's leads stands, at or after `from`; `end` when none does.
const char* MaskRule::FindLead(const LeadGroup& group, const char* from, const char* end) const {
  if (group.leads.size() == 1 && m_leads[group.leads[0]].size() >= 3) {
    // A lead alone with its first byte is looked for whole: its first byte may be a common
    // one (a space), and the search then skips ahead by the lead's length.
    const std::string& lead = m_leads[group.leads[0]];
    const void* found = memmem(from, static_cast<size_t>(end - from), lead.data(), lead.size());
    return found ? static_cast<const char*>(found) : end;
  }
  // The first two bytes are known to agree; the leads are short, so the rest is compared
  // here rather than through a call for each.
  auto leadAt = [&](const char* p) {
    const size_t left = static_cast<size_t>(end - p);
    for (const size_t index : group.bySecond[static_cast<unsigned char>(p[1])]) {
      const std::string& lead = m_leads[index];
      if (left >= lead.size() && (lead.size() < 2 || std::equal(lead.begin() + 2, lead.end(), p + 2))) return true;
    }
    return false;
  };
  const char* p = from;
#if defined(__SSE2__)
  // The first byte of a group is mostly '<', which a stanza holds every few bytes: sixteen
  // bytes are compared at a time instead of a memchr call for each occurrence.
  const __m128i first = _mm_set1_epi8(group.first);
  for (; end - p > 16; p += 16) {
    auto found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), first)));
    for (; found; found &= found - 1) {
      const char* at = p + __builtin_ctz(found);
      if (leadAt(at)) return at;
    }
  }
#endif
  for (; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, group.first, static_cast<size_t>(end - p)));
    if (!p) break;
    if (end - p == 1) return group.single ? p : end;
    if (leadAt(p)) return p;
  }
  return end;
}

// The replace, with the pattern tried only where a lead stands: a match can begin nowhere
// else, so the first lead at which it matches is where the replace's search would have
// found its next match, and the match there is the same one. Each first byte of the leads
// is looked for with memchr, and where a group's next lead stands stays known until the
// text passes it.
void MaskRule::ApplyAtLeads(std::string_view text, std::string& out) const {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* found[8];
  const size_t groups = std::min(m_groups.size(), std::size(found));
  std::fill_n(found, groups, nullptr);
  auto nextLead = [&](const char* from) {
    const char* best = end;
    for (size_t g = 0; g < groups; ++g) {
      if (!found[g] || found[g] < from) found[g] = FindLead(m_groups[g], from, end);
      best = std::min(best, found[g]);
    }
    return best;
  };

  out.reserve(out.size() + text.size());
  const char* copied = begin;
  boost::match_results<const char*> what;
  // The match's groups, two ends each; null ends for a group that took no part.
  std::vector<const char*> spans(2 * (m_groupCount + 1), nullptr);
  for (const char* at = nextLead(begin); at < end;) {
    Straight straight = m_alternatives.empty() ? Straight::kUndecided : MatchStraight(at, end, spans);
    if (straight == Straight::kUndecided) {
      boost::match_flag_type flags = boost::match_default | boost::match_continuous;
      if (at != begin) flags |= boost::match_prev_avail;
      {
        std::lock_guard<std::mutex> engine(g_engine);
        straight = boost::regex_search(at, end, what, m_compiled->regex, flags) ? Straight::kMatch : Straight::kNoMatch;
      }
      if (straight == Straight::kMatch) {
        spans.assign(2 * std::max(what.size(), m_groupCount + 1), nullptr);
        for (size_t group = 0; group < what.size(); ++group) {
          if (!what[group].matched) continue;
          spans[2 * group] = what[group].first;
          spans[2 * group + 1] = what[group].second;
        }
      }
    }
    if (straight == Straight::kNoMatch) {
      at = nextLead(at + 1);
      continue;
    }
    out.append(copied, at);
    if (m_plainFormat) {
      for (const Piece& piece : m_pieces) {
        const size_t group = static_cast<size_t>(piece.group);
        if (piece.group < 0) {
          out += piece.literal;
        } else if (2 * group + 1 < spans.size() && spans[2 * group] && spans[2 * group + 1]) {
          out.append(spans[2 * group], spans[2 * group + 1]);
        }
      }
    } else {
      what.format(std::back_inserter(out), m_format.c_str(), boost::format_perl);
    }
    // A match holds at least its lead, so the text always moves on.
    copied = std::max(spans[1], at + 1);
    at = nextLead(copied);
  }
  out.append(copied, end);
}

namespace {

// Never destroyed: a thread may mask with it while the exit runs the destructors.
const MaskRule* StanzaMask() {
  static const MaskRule* rule = new MaskRule(kStanzaMaskPattern, kStanzaMaskFormat, StanzaMaskLeads());
  return rule;
}

// A thread keeps its line buffer up to this size between lines.
constexpr size_t kKeptLineBytes = 256 * 1024;

}  // namespace

std::string NWO_MaskText(const std::string& text) { return StanzaMask()->Apply(text); }

void NWO_LogMasked(const char* function, const void* object, const char* file, int line, const char* category,
                   const char* text, const char* label) {
  if (!text || !*text || !LOGA_IsLogTypeEnabled(category)) return;
  // The line is put together in a buffer each thread keeps: a receive thread logs up to 64
  // KiB at a time, and a new block for each line (and one for its masked text) went back to
  // the heap at once, often enough that malloc gave the pages back to the system and took
  // them again for the next line.
  thread_local std::string out;
  out.clear();
  char head[128];
  const int n = std::snprintf(head, sizeof head, "[%08" PRIXPTR "]-[%s] ", reinterpret_cast<uintptr_t>(object),
                              label ? label : "");
  if (n < 0) {
    LOGA_AddLogA("Wirelane", file, line, function, "nontrace", category, 0, "");
    return;
  }
  if (static_cast<size_t>(n) < sizeof head) {
    out.append(head, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::snprintf(out.data(), out.size(), "[%08" PRIXPTR "]-[%s] ", reinterpret_cast<uintptr_t>(object), label);
    out.resize(static_cast<size_t>(n));
  }
  const size_t headSize = out.size();
  static const MaskRule* rule = StanzaMask();
  rule->ApplyTo(text, out);
  // The line holds at most 63 characters besides the masked text.
  const size_t limit = out.size() - headSize + 63;
  if (out.size() > limit) out.resize(limit);
  LOGA_AddLogA("Wirelane", file, line, function, "nontrace", category, 0, out.c_str());
  if (out.capacity() > kKeptLineBytes) std::string().swap(out);
}

}  // namespace wirelane
