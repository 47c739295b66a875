/*
 * Checks which operations of a described class a call server takes as callable, and what
 * registering an object reports, logs and stores. The ExportRule tests build operation tables
 * straight from classes, filter them with suitableMethods and compare the names and printed types
 * that remain. The Registry tests put objects of the same classes into servers and compare error
 * texts, standard error and the service map. The operations do next to no work, because their
 * names, signatures and constness are what is judged; nothing here is called through a connection.
 */
#include "rpc/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan.hpp"
#include "platform/wait_group.hpp"

namespace rpctest {

struct Args {
  int64_t A = 0;
  int64_t B = 0;
};
RECORD(rpctest, Args, (A, B))
struct Reply {
  int64_t C = 0;
};
RECORD(rpctest, Reply, (C))
struct lowerArg {
  int64_t A = 0;
};
// Apart from its lower-case first letter this record is as good as Args, so RPC_Lower and
// RPC_LowerReply can fail only on the type's name.
RECORD(rpctest, lowerArg, (A))
// Offers every operation of the error type without being it.
struct LooksLikeError : platform::Error {
};

// One operation per case of the export rule.
class Rules {
 public:
  platform::Error Add(Args, Reply*) { return {}; }                    // 3 bytes, value argument
  platform::Error Ping(Args*, Reply*) { return {}; }                  // 4 bytes, pointer argument
  platform::Error Pong(Args, Reply*) { return {}; }                   // 4 bytes whatever the letters
  platform::Error ping(Args, Reply*) { return {}; }                   // 4 bytes but not exported
  platform::Error Pings(Args, Reply*) { return {}; }                  // 5 bytes, no prefix
  platform::Error RPC_(int64_t, int64_t*) { return {}; }              // the prefix alone; builtin types
  platform::Error Rpc_Wrong(Args, Reply*) { return {}; }              // prefix in another case
  platform::Error rPC_Wrong(Args, Reply*) { return {}; }
  platform::Error RPC_List(std::vector<int64_t>, std::vector<std::string>*) { return {}; }  // no names
  platform::Error RPC_Map(Args, std::map<std::string, int64_t>*) { return {}; }
  platform::Error RPC_Lower(lowerArg, Reply*) { return {}; }          // argument type not exported
  platform::Error RPC_LowerReply(Args, lowerArg*) { return {}; }      // reply type not exported
  platform::Error RPC_NoPointer(Args, Reply) { return {}; }           // reply is no pointer
  platform::Error RPC_RefReply(Args, Reply&) { return {}; }           // a reference is no pointer
  LooksLikeError RPC_Fake(Args, Reply*) { return {}; }               // result only looks like an error
  int RPC_Int(Args, Reply*) { return 0; }
  void RPC_Void(Args, Reply*) {}
  std::tuple<platform::Error, int> RPC_Two(Args, Reply*) { return {}; }
  platform::Error RPC_One(Args) { return {}; }
  platform::Error RPC_Three(Args, Reply*, int) { return {}; }
  platform::Error RPC_ConstRef(const Args&, Reply*) { return {}; }   // a value argument

