#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/util/MaskedLog.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

TEST(MaskedLog, HidesTextsAndSecrets) {
  struct Case {
    const char* label;
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"message body",
       "<message to='a@b'><body font='FN=Arial'>secret words</body></message>",
       "<message to='a@b'><body font='FN=Arial'>***</body></message>"},
      {"several alternatives",
       "<x><subject>s</subject><title>t</title><content>c</content><text>x</text><msg>m</msg></x>",
       "<x><subject>***</subject><title>***</title><content>***</content><text>***</text><msg>***</msg></x>"},
      {"photo bytes", "<PHOTO><BINVAL>AAAA==</BINVAL></PHOTO>", "<PHOTO><BINVAL>***</BINVAL></PHOTO>"},
      {"lower-case binval is not masked", "<binval>AAAA</binval>", "<binval>AAAA</binval>"},
      {"company with nested elements",
       "<company id='1'><dept>d</dept></company>", "<company id='1'>***</company>"},
      {"log-in token",
       "<iq type='set' id='WIN_1'><query xmlns='jabber:iq:auth'><authn-token>eyJhbGci.abc</authn-token></query></iq>",
       "<iq type='set' id='WIN_1'><query xmlns='jabber:iq:auth'><authn-token>***</authn-token></query></iq>"},
      {"password element", "<query><password>hunter2</password></query>", "<query><password>***</password></query>"},
      {"token element", "<query><token>t0k</token></query>", "<query><token>***</token></query>"},
      {"password attribute",
       "<candidate name='h' username='u' password='p4ss'/>", "<candidate name='h' username='u' password='***'/>"},
      {"nothing to hide", "<iq type='result' id='WIN_11'/>", "<iq type='result' id='WIN_11'/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(NWO_MaskText(c.text), c.masked) << c.label;
}

// The transports' threads are not waited for when the interface closes, so one may still be
// logging a stanza while the process ends: that must not crash the ending process. Each
// ending process is this test program started again (a fork of a process with threads may
// not start threads of its own under ThreadSanitizer), told by its environment to play it.
TEST(MaskedLog, AThreadMaskingWhileTheProcessEndsDoesNotCrashIt) {
  if (std::getenv("QV_MASKED_LOG_ENDING_PROCESS") != nullptr) {
    static std::atomic<int> masked{0};
    for (int i = 0; i < 2; ++i) {
      std::thread([] {
        for (;;) {
          NWO_MaskText("<message to='a@b'><body>words</body><subject>s</subject></message>");
          masked.fetch_add(1);
        }
      }).detach();
    }
    while (masked.load() < 200) std::this_thread::yield();
    std::exit(0);
  }
  std::string filter = "--gtest_filter=MaskedLog.AThreadMaskingWhileTheProcessEndsDoesNotCrashIt";
  char* const argv[] = {const_cast<char*>("masked_log_ending"), filter.data(), nullptr};
  std::vector<std::string> environment = {"QV_MASKED_LOG_ENDING_PROCESS=1"};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The ending processes' own test output goes nowhere: their runs are not tests of this
  // program, and the test run counts the tests it sees ran and passed. Their sanitizers'
  // reports go to the test run's report files, which fail the run.
  posix_spawn_file_actions_t quiet;
  ASSERT_EQ(posix_spawn_file_actions_init(&quiet), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0), 0);
  struct Destroy {
    posix_spawn_file_actions_t& actions;
    ~Destroy() { posix_spawn_file_actions_destroy(&actions); }
  } destroy{quiet};
  for (int round = 0; round < 8; ++round) {
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", &quiet, nullptr, argv, envp.data()), 0);
    // A crash under the sanitizer can leave the child hanging in its own report.
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "round " << round << ": the ending process hung";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": " << (WIFSIGNALED(status) ? "signal " : "exit ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

TEST(MaskedLog, ARuleThatDoesNotCompileLogsOnlyTheLength) {
  // Rules live as long as the process, as the library keeps them.
  static const MaskRule* broken = new MaskRule("(unclosed", "$1***");
  EXPECT_EQ(broken->Apply("password=abc"), "*** (12 bytes)");
  static const MaskRule* rule = new MaskRule("(key=)[^&]*", "$1***");
  EXPECT_EQ(rule->Apply("a=1&key=v\nw&b=2"), "a=1&key=***&b=2");
}

const char kMixedPattern[] = "(<a[^>]+>)[^<]*(</a>)|(k=)[^&;]*(;)|(<c>).*(</c>)|(<d>)[^<]*(</d>)|(x=)[^&]*|"
                             "(<f>)[^a-c<]*(</f>)";
const char kMixedFormat[] = "$1$3$5$7$9$11***$2$4$6$8$10$12";
const std::vector<std::string> kMixedLeads = {"<a", "k=", "<c>", "<d>", "x=", "<f>"};

// A rule with leads tries its pattern only where one stands, matching the alternatives it
// can straight; its result must be the plain replace's on any text: leads that begin no
// match, matches right after a failed lead, overlapping leads, the company's match that runs
// to the last closing tag (straight too), broken tags, NUL bytes and line ends inside runs.
TEST(MaskedLog, TryingThePatternOnlyAtItsLeadsGivesThePlainReplacesResult) {
  struct Pair {
    const char* label;
    const MaskRule* plain;
    const MaskRule* led;
  };
  // Rules live as long as the process, as the library keeps them.
  static const Pair rules[] = {
      {"stanza mask", new MaskRule(kStanzaMaskPattern, kStanzaMaskFormat),
       new MaskRule(kStanzaMaskPattern, kStanzaMaskFormat, StanzaMaskLeads())},
      // A format the rule does not put together itself.
      {"braced reference", new MaskRule("(key=)[^&]*", "${1}***"), new MaskRule("(key=)[^&]*", "${1}***", {"key="})},
      // A run that ends the pattern, matched straight.
      {"run to the end", new MaskRule("(key=)[^&]*", "$1***"), new MaskRule("(key=)[^&]*", "$1***", {"key="})},
      // Alternatives matched straight beside ones left to the engine: a "+" run, a run of two
      // stop bytes, a greedy ".*" ahead of a straight one, a run the text after it does not
      // end, a range.
      {"mixed alternatives", new MaskRule(kMixedPattern, kMixedFormat), new MaskRule(kMixedPattern, kMixedFormat, kMixedLeads)},
      // A group that may be left out: the whole pattern goes to the engine.
      {"optional group", new MaskRule("(<g>)[^<]*(</g>)?", "$1***$2"), new MaskRule("(<g>)[^<]*(</g>)?", "$1***$2", {"<g>"})},
  };
  const std::vector<std::string> fragments = {
      "<body>", "<body font='FN=Arial'>", "</body>", "<bodyx>", "<body", "words", "<", ">", "'", "/", " ",
      " password='", "p4ss", "password='", "<company id='1'>", "<company>", "</company>", "<BINVAL>", "</BINVAL>",
      "<binval>", "<subject>", "</subject>", "<text>", "</text>", "<msg>", "</msg>", "<title>", "</title>",
      "<authn-token>", "</authn-token>", "<password>", "</password>", "<token>", "</token>", "\n", "<x y='z'/>",
      "\xe4\xbd\xa0", std::string(1, '\0'), "key=", "v&", "&", "<message to='a@b'>", "</message>", "<a>", "<a x='1'>",
      "</a>", "k=", ";", "<c>", "</c>", "<d>", "</d>", "x=", "<f>", "</f>", "abc", "<g>", "</g>"};
  std::vector<std::string> texts = {"", "<body", "<body>", "<body>x</body>", "<body<body>x</body>",
                                    "<company a='1'><company b='2'>x</company>y</company>z</company>",
                                    " password='' password='x'", "key=1&key=&key", "<a>x</a>", "<a x>y</a>",
                                    "<c><d>1</d></c><d>2</d>", "k=1&k=2;", "<f>dd</f><f>ab</f>", "<g>x</g><g>y"};
  std::mt19937 random(20261213);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 24);
    for (int j = 0; j < count; ++j) text += fragments[random() % fragments.size()];
    texts.push_back(text);
  }
  for (const Pair& rule : rules) {
    for (const std::string& text : texts) ASSERT_EQ(rule.led->Apply(text), rule.plain->Apply(text)) << rule.label << ": " << text;
  }
}

// Every transport thread masks what it logs at once with the others; rules that the engine
// matches (a whole-pattern replace, and leads whose alternatives it decides) give each thread
// the result a lone thread gets, with no race seen by ThreadSanitizer in the engine's state.
TEST(MaskedLog, ThreadsMaskingAtOnceGetTheLoneResult) {
  struct Case {
    const char* label;
    const MaskRule* rule;
  };
  // Rules live as long as the process, as the library keeps them.
  static const Case cases[] = {
      {"whole-pattern replace", new MaskRule(kMixedPattern, kMixedFormat)},
      {"leads left to the engine", new MaskRule("(<g>)[^<]*(</g>)?", "$1***$2", {"<g>"})},
  };
  const std::string text = "<a x='1'>v</a> k=2; <c><d>1</d></c> x=9&y <f>dd</f> <g>x</g><g>y";
  for (const Case& c : cases) {
    const std::string lone = c.rule->Apply(text);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) wrong += c.rule->Apply(text) != lone;
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << c.label;
  }
}

