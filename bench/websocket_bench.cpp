// WebSocket echo round trips per second with 1 and 100 clients, the servers' CPU per message, and the
// memory per idle client (10,000 connected), for the WebsocketServer beside a minimal Beast echo
// server with 4 threads and one with 1 thread, measured the same way; the ratios are printed at the
// end. The idle-memory runs each happen in a fresh process of
// this program, and the idle clients in another, so that neither side's memory or descriptors
// count for the other.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/network.hpp"
#include "platform/http/http.hpp"
#include "tests/support/ws_client.hpp"

// POSIX leaves this declaration to the program; SpawnSelf passes it on so that children get this
// process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kIdleClients = 10000;
constexpr int kRoundTripsPerClient = 50;  // per benchmark iteration
const std::string kPayload(64, 'e');

// The load generator's threads, as in the peers' ws_load.
constexpr unsigned kClientThreads = 4;

// CPU seconds used so far by this process's threads whose names begin with `prefix`.
double ThreadCpuSeconds(const std::string& prefix) {
  double total = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream statFile(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 1; fields >> field; ++i) {
      if (i == 12) utime = std::stol(field);
      if (i == 13) {
        stime = std::stol(field);
        break;
      }
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(ticks);
  }
  return total;
}

// The server under test: echoes every message as text.
class EchoReceiver final : public network::IMessageReceiver {
 public:
  void OnConnected(network::IWebsocketServer&, uint64_t) override {}
  void OnDisconnect(network::IWebsocketServer&, uint64_t, platform::Error) override {}
  void OnRecvMsg(network::IWebsocketServer& s, uint64_t id, int64_t, std::string data) override {
    s.SendMsg(id, network::kTextMessage, std::move(data));
  }
};

uint16_t StartOurs(const char* path) {
  static EchoReceiver receiver;
  static network::WebsocketServer server;
  server.Init(path, 0, &receiver, false);
  server.Start();
  return testsupport::ListenPort(server, std::chrono::seconds(30));
}

// The minimal Beast echo server: one coroutine per connection, on as many threads as ours has.
asio::awaitable<void> BeastSession(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    ws.text(true);
    auto [wec, m] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // async_read appends to the buffer, so without this the next echo would carry the earlier
    // message too.
    buffer.consume(buffer.size());
  }
}

// The context runs on several threads, so each accepted socket gets a strand of its own and the
// steps of one session never overlap.
asio::awaitable<void> BeastAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(
        asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(socket.get_executor(), BeastSession(std::move(socket)), asio::detached);
  }
}

// Never destroyed: its threads run until the process ends.
uint16_t StartBeast(unsigned threads, const std::string& name) {
  auto* context = new asio::io_context(static_cast<int>(threads));
  auto* acceptor = new tcp::acceptor(*context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor->listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(*context, BeastAccept(*acceptor), asio::detached);
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([context, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      context->run();
    }).detach();
  }
  return acceptor->local_endpoint().port();
}

struct Target {
  uint16_t port;
  const char* path;
  const char* threads;  // the name prefix of the server's threads
};

Target Ours() {
  static Target t{StartOurs("/echo"), "/echo", "ws-"};
  return t;
}
Target Beast4() {
  static Target t{StartBeast(4, "beast4"), "/", "beast4"};
  return t;
}
Target Beast1() {
  static Target t{StartBeast(1, "beast1"), "/", "beast1"};
  return t;
}

