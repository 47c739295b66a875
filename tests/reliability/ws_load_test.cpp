// Load on the WebSocket front end with nothing lost: a thousand clients each sending a thousand
// numbered messages, every echo arriving in order at the right client; rounds of a thousand clients
// coming and going without the process growing; and a client that stops reading, whose queue fills
// and refuses more while every other client goes on unaffected.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "network/network.hpp"
#include "tests/reliability/load_util.hpp"
#include "tests/support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Echoes every message; counts clients and echoes that could not be queued.
class EchoReceiver final : public network::IMessageReceiver {
 public:
  void OnConnected(network::IWebsocketServer&, uint64_t clientid) override {
    std::scoped_lock lock(mutex_);
    live_.insert(clientid);
    last_ = std::max(last_, clientid);
    changed_.notify_all();
  }
  void OnDisconnect(network::IWebsocketServer&, uint64_t clientid, platform::Error) override {
    std::scoped_lock lock(mutex_);
    live_.erase(clientid);
    changed_.notify_all();
  }
  void OnRecvMsg(network::IWebsocketServer& server, uint64_t clientid, int64_t msgtype, std::string data) override {
    if (!server.SendMsg(clientid, msgtype, std::move(data))) refused_.fetch_add(1, std::memory_order_relaxed);
  }

  bool WaitLive(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return live_.size() == n; });
  }
  // The number of the next client to connect after `after`, waiting for it.
  uint64_t WaitNewClient(uint64_t after, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return last_ > after; });
    return last_ > after ? last_ : 0;
  }
  uint64_t Last() {
    std::scoped_lock lock(mutex_);
    return last_;
  }
  int64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint64_t> live_;
  uint64_t last_ = 0;
  std::atomic<int64_t> refused_{0};  // relaxed: a total read after the run
};

struct Endpoint {
  EchoReceiver receiver;
  network::WebsocketServer server;
  uint16_t port = 0;
};

// One server for the whole binary: its handler stays installed on the process-wide router.
Endpoint& TheEndpoint() {
  static Endpoint* e = [] {
    auto* ep = new Endpoint();  // kept until exit, like the node's WebSocket service
    ep->server.Init("/ws", 0, &ep->receiver, false);
    ep->server.Start();
    ep->port = testsupport::ListenPort(ep->server, 10s);
    return ep;
  }();
  return *e;
}

struct RoundResult {
  std::atomic<int64_t> finished{0};  // clients that got every echo in order
  std::atomic<int64_t> wrong{0};     // echoes out of order or meant for another client
  std::atomic<int64_t> failed{0};    // clients whose connection failed
};

// One client: connects, sends `messages` numbered messages while reading their echoes, checks
// each echo is the next of its own, and closes. The writer shares the session, so either side may
// finish first.
struct Session {
  explicit Session(asio::any_io_executor ex) : ws(ex) {}
  testsupport::WsStream ws;
  bool writeFailed = false;
};

