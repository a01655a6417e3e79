#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/xml/XmlText.h"

namespace wirelane {
namespace {

// Two pages, the second unreadable: a text that ends at the first page's last byte must be
// copied without a read past it.
class GuardedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* at = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    base_ = static_cast<char*>(at);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override {
    if (base_) munmap(base_, 2 * page_);
  }
  // Places text (with its NUL) so that the NUL is the readable page's last byte.
  const char* AtPageEnd(const std::string& text) {
    char* at = base_ + page_ - text.size() - 1;
    std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }
  size_t page_ = 0;
  char* base_ = nullptr;
};

std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(GuardedPage, TextsEndingAtAPageEndAreCopiedWhole) {
  std::vector<char> to(256, 'X');
  for (size_t n = 0; n <= 100; ++n) {
    SCOPED_TRACE(n);
    const std::string text = Text(n);
    char* end = CopyText(to.data(), AtPageEnd(text), to.data() + to.size());
    ASSERT_EQ(end, to.data() + n + 1);
    EXPECT_STREQ(to.data(), text.c_str());
  }
}

TEST(CopyText, MeasuresEveryLengthAndStopsAtItsLimit) {
  for (size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    const std::string text = Text(n);
    std::vector<char> to(n + 32, 'X');
    char* end = CopyText(to.data(), text.c_str(), to.data() + to.size());
    ASSERT_EQ(end, to.data() + n + 1);
    EXPECT_STREQ(to.data(), text.c_str());
    // Room for the first 16 bytes only: a longer text is refused, with nothing written at
    // or past the limit.
    if (n >= 16) {
      std::vector<char> small(64, 'Y');
      EXPECT_EQ(CopyText(small.data(), text.c_str(), small.data() + 16), nullptr);
      for (size_t i = 16; i < small.size(); ++i) EXPECT_EQ(small[i], 'Y') << i;
    }
  }
}

TEST(CopyBytes, EveryShortLengthExactly) {
  const std::string text = Text(40);
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string to(48, '#');
    CopyBytes(to.data() + 4, text.data(), n);
    EXPECT_EQ(to, std::string(4, '#') + text.substr(0, n) + std::string(44 - n, '#'));
  }
}

}  // namespace
}  // namespace wirelane