// Echo clients on a context of their own.
class Clients {
 public:
  Clients(Target target, int n) : work_(asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < kClientThreads; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "client");
        context_.run();
      });
    }
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<testsupport::WsStream>(asio::make_strand(context_));
      const beast::error_code ec =
          asio::co_spawn(ws->get_executor(), testsupport::Open(*ws, target.port, target.path), asio::use_future).get();
      if (ec) {
        std::fprintf(stderr, "echo client %d: %s\n", i, ec.message().c_str());
        std::abort();
      }
      ws->text(true);
      streams_.push_back(std::move(ws));
    }
  }
  ~Clients() {
    for (auto& ws : streams_) {
      boost::system::error_code ec;
      ws->next_layer().close(ec);
    }
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  // Every client makes `rounds` round trips; returns when all have.
  void Run(int rounds) {
    // No lock is needed: the previous Run returned only once left_ was 0, and no loop of this one
    // has been spawned yet.
    left_ = static_cast<int>(streams_.size());
    for (auto& ws : streams_) asio::co_spawn(ws->get_executor(), Loop(*ws, rounds), asio::detached);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  asio::awaitable<void> Loop(testsupport::WsStream& ws, int rounds) {
    beast::flat_buffer buffer;
    for (int i = 0; i < rounds; ++i) {
      auto [wec, m] = co_await ws.async_write(asio::buffer(kPayload), asio::as_tuple(asio::use_awaitable));
      auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (wec || rec) {
        std::fprintf(stderr, "echo failed: %s\n", (wec ? wec : rec).message().c_str());
        std::abort();
      }
      buffer.consume(buffer.size());
    }
    std::scoped_lock lock(mutex_);
    if (--left_ == 0) done_.notify_all();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<testsupport::WsStream>> streams_;
  std::mutex mutex_;
  std::condition_variable done_;
  int left_ = 0;
};

// Rates are filed under keys like "ours/100" and memory under keys like "idle/ours", which main
// reads at the end. The library may run a benchmark several times to settle its iteration count;
// the last run's value stays.
std::map<std::string, double>& Results() {
  static std::map<std::string, double> results;
  return results;
}

void BM_Echo(benchmark::State& state, Target (*target)(), const char* name) {
  const int n = static_cast<int>(state.range(0));
  const Target t = target();
  Clients clients(t, n);
  clients.Run(2);  // warm up
  const double cpuBefore = ThreadCpuSeconds(t.threads);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) clients.Run(kRoundTripsPerClient);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ThreadCpuSeconds(t.threads) - cpuBefore;
  const double trips = static_cast<double>(state.iterations()) * n * kRoundTripsPerClient;
  state.SetItemsProcessed(static_cast<int64_t>(trips));
  state.counters["server_cpu_us_per_msg"] = cpu * 1e6 / trips;
  const std::string key = std::string(name) + "/" + std::to_string(n);
  Results()[key] = trips / seconds;
  Results()["cpu/" + key] = cpu * 1e6 / trips;
}

BENCHMARK_CAPTURE(BM_Echo, ours, &Ours, "ours")->Arg(1)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Echo, beast4, &Beast4, "beast4")->Arg(1)->Arg(100)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Echo, beast1, &Beast1, "beast1")->Arg(1)->Arg(100)->UseRealTime()->MinTime(1.0);

// ---- idle memory, in child processes ----

long RssBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Each connection takes one descriptor in the server's process and one in the clients', so 10,000
// of them would exceed a common soft limit of 1,024. A process without privileges may raise its
// soft limit as far as the hard one.
void RaiseFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Runs this program with `args`; stdin and stdout become pipes. Returns the child's pid.
pid_t SpawnSelf(const std::vector<std::string>& args, int* toChild, int* fromChild) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the parent's ends: holding the write end of its own stdin, it would
  // never see that stdin end.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, cargv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copies of the child's ends closed, ReadLine meets end of file when the child
  // dies instead of blocking.
  close(in[0]);
  close(out[1]);
  *toChild = in[1];
  *fromChild = out[0];
  return pid;
}

