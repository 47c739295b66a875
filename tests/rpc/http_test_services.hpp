#pragma once
// Test helpers for the HTTP attachment: services shaped like the ping service and the test
// service, with records declared in the packages whose printable names the page shows, and an
// HTTP listener on a free loopback port serving a router of the test's own.

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/chan.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/record.hpp"
#include "rpc/server.hpp"
#include "tests/support/call_records.hpp"

namespace httptest {

using callrec::CPing;
using callrec::CPong;
using callrec::CTestData;

class PingService {
 public:
  platform::Error Ping(CPing* arg, CPong* reply) {
    reply->TimeStamp = arg->TimeStamp;
    return {};
  }
  BOOST_DESCRIBE_CLASS(PingService, (), (Ping), (), ())
};

// Its long-named operations without the prefix are not callable and must not show.
class TestService {
 public:
  platform::Error RPC_LogTicker2(CTestData in, CTestData* out) {
    *out = in;
    return {};
  }
  // Blocks until `release` is closed, after telling `entered` that it runs.
  platform::Error RPC_Wait(int64_t in, int64_t* out) {
    entered.TrySend(true);
    release.Recv();
    *out = in;
    return {};
  }
  platform::Error GetServiceName(CTestData, CTestData*) { return {}; }

  platform::Chan<bool> entered{16};
  platform::Chan<bool> release{0};

  BOOST_DESCRIBE_CLASS(TestService, (), (RPC_LogTicker2, RPC_Wait, GetServiceName), (), ())
};

// An HTTP listener on 127.0.0.1 with a port the system chose, serving `router` (or the
// process-wide router when null) from a thread of its own until destroyed.
class Listener {
 public:
  explicit Listener(const platform::http::Router* router) : server_(router) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~Listener() {
    server_.Close();
    serving_.join();
    EXPECT_TRUE(served_ == platform::http::ErrServerClosed()) << platform::ToString(served_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Addr() const { return server_.Addr(); }

 private:
  platform::http::Server server_;
  std::thread serving_;
  platform::Error served_;
};

}  // namespace httptest
