/*
 * Checks the file that InitLog opens as log.log in the working directory, and the lines written
 * there for services whose tick is too old. Each test enters a TempDir first, so the relative name
 * leads to a file of its own. The watchdog test holds two services inside OnRun, waits until the
 * late one has been asked for its state, closes the exit queue, lets both go, and reads the file
 * once the counter is back at 0.
 */
#include "service/service.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/clock.hpp"
#include "tests/service/test_services.hpp"
#include "tests/support/fd_capture.hpp"

namespace {

using testsupport::Await;
using testsupport::FreshManagerTest;
using testsupport::Named;
using testsupport::QuietService;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;

// The trailing space belongs to the stamp. The tests use regex_match, which must cover the whole
// file, so one stray line fails them.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(InitLog, CreatesTheFileAndLogsWithDateAndTime) {
  TempDir dir;
  service::InitLog();
  // No newline is passed here, while the next call passes one; the expected text has exactly one
  // after either.
  service::Log().Printf("service:%s is timeout,state:%d", "CTest", 0);
  service::Log().Print("second\n");
  EXPECT_TRUE(std::regex_match(ReadFile("log.log"),
                               std::regex(kStamp + "service:CTest is timeout,state:0\n" + kStamp + "second\n")));
}

TEST(InitLog, EmptiesAnExistingFile) {
  TempDir dir;
  std::ofstream("log.log") << "old lines\nfrom before\n";
  service::InitLog();
  // Measured before anything is logged, so it is InitLog itself that must empty the file.
  EXPECT_EQ(std::filesystem::file_size("log.log"), 0u);
  service::Log().Print("new");
  EXPECT_TRUE(std::regex_match(ReadFile("log.log"), std::regex(kStamp + "new\n")));
}

TEST(InitLogDeathTest, ADirectoryInTheWayStopsTheProcessWithStatusOne) {
  // In this style the child process runs the test again from its start, so it makes a temporary
  // directory and a log.log directory of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_EQ(::mkdir("log.log", 0755), 0);
  EXPECT_EXIT(service::InitLog(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open file error\n$");
}

// A service stuck in OnRun, which tells the test when the watchdog reads its state to log it.
class Stuck : public QuietService {
 public:
  platform::Error OnRun() override {
    (void)release.Recv();
    return {};
  }
  int64_t GetStatus() const override {
    const int64_t status = QuietService::GetStatus();
    logged.TrySend(true);
    return status;
  }
  platform::Chan<bool> release{0};
  // Mutable because the const GetStatus sends on it; the one slot keeps the signal until the test
  // waits for it.
  mutable platform::Chan<bool> logged{1};

  BOOST_DESCRIBE_CLASS(Stuck, (QuietService), (), (), ())
};

using WatchdogTest = FreshManagerTest;

TEST_F(WatchdogTest, LogsAServiceStillInsideOnRun) {
  TempDir dir;
  service::InitLog();
  Named<"*main.CTest", Stuck> stuck;
  Named<"*main.Fresh", Stuck> fresh;  // also inside OnRun, but ticked just now
  ASSERT_FALSE(stuck.Name());
  ASSERT_FALSE(fresh.Name());
  // The tick of stuck stays at 0, which counts as long overdue; the state 3 must reappear in the
  // logged line.
  stuck.Status = 3;
  fresh.SetTick(platform::NowMillis());
  mgr.Setup(&stuck);
  mgr.Setup(&fresh);

  platform::Chan<bool> exit(0);
  platform::WaitGroup wg;
  testsupport::FdCapture out(1);
  ASSERT_TRUE(mgr.Start(&exit, &wg));
  ASSERT_TRUE(Await(stuck.logged));  // the first pass runs at once
  exit.Close();
  // Both OnRun calls have to return before their loops can end and lower the counter; otherwise
  // WaitFor would abort at its deadline.
  stuck.release.Close();
  fresh.release.Close();
  WaitFor(wg);  // the watchdog finished its pass: the line is written
  out.Finish();

  // The + accepts the same line from more than one pass.
  EXPECT_TRUE(std::regex_match(ReadFile("log.log"), std::regex("(" + kStamp + "service:CTest is timeout,state:3\n)+")))
      << ReadFile("log.log");
  // Nobody asked fresh for its state, so its recent tick kept it out of the log.
  EXPECT_EQ(fresh.logged.Len(), 0u);
}

// A service that claims never to lag: the check uses the base's own test regardless.
class Denier : public QuietService {
 public:
  bool IsTimeOutTick(int64_t) const override { return false; }
  BOOST_DESCRIBE_CLASS(Denier, (QuietService), (), (), ())
};

TEST_F(WatchdogTest, CheckServiceTickTimeOutLogsOnlyALaggingBase) {
  TempDir dir;
  service::InitLog();
  Named<"*main.Lagging", Denier> lagging;
  Named<"*main.Ticking"> ticking;
  ASSERT_FALSE(lagging.Name());
  ASSERT_FALSE(ticking.Name());
  ticking.SetTick(platform::NowMillis());
  // Neither call returns an error; only the log tells the two apart. Lagging still has tick 0, far
  // more than 20000 ms ago.
  EXPECT_FALSE(lagging.RPC_CheckServiceTickTimeOut(20000));
  EXPECT_FALSE(ticking.RPC_CheckServiceTickTimeOut(20000));
  EXPECT_TRUE(std::regex_match(ReadFile("log.log"), std::regex(kStamp + "service:Lagging is timeout,state:0\n")))
      << ReadFile("log.log");
}

TEST(Log, DropsLinesBeforeInitLog) {
  TempDir dir;
  // Only meaningful as the first use in this process; harmless otherwise.
  service::Log().Print("nowhere");
  // The directory started empty, so a file here could only come from the Print above.
  EXPECT_FALSE(std::filesystem::exists("log.log"));
}

}  // namespace
