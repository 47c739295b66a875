/*
 * Tests the HTTP router and the request accessors without a network. Handlers are registered on a
 * Router, Serve passes it a hand-built request, and a RecordingWriter keeps the status, headers
 * and body for the checks. Registrations that must stop the process run in death tests.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;

// Records what a handler did, without a connection.
class RecordingWriter final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    // Removing the old entry first keeps one value per name, and a header set again moves to the
    // end. Names are compared with their case here.
    DelHeader(name);
    headers.emplace_back(name, value);
  }
  void DelHeader(std::string_view name) override {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  }
  void WriteHeader(int code) override {
    // The first status wins; 0 means that none has been set yet.
    if (status == 0) status = code;
  }
  void Write(std::string_view bytes) override {
    // A body written without a status implies 200; after an earlier WriteHeader this call changes
    // nothing.
    WriteHeader(200);
    body += bytes;
  }
  platform::Error TakeOver(std::unique_ptr<platform::http::TakenConn>*) override {
    return platform::Error::New("no connection");
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string Serve(const Router& router, std::string path) {
  Request request;
  request.method = "GET";
  request.path = std::move(path);
  RecordingWriter w;
  router.ServeHTTP(w, request);
  // A 404 is reduced to a fixed word, so route tables can compare one string for both outcomes.
  return w.status == 404 ? "404" : w.body;
}

platform::http::Handler Answer(std::string name) {
  return [name](ResponseWriter& w, const Request&) { w.Write(name); };
}

TEST(Router, LongestPatternWinsAmongExactAndSubtreePaths) {
  // The catch-all "/" is registered first, so a lookup that stopped at the first match would
  // answer "root" everywhere. A pattern ending in a slash covers what lies below it, others match
  // exactly. "/debug/pprof/profile/x" therefore misses the profile pattern and gets "index", and
  // "/debug/pprof" lacks the final slash and falls back to "/debug/".
  Router router;
  router.Handle("/", Answer("root"));
  router.Handle("/debug/pprof/", Answer("index"));
  router.Handle("/debug/pprof/profile", Answer("profile"));
  router.Handle("/debug/", Answer("debug"));
  router.Handle("/ws", Answer("ws"));
  router.Handle("/a/b/c/", Answer("abc"));
  router.Handle("/a/b", Answer("ab"));

  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "root"},
      {"/unknown", "root"},
      {"/debug/pprof/", "index"},
      {"/debug/pprof/heap", "index"},
      {"/debug/pprof/profile", "profile"},
      {"/debug/pprof/profile/x", "index"},
      {"/debug/pprof", "debug"},
      {"/debug/x/y", "debug"},
      {"/ws", "ws"},
      {"/ws/", "root"},
      {"/wsx", "root"},
      {"/a/b", "ab"},
      {"/a/b/", "root"},
      {"/a/b/c/d", "abc"},
      {"/a/b/c", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Serve(router, c.path), c.want);
  }
}

TEST(Router, ExactPathsDoNotMatchBelowThemselves) {
  // With no "/" pattern to catch the rest, a near miss or an empty path ends in 404.
  Router router;
  router.Handle("/ws", Answer("ws"));
  EXPECT_EQ(Serve(router, "/ws"), "ws");
  EXPECT_EQ(Serve(router, "/ws/x"), "404");
  EXPECT_EQ(Serve(router, "/w"), "404");
  EXPECT_EQ(Serve(router, ""), "404");
}

TEST(Router, UnknownPathGetsTheNotFoundReply) {
  Router router;
  Request request;
  request.path = "/nothing";
  RecordingWriter w;
  router.ServeHTTP(w, request);
  EXPECT_EQ(w.status, 404);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  // The comparison covers order too, so Content-Type must be set before the nosniff header.
  EXPECT_EQ(w.headers, want);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(Router, HandlersAddedWhileServingAreSeen) {
  Router router;
  // Handle runs here inside ServeHTTP on the same router, so the router can't hold a non-recursive
  // lock while it calls a handler.
  router.Handle("/late", [&router](ResponseWriter& w, const Request&) {
    router.Handle("/later", Answer("later"));  // a handler may install another one
    w.Write("late");
  });
  EXPECT_EQ(Serve(router, "/later"), "404");
  EXPECT_EQ(Serve(router, "/late"), "late");
  EXPECT_EQ(Serve(router, "/later"), "later");
}

TEST(RouterDeathTest, SecondRegistrationOfAPathStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the duplicate registration ends that child and not
  // the test run. The anchored pattern demands that its error output is this message alone.
  EXPECT_DEATH(
      {
        Router router;
        router.Handle("/debug/pprof/", Answer("a"));
        router.Handle("/debug/pprof/", Answer("b"));
      },
      "^http: multiple registrations for /debug/pprof/\n$");
}

TEST(RouterDeathTest, EmptyPatternStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Router router;
        router.Handle("", Answer("a"));
      },
      "^http: invalid pattern\n$");
}

TEST(Request, ReadsHeadersWithoutCaseAndDecodesQueryValues) {
  Request request;
  request.headers = {{"Host", "x"}, {"x-multi", "1"}, {"X-Multi", "2"}};
  // A repeated key yields its first value, so "seconds" is 5, not 7. Both %20 and + decode to a
  // space. The malformed %zz gives an empty string, which callers can't tell from an empty or
  // missing value.
  request.query = "seconds=5&name=a%20b+c&empty=&bad=%zz&seconds=7";
  EXPECT_EQ(request.Header("HOST"), "x");
  EXPECT_EQ(request.Header("missing"), "");
  EXPECT_EQ(request.HeaderValues("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(request.QueryValue("seconds"), "5");
  EXPECT_EQ(request.QueryValue("name"), "a b c");
  EXPECT_EQ(request.QueryValue("empty"), "");
  EXPECT_EQ(request.QueryValue("bad"), "");
  EXPECT_EQ(request.QueryValue("none"), "");
}

}  // namespace
