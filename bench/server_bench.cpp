// Call round trips through the call server over TCP loopback and the in-memory pipe, throughput of
// concurrent callers on one connection, and, in the same run, a raw TCP ping-pong of the same
// message sizes, so that the cost of the engine shows as a ratio.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <semaphore>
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

// Runs `callers` threads for `span`; thread i runs one(i) again and again, each run one call, until
// the span is over or one(i) returns false. Returns the calls per second of all of them.
template <class One>
double CallsPerSecond(int callers, std::chrono::milliseconds span, const One& one) {
  std::atomic<int64_t> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed) && one(i)) ++n;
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

// Calls per second of `callers` threads sharing one connection, each calling in a loop for `span`.
double Throughput(rpc::Client& client, int callers, std::chrono::milliseconds span) {
  return CallsPerSecond(callers, span, [&client](int) {
    CTestData out;
    return !client.Call("Echo.RPC_Echo", &kArg, &out);
  });
}

// Round trips per second of `callers` threads on one raw TCP connection, with the message sizes
// of the call: the callers combine their writes (the thread that finds nobody writing writes what
// all have queued), one reader hands each reply back to its caller by the number at its front, and
// the serving thread answers each whole request it has read, all of one read in one write.
double RawSharedThroughput(int callers, std::chrono::milliseconds span) {
  const auto [reqBytes, respBytes] = MessageSizes();
  platform::ListenResult l = platform::Listen("tcp", "127.0.0.1:0");
  platform::ConnResult d = platform::Dial("tcp", l.listener->Addr());
  platform::ConnResult a = l.listener->Accept();
  std::thread echo([&, reqBytes = reqBytes, respBytes = respBytes] {
    std::vector<uint8_t> in(64 * 1024), out;
    size_t have = 0;
    for (;;) {
      platform::ReadResult r = a.conn->Read(in.data() + have, in.size() - have);
      if (r.err) break;
      have += r.n;
      const size_t whole = have / reqBytes;
      out.assign(whole * respBytes, 0);
      for (size_t i = 0; i < whole; ++i) std::memcpy(out.data() + i * respBytes, in.data() + i * reqBytes, 4);
      std::memmove(in.data(), in.data() + whole * reqBytes, have - whole * reqBytes);
      have -= whole * reqBytes;
      if (!out.empty() && a.conn->Write(out.data(), out.size())) break;
    }
  });
  struct Slot {
    std::binary_semaphore answered{0};
  };
  std::vector<Slot> slots(callers);
  std::mutex mutex;
  std::vector<uint8_t> queued, writing;
  bool writer = false;
  uint64_t batch = 0;
  std::atomic<uint64_t> done{0};  // waited on without the lock: a batch's writers wake at once
  std::thread reader([&, respBytes = respBytes] {
    std::vector<uint8_t> in(64 * 1024);
    size_t have = 0;
    for (;;) {
      platform::ReadResult r = d.conn->Read(in.data() + have, in.size() - have);
      if (r.err) break;
      have += r.n;
      const size_t whole = have / respBytes;
      for (size_t i = 0; i < whole; ++i) {
        uint32_t who;
        std::memcpy(&who, in.data() + i * respBytes, 4);
        slots[who].answered.release();
      }
      std::memmove(in.data(), in.data() + whole * respBytes, have - whole * respBytes);
      have -= whole * respBytes;
    }
  });
  std::vector<std::vector<uint8_t>> requests(callers, std::vector<uint8_t>(reqBytes, 0));
  for (int i = 0; i < callers; ++i) {
    const auto who = static_cast<uint32_t>(i);
    std::memcpy(requests[i].data(), &who, 4);
  }
  const double rate = CallsPerSecond(callers, span, [&](int i) {
    const std::vector<uint8_t>& req = requests[i];
    std::unique_lock lock(mutex);
    queued.insert(queued.end(), req.begin(), req.end());
    const uint64_t mine = batch;
    if (!writer) {
      writer = true;
      while (!queued.empty()) {
        writing.swap(queued);
        const uint64_t b = batch++;
        lock.unlock();
        (void)d.conn->Write(writing.data(), writing.size());
        writing.clear();
        done.store(b + 1);
        done.notify_all();
        lock.lock();
      }
      writer = false;
      lock.unlock();
    } else {
      lock.unlock();
      for (uint64_t v = done.load(); v <= mine; v = done.load()) done.wait(v);
    }
    slots[i].answered.acquire();
    return true;
  });
  (void)d.conn->Close();
  reader.join();
  echo.join();
  (void)a.conn->Close();
  return rate;
}

// Concurrent callers sharing one connection: calls_per_s is the whole connection's throughput,
// raw_per_s that of the raw shared connection measured right before, `ratio` the one over the other.
void BM_ThroughputTcp(benchmark::State& state) {
  double rate = 0;
  double raw = 0;
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    raw = RawSharedThroughput(callers, std::chrono::seconds(2));
    rate = Throughput(*TheRig().tcp, callers, std::chrono::seconds(2));
  }
  state.counters["calls_per_s"] = rate;
  state.counters["raw_per_s"] = raw;
  state.counters["ratio"] = rate / raw;
}
BENCHMARK(BM_ThroughputTcp)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThroughputPipe(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) rate = Throughput(*TheRig().pipeClient, static_cast<int>(state.range(0)), std::chrono::seconds(2));
  state.counters["calls_per_s"] = rate;
}
BENCHMARK(BM_ThroughputPipe)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
