/*
 * Drives the HTTP attachment of the call server, mostly over real loopback connections. The
 * Transport tests send request heads to a private router, check the 405 answer or the bare CONNECT
 * status line, and then use the taken-over connection for ordinary calls through rpc::Client.
 * Since a taken-over connection lives inside ServeHTTP, each handler run reports on a channel that
 * the tests drain before tear-down. The remaining tests cover a failed take-over, the installation
 * on the process-wide router, and path clashes that end the process.
 */
#include "rpc/server_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chan.hpp"
#include "platform/http/http.hpp"
#include "platform/stream.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "tests/platform/http_test_client.hpp"
#include "tests/rpc/http_test_services.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;

// Upper bound for waits that normally end at once; it is used up only when something hangs, and
// then turns the hang into a failure.
constexpr auto kDeadline = 30s;

// The whole reply to CONNECT: one status line and an empty line, ended by bare line feeds, with no
// header fields. Its size tells readers how many bytes to take before the call stream starts.
std::string ConnectedLine() { return "HTTP/1.0 " + std::string(rpc::connected) + "\n\n"; }

// A call server with both test services, its transport on "/_rpc_" of a router of the test's own.
// Every transport request reports on `served` when ServeHTTP has returned, so that a test can wait
// for its taken-over connections to end before the server and the router go.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_->RegisterName("CPing", &ping_));
    ASSERT_FALSE(server_->RegisterName("CTest", &test_));
    router_.Handle("/_rpc_", [this](ResponseWriter& w, const Request& r) {
      server_->ServeHTTP(w, r);
      served_.Send(true);
    });
    // Started last, because requests can arrive from here on and need the services and the route
    // in place.
    listener_ = std::make_unique<httptest::Listener>(&router_);
  }

  // Closing the listener joins the HTTP thread while the router and the call server still exist.
  void TearDown() override { listener_.reset(); }

  // Waits until one more transport request has been served to its end.
  void ExpectServed() { EXPECT_TRUE(served_.RecvFor(kDeadline).Ready()) << "ServeHTTP did not return"; }

  // Dials, sends `head` and checks that exactly the status line and the empty line come back.
  std::unique_ptr<platform::Conn> Connect(const std::string& head) {
    platform::ConnResult dialed = platform::Dial("tcp", listener_->Addr());
    EXPECT_FALSE(dialed.err) << platform::ToString(dialed.err);
    if (dialed.err) return nullptr;
    EXPECT_FALSE(dialed.conn->Write(head.data(), head.size()));
    const std::string want = ConnectedLine();
    std::string got(want.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      // A read may return only part of the reply, so reading repeats, and it never asks for more
      // than is still due: a byte taken beyond the empty line would be missing from the call
      // stream that the client reads next.
      platform::ReadResult r = dialed.conn->Read(got.data() + have, got.size() - have);
      if (r.err) {
        ADD_FAILURE() << "read after CONNECT: " << r.err.Text() << " having " << got.substr(0, have);
        return nullptr;
      }
      have += r.n;
    }
    EXPECT_EQ(got, want);
    return std::move(dialed.conn);
  }

  std::shared_ptr<rpc::Server> server_ = rpc::NewServer();
  httptest::PingService ping_;
  httptest::TestService test_;
  platform::http::Router router_;
  platform::Chan<bool> served_{16};
  std::unique_ptr<httptest::Listener> listener_;
};

TEST_F(Transport, OtherMethodsGetTheExact405AndTheConnectionStaysHttp) {
  // The spellings connect and CONNECTX show that the method is compared as a whole and with its
  // case.
  for (const std::string method : {"GET", "connect", "POST", "CONNECTX"}) {
    SCOPED_TRACE(method);
    testhttp::RawConn conn(listener_->Addr());
    const std::string request = method + " /_rpc_ HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n";
    for (int round = 0; round < 2; ++round) {  // the second proves the connection is still HTTP
      ASSERT_TRUE(conn.Send(request));
      const testhttp::Response response = conn.ReadResponse();
      ASSERT_TRUE(response.ok);
      EXPECT_EQ(response.message.result_int(), 405u);
      EXPECT_EQ(response.message.body(), "405 must CONNECT\n");
      EXPECT_EQ(response.message.body().size(), 17u);
      EXPECT_EQ(response.message["Content-Type"], "text/plain; charset=utf-8");
      std::vector<std::string> names;
      for (const auto& field : response.message) names.emplace_back(field.name_string());
      // Comparing the full list fixes the order of the header fields and rules out further ones,
      // such as a Connection field that would announce the connection's end.
      EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Date", "Content-Length"}));
      ExpectServed();
    }
  }
}

