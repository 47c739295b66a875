#include "cluster/cluster.hpp"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/stream.hpp"
#include "platform/task_pool.hpp"
#include "rpc/rpc.hpp"
#include "service/service.hpp"
#include "tests/cluster/test_files.hpp"

namespace {

using namespace std::chrono_literals;

// Answers with its node's id times 1000 plus the argument, so a test sees which node served it.
class Who {
 public:
  explicit Who(int64_t id) : id_(id) {}
  platform::Error RPC_Who(cluster::CPing arg, cluster::CPong* reply) {
    reply->TimeStamp = id_ * 1000 + arg.TimeStamp;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Who, (), (RPC_Who), (), ())

 private:
  int64_t id_;
};

// A hosted service with one callable operation.
class Greeter : public service::BaseService {
 public:
  static constexpr std::string_view kTypeText = "*cluster_test.Greeter";
  Greeter() { (void)Init(this, 0); }
  platform::Error OnInit() override { return {}; }
  platform::Error OnRun() override { return {}; }
  platform::Error OnDestory() override { return {}; }
  platform::Error RPC_Hello(cluster::CPing arg, cluster::CPong* reply) {
    reply->TimeStamp = arg.TimeStamp + 1;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Greeter, (service::BaseService), (RPC_Hello), (), ())
};

// A hosted service without callable operations, like the WebSocket service.
class Quiet : public service::BaseService {
 public:
  static constexpr std::string_view kTypeText = "*cluster_test.Quiet";
  Quiet() { (void)Init(this, 0); }
  platform::Error OnInit() override { return {}; }
  platform::Error OnRun() override { return {}; }
  platform::Error OnDestory() override { return {}; }
  BOOST_DESCRIBE_CLASS(Quiet, (service::BaseService), (), (), ())
};

// Polls `done` until it holds or `limit` passes; the outcome, not the timing, is what tests assert.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A loopback address that nothing listens on right now.
std::string FreeAddr() {
  auto [listener, err] = platform::Listen("tcp4", "127.0.0.1:0");
  EXPECT_FALSE(err) << err.Text();
  std::string addr = listener->Addr();
  (void)listener->Close();
  return addr;
}

struct NodeSpec {
  int64_t id;
  std::string name;
  std::string addr;
  std::vector<std::string> services;
  std::vector<std::string> links;
};

std::string ClusterFile(const std::vector<NodeSpec>& nodes) {
  auto list = [](const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? "," : "", names[i]);
    return out + "]";
  };
  std::string out = "{\"NodeList\":[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    out += fmt::format(R"({}{{"NodeID":{},"NodeName":"{}","ServerAddr":"{}","ServiceList":{},"ClusterNode":{}}})",
                       i ? "," : "", n.id, n.name, n.addr, list(n.services), list(n.links));
  }
  return out + "]}";
}

// One node: its own call server hosting a Who under each of its service names, and its cluster.
class Node {
 public:
  Node(int64_t id, const std::vector<std::string>& services, const std::string& path,
       std::chrono::milliseconds period = 100ms, std::chrono::milliseconds timeout = 1000ms)
      : who_(id) {
    cluster::ClusterOptions o;
    o.args = std::vector<std::string>{"prog", fmt::format("NodeId={}", id)};
    o.configPath = path;
    o.server = server_.get();
    o.pingPeriod = period;
    o.pingTimeout = timeout;
    cluster_ = std::make_unique<cluster::CCluster>(o);
    const platform::Error err = cluster_->Init();
    EXPECT_FALSE(err) << err.Text();
    for (const auto& s : services) EXPECT_FALSE(server_->RegisterName(s, &who_));
  }
  ~Node() { cluster_.reset(); }  // stops the cluster before the server goes

  void Start() { EXPECT_FALSE(cluster_->Start()); }
  cluster::CCluster& C() { return *cluster_; }

