// Encoding and decoding a small record, one call round trip over the in-memory pipe, and the bare
// round trip of the pipe and of TCP loopback beside it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "platform/stream.hpp"
#include "rpc/rpc.hpp"
#include "tests/support/call_records.hpp"

namespace {

using callrec::CTestData;

// Processor time of the whole process so far (every thread), in microseconds.
double ProcessCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Sets `cpu_us_per_op`: processor time of all threads per iteration, spinning included.
struct CpuPerOp {
  explicit CpuPerOp(benchmark::State& s) : state(s), start(ProcessCpuMicros()) {}
  ~CpuPerOp() {
    if (state.iterations() > 0) {
      state.counters["cpu_us_per_op"] = (ProcessCpuMicros() - start) / static_cast<double>(state.iterations());
    }
  }
  benchmark::State& state;
  const double start;
};

// Encoder and decoder live across all iterations, because the type description belongs to the
// stream: new ones in each iteration would measure describing the type again.
void BM_EncodeDecodeRecord(benchmark::State& state) {
  rpc::wire::Encoder enc;
  rpc::wire::Decoder dec;
  const CTestData in{1234567, -42, "ticker-2"};
  CTestData out;
  // The first message carries the type description; steady state is one value per message.
  static_cast<void>(enc.Encode(in));
  // The decoder has to take in this first message too; the later ones hold a bare value that it
  // could not interpret without the description.
  dec.Append(enc.data(), enc.size());
  static_cast<void>(dec.Decode(&out));
  size_t bytes = 0;
  for (auto _ : state) {
    enc.Clear();
    static_cast<void>(enc.Encode(in));
    dec.Append(enc.data(), enc.size());
    // Decode returns an error, so a true result means failure.
    if (dec.Decode(&out)) state.SkipWithError("decode failed");
    bytes += enc.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeDecodeRecord);

void BM_EncodeRecord(benchmark::State& state) {
  rpc::wire::Encoder enc;
  const CTestData in{1234567, -42, "ticker-2"};
  static_cast<void>(enc.Encode(in));
  for (auto _ : state) {
    enc.Clear();
    static_cast<void>(enc.Encode(in));
    benchmark::DoNotOptimize(enc.data());
  }
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  rpc::wire::Encoder enc;
  rpc::wire::Decoder dec;
  CTestData out;
  static_cast<void>(enc.Encode(CTestData{1234567, -42, "ticker-2"}));
  dec.Append(enc.data(), enc.size());
  static_cast<void>(dec.Decode(&out));
  enc.Clear();
  static_cast<void>(enc.Encode(CTestData{1234567, -42, "ticker-2"}));  // the value message alone
  for (auto _ : state) {
    // Each pass appends the same value message again, and Decode uses it up.
    dec.Append(enc.data(), enc.size());
    if (dec.Decode(&out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecodeRecord);

// One call through the client, a pipe, and a minimal responder that echoes the argument.
void BM_CallRoundTripOverPipe(benchmark::State& state) {
  auto pipe = platform::NewPipe();
  auto client = rpc::NewClient(std::move(pipe.first));
  std::thread responder([conn = std::move(pipe.second)]() mutable {
    rpc::streamServerCodec codec(std::move(conn));
    for (;;) {
      rpc::Request req;
      CTestData args;
      if (codec.ReadRequestHeader(&req) || codec.ReadRequestBody(&args)) return;
      rpc::Response resp{req.ServiceMethod, req.Seq, ""};
      if (codec.WriteResponse(&resp, &args)) return;
    }
  });
  const CTestData args{1234567, -42, "ticker-2"};
  CTestData reply;
  {
    CpuPerOp cpu(state);
    for (auto _ : state) {
      if (client->Call("CTest.RPC_LogTicker2", &args, &reply)) state.SkipWithError("call failed");
    }
  }
  static_cast<void>(client->Close());
  responder.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRoundTripOverPipe)->UseRealTime();

bool ReadFull(platform::Conn& c, uint8_t* p, size_t n) {
  while (n > 0) {
    const platform::ReadResult r = c.Read(p, n);
    if (r.err) return false;
    p += r.n;
    n -= r.n;
  }
  return true;
}

// One 40-byte message each way between this thread and an echo thread, on a connected pair.
void PingPong(benchmark::State& state, platform::Conn& near, platform::Conn& far) {
  constexpr size_t kBytes = 40;
  std::thread echo([&] {
    uint8_t buf[kBytes];
    while (ReadFull(far, buf, kBytes)) {
      if (far.Write(buf, kBytes)) break;
    }
  });
  uint8_t buf[kBytes] = {};
  {
    CpuPerOp cpu(state);
    for (auto _ : state) {
      if (near.Write(buf, kBytes) || !ReadFull(near, buf, kBytes)) state.SkipWithError("ping-pong failed");
    }
  }
  static_cast<void>(near.Close());
  echo.join();
  static_cast<void>(far.Close());
}

void BM_PipePingPong(benchmark::State& state) {
  auto pipe = platform::NewPipe();
  PingPong(state, *pipe.first, *pipe.second);
}
BENCHMARK(BM_PipePingPong)->UseRealTime();

void BM_TcpPingPong(benchmark::State& state) {
  platform::ListenResult l = platform::Listen("tcp", "127.0.0.1:0");
  if (l.err) {
    state.SkipWithError("listen failed");
    return;
  }
  platform::ConnResult d = platform::Dial("tcp", l.listener->Addr());
  platform::ConnResult a = l.listener->Accept();
  if (d.err || a.err) {
    state.SkipWithError("connect failed");
    return;
  }
  PingPong(state, *d.conn, *a.conn);
}
BENCHMARK(BM_TcpPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
