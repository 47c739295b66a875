// Call round trips through the call server over TCP loopback and the in-memory pipe, throughput of
// concurrent callers on one connection, and, in the same run, a raw TCP ping-pong of the same
// message sizes, so that the cost of the engine shows as a ratio.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream.hpp"
#include "rpc/rpc.hpp"
#include "tests/support/call_records.hpp"

namespace benchsvc {

using callrec::CTestData;

class Echo {
 public:
  platform::Error RPC_Echo(CTestData in, CTestData* out) {
    *out = in;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Echo, (), (RPC_Echo), (), ())
};

}  // namespace benchsvc

namespace {

using benchsvc::CTestData;

const CTestData kArg{1234567, -42, "ticker-2"};

// A server with the echo service, and clients over TCP and the pipe. Made once, kept until exit:
// benchmark threads share it.
struct Rig {
  Rig() {
    server = rpc::NewServer();
    if (server->Register(&echo)) std::abort();
    platform::ListenResult l = platform::Listen("tcp", "127.0.0.1:0");
    if (l.err) std::abort();
    listener = std::move(l.listener);
    std::thread([this] { server->Accept(*listener); }).detach();
    rpc::DialResult d = rpc::Dial("tcp", listener->Addr());
    if (d.err) std::abort();
    tcp = d.client;
    platform::Pipe pipe = platform::NewPipe();
    std::thread([this, c = std::move(pipe.second)]() mutable { server->ServeConn(std::move(c)); }).detach();
    pipeClient = rpc::NewClient(std::move(pipe.first));
  }
  benchsvc::Echo echo;
  std::shared_ptr<rpc::Server> server;
  std::unique_ptr<platform::Listener> listener;
  std::shared_ptr<rpc::Client> tcp;
  std::shared_ptr<rpc::Client> pipeClient;
};

Rig& TheRig() {
  static Rig* rig = new Rig();  // never destroyed: detached serving threads use it until exit
  return *rig;
}

// The bytes of one request and one response of the echo call once the stream has described its
// types: what the raw ping-pong sends each way.
std::pair<size_t, size_t> MessageSizes() {
  rpc::wire::Encoder enc;
  rpc::Request req{"Echo.RPC_Echo", 12345};
  rpc::Response resp{"Echo.RPC_Echo", 12345, ""};
  (void)enc.Encode(req);
  (void)enc.Encode(kArg);
  enc.Clear();
  (void)enc.Encode(req);
  (void)enc.Encode(kArg);
  const size_t reqBytes = enc.size();
  rpc::wire::Encoder out;
  (void)out.Encode(resp);
  (void)out.Encode(kArg);
  out.Clear();
  (void)out.Encode(resp);
  (void)out.Encode(kArg);
  return {reqBytes, out.size()};
}

bool ReadFull(platform::Conn& c, uint8_t* p, size_t n) {
  while (n > 0) {
    platform::ReadResult r = c.Read(p, n);
    if (r.err) return false;
    p += r.n;
    n -= r.n;
  }
  return true;
}

// Mean microseconds of `rounds` raw TCP ping-pongs of the call's message sizes.
double RawPingPongMicros(int rounds) {
  const auto [reqBytes, respBytes] = MessageSizes();
  platform::ListenResult l = platform::Listen("tcp", "127.0.0.1:0");
  platform::ConnResult d = platform::Dial("tcp", l.listener->Addr());
  platform::ConnResult a = l.listener->Accept();
  std::thread echo([&, reqBytes = reqBytes, respBytes = respBytes] {
    std::vector<uint8_t> in(reqBytes), out(respBytes);
    while (ReadFull(*a.conn, in.data(), in.size())) {
      if (a.conn->Write(out.data(), out.size())) break;
    }
  });
  std::vector<uint8_t> req(reqBytes), resp(respBytes);
  auto once = [&] {
    (void)d.conn->Write(req.data(), req.size());
    ReadFull(*d.conn, resp.data(), resp.size());
  };
  for (int i = 0; i < 1000; ++i) once();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) once();
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
  (void)d.conn->Close();
  echo.join();
  (void)a.conn->Close();
  return us;
}

void CallLoop(benchmark::State& state, rpc::Client& client) {
  CTestData out;
  for (auto _ : state) {
    if (client.Call("Echo.RPC_Echo", &kArg, &out)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawTcpPingPong(benchmark::State& state) {
  double us = 0;
  for (auto _ : state) us = RawPingPongMicros(20000);
  state.counters["round_trip_us"] = us;
}
BENCHMARK(BM_RawTcpPingPong)->Iterations(1)->Unit(benchmark::kMillisecond);

// One synchronous call at a time over TCP; the raw ping-pong of the same sizes is measured right
// before, and `ratio` is the call's round trip over the raw one.
void BM_CallTcp(benchmark::State& state) {
  Rig& rig = TheRig();
  const double raw = RawPingPongMicros(20000);
  const auto start = std::chrono::steady_clock::now();
  CallLoop(state, *rig.tcp);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["round_trip_us"] = us;
  state.counters["raw_round_trip_us"] = raw;
  state.counters["ratio"] = us / raw;
}
BENCHMARK(BM_CallTcp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_CallPipe(benchmark::State& state) { CallLoop(state, *TheRig().pipeClient); }
BENCHMARK(BM_CallPipe)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Calls per second of `callers` threads sharing one connection, each calling in a loop for `span`.
double Throughput(rpc::Client& client, int callers, std::chrono::milliseconds span) {
  std::atomic<int64_t> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      CTestData out;
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (client.Call("Echo.RPC_Echo", &kArg, &out)) break;
        ++n;
      }
      calls += n;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(calls.load()) / seconds;
}

// Concurrent callers sharing one connection: calls_per_s is the whole connection's throughput.
void BM_ThroughputTcp(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) rate = Throughput(*TheRig().tcp, static_cast<int>(state.range(0)), std::chrono::seconds(2));
  state.counters["calls_per_s"] = rate;
}
BENCHMARK(BM_ThroughputTcp)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThroughputPipe(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) rate = Throughput(*TheRig().pipeClient, static_cast<int>(state.range(0)), std::chrono::seconds(2));
  state.counters["calls_per_s"] = rate;
}
BENCHMARK(BM_ThroughputPipe)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
