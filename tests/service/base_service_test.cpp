/*
 * Pins down what BaseService gives to the services built on it: a name and id from Init, modules
 * found by name, the tick timeout test, do-nothing default hooks, and the list of operations
 * described through Boost.Describe. Names come from a type text such as "*main.First", which Init
 * and AddModule split at its dots by different rules. The fixture supplies the manager that hands
 * out ids, and the tests expect those to start at 1. The clock cases replace the platform clock,
 * so their results do not depend on real time.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <atomic>
#include <regex>
#include <set>
#include <string>

#include "platform/clock.hpp"
#include "tests/service/test_services.hpp"

namespace {

using testsupport::CTest;
using testsupport::FreshManagerTest;
using testsupport::Named;
using testsupport::QuietService;
using testsupport::WSServerService;

using BaseServiceTest = FreshManagerTest;

// Neither service is initialised by hand: both already have a name and an id once constructed, so
// the order of declaration decides that ws gets 1 and ct gets 2.
TEST_F(BaseServiceTest, NamesTheNodeServicesAndNumbersThemInOrder) {
  WSServerService ws;
  CTest ct;
  EXPECT_EQ(ws.GetServiceName(), "WSServerService");
  EXPECT_EQ(ct.GetServiceName(), "CTest");
  EXPECT_EQ(ws.GetServiceId(), 1);
  EXPECT_EQ(ct.GetServiceId(), 2);
  EXPECT_EQ(ws.GetServiceType(), 0);
  EXPECT_EQ(ct.GetServiceType(), 0);
  EXPECT_EQ(ct.GetStatus(), 0);
}

TEST_F(BaseServiceTest, ANewServiceIsAllZero) {
  // The type text has no effect until Name() is called, so the name is still empty here.
  Named<"*main.Fresh"> s;
  EXPECT_EQ(s.GetServiceName(), "");
  EXPECT_EQ(s.GetServiceId(), 0);
  EXPECT_EQ(s.GetServiceType(), 0);
  EXPECT_EQ(s.GetStatus(), 0);
  EXPECT_EQ(s.Tick(), 0);
  EXPECT_EQ(s.GetModule(""), nullptr);
}

// Only an Init that names the service takes an id: failures leave the counter where it was.
TEST_F(BaseServiceTest, InitNamesAfterTheOneDotAndRejectsOtherTexts) {
  // Init wants exactly one dot and takes what follows it: "*main.First" becomes "First". No dot or
  // two dots are refused, while "*main." passes and leaves an empty name.
  Named<"*main.First"> first;
  Named<"CTest"> noDot;
  Named<"*a.b.C"> twoDots;
  Named<"*main."> emptyName;
  Named<"*we\"ird\\x\n"> escaped;
  Named<""> empty;
  Named<"*main.Last"> last;

  EXPECT_FALSE(first.Name(7));
  EXPECT_EQ(first.GetServiceName(), "First");
  EXPECT_EQ(first.GetServiceType(), 7);
  EXPECT_EQ(first.GetServiceId(), 1);

  // The Name(7) calls run while this table is being built, before emptyName and last are named. As
  // none of them takes an id, the numbers stay dense: first has 1, emptyName gets 2 and last gets
  // 3.
  struct Case {
    const char* name;
    QuietService* service;
    platform::Error err;
    std::string wantText;
    std::string wantName;
  } cases[] = {
      {"no dot", &noDot, noDot.Name(7), R"(BaseService.Init: service name is error: "CTest")", "CTest"},
      {"two dots", &twoDots, twoDots.Name(7), R"(BaseService.Init: service name is error: "*a.b.C")", "*a.b.C"},
      {"quoted escapes", &escaped, escaped.Name(7), R"(BaseService.Init: service name is error: "*we\"ird\\x\n")",
       "*we\"ird\\x\n"},
      {"empty", &empty, empty.Name(7), R"(BaseService.Init: service name is error: "")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Text(), c.wantText);
    // A refused Init still stores the whole text as the name, but leaves id and type at 0 although
    // 7 was passed.
    EXPECT_EQ(c.service->GetServiceName(), c.wantName);
    EXPECT_EQ(c.service->GetServiceId(), 0);
    EXPECT_EQ(c.service->GetServiceType(), 0);
  }

  EXPECT_FALSE(emptyName.Name());  // one dot, so accepted, with an empty name
  EXPECT_EQ(emptyName.GetServiceName(), "");
  EXPECT_EQ(emptyName.GetServiceId(), 2);
  EXPECT_FALSE(last.Name());
  EXPECT_EQ(last.GetServiceId(), 3);
  EXPECT_EQ(mgr.GenServiceID(), 4);
}

TEST_F(BaseServiceTest, InitWithoutAnObjectFailsLikeAnEmptyText) {
  QuietService s;
  const platform::Error err = s.Init(nullptr, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(BaseService.Init: service name is error: "")");
  // The first id is still free, which shows that the failed Init did not use one up.
  EXPECT_EQ(mgr.GenServiceID(), 1);
}

TEST_F(BaseServiceTest, SetServiceNameReplacesTheName) {
  CTest ct;
  EXPECT_TRUE(ct.SetServiceName("Other"));
  EXPECT_EQ(ct.GetServiceName(), "Other");
}

TEST_F(BaseServiceTest, DefaultsDoNothingAndReturnNoError) {
  CTest ct;
  WSServerService ws;
  EXPECT_FALSE(ct.OnEndInit());
  EXPECT_FALSE(ct.OnFetchService(&ws));
  EXPECT_FALSE(ct.OnRunLoop());
  ct.OnSetupService(&ws);
  ct.OnRemoveService(&ws);
  EXPECT_EQ(ct.GetServiceName(), "CTest");
  ct.Status = 5;
  EXPECT_EQ(ct.GetStatus(), 5);
}

// The test clock, set per case.
std::atomic<int64_t> gNow{0};
// A plain function carries no state of its own, so the time it reports is kept in gNow.
int64_t TestClock() { return gNow.load(); }

// Installs the test clock after the base fixture is up and takes it away before the base goes
// down, so the two nest.
class ClockTest : public FreshManagerTest {
 protected:
  void SetUp() override {
    FreshManagerTest::SetUp();
    platform::SetClockForTest(&TestClock);
  }
  void TearDown() override {
    platform::SetClockForTest(nullptr);
    FreshManagerTest::TearDown();
  }
};

TEST_F(ClockTest, IsTimeOutTickComparesMillisecondsSinceTheLastTick) {
  constexpr int64_t kTick = 1'700'000'000'000;
  // The rule traced here is now - tick >= threshold: 19999 is under 20000, and 20000 meets it. A
  // tick of 0 makes the difference the whole clock value, so a threshold of kTick is met and kTick
  // + 1 is not. A clock set back gives -5, which meets -5 but not 1. In the last row the exact
  // difference is 2^63, one more than int64_t holds, and the expected false is what wrapping to
  // the lowest value gives.
  struct Case {
    const char* name;
    int64_t tick;
    int64_t now;
    int64_t threshold;
    bool want;
  } cases[] = {
      {"19999 ms after the tick", kTick, kTick + 19999, 20000, false},
      {"20000 ms after the tick", kTick, kTick + 20000, 20000, true},
      {"long after the tick", kTick, kTick + 3'600'000, 20000, true},
      {"at the tick", kTick, kTick, 20000, false},
      {"no tick yet", 0, kTick, 20000, true},
      {"no tick yet, threshold is the whole clock", 0, kTick, kTick, true},
      {"no tick yet, threshold past the clock", 0, kTick, kTick + 1, false},
      {"clock set back below the tick", kTick, kTick - 5, 1, false},
      {"clock set back, threshold below the lag", kTick, kTick - 5, -5, true},
      {"extreme clock does not overflow", -1, INT64_MAX, 20000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietService s;
    s.SetTick(c.tick);
    gNow = c.now;
    EXPECT_EQ(s.IsTimeOutTick(c.threshold), c.want);
  }
}

// A module recording what the service did to it.
class RecordingModule : public service::IBaseModule {
 public:
  std::string GetModuleName() override { return name; }
  platform::Error OnInit() override {
    ++inits;
    // AddModule is still expected to return true for such a module, so an error from OnInit does
    // not undo the adding.
    return platform::Error::New("ignored");
  }
  platform::Error OnRun() override {
    ran.TrySend(true);
    return {};
  }
  bool SetModuleName(std::string moduleName) override {
    name = std::move(moduleName);
    return false;  // ignored
  }

  // The starting value lets a test tell that SetModuleName was not called.
  std::string name = "unset";
  int inits = 0;
  platform::Chan<bool> ran{1};
};

template <testsupport::FixedText Text>
class Module : public RecordingModule {
 public:
  // Subtracting one leaves the terminating NUL out of the view.
  static constexpr std::string_view kTypeText{Text.text, sizeof(Text.text) - 1};
};

// The second dot-separated piece names the module, so "*a.Bag.extra" gives "Bag". Unlike Init,
// further dots are accepted. Lookup is case-sensitive.
TEST_F(BaseServiceTest, AddModuleNamesAfterTheSecondPieceAndInitialisesIt) {
  CTest ct;
  Module<"*main.Chat"> chat;
  Module<"*a.Bag.extra"> bag;
  EXPECT_TRUE(ct.AddModule(&chat, false));
  EXPECT_TRUE(ct.AddModule(&bag, false));
  EXPECT_EQ(chat.name, "Chat");
  EXPECT_EQ(bag.name, "Bag");
  EXPECT_EQ(chat.inits, 1);
  EXPECT_EQ(ct.GetModule("Chat"), &chat);
  EXPECT_EQ(ct.GetModule("Bag"), &bag);
  EXPECT_EQ(ct.GetModule("bag"), nullptr);
  EXPECT_EQ(ct.GetModule("Missing"), nullptr);
}

// "NoDot" has no second piece, so the module is refused before it is named, initialised or run,
// even with autorun asked for.
TEST_F(BaseServiceTest, AddModuleRefusesATextWithoutDotOrNoModule) {
  CTest ct;
  Module<"NoDot"> bad;
  EXPECT_FALSE(ct.AddModule(&bad, true));
  EXPECT_FALSE(ct.AddModule(nullptr, true));
  EXPECT_EQ(bad.name, "unset");
  EXPECT_EQ(bad.inits, 0);
  EXPECT_EQ(ct.GetModule("unset"), nullptr);
  EXPECT_EQ(ct.GetModule("NoDot"), nullptr);
  EXPECT_EQ(bad.ran.Len(), 0u);
}

// Among modules the first one added wins; among services in the manager the later one does.
TEST_F(BaseServiceTest, GetModuleReturnsTheFirstOfASharedName) {
  CTest ct;
  Module<"*x.Same"> first;
  Module<"*y.Same"> second;
  ASSERT_TRUE(ct.AddModule(&first, false));
  ASSERT_TRUE(ct.AddModule(&second, false));
  EXPECT_EQ(ct.GetModule("Same"), &first);
}

TEST_F(BaseServiceTest, AddModuleWithAutorunStartsOnRunOnItsOwnThread) {
  CTest ct;
  Module<"*main.Runner"> runner;
  ASSERT_TRUE(ct.AddModule(&runner, true));
  EXPECT_TRUE(testsupport::Await(runner.ran));
}

// A concrete service as the call server sees it: its own operations and, through its described
// base, those of BaseService.
class Direct : public service::BaseService {
 public:
  static constexpr std::string_view kTypeText = "*main.Direct";
  platform::Error OnInit() override { return {}; }
  platform::Error OnRun() override { return {}; }
  platform::Error OnDestory() override { return {}; }
  platform::Error RPC_Echo(int64_t, int64_t*) { return {}; }
  // The lists after the base are the public, protected and private members. Naming BaseService as
  // a base is what lets a query with mod_inherited reach its operations; a member left out of
  // these lists does not show up in any query.
  BOOST_DESCRIBE_CLASS(Direct, (service::BaseService), (OnInit, OnRun, OnDestory, RPC_Echo), (), ())
};

// Visits the descriptor of each member of T that Mods selects and collects its name. A multiset
// keeps duplicates, so a member described twice makes the comparison fail.
template <class T, unsigned Mods>
std::multiset<std::string> DescribedNames() {
  std::multiset<std::string> names;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, Mods>>([&](auto d) { names.insert(d.name); });
  return names;
}

TEST(BaseServiceDescription, ListsEveryPublicOperation) {
  using namespace boost::describe;
  // This list must change together with the description of BaseService: an operation added,
  // removed or renamed there fails the test.
  const std::multiset<std::string> base = {
      "AddModule",     "GetModule",      "GetServiceId",    "GetServiceName",  "GetServiceType",
      "GetStatus",     "Init",           "IsTimeOutTick",   "OnEndInit",       "OnFetchService",
      "OnRemoveService", "OnRunLoop",    "OnSetupService",  "Run",             "SetServiceName",
      "RPC_CheckServiceTickTimeOut"};
  // The inner parentheses keep the comma between template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((DescribedNames<service::BaseService, mod_public | mod_function>()), base);

  std::multiset<std::string> all = base;
  all.insert({"OnInit", "OnRun", "OnDestory", "RPC_Echo"});
  EXPECT_EQ((DescribedNames<Direct, mod_public | mod_function | mod_inherited>()), all);
}

}  // namespace
