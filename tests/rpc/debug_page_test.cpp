/*
 * Checks the RPC status page at three levels: the row lists and their ordering, the template that
 * turns rows into HTML, and the page as fetched over HTTP from a live server. The lower tests
 * build rows by hand, so they need no server; the registry tests take rows from a server through
 * debugRows; the Page fixture adds an RPC client on a pipe and an HTTP listener. Pages are mostly
 * compared in the form Compact gives, so the template's layout whitespace does not matter. Call
 * counts are the state shared between the RPC side and the page, and the fixture tests make their
 * calls first where an exact count is expected.
 */
#include "rpc/debug.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/cluster.hpp"
#include "platform/http/http.hpp"
#include "platform/stream.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "tests/platform/http_test_client.hpp"
#include "tests/rpc/http_test_services.hpp"

namespace {

using namespace std::chrono_literals;

// Bounds the channel waits, so a call that gets stuck fails the test instead of hanging it; a
// passing run does not wait this long.
constexpr auto kDeadline = 30s;

// The page with the whitespace between elements (which carries no meaning) taken out, and every
// other run of whitespace made one blank.
std::string Compact(std::string_view page) {
  std::string out;
  // A blank is held back until the next visible character shows whether it matters, so whitespace
  // at the end of the page is dropped as well.
  bool pendingBlank = false;
  for (char c : page) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pendingBlank = true;
      continue;
    }
    // A blank is dropped after '>' and before '<': "<td> 3 </td>" becomes "<td>3</td>", while
    // "Service \n CPing" becomes "Service CPing".
    if (pendingBlank && !out.empty() && out.back() != '>' && c != '<') out += ' ';
    pendingBlank = false;
    out += c;
  }
  return out;
}

// Rows for a page, built by hand from method records of the test's own.
class Rows {
 public:
  // The pointer stays owned by this object, so a Rows must outlive the service and method lists
  // that refer to its records.
  rpc::methodType* Method(const platform::TypeInfo& arg, const platform::TypeInfo& reply) {
    methods_.push_back(std::make_unique<rpc::methodType>(rpc::detail::Method{}, &arg, &reply));
    return methods_.back().get();
  }

 private:
  // Held through pointers, because growth of the vector would otherwise move the records and leave
  // earlier results of Method dangling.
  std::vector<std::unique_ptr<rpc::methodType>> methods_;
};

std::vector<std::string> Names(const rpc::serviceArray& services) {
  std::vector<std::string> names;
  for (const auto& s : services) names.push_back(s.Name);
  return names;
}

std::vector<std::string> Names(const rpc::methodArray& methods) {
  std::vector<std::string> names;
  for (const auto& m : methods) names.push_back(m.Name);
  return names;
}