  // The id of the node that served `address`, or the call's error text.
  std::string Ask(const std::string& address, int64_t arg = 7) {
    cluster::CPing ping{arg};
    cluster::CPong pong;
    const platform::Error err = cluster_->Call(address, ping, &pong);
    if (err) return err.Text();
    return std::to_string((pong.TimeStamp - arg) / 1000);
  }

  bool LinkUp(int64_t peer) { return cluster_->GetClusterClient(peer) != nullptr; }
  // The current node's own link exists once a call to itself gets through.
  bool LocalUp() { return Ask("_" + self_ + ".RPC_Who").find("is not find") == std::string::npos; }
  void SetSelfService(std::string s) { self_ = std::move(s); }

 private:
  std::shared_ptr<rpc::Server> server_ = rpc::NewServer();
  Who who_;
  std::unique_ptr<cluster::CCluster> cluster_;
  std::string self_ = "Who";
};

TEST(CPing, IsARecordOfTheClusterPackageAndEchoesItsTimeStamp) {
  EXPECT_EQ(platform::TypeOf<cluster::CPing>().String(), "cluster.CPing");
  EXPECT_EQ(platform::TypeOf<cluster::CPong>().String(), "cluster.CPong");
  cluster::CPing receiver{99};
  cluster::CPong pong{1};
  cluster::CPing arg{-5};
  EXPECT_FALSE(receiver.Ping(&arg, &pong));
  EXPECT_EQ(pong.TimeStamp, -5);
}

TEST(NodeLinks, TwoNodesLinkAndRouteToEachOtherAndThemselves) {
  const std::string a1 = FreeAddr();
  const std::string a2 = FreeAddr();
  cluster_test::TempFile file(ClusterFile({{1, "N1", a1, {"Svc1"}, {"N1", "N2"}}, {2, "N2", a2, {"Svc2"}, {"N1"}}}));
  Node n1(1, {"Svc1"}, file.Path());
  Node n2(2, {"Svc2"}, file.Path());
  n1.Start();
  n2.Start();
  ASSERT_TRUE(WaitFor([&] { return n1.LinkUp(1) && n1.LinkUp(2) && n2.LinkUp(1); }));

  struct Case {
    Node* from;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {&n1, "Svc2.RPC_Who", "2"},
      {&n1, "N2.Svc2.RPC_Who", "2"},
      {&n1, ".Svc2.RPC_Who", "2"},
      {&n1, "Svc1.RPC_Who", "1"},  // N1 lists itself: routed to itself, over the in-memory link
      {&n1, "_Svc1.RPC_Who", "1"},
      {&n1, "N1.Svc1.RPC_Who", "Call: N1.Svc1.RPC_Who find 2 nodes."},
      {&n2, "Svc1.RPC_Who", "1"},
      {&n2, "N1.Svc1.RPC_Who", "1"},
      {&n2, "_Svc2.RPC_Who", "2"},
      {&n2, "N2.Svc2.RPC_Who", "2"},
      {&n2, "N2.Anything.RPC_Who", "rpc: can't find service Anything.RPC_Who"},
      {&n2, "Svc2.RPC_Who", "Call: Svc2.RPC_Who fail."},  // N2 does not list itself
      {&n2, "N1.Svc2.RPC_Who", "Call: N1.Svc2.RPC_Who fail."},
      {&n2, "_Svc1.RPC_Who", "rpc: can't find service Svc1.RPC_Who"},
      {&n2, "NoDot", "Call: NoDot fail."},
      {&n2, "a.b.c.d", "Call: a.b.c.d fail."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.from->Ask(c.address), c.want);
  }

  // By id, over the peer links only: N1's own id works through its TCP link to itself, N2's not.
  cluster::CPing ping{5};
  cluster::CPong pong;
  EXPECT_FALSE(n1.C().CallNode(1, "Svc1.RPC_Who", ping, &pong));
  EXPECT_EQ(pong.TimeStamp, 1005);
  EXPECT_EQ(platform::ToString(n2.C().CallNode(2, "Svc2.RPC_Who", ping, &pong)), "Call: NodeId 2 is not find.");
  EXPECT_EQ(platform::ToString(n2.C().CallNode(9, "Svc2.RPC_Who", ping, &pong)), "Call: NodeId 9 is not find.");
  EXPECT_EQ(platform::ToString(n1.C().CallNode(2, "CPing.Ping", ping, &pong)), "<nil>");
  EXPECT_EQ(pong.TimeStamp, 5);
  EXPECT_FALSE(n1.C().Go("Svc2.RPC_Who", ping));
  EXPECT_FALSE(n1.C().Go("_Nothing.RPC_Who", ping));  // the server's error reaches nobody
  EXPECT_EQ(platform::ToString(n2.C().Go("Svc2.RPC_Who", ping)), "Call: Svc2.RPC_Who fail.");
  EXPECT_FALSE(n1.C().GoNode(2, ping, "Svc2.RPC_Who"));
  EXPECT_EQ(platform::ToString(n2.C().GoNode(2, ping, "Svc2.RPC_Who")), "Call: NodeId 2 is not find.");
  EXPECT_EQ(n1.Ask("Svc2.RPC_Who"), "2");  // the link still works after the calls above
}