  // The operation table comes from this list, so an operation missing here would go untested
  // instead of being refused. A new case needs both its declaration above and its entry here.
  BOOST_DESCRIBE_CLASS(Rules, (),
                       (Add, Ping, Pong, ping, Pings, RPC_, Rpc_Wrong, rPC_Wrong, RPC_List, RPC_Map, RPC_Lower,
                        RPC_LowerReply, RPC_NoPointer, RPC_RefReply, RPC_Fake, RPC_Int, RPC_Void, RPC_Two,
                        RPC_One, RPC_Three, RPC_ConstRef),
                       (), ())
};

// The shapes of the service base: every public operation is declared, the rule sorts them out.
struct Typed {
  void* object = nullptr;
};
class IService {
 public:
  virtual ~IService() = default;
  BOOST_DESCRIBE_CLASS(IService, (), (), (), ())
};
// Init and Run are capitalised and at most four bytes long, and RPC_CheckServiceTickTimeOut has
// the prefix, so these three pass the name test and only their signatures keep them out.
class MiniBase : public IService {
 public:
  platform::Error Init(Typed, int64_t) { return {}; }                                       // reply no pointer
  platform::Error Run(IService*, platform::Chan<bool>*, platform::WaitGroup*) { return {}; }  // four inputs
  platform::Error RPC_CheckServiceTickTimeOut(int64_t) { return {}; }                       // one argument
  std::string GetServiceName() const { return "x"; }
  platform::Error OnEndInit() { return {}; }
  BOOST_DESCRIBE_CLASS(MiniBase, (IService), (Init, Run, RPC_CheckServiceTickTimeOut, GetServiceName, OnEndInit),
                       (), ())
};

struct CTestData {
  int64_t Bbbb = 0;
  int64_t Cccc = 0;
  std::string Ddd;
};
RECORD(main, CTestData, (Bbbb, Cccc, Ddd))

class CTest : public MiniBase {
 public:
  platform::Error OnInit() { return {}; }
  platform::Error OnRun() { return {}; }
  platform::Error RPC_LogTicker2(CTestData in, CTestData* out) {
    *out = in;
    return {};
  }
  BOOST_DESCRIBE_CLASS(CTest, (MiniBase), (OnInit, OnRun, RPC_LogTicker2), (), ())
};

// Has no callable operation at all, neither its own nor from its base, which makes it the object
// for registrations that must fail.
class WSServerService : public MiniBase {
 public:
  platform::Error OnInit() { return {}; }
  BOOST_DESCRIBE_CLASS(WSServerService, (MiniBase), (OnInit), (), ())
};

// Its callable operation changes the object, so only a pointer to it offers it.
struct Counter {
  int64_t n = 0;
  platform::Error Incr(int64_t d, int64_t* out) {
    n += d;
    *out = n;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Counter, (), (Incr), (), ())
};

// A value whose operation is const: callable on the copy the server keeps.
struct Adder {
  int64_t base = 0;
  platform::Error Sum(int64_t d, int64_t* out) const {
    *out = base + d;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Adder, (), (Sum), (), ())
};

// Ping would pass the export rule, so the lower-case class name is the only obstacle: Register
// refuses it, while RegisterName takes the same object under a name it is given.
class lowerService {
 public:
  platform::Error Ping(int64_t, int64_t*) { return {}; }
  BOOST_DESCRIBE_CLASS(lowerService, (), (Ping), (), ())
};

}  // namespace rpctest