TEST(DebugRows, NamesSortByteByByte) {
  struct Case {
    std::string a;
    std::string b;
    bool less;
  };
  const Case cases[] = {
      {"CPing", "CTest", true},
      {"CTest", "CPing", false},
      {"Z", "_", true},             // upper case before "_"
      {"_", "a", true},             // "_" before lower case
      {"RPC_A", "RPC_a", true},
      {"Ping", "Pings", true},      // a prefix first
      {"Pings", "Ping", false},
      {"Ping", "Ping", false},
      {"", "A", true},
      {"z", "\xc3\xa9", true},      // bytes are unsigned: 0x7a before 0xc3
      {"\xc3\xa9", "z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(rpc::NameLess(c.a, c.b), c.less);
    // With a at index 0 and b at index 1, Less(0, 1) asks the same question as NameLess(a, b), so
    // both list types are held to the same order as the plain comparison.
    rpc::serviceArray services;
    services.push_back({nullptr, c.a, {}});
    services.push_back({nullptr, c.b, {}});
    EXPECT_EQ(services.Less(0, 1), c.less);
    rpc::methodArray methods;
    methods.push_back({nullptr, c.a});
    methods.push_back({nullptr, c.b});
    EXPECT_EQ(methods.Less(0, 1), c.less);
  }
}

TEST(DebugRows, SortPutsEveryListInByteOrder) {
  const std::vector<std::string> sorted = {"", "A", "Add", "CPing", "CTest", "Ping", "Pings", "RPC_",
                                           "RPC_A", "RPC_LogTicker2", "RPC_a", "Z", "_x", "a", "z", "\xc3\xa9"};
  // Every rotation and the reverse, plus one scrambled order.
  std::vector<std::vector<std::string>> inputs;
  // The rotation by 0 is the sorted list itself, so input that is already in order is covered too.
  for (size_t i = 0; i < sorted.size(); ++i) {
    std::vector<std::string> v = sorted;
    std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    inputs.push_back(v);
  }
  inputs.emplace_back(sorted.rbegin(), sorted.rend());
  std::vector<std::string> scrambled = sorted;
  // Swapping keeps the same set of names, and the fixed formula gives the same order on each run:
  // with 16 names, i = 0 swaps with 3, i = 1 with 10 and i = 2 with 1.
  for (size_t i = 0; i < scrambled.size(); ++i) std::swap(scrambled[i], scrambled[(i * 7 + 3) % scrambled.size()]);
  inputs.push_back(scrambled);
  inputs.push_back({});
  inputs.push_back({"only"});

  for (const auto& input : inputs) {
    rpc::serviceArray services;
    rpc::methodArray methods;
    for (const auto& name : input) {
      services.push_back({nullptr, name, {}});
      methods.push_back({nullptr, name});
    }
    EXPECT_EQ(services.Len(), static_cast<int64_t>(input.size()));
    rpc::SortRows(services);
    rpc::SortRows(methods);
    // The names within an input are distinct, so there is one right order and it does not matter
    // whether SortRows is stable. NameLess itself is pinned down by the test above.
    std::vector<std::string> want = input;
    std::sort(want.begin(), want.end(), rpc::NameLess);
    EXPECT_EQ(Names(services), want);
    EXPECT_EQ(Names(methods), want);
  }
}

TEST(DebugRows, SwapExchangesWholeRows) {
  // Made-up addresses that are compared but not dereferenced. Two different values show that the
  // type pointer moves together with the name.
  rpc::methodType* const first = reinterpret_cast<rpc::methodType*>(0x10);
  rpc::methodType* const second = reinterpret_cast<rpc::methodType*>(0x20);
  rpc::methodArray methods;
  methods.push_back({first, "b"});
  methods.push_back({second, "a"});
  methods.Swap(0, 1);
  EXPECT_EQ(methods[0].Type, second);
  EXPECT_EQ(methods[0].Name, "a");
  EXPECT_EQ(methods[1].Type, first);

  rpc::serviceArray services;
  // The methods were swapped above and now read "a", "b". Finding them under index 1 afterwards
  // shows that a service takes its whole method list along.
  services.push_back({nullptr, "y", methods});
  services.push_back({nullptr, "x", {}});
  services.Swap(0, 1);
  EXPECT_EQ(services[0].Name, "x");
  EXPECT_TRUE(services[0].Method.empty());
  EXPECT_EQ(Names(services[1].Method), (std::vector<std::string>{"a", "b"}));
}

TEST(DebugTemplate, RendersEachServiceWithARuleItsNameARuleAndATable) {
  Rows rows;
  rpc::serviceArray services;
  rpc::methodType* ping = rows.Method(platform::TypeOf<httptest::CPing*>(), platform::TypeOf<httptest::CPong*>());
  rpc::methodType* log = rows.Method(platform::TypeOf<httptest::CTestData>(), platform::TypeOf<httptest::CTestData*>());
  rpc::methodType* list =
      rows.Method(platform::TypeOf<std::vector<int64_t>>(), platform::TypeOf<std::map<std::string, int64_t>*>());
  // The rows are added in the order in which the page is expected to show them, since they go to
  // debugPage without a call to SortRows.
  services.push_back({nullptr, "CPing", {}});
  services.back().Method.push_back({ping, "Ping"});
  services.push_back({nullptr, "CTest", {}});
  services.back().Method.push_back({list, "RPC_List"});
  services.back().Method.push_back({log, "RPC_LogTicker2"});

  const std::string page = rpc::debugPage(rpc::debug(), services);
  // The counts are 0 because these method records are new and nothing has called them.
  EXPECT_EQ(Compact(page),
            "<html><body><title>Services</title>"
            "<hr>Service CPing<hr>"
            "<table><th align=center>Method</th><th align=center>Calls</th>"
            "<tr><td align=left font=fixed>Ping(*cluster.CPing, *cluster.CPong) error</td><td align=center>0</td></tr>"
            "</table>"
            "<hr>Service CTest<hr>"
            "<table><th align=center>Method</th><th align=center>Calls</th>"
            "<tr><td align=left font=fixed>RPC_List([]int64, *map[string]int64) error</td><td align=center>0</td></tr>"
            "<tr><td align=left font=fixed>RPC_LogTicker2(main.CTestData, *main.CTestData) error</td>"
            "<td align=center>0</td></tr>"
            "</table>"
            "</body></html>")
      << page;
  EXPECT_EQ(rpc::debug().Name(), "RPC debug");
}

TEST(DebugTemplate, EmptyListShowsOnlyTheTitle) {
  const std::string page = rpc::debugPage(rpc::debug(), {});
  EXPECT_EQ(Compact(page), "<html><body><title>Services</title></body></html>") << page;
}

TEST(DebugTemplate, EscapesEveryInsertedValue) {
  Rows rows;
  rpc::serviceArray services;
  // The name holds the five characters <, >, ', & and ", so one row covers the escape of each.
  services.push_back({nullptr, "<script>alert('x')</script>&\"", {}});
  services.back().Method.push_back(
      {rows.Method(platform::TypeOf<int64_t>(), platform::TypeOf<int64_t*>()), "<b>M&M</b>"});
  const std::string page = rpc::debugPage(rpc::debug(), services);
  EXPECT_NE(page.find("Service &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;b&gt;M&amp;M&lt;/b&gt;(int64, *int64) error"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The page's own <body> tag does not match here, because the search text has '>' straight after
  // the b.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(DebugTemplate, FailureAppendsTheErrorLine) {
  // The section is opened but not closed, so parsing fails. The object can still be used:
  // debugPage reports the failure as text, and nothing of the leading "<html>" comes out.
  const rpc::DebugTemplate broken("RPC debug", "<html>{{#SERVICE}}never closed");
  EXPECT_FALSE(broken.Parsed());
  EXPECT_EQ(rpc::debugPage(broken, {}), "rpc: error executing template: template: RPC debug: not parsed\n");
}

// A server with the two test services, one client on an in-memory pipe to it, and the page
// installed on a router of the test's own.
class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    // CTest is registered before CPing, yet the page is expected to list CPing first, so
    // registration order cannot pass for sorting.
    ASSERT_FALSE(server_->RegisterName("CTest", &test_));
    ASSERT_FALSE(server_->RegisterName("CPing", &ping_));
    platform::Pipe pipe = platform::NewPipe();
    // The thread owns the server end of the pipe; the lambda is mutable so that it can move the
    // connection on. ServeConn returns once the client closes its end, which TearDown relies on.
    serving_ = std::thread([this, conn = std::move(pipe.second)]() mutable { server_->ServeConn(std::move(conn)); });
    client_ = rpc::NewClient(std::move(pipe.first));
    // The route is installed before the listener is made, because the listener starts serving from
    // its constructor. The handler holds a plain pointer to the server, which server_ keeps alive.
    router_.Handle("/debug/rpc", [page = rpc::debugHTTP{server_.get()}](platform::http::ResponseWriter& w,
                                                                         const platform::http::Request& r) {
      page.ServeHTTP(w, r);
    });
    listener_ = std::make_unique<httptest::Listener>(&router_);
  }

  void TearDown() override {
    // The listener goes first, and its destructor joins the HTTP thread. Closing the client then
    // ends ServeConn; joining before that close would wait for ever.
    listener_.reset();
    EXPECT_FALSE(client_->Close());
    serving_.join();
  }

  testhttp::Response Fetch(const std::string& method = "GET") {
    testhttp::RawConn conn(listener_->Addr());
    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a response.
    EXPECT_TRUE(conn.Send(method + " /debug/rpc HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n"));
    return conn.ReadResponse();
  }

  std::shared_ptr<rpc::Server> server_ = rpc::NewServer();
  cluster::CPing ping_;  // the node's own ping service
  httptest::TestService test_;
  std::thread serving_;
  std::shared_ptr<rpc::Client> client_;
  platform::http::Router router_;
  std::unique_ptr<httptest::Listener> listener_;
};

TEST_F(Page, ListsServicesAndOperationsInOrderWithSignaturesAndCounts) {
  // Three calls give the 3 that the page must show for Ping.
  for (int64_t i = 0; i < 3; ++i) {
    cluster::CPing ping{i};
    cluster::CPong pong;
    ASSERT_FALSE(client_->Call("CPing.Ping", rpc::Value(&ping), rpc::Value(&pong)));
    EXPECT_EQ(pong.TimeStamp, i);
  }
  httptest::CTestData data{1, 2, "x"};
  ASSERT_FALSE(client_->Call("CTest.RPC_LogTicker2", rpc::Value(&data), rpc::Value(&data)));

  // A call still running is already counted.
  int64_t in = 1;
  // Both values must live until the call has ended, since the reply is written through the
  // pointer; the wait on Done further down ensures that.
  int64_t out = 0;
  std::shared_ptr<rpc::Call> waiting = client_->Go("CTest.RPC_Wait", rpc::Value(&in), rpc::Value(&out));
  // RPC_Wait sends on `entered` from its body and then blocks on `release`. Without this wait the
  // page could be fetched before the request reaches the operation, and its count might still be
  // 0.
  ASSERT_TRUE(test_.entered.RecvFor(kDeadline).Ready());

  // Fetching the page is not an RPC call, so the counts 3, 1 and 1 stay the same through the three
  // rounds.
  for (const std::string method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    testhttp::RawConn conn(listener_->Addr());
    ASSERT_TRUE(conn.Send(method + " /debug/rpc HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n"));
    // A response to HEAD has no body, whatever its headers say about length, so reading must not
    // wait for one; the body checks are skipped for the same reason.
    const testhttp::Response response = conn.ReadResponse(method == "HEAD");
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.message.result_int(), 200u);
    if (method == "HEAD") continue;
    EXPECT_EQ(response.message["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(Compact(response.message.body()),
              "<html><body><title>Services</title>"
              "<hr>Service CPing<hr>"
              "<table><th align=center>Method</th><th align=center>Calls</th>"
              "<tr><td align=left font=fixed>Ping(*cluster.CPing, *cluster.CPong) error</td><td align=center>3</td></tr>"
              "</table>"
              "<hr>Service CTest<hr>"
              "<table><th align=center>Method</th><th align=center>Calls</th>"
              "<tr><td align=left font=fixed>RPC_LogTicker2(main.CTestData, *main.CTestData) error</td>"
              "<td align=center>1</td></tr>"
              "<tr><td align=left font=fixed>RPC_Wait(int64, *int64) error</td><td align=center>1</td></tr>"
              "</table>"
              "</body></html>")
        << response.message.body();
  }

  // Closing the channel wakes the blocked operation. This has to come before TearDown, because
  // serving the connection does not end while a request is still running.
  test_.release.Close();
  ASSERT_TRUE(waiting->Done->RecvFor(kDeadline).Ready());
  EXPECT_FALSE(waiting->Error);
}

TEST_F(Page, ConcurrentRequestsShareTheTemplateWhileCallsRun) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([this] {
      for (int i = 0; i < 5; ++i) {
        const testhttp::Response response = Fetch();
        EXPECT_TRUE(response.ok);
        // The count changes while these 20 fetches run, so the readers check for the service name
        // and leave the number alone.
        EXPECT_NE(response.message.body().find("Service CPing"), std::string::npos);
      }
    });
  }
  for (int64_t i = 0; i < 50; ++i) {
    httptest::CPing ping{i};
    httptest::CPong pong;
    ASSERT_FALSE(client_->Call("CPing.Ping", rpc::Value(&ping), rpc::Value(&pong)));
  }
  for (auto& r : readers) r.join();
  // The 50 calls have returned by now, so this last fetch must show the exact total.
  EXPECT_NE(Fetch().message.body().find("<td align=center>50</td>"), std::string::npos);
}

TEST(PageOfRegistry, EmptyRegistryShowsOnlyTheTitle) {
  std::shared_ptr<rpc::Server> server = rpc::NewServer();
  // Here the rows come from the server's own registry through debugRows, not from hand-built
  // lists.
  const std::string page = rpc::debugPage(rpc::debug(), rpc::debugRows(*server));
  EXPECT_EQ(Compact(page), "<html><body><title>Services</title></body></html>");
}

TEST(PageOfRegistry, EscapesARegisteredNameWithHtmlCharacters) {
  std::shared_ptr<rpc::Server> server = rpc::NewServer();
  httptest::PingService ping;
  // The name is given explicitly and registration accepts it with its HTML characters, so the
  // escaping has to happen when the page is rendered.
  ASSERT_FALSE(server->RegisterName("<i>Ping&Co</i>", &ping));
  const std::string page = rpc::debugPage(rpc::debug(), rpc::debugRows(*server));
  EXPECT_NE(page.find("Service &lt;i&gt;Ping&amp;Co&lt;/i&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<i>"), std::string::npos);
}

}  // namespace