TEST(NodeLinks, ThreeNodesRouteByServiceAndByNode) {
  const std::string a1 = FreeAddr();
  const std::string a2 = FreeAddr();
  const std::string a3 = FreeAddr();
  cluster_test::TempFile file(ClusterFile({{1, "N1", a1, {"Svc1"}, {"N2", "N3"}},
                                           {2, "N2", a2, {"Common", "Svc2"}, {"N1", "N3"}},
                                           {3, "N3", a3, {"Common"}, {"N1", "N2"}}}));
  Node n1(1, {"Svc1"}, file.Path());
  Node n2(2, {"Common", "Svc2"}, file.Path());
  Node n3(3, {"Common"}, file.Path());
  for (Node* n : {&n1, &n2, &n3}) n->Start();
  ASSERT_TRUE(WaitFor([&] {
    return n1.LinkUp(2) && n1.LinkUp(3) && n2.LinkUp(1) && n2.LinkUp(3) && n3.LinkUp(1) && n3.LinkUp(2);
  }));
  EXPECT_EQ(n1.Ask("Common.RPC_Who"), "Call: Common.RPC_Who find 2 nodes.");
  EXPECT_EQ(n1.Ask("N2.Common.RPC_Who"), "2");
  EXPECT_EQ(n1.Ask("N3.Common.RPC_Who"), "3");
  EXPECT_EQ(n1.Ask("Svc2.RPC_Who"), "2");
  EXPECT_EQ(n3.Ask("Svc2.RPC_Who"), "2");
  EXPECT_EQ(n3.Ask("Common.RPC_Who"), "2");  // N3 does not list itself
  EXPECT_EQ(n2.Ask("Common.RPC_Who"), "3");
  EXPECT_EQ(n2.Ask("Svc1.RPC_Who"), "1");
  EXPECT_EQ(n3.Ask("N1.Svc1.RPC_Who"), "1");
  EXPECT_EQ(n3.Ask("N3.Common.RPC_Who"), "3");
  EXPECT_EQ(n1.Ask("Svc3.RPC_Who"), "Call: Svc3.RPC_Who fail.");

  // Many callers at once on every link.
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        if (n1.Ask(i % 2 ? "N2.Common.RPC_Who" : "N3.Common.RPC_Who", k) != (i % 2 ? "2" : "3")) ++wrong;
        if (n2.Ask("_Svc2.RPC_Who", k) != "2") ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(NodeLinks, CurrentNodeHasNoLinkBeforeStartOrWhenItCannotListen) {
  auto [taken, err] = platform::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(err);
  cluster_test::TempFile file(ClusterFile({{1, "N1", taken->Addr(), {"Who"}, {}}}));
  Node n1(1, {"Who"}, file.Path());
  EXPECT_EQ(n1.Ask("_Who.RPC_Who"), "Call: NodeId 1 is not find.");
  EXPECT_EQ(n1.Ask("N1.Who.RPC_Who"), "Call: NodeId 1 is not find.");

  testing::internal::CaptureStdout();
  n1.Start();  // the address is taken: no listener, no in-memory link, nothing printed for it
  EXPECT_EQ(n1.C().ListenAddr(), "");
  EXPECT_EQ(n1.Ask("_Who.RPC_Who"), "Call: NodeId 1 is not find.");
  EXPECT_EQ(n1.Ask("N1.Who.RPC_Who"), "Call: NodeId 1 is not find.");
  n1.C().Stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<nil>\n");
}

TEST(NodeLinks, HostedServiceNamedCPingKeepsThePingServiceOut) {
  cluster_test::TempFile file(ClusterFile({{1, "N1", "127.0.0.1:0", {"CPing"}, {}}}));
  Node n(1, {"CPing"}, file.Path());
  testing::internal::CaptureStdout();
  n.Start();
  n.C().Stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rpc: service already defined: CPing\n");
}

TEST(NodeLinks, UnlistedNodeListensOnAPortTheSystemChooses) {
  cluster_test::TempFile file(ClusterFile({{1, "N1", "127.0.0.1:1", {"Who"}, {"N1"}}}));
  Node n(42, {"Who"}, file.Path());
  n.Start();
  ASSERT_TRUE(WaitFor([&] { return n.LocalUp(); }));
  EXPECT_EQ(n.Ask("_Who.RPC_Who"), "42");
  const std::string addr = n.C().ListenAddr();
  EXPECT_EQ(addr.rfind("0.0.0.0:", 0), 0u) << addr;
  EXPECT_NE(addr, "0.0.0.0:0");
  // Its listener serves peers like any other node's.
  auto [client, dialErr] = rpc::Dial("tcp", "127.0.0.1" + addr.substr(addr.find(':')));
  ASSERT_FALSE(dialErr) << dialErr.Text();
  cluster::CPing ping{3};
  cluster::CPong pong;
  EXPECT_FALSE(client->Call("CPing.Ping", rpc::Value(&ping), rpc::Value(&pong)));
  EXPECT_EQ(pong.TimeStamp, 3);
  (void)client->Close();
}

// Greeter declares its operations and nothing more: the cluster finds them through Init.
TEST(NodeLinks, HostedServicesAreRegisteredUnderTheirNames) {
  cluster_test::TempFile file(ClusterFile({{1, "N1", "127.0.0.1:0", {"Greeter", "Quiet"}, {}}}));
  Node n(1, {}, file.Path());
  Greeter greeter;
  Quiet quiet;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(n.C().OnFetchService(&greeter));
  EXPECT_FALSE(n.C().OnFetchService(&quiet));  // refused by the call server, silently
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  n.SetSelfService("Greeter");
  n.Start();
  ASSERT_TRUE(WaitFor([&] { return n.C().ListenAddr() != ""; }));
  cluster::CPing ping{41};
  cluster::CPong pong;
  ASSERT_TRUE(WaitFor([&] { return !n.C().Call("_Greeter.RPC_Hello", ping, &pong); }));
  EXPECT_EQ(pong.TimeStamp, 42);
  EXPECT_EQ(platform::ToString(n.C().Call("Greeter.RPC_Hello", ping, &pong)), "Call: Greeter.RPC_Hello fail.");
  EXPECT_EQ(platform::ToString(n.C().Call("_Quiet.OnRun", ping, &pong)), "rpc: can't find service Quiet.OnRun");
  EXPECT_EQ(platform::ToString(n.C().Call("_Greeter.OnRun", ping, &pong)), "rpc: can't find method Greeter.OnRun");
  // And over TCP, as a peer reaches it.
  auto [client, dialErr] = rpc::Dial("tcp", n.C().ListenAddr());
  ASSERT_FALSE(dialErr) << dialErr.Text();
  ping.TimeStamp = 7;
  EXPECT_FALSE(client->Call("Greeter.RPC_Hello", rpc::Value(&ping), rpc::Value(&pong)));
  EXPECT_EQ(pong.TimeStamp, 8);
  (void)client->Close();
}

// Captures standard error while it lives and lets a test wait for lines.
class StderrLines {
 public:
  StderrLines() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        std::scoped_lock lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrLines() {
    ::dup2(saved_, 2);
    ::close(saved_);
    reader_.join();
    ::close(readFd_);
  }
  // Waits until what was written to standard error before the call has been read.
  bool Sync() {
    const std::string marker = "-- all read --\n";
    if (::write(2, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) return false;
    const bool seen = WaitFor([&] {
      std::scoped_lock lock(mutex_);
      return text_.find(marker) != std::string::npos;
    });
    std::scoped_lock lock(mutex_);
    if (const size_t at = text_.find(marker); at != std::string::npos) text_.erase(at, marker.size());
    return seen;
  }
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text_.substr(start, nl - start));
    }
    return lines;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

TEST(NodeLinks, StoppedPeerGoesDownSilentlyAndComesBackWithOneDialErrorPerPass) {
  const std::string a1 = FreeAddr();
  const std::string a2 = FreeAddr();
  cluster_test::TempFile file(ClusterFile({{1, "N1", a1, {"Svc1"}, {"N2"}}, {2, "N2", a2, {"Svc2"}, {}}}));
  StderrLines err;
  Node n1(1, {"Svc1"}, file.Path(), 100ms);
  n1.Start();
  // N2 is not there yet: one dial error per pass.
  ASSERT_TRUE(WaitFor([&] { return err.Lines().size() >= 3; }));
  EXPECT_EQ(n1.Ask("Svc2.RPC_Who"), "Call: NodeId 2 is not find.");

  auto n2 = std::make_unique<Node>(2, std::vector<std::string>{"Svc2"}, file.Path());
  n2->Start();
  ASSERT_TRUE(WaitFor([&] { return n1.LinkUp(2); }));
  EXPECT_EQ(n1.Ask("Svc2.RPC_Who"), "2");
  // While the link is up, passes ping and write nothing.
  const size_t whileUp = err.Lines().size();
  const auto upSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - upSince < 500ms) EXPECT_EQ(n1.Ask("Svc2.RPC_Who"), "2");
  EXPECT_EQ(err.Lines().size(), whileUp);

  n2.reset();  // the peer stops: the next ping fails and the link goes down without a word
  ASSERT_TRUE(WaitFor([&] { return !n1.LinkUp(2); }));
  EXPECT_EQ(n1.Ask("Svc2.RPC_Who"), "Call: NodeId 2 is not find.");
  ASSERT_TRUE(WaitFor([&] { return err.Lines().size() >= whileUp + 2; }));

  n2 = std::make_unique<Node>(2, std::vector<std::string>{"Svc2"}, file.Path());
  n2->Start();
  ASSERT_TRUE(WaitFor([&] { return n1.LinkUp(2); }));
  EXPECT_EQ(n1.Ask("Svc2.RPC_Who"), "2");
  n1.C().Stop();
  n2.reset();

  // Every line is a dial error of N2's address with the logger's date-and-time prefix.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dial tcp )" + std::regex_replace(a2, std::regex(R"(\.)"), R"(\.)") +
                        ": connect: connection refused");
  const auto lines = err.Lines();
  EXPECT_GE(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// Accepts connections and never answers, holding each open.
class SilentPeer {
 public:
  SilentPeer() {
    auto [listener, err] = platform::Listen("tcp4", "127.0.0.1:0");
    EXPECT_FALSE(err);
    listener_ = std::move(listener);
    thread_ = std::thread([this] {
      for (;;) {
        auto [conn, err] = listener_->Accept();
        if (err) return;
        std::scoped_lock lock(mutex_);
        conns_.push_back(std::move(conn));
        ++accepted_;
      }
    });
  }
  ~SilentPeer() {
    (void)listener_->Close();
    thread_.join();
    for (auto& c : conns_) (void)c->Close();
  }
  std::string Addr() const { return listener_->Addr(); }
  int Accepted() {
    std::scoped_lock lock(mutex_);
    return accepted_;
  }

 private:
  std::unique_ptr<platform::Listener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::Conn>> conns_;
  int accepted_ = 0;
};

TEST(NodeLinks, PeerThatNeverAnswersIsDroppedAfterThePingTimeLimit) {
  SilentPeer silent;
  const std::string a1 = FreeAddr();
  const std::string a2 = FreeAddr();
  cluster_test::TempFile file(ClusterFile(
      {{1, "N1", a1, {"Svc1"}, {"N2", "S"}}, {2, "N2", a2, {"Svc2"}, {}}, {3, "S", silent.Addr(), {"Mute"}, {}}}));
  Node n1(1, {"Svc1"}, file.Path(), 100ms, 300ms);
  n1.Start();
  // Each pass dials the silent peer, the next pings it, gives up after the limit and closes it.
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() >= 3; }));
  EXPECT_EQ(n1.Ask("N2.Svc2.RPC_Who"), "Call: NodeId 2 is not find.");

  // The silent peer does not keep the other link from coming up and working.
  Node n2(2, {"Svc2"}, file.Path());
  n2.Start();
  ASSERT_TRUE(WaitFor([&] { return n1.LinkUp(2); }));
  const int before = silent.Accepted();
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() >= before + 2; }));
  EXPECT_TRUE(n1.LinkUp(2));
  EXPECT_EQ(n1.Ask("N2.Svc2.RPC_Who"), "2");
  // A user call to the silent peer is not bounded by the ping limit, but it ends when the link
  // drops it.
  if (auto mute = n1.C().GetClusterClient(3)) {
    cluster::CPing ping;
    cluster::CPong pong;
    EXPECT_TRUE(mute->Call("Mute.RPC_Who", rpc::Value(&ping), rpc::Value(&pong)));
  }
}

