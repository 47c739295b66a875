/*
 * Runs platform::Logger against real descriptors and checks the bytes that arrive. Where the
 * output goes to a temporary file, the test logs first, then reads the file back by its path and
 * compares the whole text or each line. The other cases use captured standard error and a
 * descriptor that refuses writes.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fd_capture.hpp"

namespace {

// A temporary file that a Logger writes to; removed at the end of the test.
class LogFile {
 public:
  LogFile() {
    char name[] = "/tmp/log_test_XXXXXX";
    // mkstemp fills in the X's in place, so the name must be a writable array and is copied to
    // path_ only after the call.
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~LogFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Fd() const { return fd_; }
  std::string Read() const {
    // A fresh open reads from offset 0, whatever position the writes have left fd_ at.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The trailing space belongs to the prefix, so what follows a match is exactly the message.
const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Logger, PrefixesDateAndTimeAndEndsEveryLineOnce) {
  LogFile file;
  {
    platform::Logger log(file.Fd());
    log.Print("plain");
    log.Print("has its own\n");
    log.Print("");
    log.Printf("service:%s is timeout,state:%d", "CTest", 0);
    log.Print("{} and %d stay as they are");
    // A newline is added only when the message lacks one: both of these stay, and the blank line
    // they make gets no prefix.
    log.Print("two\n\n");
  }
  const std::string text = file.Read();
  const std::string p = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const std::regex whole(p + "plain\n" + p + "has its own\n" + p + "\n" + p +
                         "service:CTest is timeout,state:0\n" + p + R"(\{\} and %d stay as they are)" + "\n" +
                         p + "two\n\n");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

// The prefix is the local date and time: compare with what the C library says now.
TEST(Logger, UsesLocalTime) {
  ::setenv("TZ", "Asia/Tokyo", 1);  // far from UTC, so a UTC prefix cannot pass by chance
  ::tzset();
  LogFile file;
  const std::time_t before = std::time(nullptr);
  platform::Logger(file.Fd()).Print("x");
  const std::time_t after = std::time(nullptr);
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &tm);
    return std::string(buf);
  };
  const std::string line = file.Read();
  // The clock may tick between the two readings, so a line stamped with either second passes.
  EXPECT_TRUE(line == stamp(before) || line == stamp(after)) << line;
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  LogFile file;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    platform::Logger log(file.Fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Each thread repeats its own letter, 'a' to 'h', so interleaved writes show as a foreign
        // letter or a wrong length.
        const std::string body(2000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Print(body);
      });
    }
    // The threads hold a reference to log, so they must end before its scope does.
    for (auto& t : threads) t.join();
  }
  std::istringstream lines(file.Read());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    // match_continuous ties the match to the line's start; a prefix further in would otherwise
    // pass.
    ASSERT_TRUE(std::regex_search(line, m, kPrefix, std::regex_constants::match_continuous)) << line;
    const std::string body = m.suffix();
    ASSERT_EQ(body, std::string(2000, body.empty() ? '?' : body[0]));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, StdLoggerWritesToStandardError) {
  testsupport::FdCapture err(2);
  platform::StdLogger().Print("open file error");
  const std::string text = err.Finish();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} open file error\n)")))
      << text;
}

TEST(Logger, DropsAFailedWrite) {
  // A descriptor open only for reading: every write fails, and the logger goes on without throwing.
  char path[] = "/tmp/log_test_XXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  // mkstemp's own descriptor is writable, hence the close and this read-only reopening.
  const int readOnly = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  {
    platform::Logger log(readOnly);
    EXPECT_NO_THROW(log.Print("lost"));
    EXPECT_NO_THROW(log.Printf("lost %s", "too"));
  }
  struct stat st {};
  ASSERT_EQ(::fstat(readOnly, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(readOnly);
  ::unlink(path);
}

}  // namespace