namespace {

using rpctest::CTest;

std::set<std::string> Names(const std::unordered_map<std::string, std::shared_ptr<rpc::methodType>>& methods) {
  std::set<std::string> out;
  for (const auto& [name, m] : methods) out.insert(name);
  return out;
}

TEST(ExportRule, AdmitsOnlyOperationsPassingEveryTest) {
  const auto methods = rpc::suitableMethods(rpc::detail::BuildTable<rpctest::Rules, true>());
  // Seven of the 21 described operations remain. The comparison is with the whole set, so an
  // operation wrongly let in fails the test just as a lost one does.
  EXPECT_EQ(Names(methods), (std::set<std::string>{"Add", "Ping", "Pong", "RPC_", "RPC_List", "RPC_Map",
                                                     "RPC_ConstRef"}));
  EXPECT_FALSE(methods.at("Add")->ArgType->Kind() == platform::Kind::Ptr);
  EXPECT_TRUE(methods.at("Ping")->ArgType->Kind() == platform::Kind::Ptr);
  EXPECT_EQ(methods.at("Ping")->ArgType->String(), "*rpctest.Args");
  EXPECT_EQ(methods.at("RPC_")->ArgType->String(), "int64");
  EXPECT_EQ(methods.at("RPC_List")->ArgType->String(), "[]int64");
  EXPECT_EQ(methods.at("RPC_List")->ReplyType->String(), "*[]string");
  EXPECT_EQ(methods.at("RPC_Map")->ReplyType->String(), "*map[string]int64");
  EXPECT_EQ(methods.at("Add")->NumCalls(), 0u);
}

TEST(ExportRule, ServiceBaseOperationsFailTheirSignatureTests) {
  EXPECT_EQ(Names(rpc::suitableMethods(rpc::detail::BuildTable<CTest, true>())),
            (std::set<std::string>{"RPC_LogTicker2"}));
  EXPECT_TRUE(rpc::suitableMethods(rpc::detail::BuildTable<rpctest::WSServerService, true>()).empty());
}

// Only the first code point decides. For Ärger the bytes C3 84 give (0x03 << 6) | 0x04 = 0xC4,
// which is U+00C4, an upper-case letter; C3 A4 gives U+00E4, a lower-case one. Letters without
// case, empty names and malformed sequences count as not exported.
TEST(ExportRule, IsExportedReadsTheFirstRuneAsUtf8) {
  struct Case {
    std::string name;
    bool exported;
  } cases[] = {
      {"Ping", true},     {"ping", false},       {"", false},           {"_Ping", false},
      {"\xC3\x84rger", true},  // Ä
      {"\xC3\xA4rger", false},  // ä
      {"\xCE\xA3igma", true},   // Σ
      {"\xC7\x85x", false},     // ǅ, a title-case letter, not upper case
      {"\xE4\xB8\x96", false},  // 世
      {"\xF0\x9D\x90\x80", true},  // mathematical bold capital A
      {"\xC3", false},          // cut sequence
      {"\xFFPing", false},      // no UTF-8 start
      {"\xC0\x81", false},      // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc::isExported(c.name), c.exported);
  }
}

TEST(ExportRule, BuiltinAndUnnamedTypesPassTheTypeTest) {
  using rpc::detail::AttrsOf;
  EXPECT_TRUE(rpc::isExportedOrBuiltinType(&AttrsOf<int64_t>()));
  EXPECT_TRUE(rpc::isExportedOrBuiltinType(&AttrsOf<std::string**>()));
  // The list type has no name of its own and passes; the lower-case name of its element is not
  // looked at.
  EXPECT_TRUE(rpc::isExportedOrBuiltinType(&AttrsOf<std::vector<rpctest::lowerArg>>()));
  EXPECT_TRUE(rpc::isExportedOrBuiltinType(&AttrsOf<platform::Error>()));
  EXPECT_TRUE(rpc::isExportedOrBuiltinType(&AttrsOf<rpctest::Args*>()));
  // Pointers are followed to their end before the name is judged, so two stars do not hide
  // lowerArg, just as they do not harm std::string above.
  EXPECT_FALSE(rpc::isExportedOrBuiltinType(&AttrsOf<rpctest::lowerArg**>()));
  
}

}  // namespace