TEST(NodeLinks, GoNodePrintsTheErrorOfAConnectionThatHasEnded) {
  const std::string a1 = FreeAddr();
  const std::string a2 = FreeAddr();
  cluster_test::TempFile file(ClusterFile({{1, "N1", a1, {"Svc1"}, {"N2"}}, {2, "N2", a2, {"Svc2"}, {}}}));
  auto n2 = std::make_unique<Node>(2, std::vector<std::string>{"Svc2"}, file.Path());
  n2->Start();
  // A long pause after the first pass: the link is dialled at once and not checked again.
  Node n1(1, {"Svc1"}, file.Path(), 60s);
  n1.Start();
  ASSERT_TRUE(WaitFor([&] { return n1.LinkUp(2); }));
  n2.reset();
  ASSERT_TRUE(WaitFor([&] { return n1.Ask("N2.Svc2.RPC_Who") == "connection is shut down"; }));
  testing::internal::CaptureStdout();
  cluster::CPing ping;
  EXPECT_FALSE(n1.C().GoNode(2, ping, "Svc2.RPC_Who"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "connection is shut down");
}

// The lines of `lines` that hold `text`.
size_t CountHolding(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// A listener that first fails as a process out of descriptors would (and once runs out of memory
// on the way), then accepts for real.
class ShortListener final : public platform::Listener {
 public:
  explicit ShortListener(int failures) : failures_(failures) {
    auto [listener, err] = platform::Listen("tcp4", "127.0.0.1:0");
    EXPECT_FALSE(err);
    real_ = std::move(listener);
  }
  platform::ConnResult Accept() override {
    const int n = ++calls_;
    if (n == 2) throw std::bad_alloc();
    if (n <= failures_) {
      return {nullptr, platform::Error::New("accept tcp4 " + real_->Addr() + ": too many open files"), EMFILE};
    }
    return real_->Accept();
  }
  platform::Error Close() override { return real_->Close(); }
  std::string Addr() const override { return real_->Addr(); }
  int Calls() const { return calls_; }

 private:
  const int failures_;
  std::unique_ptr<platform::Listener> real_;
  std::atomic<int> calls_{0};
};

TEST(NodeLinks, AcceptingGoesOnAfterDescriptorsOrMemoryRanShort) {
  cluster_test::TempFile file(ClusterFile({{1, "N1", "127.0.0.1:0", {"Who"}, {}}}));
  Node n(1, {"Who"}, file.Path());
  auto listener = std::make_shared<ShortListener>(6);
  const std::string addr = listener->Addr();
  StderrLines err;
  testing::internal::CaptureStdout();
  std::thread accepting([&] { (void)n.C().AcceptRpc(listener); });

  // A connection made during the shortage waits in the backlog and is served once it passes.
  auto [client, dialErr] = rpc::Dial("tcp", addr);
  ASSERT_FALSE(dialErr) << dialErr.Text();
  cluster::CPing ping{9};
  cluster::CPong pong;
  auto done = std::make_shared<rpc::DoneQueue>(1);
  auto call = client->Go("Who.RPC_Who", rpc::Value(&ping), rpc::Value(&pong), done);
  const bool answered = done->RecvFor(10s).status == rpc::DoneQueue::Status::Value;
  (void)client->Close();
  if (!answered) {
    (void)listener->Close();
    accepting.join();
    (void)testing::internal::GetCapturedStdout();
    FAIL() << "the connection was never served";
  }
  EXPECT_EQ(platform::ToString(call->Error), "<nil>");
  EXPECT_EQ(pong.TimeStamp, 1009);
  EXPECT_GT(listener->Calls(), 6);
  // And a later one.
  auto [later, laterErr] = rpc::Dial("tcp", addr);
  ASSERT_FALSE(laterErr) << laterErr.Text();
  EXPECT_EQ(platform::ToString(later->Call("Who.RPC_Who", rpc::Value(&ping), rpc::Value(&pong))), "<nil>");
  (void)later->Close();

  // A closed listener is the end, with its text on the console as always.
  (void)listener->Close();
  accepting.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "accept tcp4 " + addr + ": use of closed network connection");
  // One line for the whole shortage (the failure in between does not start a new one).
  ASSERT_TRUE(err.Sync());
  const auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20),
            "cluster: accept tcp4 " + addr + ": too many open files; accepting again after a pause");
}

