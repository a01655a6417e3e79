/*
 * Checks the logger by writing lines through the LOGA calls and reading them back from the ring of
 * recent lines, from a log file or from a kept category. The ring and the category switches are
 * shared by the whole process, so tests that count lines clear the ring first, and a category
 * turned off is turned on again.
 */
#include "journo/journo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

TEST(Journo, KeepsLinesWithTheirCallerTag) {
  journo::ClearRecent();
  // The path is cut to its file name, while the category is stored exactly as spelled.
  EXPECT_EQ(0, LOGA_logA("Wirelane", "src/core/NWO_Struct_Body.cpp", 42, "Copy", "nontrace", "unkown_error", 0,
                         "ct <= cd : ct = %d  %d", 3, 5));
  const auto lines = journo::RecentLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("Wirelane", lines[0].module);
  EXPECT_EQ("NWO_Struct_Body.cpp", lines[0].file);
  EXPECT_EQ(42, lines[0].line);
  EXPECT_EQ("unkown_error", lines[0].category);
  EXPECT_EQ("ct <= cd : ct = 3  5", lines[0].text);
}

TEST(Journo, WideFormatTakesWideAndNarrowArguments) {
  journo::ClearRecent();
  // In a wide format %s takes wide text and %S narrow text, as in Microsoft's runtime. 1 << 40
  // needs the 64-bit %I64d, and %5.2f pads 3.14 to five characters, hence the space before it in
  // the expected line.
  LOGA_logW(u"Mod", u"f.cpp", 1, u"fn", u"nontrace", u"client_debug", 0, u"%s|%S|%d|%I64d|%5.2f|%c|%%", u"\u4e2d",
            "narrow", -7, static_cast<long long>(1) << 40, 3.14159, u'x');
  // The three escaped bytes are U+4E2D in UTF-8, so wide lines are kept as UTF-8.
  ASSERT_TRUE(journo::Contains("\xe4\xb8\xad|narrow|-7|1099511627776| 3.14|x|%", "client_debug"));
}

TEST(Journo, DisabledCategoryIsDroppedAndFileIsWritten) {
  journo::ClearRecent();
  journo::SetCategoryEnabled("HttpProtocol", false);
  EXPECT_FALSE(LOGA_IsLogTypeEnabled("HttpProtocol"));
  LOGA_logA("M", "f", 1, "fn", "nontrace", "HttpProtocol", 0, "hidden");
  EXPECT_FALSE(journo::Contains("hidden"));
  journo::SetCategoryEnabled("HttpProtocol", true);

  const std::string path = ::testing::TempDir() + "journo_test.log";
  // A file left by an earlier run could otherwise supply the text looked for below.
  std::remove(path.c_str());
  journo::SetLogFile(path);
  LOGA_logA("M", "f", 1, "fn", "nontrace", "client_debug", 0, "to file %s", "ok");
  journo::SetLogFile("");
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_NE(std::string::npos, all.str().find("to file ok"));
}

// Long lines do not let the ring hold more than its byte budget; the newest line stays
// even when it alone is longer.
TEST(Journo, TheRingOfRecentLinesIsBoundedInBytes) {
  journo::ClearRecent();
  const std::string piece(64 * 1024, 'x');
  // Each line is a little over 64 KB, so eight would just exceed the 512 KB budget and at most
  // seven can stay.
  for (int i = 0; i < 100; ++i) LOGA_logA("M", "f", 1, "fn", "nontrace", "client_debug", 0, "%d %s", i, piece.c_str());
  auto lines = journo::RecentLines();
  size_t bytes = 0;
  for (const journo::Line& line : lines) bytes += line.text.size();
  EXPECT_LE(bytes, 512u * 1024);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text.substr(0, 3), "99 ");

  const std::string huge(2 * 1024 * 1024, 'y');
  LOGA_AddLogA("M", "f", 1, "fn", "nontrace", "client_debug", 0, huge.c_str());
  lines = journo::RecentLines();
  // At 2 MB the line is over the budget by itself, so every older line goes and it alone remains.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), huge.size());
  LOGA_logA("M", "f", 1, "fn", "nontrace", "client_debug", 0, "short");
  EXPECT_TRUE(journo::Contains("short"));
}

// Long lines reuse the text block of a long line the ring let go: every kept line still
// holds exactly the text it was logged with, whatever the order of long and short lines.
TEST(Journo, KeptLinesHoldTheirOwnTextsWhenLongLinesComeAndGo) {
  journo::ClearRecent();
  const size_t sizes[] = {70000, 40000, 100, 65536, 100000, 3, 36000, 200000, 50000, 1};
  std::vector<std::string> logged;
  for (int i = 0; i < 120; ++i) {
    // The number added below makes each text unique, even where length and letter come round
    // again.
    std::string text(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
    text += "#" + std::to_string(i);
    if (i % 3 == 0) {
      LOGA_logA("M", "f", 1, "fn", "nontrace", "client_debug", 0, "%s", text.c_str());
    } else {
      LOGA_AddLogA("M", "f", 1, "fn", "nontrace", "client_debug", 0, text.c_str());
    }
    logged.push_back(text);
    const auto lines = journo::RecentLines();
    ASSERT_FALSE(lines.empty());
    ASSERT_LE(lines.size(), logged.size());
    // What is kept is the newest end of the log: with 5 lines logged and 2 kept, k = 0 is compared
    // with logged[3].
    for (size_t k = 0; k < lines.size(); ++k)
      ASSERT_TRUE(lines[k].text == logged[logged.size() - lines.size() + k]) << "line " << i << ", kept " << k;
  }
}

// A kept category outlives the ring: every line from the keeping on, in order, taken once.
TEST(Journo, AKeptCategoryHoldsEveryLineUntilTaken) {
  journo::KeepCategory("kept-test");
  LOGA_logA("m", "f.cpp", 1, "fn", "t", "kept-test", 0, "first %d", 1);
  // Enough lines of another category to push the first one out of the ring, so that it can come
  // only from the keeping.
  for (int i = 0; i < 20000; ++i) LOGA_logA("m", "f.cpp", 1, "fn", "t", "other", 0, "filler %d", i);
  LOGA_logA("m", "f.cpp", 1, "fn", "t", "kept-test", 0, "second");
  EXPECT_FALSE(journo::Contains("first 1", "kept-test")) << "the ring was meant to have let it go";
  EXPECT_EQ(journo::TakeKept("kept-test"), (std::vector<std::string>{"first 1", "second"}));
  // Taking the lines ends the keeping, so this one goes to the ring but is not collected.
  LOGA_logA("m", "f.cpp", 1, "fn", "t", "kept-test", 0, "after");
  EXPECT_TRUE(journo::TakeKept("kept-test").empty()) << "the keeping did not end with the take";
}
