/*
 * Drives the HTTP server over loopback sockets and checks the exact bytes or parsed replies that
 * come back. Each fixture test gets its own router, server and serving thread; it may add routes,
 * then opens a RawConn to the bound address, sends hand-written request text and reads replies in
 * the order sent. What happens inside a handler reaches the test through response headers, a Chan
 * or the captured log. The remaining tests use the body parser or a Server directly. Process-wide
 * settings (test clock, thread refusal, descriptor limit) must be put back before the test can
 * return.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/chan.hpp"
#include "platform/clock.hpp"
#include "platform/http/body.hpp"
#include "platform/http/handler_pool.hpp"
#include "tests/platform/http_test_client.hpp"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;
using platform::http::Server;
using testhttp::RawConn;
using namespace std::chrono_literals;

// An upper bound, not a pause: a wait ends as soon as its event arrives, so only a failing test
// spends this long.
constexpr auto kDeadline = 30s;

// A server on a free loopback port, serving its own router from a thread of its own.
class HttpServer : public ::testing::Test {
 protected:
  // The shared routes are in place before the serving thread starts, and the address is read on
  // the test's own thread, so a test can connect without waiting for any signal.
  void SetUp() override {
    router_.Handle("/echo", [](ResponseWriter& w, const Request& r) {
      // The handler reflects what the server parsed into headers, so a client can check it. The
      // version is a two-digit number: HTTP/1.0 shows up as "10".
      w.SetHeader("X-Method", r.method);
      w.SetHeader("X-Path", r.path);
      w.SetHeader("X-Query", r.query);
      w.SetHeader("X-Version", std::to_string(r.version));
      w.Write(r.body);
    });
    // The two leading spaces belong to the body: they bring it to 30 bytes, the length the HEAD
    // test expects, and the type must be recognised behind them.
    router_.Handle("/html", [](ResponseWriter& w, const Request&) { w.Write("  <html><body>hi</body></html>"); });
    router_.Handle("/typed", [](ResponseWriter& w, const Request&) {
      // The body looks like HTML on purpose, so the reply shows that a type set by the handler
      // wins over one derived from the body.
      w.SetHeader("Content-Type", "application/json");
      w.Write("<html>");
    });
    router_.Handle("/empty", [](ResponseWriter& w, const Request&) { w.WriteHeader(204); });
    router_.Handle("/close", [](ResponseWriter& w, const Request&) {
      w.SetHeader("Connection", "close");
      w.Write("bye");
    });
    router_.Handle("/throw", [](ResponseWriter& w, const Request&) {
      // Written before the exception, so the client can show that a half-made response never
      // reaches the wire.
      w.Write("partial");
      throw std::runtime_error("boom");
    });
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    ASSERT_FALSE(server_.Listen("127.0.0.1:0"));
    addr_ = server_.Addr();
    // The serving thread alone writes served_; the test may read it only after the join.
    serving_ = std::thread([this] { served_ = server_.Serve(); });
  }

  void TearDown() override {
    // Close has to come before join, because Serve runs until the server is closed. The join then
    // makes the thread's write to served_ visible to the check below.
    server_.Close();
    serving_.join();
    EXPECT_TRUE(served_ == platform::http::ErrServerClosed()) << platform::ToString(served_);
  }

  // Declared before server_, which keeps a pointer to it: members are destroyed in reverse order,
  // so the router outlives the server.
  Router router_;
  Server server_{&router_};
  std::string addr_;
  std::thread serving_;
  platform::Error served_;
};

// `extra` must hold complete header lines, each with its own CRLF, because the last CRLF here is
// the blank line that ends the head.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Sends what the process writes to standard error (its log lines) to a file while it lives. Reading
// it back opens no descriptor, so it works while the process has none to spare.
class StderrCapture {
 public:
  // Opens the file twice, once to write and once to read, and then removes its name; the open
  // descriptors keep the contents until the object goes. Descriptor 2 is replaced for the whole
  // process, so lines from the server's threads are caught too.
  StderrCapture() {
    char path[] = "/tmp/http_server_test.XXXXXX";
    const int fd = ::mkstemp(path);
    // Has to come before the unlink, since it opens the file by name.
    reader_ = ::open(path, O_RDONLY | O_CLOEXEC);
    ::unlink(path);
    // Anything still buffered belongs to the old destination, so it is flushed before descriptor 2
    // changes.
    std::fflush(stderr);
    // Keeps the real standard error reachable, so that the destructor can put it back.
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    // Pushes pending text into the file before descriptor 2 points at the real standard error
    // again.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(reader_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const {
    std::string text;
    char buf[4096];
    // Starts from offset 0 on every call, so each call returns the whole log so far. pread leaves
    // the file position alone; the loop ends at the end of the file or on an error.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(reader_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }
  // How often `needle` occurs so far.
  size_t Count(std::string_view needle) const {
    const std::string text = Text();
    size_t count = 0;
    // Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }
  // Waits, up to the deadline, until `needle` has been written.
  bool WaitFor(std::string_view needle) const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Polls by reading the file again each millisecond, since a write to it wakes nobody.
    while (Count(needle) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  int reader_ = -1;
  int saved_ = -1;
};

TEST_F(HttpServer, NotFoundReplyIsExact) {
  // Milliseconds since 1970: 1230768000000 / 1000 / 86400 is 14245 whole days, hence midnight. A
  // fixed clock makes the Date line comparable byte for byte.
  platform::SetClockForTest([]() -> int64_t { return 1230768000000; });  // Thu, 01 Jan 2009
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/nothing")));
  const auto response = conn.ReadResponse();
  // Reset only after the reply has been read, so the Date was made under the fixed clock, and
  // before the check.
  platform::SetClockForTest(nullptr);
  EXPECT_EQ(response.raw,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: Thu, 01 Jan 2009 00:00:00 GMT\r\n"
            "Content-Length: 19\r\n"
            "\r\n"
            "404 page not found\n");
}

TEST_F(HttpServer, StatusLineNamesTheCodeAndItsReason) {
  // The query is the status code itself, so "/status?429" calls WriteHeader(429).
  router_.Handle("/status", [](ResponseWriter& w, const Request& r) { w.WriteHeader(std::stoi(r.query)); });
  const struct {
    const char* query;
    const char* line;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\n"},
      {"429", "HTTP/1.1 429 Too Many Requests\r\n"},
      {"299", "HTTP/1.1 299 status code 299\r\n"},  // no reason of its own
      {"1000", "HTTP/1.1 500 Internal Server Error\r\n"},  // not a status code
  };
  // One connection carries all the cases, so each reply but the last must also leave it usable for
  // the next request.
  RawConn conn(addr_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_TRUE(conn.Send(Get(std::string("/status?") + c.query)));
    const auto response = conn.ReadResponse();
    ASSERT_TRUE(response.ok);
    EXPECT_TRUE(response.raw.starts_with(c.line)) << response.raw;
  }
}

TEST_F(HttpServer, DropsAHeaderTooLongForOneFieldAndSendsTheRest) {
  // Must exist before the request is sent, or the log line would go to the real standard error.
  StderrCapture log;
  router_.Handle("/long-header", [](ResponseWriter& w, const Request&) {
    // Only this header may be lost: the status, X-Short and the body must still arrive, and the
    // log is where the loss shows.
    w.SetHeader("X-Long", std::string(70000, 'a'));
    w.SetHeader("X-Short", "kept");
    w.Write("body");
  });
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/long-header")));
  const auto response = conn.ReadResponse();
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(response.message.result_int(), 200);
  EXPECT_EQ(response.message.count("X-Long"), 0u);
  EXPECT_EQ(response.message["X-Short"], "kept");
  EXPECT_EQ(response.message.body(), "body");
  EXPECT_EQ(log.Count("http: SetHeader X-Long: field value too large"), 1u) << log.Text();
}

TEST_F(HttpServer, KeepsTheConnectionAndAnswersPipelinedRequestsInOrder) {
  RawConn conn(addr_);
  // All three requests leave in one write. The different queries reveal swapped replies, and the
  // miss in the middle shows that a 404 does not end the connection.
  ASSERT_TRUE(conn.Send(Get("/echo?n=1") + Get("/nothing") + Get("/echo?n=3")));
  const auto first = conn.ReadResponse();
  const auto second = conn.ReadResponse();
  const auto third = conn.ReadResponse();
  EXPECT_EQ(first.message["X-Query"], "n=1");
  EXPECT_EQ(second.message.result_int(), 404);
  EXPECT_EQ(third.message["X-Query"], "n=3");
  EXPECT_TRUE(third.message.keep_alive());
  // Still open afterwards.
  ASSERT_TRUE(conn.Send(Get("/echo?n=4")));
  EXPECT_EQ(conn.ReadResponse().message["X-Query"], "n=4");
}

TEST_F(HttpServer, PassesTheRequestToTheHandler) {
  RawConn conn(addr_);
  // %68 is "h", so the path must be decoded before it is routed to /echo, while the query is
  // handed over undecoded: "a=%20b" stays as sent.
  ASSERT_TRUE(conn.Send("PUT /ec%68o?a=%20b HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello"));
  const auto response = conn.ReadResponse();
  EXPECT_EQ(response.message.result_int(), 200);
  EXPECT_EQ(response.message["X-Method"], "PUT");
  EXPECT_EQ(response.message["X-Path"], "/echo");
  EXPECT_EQ(response.message["X-Query"], "a=%20b");
  EXPECT_EQ(response.message.body(), "hello");
  EXPECT_EQ(response.message["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(response.message["Date"].empty());
}

TEST_F(HttpServer, HeadSendsTheHeadersOnly) {
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send("HEAD /html HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/echo?after=head")));
  // The flag tells the client to expect no body, although Content-Length announces the 30 bytes a
  // GET would have returned.
  const auto head = conn.ReadResponse(/*head=*/true);
  EXPECT_EQ(head.message.result_int(), 200);
  EXPECT_EQ(head.message["Content-Length"], "30");
  EXPECT_EQ(head.message["Content-Type"], "text/html; charset=utf-8");
  // The next response follows at once: no body bytes came in between.
  EXPECT_EQ(conn.ReadResponse().message["X-Query"], "after=head");
}