// Makes every thread the framework starts fail while it lives.
struct RefusingThreads {
  RefusingThreads() { platform::internal::RefuseThreads(true); }
  ~RefusingThreads() { platform::internal::RefuseThreads(false); }
  RefusingThreads(const RefusingThreads&) = delete;
  RefusingThreads& operator=(const RefusingThreads&) = delete;
};

TEST(NodeLinks, AConnectionThatGetsNoThreadIsClosedAndTheListenerStays) {
  cluster_test::TempFile file(ClusterFile({{1, "N1", FreeAddr(), {"Who"}, {"N1"}}}));
  Node n(1, {"Who"}, file.Path());
  StderrLines err;
  n.Start();
  ASSERT_TRUE(WaitFor([&] { return n.LocalUp() && n.LinkUp(1); }));
  const std::string addr = n.C().ListenAddr();
  const std::string refused = "cluster: connection closed unserved: cannot start thread rpc-serve: ";
  {
    RefusingThreads refusing;
    auto [first, firstErr] = platform::Dial("tcp", addr);
    ASSERT_FALSE(firstErr) << firstErr.Text();
    ASSERT_TRUE(WaitFor([&] { return CountHolding(err.Lines(), refused) > 0; }));
    auto [second, secondErr] = platform::Dial("tcp", addr);
    ASSERT_FALSE(secondErr) << secondErr.Text();
    char byte;
    EXPECT_EQ(first->Read(&byte, 1).err, platform::ErrEOF());
    EXPECT_EQ(second->Read(&byte, 1).err, platform::ErrEOF());
  }
  ASSERT_TRUE(err.Sync());
  EXPECT_EQ(CountHolding(err.Lines(), refused), 1u);  // once per run of refusals
  // The node goes on: its own link, its listener and its peer link (dialled again if it dropped).
  EXPECT_EQ(n.Ask("_Who.RPC_Who"), "1");
  auto [later, dialErr] = rpc::Dial("tcp", addr);
  ASSERT_FALSE(dialErr) << dialErr.Text();
  cluster::CPing ping{4};
  cluster::CPong pong;
  EXPECT_EQ(platform::ToString(later->Call("CPing.Ping", rpc::Value(&ping), rpc::Value(&pong))), "<nil>");
  (void)later->Close();
  ASSERT_TRUE(WaitFor([&] {
    cluster::CPong viaLink;
    return !n.C().CallNode(1, "Who.RPC_Who", ping, &viaLink) && viaLink.TimeStamp == 1004;
  }));
}