// Goes byte by byte so that nothing past the line feed is taken from the pipe. End of file or an
// error returns what has come so far, so a child that died early yields something other than
// "ready".
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Child mode "--idle-clients PORT PATH N": opens N WebSocket clients, says "ready", holds them
// until its stdin ends.
int IdleClientsMain(uint16_t port, const std::string& path, int n) {
  RaiseFdLimit();
  asio::io_context context(1);
  std::vector<std::unique_ptr<testsupport::WsStream>> clients;
  for (int i = 0; i < n; ++i) {
    auto ws = std::make_unique<testsupport::WsStream>(context);
    auto opened = asio::co_spawn(context, testsupport::Open(*ws, port, path), asio::use_future);
    context.restart();
    context.run();
    if (const beast::error_code ec = opened.get()) {
      std::printf("failed at client %d: %s\n", i, ec.message().c_str());
      return 1;
    }
    clients.push_back(std::move(ws));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

// Child mode "--idle-memory ours|beast": starts that server, lets a grandchild connect
// kIdleClients clients and prints the growth of its resident memory per client in bytes.
int IdleMemoryMain(const std::string& which) {
  RaiseFdLimit();
  const Target target = which == "ours" ? Ours() : Beast4();
  // One client first, so that lazily made state (pools, threads) is not charged to the idle ones.
  {
    int to;
    int from;
    const pid_t pid = SpawnSelf({"--idle-clients", std::to_string(target.port), target.path, "1"}, &to, &from);
    if (ReadLine(from) != "ready") return 1;
    close(to);
    waitpid(pid, nullptr, 0);
    close(from);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first client's end settles
  const long before = RssBytes();
  int to;
  int from;
  const pid_t pid =
      SpawnSelf({"--idle-clients", std::to_string(target.port), target.path, std::to_string(kIdleClients)}, &to, &from);
  const std::string line = ReadLine(from);
  if (line != "ready") {
    std::fprintf(stderr, "idle clients: %s\n", line.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last handshakes' tasks finish
  const long after = RssBytes();
  close(to);
  waitpid(pid, nullptr, 0);
  std::printf("%ld\n", (after - before) / kIdleClients);
  std::fflush(stdout);
  std::_Exit(0);
}

void BM_IdleClientMemory(benchmark::State& state, const char* which) {
  long perClient = 0;
  for (auto _ : state) {
    int to;
    int from;
    const pid_t pid = SpawnSelf({"--idle-memory", which}, &to, &from);
    // A child that fails prints no number; atol then gives 0.
    perClient = std::atol(ReadLine(from).c_str());
    close(to);
    close(from);
    waitpid(pid, nullptr, 0);
  }
  state.counters["bytes_per_client"] = static_cast<double>(perClient);
  Results()[std::string("idle/") + which] = static_cast<double>(perClient);
}

BENCHMARK_CAPTURE(BM_IdleClientMemory, ours, "ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleClientMemory, beast4, "beast4")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--idle-clients") {
    return IdleClientsMain(static_cast<uint16_t>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]));
  }
  if (argc == 3 && std::string(argv[1]) == "--idle-memory") return IdleMemoryMain(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = Results();
  auto ratio = [&](const std::string& a, const std::string& b) {
    return r.count(a) && r.count(b) && r[b] > 0 ? r[a] / r[b] : 0.0;
  };
  std::printf("\necho round trips/s: 1 client ours %.0f vs minimal Beast, 1 thread %.0f (%.2fx); 100 clients ours %.0f vs "
              "minimal Beast, 4 threads %.0f (%.2fx)\n",
              r["ours/1"], r["beast1/1"], ratio("ours/1", "beast1/1"), r["ours/100"], r["beast4/100"],
              ratio("ours/100", "beast4/100"));
  std::printf("server CPU per message, 100 clients: ours %.1f us vs minimal Beast, 4 threads %.1f us (%.2fx)\n",
              r["cpu/ours/100"], r["cpu/beast4/100"], ratio("cpu/ours/100", "cpu/beast4/100"));
  std::printf("memory per idle client (%d clients): ours %.0f bytes (%.1f KiB), minimal Beast, 4 threads %.0f bytes (%.2fx)\n",
              kIdleClients, r["idle/ours"], r["idle/ours"] / 1024, r["idle/beast4"], ratio("idle/ours", "idle/beast4"));
  std::fflush(stdout);
  // The servers and their threads run until the process ends: skip the static destructors.
  std::_Exit(0);
}