TEST_F(HttpServer, ChoosesTheContentTypeFromTheBodyUnlessSet) {
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/html") + Get("/typed") + Get("/echo") + Get("/empty")));
  EXPECT_EQ(conn.ReadResponse().message["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(conn.ReadResponse().message["Content-Type"], "application/json");
  const auto empty = conn.ReadResponse();  // an empty body gets no type
  EXPECT_EQ(empty.message.count("Content-Type"), 0u);
  EXPECT_EQ(empty.message["Content-Length"], "0");
  // A 204 has no body by definition, so unlike the empty 200 before it, which says "0", it carries
  // no Content-Length at all.
  const auto noContent = conn.ReadResponse();
  EXPECT_EQ(noContent.message.result_int(), 204);
  EXPECT_EQ(noContent.message.count("Content-Length"), 0u);
}

TEST_F(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  {
    RawConn conn(addr_);
    // HTTP/1.0 does not require a Host header, so this is accepted, whereas the same omission in
    // HTTP/1.1 is answered with 400 in the malformed cases.
    ASSERT_TRUE(conn.Send("GET /echo HTTP/1.0\r\n\r\n"));
    const auto response = conn.ReadResponse();
    EXPECT_EQ(response.message["X-Version"], "10");
    bool closed = false;
    EXPECT_EQ(conn.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  {
    RawConn conn(addr_);
    ASSERT_TRUE(conn.Send("GET /echo?n=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto response = conn.ReadResponse();
    EXPECT_EQ(response.message["Connection"], "keep-alive");
    // Carries no keep-alive of its own; getting an answer proves that the first request's wish was
    // honoured.
    ASSERT_TRUE(conn.Send("GET /echo?n=2 HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(conn.ReadResponse().message["X-Query"], "n=2");
  }
}

TEST_F(HttpServer, ClosesAfterConnectionCloseFromEitherSide) {
  // In the first case the client asks for the close, in the second the handler sets the header.
  for (const std::string& request : {Get("/echo", "Connection: close\r\n"), Get("/close")}) {
    SCOPED_TRACE(request);
    RawConn conn(addr_);
    ASSERT_TRUE(conn.Send(request + Get("/echo?never")));
    const auto response = conn.ReadResponse();
    EXPECT_EQ(response.message["Connection"], "close");
    bool closed = false;
    EXPECT_EQ(conn.ReadToEnd(&closed), "");  // the second request is never answered
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpServer, JoinsAChunkedRequestBody) {
  RawConn conn(addr_);
  // The chunks are 5 bytes "hello" and 7 bytes ", world", the second with an extension, then the
  // zero chunk and a trailer. The GET behind them is understood only if the parser consumes
  // everything up to the trailer's blank line and nothing more.
  ASSERT_TRUE(conn.Send(
      "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n" +
      Get("/echo?next")));
  EXPECT_EQ(conn.ReadResponse().message.body(), "hello, world");
  EXPECT_EQ(conn.ReadResponse().message["X-Query"], "next");
}

TEST_F(HttpServer, AnswersContinueBeforeReadingAnExpectedBody) {
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply is 21 characters plus two CRLFs, 25 bytes. The body is held back until it
  // has arrived, so a server that waited for the body first would fail here.
  EXPECT_EQ(conn.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send("abc"));
  EXPECT_EQ(conn.ReadResponse().message.body(), "abc");
}

TEST_F(HttpServer, RejectsMalformedRequestsAndCloses) {
  // The binary case passes its length, 12, because the literal contains zero bytes that would cut
  // it short. The huge body is only announced and never sent, so 413 has to come from the header
  // alone; the oversized head really is sent, with a 2 MiB field.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"binary bytes", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12), 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: test\r\nNoColon\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: abc\r\n\r\n", 400},
      {"two content lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"missing host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: test\r\n\r\n", 400},
      {"huge declared body", "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 999999999999\r\n\r\n", 413},
      {"oversized headers", "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(addr_);
    conn.Send(c.request);  // may fail part-way once the server has given up on a huge head
    const auto response = conn.ReadResponse();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.message.result_int(), c.status);
    EXPECT_EQ(response.message["Connection"], "close");
    bool closed = false;
    // The content is of no interest here, only that the server closes after its error reply.
    conn.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
  }
  // The server is unharmed.
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/echo?alive")));
  EXPECT_EQ(conn.ReadResponse().message["X-Query"], "alive");
}

TEST_F(HttpServer, RefusesABodyWhoseLastTransferCodingIsNotChunked) {
  // Each would otherwise leave its body to be read as a request of its own.
  const char* codings[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: \r\n",
      "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
  };
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    RawConn conn(addr_);
    // The GET takes the place of the body. With "gzip" plus "Content-Length: 0", for instance, a
    // server that went by the length would see an empty body and answer the GET as a second
    // request. Two Transfer-Encoding lines count as one list, so "chunked" followed by "gzip" ends
    // in gzip.
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: test\r\n" + std::string(coding) + "\r\n" +
                          Get("/echo?smuggled")));
    const auto response = conn.ReadResponse();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.message.result_int(), 400);
    EXPECT_EQ(response.message["Connection"], "close");
    bool closed = false;
    EXPECT_EQ(conn.ReadToEnd(&closed), "");  // the smuggled request got no answer
    EXPECT_TRUE(closed);
  }
}

// Feeds the parser by hand, without a socket, so that the body's capacity can be inspected between
// pieces.
TEST(HttpRequestBody, HoldsWhatArrivedRatherThanWhatWasAnnounced) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<platform::http::internal::GrowingStringBody> parser;
  // The head announces exactly this limit, the largest length the parser still accepts.
  parser.body_limit(platform::http::kMaxBodyBytes);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                           std::to_string(platform::http::kMaxBodyBytes) + "\r\n\r\n";
  boost::system::error_code ec;
  ASSERT_EQ(parser.put(boost::asio::buffer(head), ec), head.size());
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
  ASSERT_EQ(parser.put(boost::asio::buffer("x", 1), ec), 1u);
  EXPECT_EQ(parser.get().body(), "x");
  // One byte has arrived, so the capacity must stay small however large the announced length is.
  EXPECT_LT(parser.get().body().capacity(), 4096u);
  // Arriving in pieces, the body holds them all and at most about twice their size.
  const std::string piece(1024, 'y');
  // 1024 pieces of 1024 bytes plus the first "x" make 1048577 bytes; the capacity may then be at
  // most 2 * 1048577 + 64 = 2097218.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(parser.put(boost::asio::buffer(piece), ec), piece.size());
  EXPECT_EQ(parser.get().body().size(), 1u + 1024 * 1024);
  EXPECT_LE(parser.get().body().capacity(), 2u * (1 + 1024 * 1024) + 64);
  // Fewer bytes came than were announced, so the message must still count as incomplete.
  EXPECT_FALSE(parser.is_done());
}

TEST_F(HttpServer, SendsALargeBodyWholeAndHeadWithoutIt) {
  // 8 MiB, or 8388608 bytes. The different first and last characters would reveal a body that was
  // shifted or cut at either end.
  constexpr size_t kSize = size_t{8} << 20;
  router_.Handle("/big", [](ResponseWriter& w, const Request&) {
    std::string body(kSize, 'x');
    body.front() = 'a';
    body.back() = 'z';
    w.WriteOwned(std::move(body));
  });
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/big") + "HEAD /big HTTP/1.1\r\nHost: test\r\n\r\n"));
  const auto full = conn.ReadResponse();
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.message["Content-Length"], std::to_string(kSize));
  ASSERT_EQ(full.message.body().size(), kSize);
  EXPECT_EQ(full.message.body().front(), 'a');
  EXPECT_EQ(full.message.body().back(), 'z');
  const auto head = conn.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.message["Content-Length"], std::to_string(kSize));
  // The raw reply stops at the blank line, so none of the announced bytes followed.
  EXPECT_TRUE(head.raw.ends_with("\r\n\r\n"));
}

TEST_F(HttpServer, RefusesARequestWhenNoThreadCanServeIt) {
  StderrCapture log;
  // Switched on before the client connects, so that its request is sure to meet the refusal.
  platform::http::internal::RefuseHandlerThreadsForTest(true);
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/echo?refused")));
  const auto response = conn.ReadResponse();
  // Switched back before the first assertion, because a failing ASSERT returns at once and would
  // leave the refusal on for later tests.
  platform::http::internal::RefuseHandlerThreadsForTest(false);
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(response.message.result_int(), 503);
  EXPECT_EQ(response.message["X-Query"], "");  // the handler never ran
  EXPECT_EQ(response.message["Connection"], "close");
  bool closed = false;
  conn.ReadToEnd(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(log.Count("http: refusing 127.0.0.1:"), 1u) << log.Text();
  // The server goes on.
  RawConn next(addr_);
  ASSERT_TRUE(next.Send(Get("/echo?next")));
  EXPECT_EQ(next.ReadResponse().message["X-Query"], "next");
}

TEST_F(HttpServer, ListenerOutlivesARunOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's dynamic type check probes memory through a pipe: with no descriptor left it reports a
  // false error from the server's own threads and ends the process.
  GTEST_SKIP() << "the sanitizers need descriptors of their own; covered by the other builds";
#endif
  StderrCapture log;
  // Client and server share one process and thus one descriptor table, so the client's socket must
  // be created before the limit drops.
  RawConn conn(addr_, /*connectNow=*/false);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor number as the limit: every new descriptor is refused.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  // The limit bounds descriptor numbers, not how many are open. If 12 is the lowest free number, a
  // limit of 12 permits 0 to 11, and those are all taken.
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The connect can succeed without an accept, because the kernel completes the handshake and
  // queues the connection on the listening socket.
  const bool dialled = conn.Connect();  // the socket exists already; the server cannot accept it
  const bool logged = log.WaitFor("http: Accept error");
  // Restored before the two results are asserted, so that a failure cannot leave the process
  // without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(dialled);
  ASSERT_TRUE(logged);
  // Uses the connection that waited in the queue: the listener must have gone on trying to accept
  // it.
  ASSERT_TRUE(conn.Send(Get("/echo?after")));
  const auto response = conn.ReadResponse();
  EXPECT_EQ(response.message["X-Query"], "after");
  // One line for the whole run of failed attempts.
  EXPECT_EQ(log.Count("http: Accept error"), 1u) << log.Text();
  EXPECT_NE(log.Text().find("too many open files"), std::string::npos) << log.Text();
}

TEST_F(HttpServer, HandlerExceptionClosesOnlyItsConnection) {
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/throw")));
  bool closed = false;
  // Empty means that neither a status line nor the handler's "partial" was sent before the close.
  EXPECT_EQ(conn.ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  RawConn other(addr_);
  ASSERT_TRUE(other.Send(Get("/echo?ok")));
  EXPECT_EQ(other.ReadResponse().message["X-Query"], "ok");
}

TEST_F(HttpServer, TakenOverConnectionSpeaksRawBytes) {
  // Room for one value, so the handler can send without waiting for the test thread, which is
  // still reading from the connection at that point.
  platform::Chan<platform::Error> secondTake(1);
  router_.Handle("/raw", [&](ResponseWriter& w, const Request& r) {
    w.SetHeader("X-Ignored", "1");
    std::unique_ptr<platform::http::TakenConn> taken;
    if (platform::Error err = w.TakeOver(&taken)) {
      ADD_FAILURE() << err.Text();
      return;
    }
    std::unique_ptr<platform::http::TakenConn> again;
    // A connection can be taken only once; this second result goes to the test thread, which
    // expects an error.
    secondTake.Send(w.TakeOver(&again));
    w.Write("never sent");  // the writer is inert once the connection is taken
    // Read the client's five bytes, some of which the HTTP layer may already have read.
    std::string got = taken->buffered;
    boost::system::error_code ec;
    // The client sends "hel" together with the head and "lo" separately. If `buffered` holds
    // "hel", two bytes are still to be read from the socket; if it holds all five, another read
    // would block.
    if (got.size() < 5) {
      std::string more(5 - got.size(), '\0');
      boost::asio::read(taken->socket, boost::asio::buffer(more), ec);
      got += more;
    }
    const std::string reply = "RAW " + r.method + " " + got + "\n";
    boost::asio::write(taken->socket, boost::asio::buffer(reply), ec);
    taken->socket.close(ec);
  });
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send("CONNECT /raw HTTP/1.0\r\n\r\nhel"));
  ASSERT_TRUE(conn.Send("lo"));
  bool closed = false;
  // The exact match also proves that no status line, no X-Ignored header and no "never sent"
  // reached the client.
  EXPECT_EQ(conn.ReadToEnd(&closed), "RAW CONNECT hello\n");
  EXPECT_TRUE(closed);
  const auto second = secondTake.RecvFor(kDeadline);
  ASSERT_TRUE(second.value.has_value());
  EXPECT_FALSE(second.value->IsNil());
}

TEST_F(HttpServer, TakeOverFailsAfterWriteHeader) {
  router_.Handle("/late-take", [](ResponseWriter& w, const Request&) {
    // Choosing a status commits the handler to an ordinary response, so the take-over that follows
    // must fail and leave the writer usable for the body.
    w.WriteHeader(202);
    std::unique_ptr<platform::http::TakenConn> taken;
    const platform::Error err = w.TakeOver(&taken);
    w.Write(err ? "refused" : "taken");
  });
  RawConn conn(addr_);
  ASSERT_TRUE(conn.Send(Get("/late-take")));
  const auto response = conn.ReadResponse();
  EXPECT_EQ(response.message.result_int(), 202);
  EXPECT_EQ(response.message.body(), "refused");
}

TEST_F(HttpServer, BlockingHandlerStallsNoOtherConnection) {
  constexpr int kBlocked = 6;
  platform::Chan<int> entered(1);
  // Room for every token, so that releasing never waits on which handler takes which.
  platform::Chan<int> release(kBlocked);
  router_.Handle("/block", [&](ResponseWriter& w, const Request&) {
    entered.Send(1);
    // The deadline lets the handler end by itself if the test fails before it hands out the
    // tokens.
    release.RecvFor(kDeadline);
    w.Write("released");
  });
  // More blocked connections than there are I/O threads.
  std::vector<std::unique_ptr<RawConn>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<RawConn>(addr_));
    ASSERT_TRUE(blocked.back()->Send(Get("/block")));
    // Waits until this handler is really inside before opening the next connection, so all six are
    // blocked at once when the other client asks.
    ASSERT_TRUE(entered.RecvFor(kDeadline).value.has_value());
  }
  RawConn other(addr_);
  ASSERT_TRUE(other.Send(Get("/echo?while=blocked")));
  EXPECT_EQ(other.ReadResponse().message["X-Query"], "while=blocked");
  // One token for each blocked handler; only now may their replies arrive.
  for (int i = 0; i < kBlocked; ++i) release.Send(1);
  for (auto& conn : blocked) EXPECT_EQ(conn->ReadResponse().message.body(), "released");
}

TEST(HttpListen, ReportsAPortInUse) {
  Server first;
  // Listening alone occupies the port, so `first` never has to serve; it only has to stay alive
  // until both attempts have failed.
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  const std::string addr = first.Addr();
  Server second;
  const platform::Error err = second.Listen(addr);
  EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
  // The simple form reports the same.
  EXPECT_EQ(platform::http::Serve(addr, nullptr).Text(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(HttpListen, RejectsAnAddressWithoutPort) {
  Server server;
  EXPECT_EQ(server.Listen("127.0.0.1").Text(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(HttpListen, ServeEndsWithServerClosedAfterClose) {
  Server server;
  // An empty host is accepted, unlike a missing port.
  ASSERT_FALSE(server.Listen(":0"));
  EXPECT_NE(server.Addr().find(':'), std::string::npos);
  // A channel rather than a plain variable, so that the wait for Serve's result can have a
  // deadline.
  platform::Chan<platform::Error> done(1);
  std::thread serving([&] { done.Send(server.Serve()); });
  // May run before the new thread has reached Serve; in either order Serve must return the closed
  // error. The second call checks that closing twice does no harm.
  server.Close();
  server.Close();
  const auto result = done.RecvFor(kDeadline);
  // Joined before the first assertion, because a failing ASSERT would return and destroy a thread
  // that is still joinable, which ends the process.
  serving.join();
  ASSERT_TRUE(result.value.has_value());
  EXPECT_TRUE(*result.value == platform::http::ErrServerClosed());
  EXPECT_EQ(result.value->Text(), "http: Server closed");
}

}  // namespace