namespace {

struct Outcome {
  std::string error;
  std::string logged;
};

// Runs one registration while standard error is captured and returns its error text, which is
// <nil> on success, with what was logged. GoogleTest permits one capture at a time, so calls must
// not be nested.
template <class F>
Outcome Capture(F register_) {
  testing::internal::CaptureStderr();
  platform::Error err = register_();
  return {platform::ToString(err), testing::internal::GetCapturedStderr()};
}

// The cases share one server and depend on their order: the first six must store nothing, the
// seventh stores CTest, and only because of that does the eighth find its name taken.
TEST(Registry, RegistrationFailuresGiveTheirTextsAndLogOnlyTwo) {
  rpctest::WSServerService ws;
  rpctest::lowerService lower;
  rpctest::Counter counter;
  CTest ctest;
  rpc::Server server;
  struct Case {
    const char* name;
    std::function<platform::Error()> reg;
    std::string text;
    bool logged;
  } cases[] = {
      {"empty name", [&] { return server.RegisterName("", &ctest); },
       "rpc.Register: no service name for type *rpctest.CTest", true},
      {"type without a name", [&] { return server.Register(std::vector<int64_t>{}); },
       "rpc.Register: no service name for type []int64", true},
      {"type not exported", [&] { return server.Register(&lower); },
       "rpc.Register: type lowerService is not exported", true},
      {"no callable operation", [&] { return server.Register(&ws); },
       "rpc.Register: type WSServerService has no exported methods of suitable type", false},
      {"a value whose operations need a pointer", [&] { return server.Register(counter); },
       "rpc.Register: type Counter has no exported methods of suitable type (hint: pass a pointer to value of "
       "that type)",
       false},
      {"no object", [&] { return server.Register(static_cast<CTest*>(nullptr)); },
       "rpc.Register: no object of type *rpctest.CTest", false},
      {"first registration", [&] { return server.Register(&ctest); }, "<nil>", false},
      {"name taken", [&] { return server.RegisterName("CTest", &counter); }, "rpc: service already defined: CTest",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Capture(c.reg);
    EXPECT_EQ(got.error, c.text);
    if (c.logged) {
      // One line: date, time, then the text.
      EXPECT_TRUE(got.logged.ends_with(" " + c.text + "\n")) << got.logged;
      // The suffix test alone would accept extra lines in front, so the length is fixed too: 20
      // characters of date and time, the text and a newline. For the 47 characters about
      // lowerService that makes 68.
      EXPECT_EQ(got.logged.size(), std::string("2006/01/02 15:04:05 ").size() + c.text.size() + 1) << got.logged;
    } else {
      EXPECT_EQ(got.logged, "");
    }
  }
  // Only the good registration is stored; the duplicate did not replace it.
  std::set<std::string> names;
  server.serviceMap().Range([&](const std::string& n, const std::shared_ptr<rpc::service>& s) {
    names.insert(n);
    // A Counter stored by the last case would show here as *rpctest.Counter under the same key,
    // which the set of names alone could not reveal.
    EXPECT_EQ(s->typ->String(), "*rpctest.CTest");
  });
  EXPECT_EQ(names, std::set<std::string>{"CTest"});
}

TEST(Registry, NamesGivenToRegisterNameNeedNotBeExported) {
  rpc::Server server;
  rpctest::lowerService lower;
  rpctest::WSServerService ws;
  EXPECT_EQ(platform::ToString(server.RegisterName("lower", &lower)), "<nil>");
  // One object may stand under several names, and a name may contain a dot.
  EXPECT_EQ(platform::ToString(server.RegisterName("A.B", &lower)), "<nil>");
  // A failed registration leaves its name free.
  EXPECT_FALSE(server.RegisterName("Svc", &ws).IsNil());
  EXPECT_EQ(platform::ToString(server.RegisterName("Svc", &lower)), "<nil>");
  EXPECT_NE(server.serviceMap().Load("Svc"), nullptr);
  EXPECT_EQ(server.serviceMap().Load("Nope"), nullptr);
}

TEST(Registry, AValueOffersItsConstOperationsAndAPointerAll) {
  rpc::Server server;
  EXPECT_EQ(platform::ToString(server.Register(rpctest::Adder{})), "<nil>");
  const auto adder = server.serviceMap().Load("Adder");
  ASSERT_NE(adder, nullptr);
  EXPECT_EQ(adder->typ->String(), "rpctest.Adder");
  EXPECT_EQ(Names(adder->method), std::set<std::string>{"Sum"});
  rpctest::Counter counter;
  EXPECT_EQ(platform::ToString(server.Register(&counter)), "<nil>");
  EXPECT_EQ(Names(server.serviceMap().Load("Counter")->method), std::set<std::string>{"Incr"});
}

TEST(Registry, ConcurrentRegistrationsOfOneNameStoreExactlyOne) {
  rpc::Server server;
  constexpr int kThreads = 16;
  std::vector<CTest> objects(kThreads);
  std::atomic<int> stored{0};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The threads contend for the same name with different objects, so checking for the name and
      // storing it must be one atomic step; otherwise two of them could both succeed.
      platform::Error err = server.RegisterName("CTest", &objects[i]);
      if (err.IsNil()) {
        ++stored;
      } else if (err.Text() == "rpc: service already defined: CTest") {
        // Counting just this text means that any other error leaves the two counters short of 16
        // in total.
        ++duplicates;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(duplicates.load(), kThreads - 1);
}

TEST(Registry, DefaultServerTakesPackageRegistrations) {
  static CTest ctest;  // registered objects live as long as the process
  // The default server is shared by the whole process, so the name is peculiar to this test.
  // Running the test a second time in the same process would find the name taken.
  EXPECT_EQ(platform::ToString(rpc::RegisterName("RegistryTestCTest", &ctest)), "<nil>");
  EXPECT_NE(rpc::DefaultServer().serviceMap().Load("RegistryTestCTest"), nullptr);
}

}  // namespace