TEST_F(Transport, ConnectAnswersWithTheStatusLineAndThenServesCalls) {
  const std::string heads[] = {
      "CONNECT /_rpc_ HTTP/1.0\r\n\r\n",
      "CONNECT /_rpc_ HTTP/1.1\r\nHost: test\r\n\r\n",  // the reply says HTTP/1.0 whatever was asked
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    std::unique_ptr<platform::Conn> conn = Connect(head);
    ASSERT_NE(conn, nullptr);
    std::shared_ptr<rpc::Client> client = rpc::NewClient(std::move(conn));

    httptest::CPing ping{1234567890123};
    httptest::CPong pong;
    EXPECT_FALSE(client->Call("CPing.Ping", rpc::Value(&ping), rpc::Value(&pong)));
    EXPECT_EQ(pong.TimeStamp, 1234567890123);

    httptest::CTestData in{7, -8, "nine"};
    httptest::CTestData out;
    EXPECT_FALSE(client->Call("CTest.RPC_LogTicker2", rpc::Value(&in), rpc::Value(&out)));
    EXPECT_EQ(out.Bbbb, 7);
    EXPECT_EQ(out.Cccc, -8);
    EXPECT_EQ(out.Ddd, "nine");

    // The serving side's errors come back as on any call connection.
    platform::Error err = client->Call("CTest.GetServiceName", rpc::Value(&in), rpc::Value(&out));
    // GetServiceName is longer than four bytes and lacks the RPC_ prefix, so the server keeps no
    // such method although the class describes one.
    EXPECT_TRUE(err.IsServerError());
    EXPECT_EQ(err.Text(), "rpc: can't find method CTest.GetServiceName");

    EXPECT_FALSE(client->Close());
    ExpectServed();  // ServeConn ends with the connection, and ServeHTTP with it
  }
}

TEST_F(Transport, ConnectionsAreServedSideBySide) {
  std::unique_ptr<platform::Conn> first = Connect("CONNECT /_rpc_ HTTP/1.0\r\n\r\n");
  std::unique_ptr<platform::Conn> second = Connect("CONNECT /_rpc_ HTTP/1.0\r\n\r\n");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::shared_ptr<rpc::Client> a = rpc::NewClient(std::move(first));
  std::shared_ptr<rpc::Client> b = rpc::NewClient(std::move(second));

  // A call that blocks on one connection stalls neither that connection nor the other.
  int64_t waitIn = 5;
  int64_t waitOut = 0;
  std::shared_ptr<rpc::Call> waiting = a->Go("CTest.RPC_Wait", rpc::Value(&waitIn), rpc::Value(&waitOut));
  // Only when the operation has reported in is it certain to be running on the server, so the
  // calls below really run beside it.
  ASSERT_TRUE(test_.entered.RecvFor(kDeadline).Ready());
  for (rpc::Client* client : {a.get(), b.get()}) {
    httptest::CPing ping{3};
    httptest::CPong pong;
    EXPECT_FALSE(client->Call("CPing.Ping", rpc::Value(&ping), rpc::Value(&pong)));
    EXPECT_EQ(pong.TimeStamp, 3);
  }
  // Closing the channel ends the Recv in RPC_Wait, which then copies its argument 5 to the reply.
  test_.release.Close();
  auto done = waiting->Done->RecvFor(kDeadline);
  ASSERT_TRUE(done.Ready());
  EXPECT_FALSE(waiting->Error) << platform::ToString(waiting->Error);
  EXPECT_EQ(waitOut, 5);

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  ExpectServed();
  ExpectServed();
}

// A response writer whose connection cannot be taken over.
class NoTakeOver : public ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override { ++touched; }
  void DelHeader(std::string_view) override { ++touched; }
  void WriteHeader(int) override { ++touched; }
  void Write(std::string_view) override { ++touched; }
  platform::Error TakeOver(std::unique_ptr<platform::http::TakenConn>*) override {
    return platform::Error::New("http: connection has already been taken over");
  }
  // Counts attempts to answer through the writer; TakeOver does not add to it, so zero proves that
  // ServeHTTP sent nothing.
  int touched = 0;
};