TEST(MaskedLog, WritesOneLineOnlyForEnabledCategories) {
  journo::ClearRecent();
  const int object = 0;
  NWO_LogMasked("Send", &object, "Tcp.cpp", 12, "client2es", "<message><body>hi</body></message>", "SOCK: 5");
  const auto lines = journo::RecentLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].module, "Wirelane");
  EXPECT_EQ(lines[0].function, "Send");
  EXPECT_EQ(lines[0].line, 12);
  EXPECT_EQ(lines[0].category, "client2es");
  EXPECT_EQ(lines[0].trace, "nontrace");
  EXPECT_NE(lines[0].text.find("]-[SOCK: 5] <message><body>***</body></message>"), std::string::npos);
  EXPECT_EQ(lines[0].text.find("hi"), std::string::npos);

  journo::ClearRecent();
  journo::SetCategoryEnabled("es2client", false);
  NWO_LogMasked("Recv", &object, "Tcp.cpp", 13, "es2client", "<iq/>", "SOCK: 5");
  NWO_LogMasked("Recv", &object, "Tcp.cpp", 14, "client2es", "", "SOCK: 5");
  EXPECT_TRUE(journo::RecentLines().empty());
  journo::SetCategoryEnabled("es2client", true);
}

}  // namespace
}  // namespace wirelane
