/*
 * Drives a CServiceManager and the loops it starts, using services that count their calls and
 * signal the test. Setup files a service under the name it has at that moment, so services are
 * named first; Init, Start, Get and FetchService then work on what is registered. Tests of running
 * loops follow one course: start, wait for a signal from inside the service, close the exit queue,
 * release whatever is blocked, wait for the loops to end, then check counts and captured output.
 * Closing the exit queue is what ends a loop; errors from OnRun and OnRunLoop do not.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/task_pool.hpp"
#include "tests/service/test_services.hpp"
#include "tests/support/fd_capture.hpp"

namespace {

using testsupport::Await;
using testsupport::FreshManagerTest;
using testsupport::Named;
using testsupport::QuietService;
using testsupport::WaitFor;

using ServiceManagerTest = FreshManagerTest;

// Records the manager's calls, and fails the steps a test asks it to.
class Recorder : public QuietService {
 public:
  platform::Error OnInit() override {
    ++inits;
    return failInit ? platform::Error::New("init failed") : platform::Error();
  }
  platform::Error OnEndInit() override {
    ++endInits;
    return failEndInit ? platform::Error::New("end init failed") : platform::Error();
  }
  platform::Error OnRun() override {
    ++runs;
    return platform::Error::New("ignored by the loop");
  }
  platform::Error OnRunLoop() override {
    // fetch_add returns the count before the increment, so only the first turn gets 0 and signals.
    // The tick is recorded before TrySend, so a test woken by looping finds the real value and not
    // -1.
    if (loops.fetch_add(1) == 0) {
      firstLoopTick = Tick();  // stored just before this call
      looping.TrySend(true);
    }
    return platform::Error::New("ignored by the loop");
  }

  bool failInit = false;
  bool failEndInit = false;
  // Plain ints will do for these two, as the tests read them only after Init has returned. The
  // counters below are atomic because a loop's thread raises them while the test may be reading.
  int inits = 0;
  int endInits = 0;
  std::atomic<int> runs{0};
  std::atomic<int64_t> loops{0};
  std::atomic<int64_t> firstLoopTick{-1};
  platform::Chan<bool> looping{1};

  BOOST_DESCRIBE_CLASS(Recorder, (QuietService), (), (), ())
};

// Lines of `text` that equal `line` exactly.
int CountLines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  // getline strips the newline and whole lines are compared, so "CheckServiceTimeTimeout
  // stopping..." does not count as "stopping...".
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

TEST_F(ServiceManagerTest, GenServiceIdCountsFromOne) {
  EXPECT_EQ(mgr.GenServiceID(), 1);
  EXPECT_EQ(mgr.GenServiceID(), 2);
}

TEST_F(ServiceManagerTest, GenServiceIdNeverRepeatsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::future<std::vector<int64_t>>> takers;
  for (int t = 0; t < kThreads; ++t) {
    // launch::async gives each taker a thread of its own; under the default policy the work might
    // be deferred to get() and run one after another, which would test nothing.
    takers.push_back(std::async(std::launch::async, [this] {
      std::vector<int64_t> ids;
      for (int i = 0; i < kEach; ++i) ids.push_back(mgr.GenServiceID());
      return ids;
    }));
  }
  std::set<int64_t> all;
  for (auto& f : takers) {
    for (int64_t id : f.get()) all.insert(id);
  }
  // A repeated id would shrink the set below 8 * 1000 = 8000. With the smallest 1 and the largest
  // 8000, none was skipped either.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST(InstanceServiceMgr, IsOneObjectForEveryThread) {
  std::vector<std::future<service::CServiceManager*>> callers;
  for (int t = 0; t < 8; ++t) {
    callers.push_back(std::async(std::launch::async, [] { return &service::InstanceServiceMgr(); }));
  }
  for (auto& f : callers) EXPECT_EQ(f.get(), &service::InstanceServiceMgr());
}

// Without the test seam, Init takes its ids from the process-wide manager.
TEST(InstanceServiceMgr, IsWhereInitTakesIds) {
  Named<"*main.Plain"> s;
  // Drawing an id shows where the shared counter stands. Init must then get the very next one, so
  // nothing else may draw in between.
  const int64_t before = service::InstanceServiceMgr().GenServiceID();
  ASSERT_FALSE(s.Name());
  EXPECT_EQ(s.GetServiceId(), before + 1);
}

TEST_F(ServiceManagerTest, SetupKeepsTheLaterServiceOfAName) {
  Named<"*main.Twin", Recorder> first;
  Named<"*other.Twin", Recorder> second;
  Named<"*main.Solo", Recorder> solo;
  ASSERT_FALSE(first.Name());
  ASSERT_FALSE(second.Name());
  ASSERT_FALSE(solo.Name());
  EXPECT_TRUE(mgr.Setup(&first));
  // The text before the dot is not part of the name, so both are "Twin" and this call replaces
  // first; replacing still counts as success.
  EXPECT_TRUE(mgr.Setup(&second));
  EXPECT_TRUE(mgr.Setup(&solo));
  EXPECT_FALSE(mgr.Setup(nullptr));
  EXPECT_EQ(mgr.FindService("Twin"), &second);
  EXPECT_EQ(mgr.FindService("Solo"), &solo);
  EXPECT_EQ(mgr.FindService("Missing"), nullptr);
  EXPECT_EQ(mgr.FindService(""), nullptr);

  // A name changed after Setup does not move the service.
  ASSERT_TRUE(solo.SetServiceName("Renamed"));
  EXPECT_EQ(mgr.FindService("Solo"), &solo);
  EXPECT_EQ(mgr.FindService("Renamed"), nullptr);

  EXPECT_TRUE(mgr.Init());
  // The replaced service has left the registry altogether: Init does not reach it, while the one
  // that took its name is initialised once.
  EXPECT_EQ(first.inits, 0);
  EXPECT_EQ(second.inits, 1);
}

TEST_F(ServiceManagerTest, FetchServiceVisitsEveryServiceDespiteErrors) {
  Named<"*main.A"> a;
  Named<"*main.B"> b;
  ASSERT_FALSE(a.Name());
  ASSERT_FALSE(b.Name());
  mgr.Setup(&a);
  mgr.Setup(&b);
  // A multiset, so that a service visited twice would fail the comparison; a set would hide it.
  std::multiset<service::IService*> seen;
  EXPECT_EQ(mgr.FetchService([&](service::IService* s) {
    seen.insert(s);
    return platform::Error::New("refused");
  }),
            nullptr);
  EXPECT_EQ(seen, (std::multiset<service::IService*>{&a, &b}));
  EXPECT_EQ(mgr.FetchService(nullptr), nullptr);
}

TEST_F(ServiceManagerTest, InitOnAnEmptyRegistryIsTrue) { EXPECT_TRUE(mgr.Init()); }

TEST_F(ServiceManagerTest, InitRunsBothPassesAndTheFirstFailureEndsItsPass) {
  // Both services fail the step a case names; whichever comes first ends that pass.
  const struct Case {
    const char* name;
    bool failInit;
    bool failEndInit;
    bool result;
    int inits;     // OnInit calls, both services together
    int endInits;  // OnEndInit calls, both services together
  } cases[] = {
      {"both passes run", false, false, true, 2, 2},
      {"a failing OnInit ends Init at once", true, false, false, 1, 0},
      {"a failing OnEndInit ends the second pass", false, true, false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::CServiceManager fresh;
    // Must come before the Name calls, which take their ids from the manager set here.
    service::SetServiceMgrForTest(&fresh);
    Named<"*main.A", Recorder> a;
    Named<"*main.B", Recorder> b;
    ASSERT_FALSE(a.Name());
    ASSERT_FALSE(b.Name());
    a.failInit = b.failInit = c.failInit;
    a.failEndInit = b.failEndInit = c.failEndInit;
    fresh.Setup(&a);
    fresh.Setup(&b);
    EXPECT_EQ(fresh.Init(), c.result);
    // Only sums are compared, so the test does not depend on which service comes first. When
    // OnInit fails, the sums are 1 and 0; when OnEndInit fails, the first pass is complete and the
    // second stops after one call, giving 2 and 1.
    EXPECT_EQ(a.inits + b.inits, c.inits);
    EXPECT_EQ(a.endInits + b.endInits, c.endInits);
    // Points back at the fixture's manager before fresh is destroyed at the end of this round, so
    // no dangling pointer stays behind.
    service::SetServiceMgrForTest(&mgr);
  }
}

TEST_F(ServiceManagerTest, StartRefusesMissingQueueOrCounter) {
  platform::Chan<bool> exit(0);
  platform::WaitGroup wg;
  EXPECT_FALSE(mgr.Start(nullptr, &wg));
  EXPECT_FALSE(mgr.Start(&exit, nullptr));
  // A refused Start must leave the counter alone, since no loop exists that would lower it again.
  EXPECT_EQ(wg.Count(), 0);
}

// Start raises the counter once per loop and once for the watchdog before they start; closing
// the exit queue ends each loop with its line, and the counter reaches 0.
TEST_F(ServiceManagerTest, ClosingTheExitQueueEndsEveryLoopAndTheWatchdog) {
  struct Case {
    const char* name;
    int services;
    bool sameName;
  } cases[] = {
      {"empty registry", 0, false},
      {"two services", 2, false},
      {"two services of one name", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::CServiceManager local;
    Named<"*main.A", Recorder> a;
    Named<"*main.B", Recorder> b;
    Named<"*other.A", Recorder> sameAsA;
    ASSERT_FALSE(a.Name());
    ASSERT_FALSE(b.Name());
    ASSERT_FALSE(sameAsA.Name());
    std::vector<Recorder*> started;
    if (c.services > 0) {
      local.Setup(&a);
      local.Setup(c.sameName ? static_cast<Recorder*>(&sameAsA) : &b);
      // Under a shared name the later Setup wins, so only sameAsA is expected to loop, and a must
      // stay untouched.
      started = {c.sameName ? static_cast<Recorder*>(&sameAsA) : &a};
      if (!c.sameName) started.push_back(&b);
    }
    const int loops = static_cast<int>(started.size());

    platform::Chan<bool> exit(0);
    platform::WaitGroup wg;
    testsupport::FdCapture out(1);
    ASSERT_TRUE(local.Start(&exit, &wg));
    // The extra one is the watchdog: 1 for the empty registry, 3 for two services, 2 when they
    // share a name.
    EXPECT_EQ(wg.Count(), loops + 1);
    // Each loop must have had a turn before the close; a loop that saw the close first could end
    // with loops still at 0.
    for (Recorder* r : started) ASSERT_TRUE(Await(r->looping));
    exit.Close();
    // The capture needs its writers to be done, so the loops have to end before Finish gives the
    // descriptor back.
    WaitFor(wg);
    const std::string text = out.Finish();

    EXPECT_EQ(CountLines(text, "stopping..."), loops) << text;
    EXPECT_EQ(CountLines(text, "CheckServiceTimeTimeout stopping..."), 1) << text;
    for (Recorder* r : started) {
      EXPECT_EQ(r->runs.load(), 1);  // an OnRun error does not stop the loop, nor repeat OnRun
      EXPECT_GT(r->loops.load(), 0);
    }
    if (c.sameName) {
      EXPECT_EQ(a.runs.load(), 0);
      EXPECT_EQ(a.loops.load(), 0);
    }
  }
}

// A service whose OnRun waits for the test to let it go.
class SlowStart : public Recorder {
 public:
  platform::Error OnRun() override {
    ++runs;
    inRun.TrySend(true);
    (void)release.Recv();
    return {};
  }
  // The one slot holds the signal if OnRun begins before the test waits for it.
  platform::Chan<bool> inRun{1};
  platform::Chan<bool> release{0};

  BOOST_DESCRIBE_CLASS(SlowStart, (Recorder), (), (), ())
};

TEST_F(ServiceManagerTest, RunStoresNoTickUntilOnRunReturnsThenStampsEachTurn) {
  Named<"*main.Slow", SlowStart> s;
  ASSERT_FALSE(s.Name());
  platform::Chan<bool> exit(0);
  platform::WaitGroup wg;
  // Run is called directly here, so the test raises the counter in Start's place; Run lowers it
  // when it ends.
  wg.Add(1);
  testsupport::FdCapture out(1);
  std::thread loop([&] { EXPECT_FALSE(s.Run(&s, &exit, &wg)); });
  ASSERT_TRUE(Await(s.inRun));
  // OnRun has begun and cannot return before release is closed, so the tick is sure to be still
  // unset here. A tick of 0 counts as timed out.
  EXPECT_EQ(s.Tick(), 0);
  EXPECT_TRUE(s.IsTimeOutTick(20000));

  // Taken before OnRun is let go, so a first tick at or above it must have been stored after the
  // release.
  const int64_t before = platform::NowMillis();
  s.release.Close();
  ASSERT_TRUE(Await(s.looping));
  EXPECT_GE(s.firstLoopTick.load(), before);
  EXPECT_FALSE(s.IsTimeOutTick(20000));
  exit.Close();
  loop.join();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(out.Finish(), "stopping...\n");
}

// A service whose OnRunLoop blocks until the test lets it go: the loop sees the close only after.
class BlockingLoop : public Recorder {
 public:
  platform::Error OnRunLoop() override {
    // Only the first turn blocks; a later one would return at once and show up as a count above 1.
    if (loops.fetch_add(1) == 0) {
      looping.TrySend(true);
      (void)release.Recv();
    }
    return {};
  }
  platform::Chan<bool> release{0};

  BOOST_DESCRIBE_CLASS(BlockingLoop, (Recorder), (), (), ())
};

TEST_F(ServiceManagerTest, StopWaitsForTheCurrentOnRunLoop) {
  Named<"*main.Busy", BlockingLoop> s;
  ASSERT_FALSE(s.Name());
  platform::Chan<bool> exit(0);
  platform::WaitGroup wg;
  wg.Add(1);
  testsupport::FdCapture out(1);
  std::thread loop([&] { (void)s.Run(&s, &exit, &wg); });
  // From here on the loop is inside its first OnRunLoop, so the close below cannot be noticed
  // until release is closed too.
  ASSERT_TRUE(Await(s.looping));
  exit.Close();
  EXPECT_EQ(wg.Count(), 1);  // cannot have ended: its OnRunLoop has not returned
  EXPECT_EQ(s.loops.load(), 1);
  s.release.Close();
  loop.join();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(s.loops.load(), 1);  // the close was seen at the next exit test
  EXPECT_EQ(out.Finish(), "stopping...\n");
}

TEST_F(ServiceManagerTest, GetStartsEveryOnRunWithoutWaiting) {
  Named<"*main.A", SlowStart> a;
  Named<"*main.B", SlowStart> b;
  ASSERT_FALSE(a.Name());
  ASSERT_FALSE(b.Name());
  mgr.Setup(&a);
  mgr.Setup(&b);
  EXPECT_TRUE(mgr.Get());  // returns while both OnRun calls still wait
  // Neither OnRun has been released yet, so both signals arrive only if the calls overlap; a Get
  // that ran them in turn would never begin the second.
  ASSERT_TRUE(Await(a.inRun));
  ASSERT_TRUE(Await(b.inRun));
  // Hand each waiting OnRun its release, so nothing still uses the services when they go.
  ASSERT_TRUE(a.release.Send(true));
  ASSERT_TRUE(b.release.Send(true));
}

TEST_F(ServiceManagerTest, LoopsThatGetNoThreadAreLoggedAndDoNotHoldUpTheStop) {
  service::CServiceManager local;
  Named<"*main.A", Recorder> a;
  ASSERT_FALSE(a.Name());
  local.Setup(&a);
  platform::Chan<bool> exit(0);
  platform::WaitGroup running;
  std::string logged;
  {
    testsupport::FdCapture stderrCapture(2);
    platform::internal::RefuseThreads(true);
    // Start still returns true when no thread can be had; the failure shows only on standard error
    // and in the counter.
    EXPECT_TRUE(local.Start(&exit, &running));
    platform::internal::RefuseThreads(false);
    logged = stderrCapture.Finish();
  }
  // Neither the loop nor the watchdog began, so nothing is left to wait for.
  EXPECT_EQ(running.Count(), 0);
  EXPECT_EQ(a.loops.load(), 0);
  // The thread of a loop is called "run:" plus the service's name. The reason after the last colon
  // is not compared.
  EXPECT_NE(logged.find("service: cannot start thread run:A: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("service: cannot start thread watchdog: "), std::string::npos) << logged;
  exit.Close();
  // Returns at once with the counter at 0; a count left raised for a loop that never began would
  // hang here.
  running.Wait();
}

}  // namespace