TEST(NodeLinks, StartWithoutThreadsLogsWhatIsMissingAndStopStillReturns) {
  cluster_test::TempFile file(ClusterFile({{1, "N1", "127.0.0.1:0", {"Who"}, {"N1"}}}));
  Node n(1, {"Who"}, file.Path());
  StderrLines err;
  {
    RefusingThreads refusing;
    n.Start();
  }
  EXPECT_EQ(n.C().ListenAddr(), "");
  EXPECT_EQ(n.Ask("_Who.RPC_Who"), "Call: NodeId 1 is not find.");
  n.C().Stop();  // waits for no thread that never began
  ASSERT_TRUE(err.Sync());
  const auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(CountHolding(lines, "cluster: no call listener on ServerAddr \"127.0.0.1:0\": cannot start thread accept: "
                                "resource temporarily unavailable"),
            1u);
  EXPECT_EQ(CountHolding(lines, "cluster: no peer links: cannot start thread peer-links: "
                                "resource temporarily unavailable"),
            1u);
}

TEST(NodeLinks, AnAddressThatCannotBeListenedOnIsLoggedOnceWithItsError) {
  auto [taken, takenErr] = platform::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(takenErr);
  struct Case {
    std::string addr;
    std::string reason;
  };
  const Case cases[] = {
      {taken->Addr(), "bind: address already in use"},
      {"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"192.0.2.1:1314", "bind: cannot assign requested address"},  // a documentation address: not this host's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    cluster_test::TempFile file(ClusterFile({{1, "N1", c.addr, {"Who"}, {}}}));
    Node n(1, {"Who"}, file.Path());
    StderrLines err;
    testing::internal::CaptureStdout();
    n.Start();
    EXPECT_EQ(n.C().ListenAddr(), "");
    EXPECT_EQ(n.Ask("_Who.RPC_Who"), "Call: NodeId 1 is not find.");
    n.C().Stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "<nil>\n");  // the console shows what it always did
    ASSERT_TRUE(err.Sync());
    const auto lines = err.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = "cluster: no call listener on ServerAddr \"" + c.addr + "\": listen tcp4 " + c.addr +
                             ": " + c.reason;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"))) << lines[0];
    EXPECT_EQ(lines[0].substr(20), want);
  }
}

}  // namespace