TEST(TransportTakeOver, FailureIsLoggedWithTheRemoteAddressAndNothingIsSent) {
  std::shared_ptr<rpc::Server> server = rpc::NewServer();
  NoTakeOver w;
  Request request;
  request.method = "CONNECT";
  request.path = "/_rpc_";
  request.remoteAddr = "10.1.2.3:45678";
  testing::internal::CaptureStderr();
  server->ServeHTTP(w, request);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.touched, 0);
  // The match has to cover the entire output, so a second log line or a different address fails
  // the test.
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d rpc hijacking 10\.1\.2\.3:45678: )"
                                                R"(http: connection has already been taken over\n)")))
      << logged;
}

TEST(HandleHTTP, InstallsTheTransportAndThePageOnTheProcessRouter) {
  // Installed once per process, and kept to its end like the process router that refers to it.
  static const bool installed = [] {
    // HandleHTTP on a path already in use ends the process, so the static flag above must keep a
    // repeated run of this test from installing again.
    static httptest::PingService* const ping = new httptest::PingService();
    static rpc::Server* const server = new rpc::Server();
    const bool registered = !server->RegisterName("CPing", ping);
    server->HandleHTTP("/_goRPC_", "/debug/rpc");
    return registered;
  }();
  ASSERT_TRUE(installed);
  httptest::Listener listener(nullptr);

  testhttp::RawConn page(listener.Addr());
  ASSERT_TRUE(page.Send("GET /debug/rpc HTTP/1.1\r\nHost: test\r\n\r\n"));
  const testhttp::Response shown = page.ReadResponse();
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(shown.message.result_int(), 200u);
  EXPECT_EQ(shown.message["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(shown.message.body().find("Ping(*cluster.CPing, *cluster.CPong) error"), std::string::npos)
      << shown.message.body();

  testhttp::RawConn rpcConn(listener.Addr());
  ASSERT_TRUE(rpcConn.Send("GET /_goRPC_ HTTP/1.1\r\nHost: test\r\n\r\n"));
  const testhttp::Response refused = rpcConn.ReadResponse();
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.message.result_int(), 405u);
  // Same connection as the refused GET: a 405 leaves it open for a later CONNECT.
  ASSERT_TRUE(rpcConn.Send("CONNECT /_goRPC_ HTTP/1.1\r\nHost: test\r\n\r\n"));
  EXPECT_EQ(rpcConn.ReadExactly(ConnectedLine().size()), ConnectedLine());
  // Ending our side ends the call connection: the server closes its side and nothing else comes.
  ::shutdown(rpcConn.fd(), SHUT_WR);
  bool closed = false;
  EXPECT_EQ(rpcConn.ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(HandleHTTPDeathTest, APathThatIsTakenOrEmptyStopsTheProcess) {
  // In this style the child process starts the test program afresh for the one test, so routes
  // installed by other tests are not in its router.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* taken;  // installed before, or null
    const char* rpcPath;
    const char* debugPath;
    const char* message;
  };
  const Case cases[] = {
      {"rpc path taken", "/ws", "/ws", "/debug/rpc", "http: multiple registrations for /ws"},
      {"debug path taken", "/debug/pprof/", "/_goRPC_", "/debug/pprof/", "http: multiple registrations for /debug/pprof/"},
      {"both paths the same", nullptr, "/same", "/same", "http: multiple registrations for /same"},
      {"empty rpc path", nullptr, "", "/debug/rpc", "http: invalid pattern"},
      {"empty debug path", nullptr, "/_goRPC_", "", "http: invalid pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything in the statement runs in the child alone, so the paths taken for one case do not
    // reach the parent or the next case. The message is matched as a pattern against the child's
    // standard error.
    EXPECT_DEATH(
        {
          if (c.taken != nullptr) {
            platform::http::DefaultRouter().Handle(c.taken, [](ResponseWriter&, const Request&) {});
          }
          rpc::NewServer()->HandleHTTP(c.rpcPath, c.debugPath);
        },
        c.message);
  }
}

}  // namespace