asio::awaitable<void> WriteNumbered(std::shared_ptr<Session> s, int64_t id, int64_t messages) {
  for (int64_t i = 0; i < messages; ++i) {
    const std::string msg = fmt::format("client {} message {}", id, i);
    auto [werr, n] = co_await s->ws.async_write(asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    if (werr) {
      s->writeFailed = true;
      co_return;
    }
  }
}

asio::awaitable<void> RunClient(uint16_t port, int64_t id, int64_t messages, RoundResult& result) {
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  auto s = std::make_shared<Session>(co_await asio::this_coro::executor);
  auto& ws = s->ws;
  if (co_await testsupport::Open(ws, port, "/ws")) {
    result.failed.fetch_add(1);
    co_return;
  }
  // Each context is single-threaded, so the writer and the reader never run at the same time.
  asio::co_spawn(ws.get_executor(), WriteNumbered(s, id, messages), asio::detached);
  beast::flat_buffer buf;
  for (int64_t i = 0; i < messages; ++i) {
    auto [rerr, n] = co_await ws.async_read(buf, tok);
    if (rerr) {
      result.failed.fetch_add(1);
      co_return;
    }
    if (beast::buffers_to_string(buf.data()) != fmt::format("client {} message {}", id, i)) {
      result.wrong.fetch_add(1);
    }
    buf.consume(buf.size());
  }
  auto [closeErr] = co_await ws.async_close(websocket::close_code::normal, tok);
  // Drain until the server's close frame ends the read.
  while (!closeErr) {
    auto [rerr, n] = co_await ws.async_read(buf, tok);
    if (rerr) break;
    buf.consume(buf.size());
  }
  if (!s->writeFailed) result.finished.fetch_add(1);
}

// `clients` clients at once, spread over a few single-threaded contexts (no strands needed);
// fails the test when they are not done within `limit`.
void RunRound(int64_t clients, int64_t messages, std::chrono::seconds limit, RoundResult& result) {
  const uint16_t port = TheEndpoint().port;
  constexpr int kContexts = 4;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kContexts; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (int64_t c = 0; c < clients; ++c) {
    asio::co_spawn(*contexts[static_cast<size_t>(c % kContexts)], RunClient(port, c, messages, result), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& ctx : contexts) threads.emplace_back([&ctx] { ctx->run(); });
  // Bounded: a context still running at the limit is stopped, and the test fails.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  for (auto& ctx : contexts) {
    while (!ctx->stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!ctx->stopped()) {
      late = true;
      ctx->stop();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(late) << "clients not done within " << limit.count() << " s";
}

const int64_t kClients = loadtest::Count("LOAD_WS_CLIENTS", 1000);
const int64_t kMessages = loadtest::Count("LOAD_WS_MESSAGES", 1000);

class WebSocketLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    loadtest::RaiseFileLimit();
    ASSERT_NE(TheEndpoint().port, 0) << "the WebSocket listener did not start";
  }
};

TEST_F(WebSocketLoad, ThousandClientsGetEveryEchoInOrder) {
  const int64_t refusedBefore = TheEndpoint().receiver.Refused();
  RoundResult result;
  RunRound(kClients, kMessages, 240s, result);
  EXPECT_EQ(result.failed.load(), 0);
  EXPECT_EQ(result.wrong.load(), 0);
  EXPECT_EQ(result.finished.load(), kClients);
  // Fewer messages in flight than a queue holds: none may be refused.
  EXPECT_EQ(TheEndpoint().receiver.Refused() - refusedBefore, 0);
  EXPECT_TRUE(TheEndpoint().receiver.WaitLive(0, 30s)) << "clients still in the table after they left";
}

TEST_F(WebSocketLoad, ClientsComingAndGoingLeaveNothingBehind) {
  auto round = [&] {
    RoundResult result;
    RunRound(kClients, 10, 120s, result);
    EXPECT_EQ(result.finished.load(), kClients);
    EXPECT_TRUE(TheEndpoint().receiver.WaitLive(0, 30s));
  };
  // Two rounds warm the allocator's caches and the pools' threads, whose sizes settle only then.
  round();
  round();
  const int64_t start = loadtest::RssKiB();
  for (int i = 0; i < 3; ++i) round();
  const int64_t grown = loadtest::RssKiB() - start;
  std::fprintf(stderr, "resident memory after three rounds of %lld clients: %+lld KiB\n",
               static_cast<long long>(kClients), static_cast<long long>(grown));
  // What the allocator keeps varies by a few MiB from run to run; a leak of 6 KiB per client would
  // show as 18 MiB here.
  EXPECT_LT(grown, 16 * 1024);
}

TEST_F(WebSocketLoad, ClientThatStopsReadingFillsOnlyItsOwnQueue) {
  Endpoint& ep = TheEndpoint();
  const uint64_t before = ep.receiver.Last();

  // The stalled client: it shakes hands with a small receive buffer and never reads again.
  testsupport::WsClient stalled(ep.port, "/ws", 4096);
  ASSERT_TRUE(stalled.Ok()) << stalled.Error().message();
  const uint64_t id = ep.receiver.WaitNewClient(before, 10s);
  ASSERT_NE(id, 0u);

  // The others go on while the stalled client's queue fills.
  RoundResult others;
  std::thread busy([&] { RunRound(50, 200, 120s, others); });

  const std::string payload(16 * 1024, 'x');
  int64_t queued = 0;
  bool refused = false;
  auto slowest = std::chrono::steady_clock::duration::zero();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!refused && std::chrono::steady_clock::now() < deadline && queued < 100000) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = ep.server.SendMsg(id, network::kTextMessage, payload);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    if (ok) {
      ++queued;
    } else {
      refused = true;
    }
  }
  busy.join();
  EXPECT_TRUE(refused) << "SendMsg never refused after " << queued << " messages";
  EXPECT_GE(queued, static_cast<int64_t>(network::kClientQueueCapacity));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 500) << "SendMsg waited";
  EXPECT_EQ(others.failed.load(), 0);
  EXPECT_EQ(others.wrong.load(), 0);
  EXPECT_EQ(others.finished.load(), 50);

  // The client can still leave cleanly.
  stalled.Drop();
  EXPECT_TRUE(ep.receiver.WaitLive(0, 30s)) << "the stalled client was never removed";
  EXPECT_FALSE(ep.server.SendMsg(id, network::kTextMessage, "gone"));
}

}  // namespace
