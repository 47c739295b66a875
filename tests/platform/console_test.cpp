/*
 * Checks the console helpers: Quote against a table of inputs, Printf and Print by capturing file
 * descriptor 1, and Panic in a death test.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fd_capture.hpp"

namespace {

// The input is a std::string so that it can hold a NUL byte.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Console, QuotesLikeGo) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"type text", "*main.CTest", R"("*main.CTest")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"printable UTF-8", "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"overlong NUL", "\xc0\x80", R"("\xc0\x80")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"truncated rune", "\xe2\x82", R"("\xe2\x82")"},
      {"replacement char itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::Quote(c.in), c.want);
  }
}

TEST(Console, PrintfUsesPrintfSyntax) {
  testsupport::FdCapture out(1);
  platform::Printf("service:%s is timeout,state:%d\n", std::string("CTest"), int64_t{0});
  platform::Printf("%s", platform::ToString(platform::Error()));
  // Print takes no format, so the braces and the percent sign come out as they are.
  platform::Print("{}%");
  EXPECT_EQ(out.Finish(), "service:CTest is timeout,state:0\n<nil>{}%");
}

// Every print is one write: lines printed from several threads at once never interleave.
TEST(Console, PrintsFromManyThreadsNeverSplit) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testsupport::FdCapture out(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread prints 3000 copies of its own letter, 'a' to 'h', so a mixed line shows up as
      // a wrong length or a second letter.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) platform::Printf("%s\n", body);
    });
  }
  // All writers must be done before Finish collects the output, or the count of 8 * 200 = 1600
  // lines could fall short.
  for (auto& t : threads) t.join();
  std::istringstream lines(out.Finish());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 3000u);
    ASSERT_EQ(std::set<char>(line.begin(), line.end()).size(), 1u) << "a print was split";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ConsoleDeathTest, PanicWritesItsMessageAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests may leave detached threads
  EXPECT_DEATH(platform::Panic("boom: twice"), "boom: twice");
}

}  // namespace
