// Encoding and decoding a small record, and one call round trip over the in-memory pipe.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <thread>

#include "rpc/rpc.hpp"
#include "tests/support/call_records.hpp"

namespace {

using callrec::CTestData;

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
      // Header and body are read strictly in turn. An error from either, as when the client closes
      // the pipe, ends the thread.
      if (codec.ReadRequestHeader(&req) || codec.ReadRequestBody(&args)) return;
      rpc::Response resp{req.ServiceMethod, req.Seq, ""};
      if (codec.WriteResponse(&resp, &args)) return;
    }
  });
  const CTestData args{1234567, -42, "ticker-2"};
  CTestData reply;
  for (auto _ : state) {
    if (client->Call("CTest.RPC_LogTicker2", &args, &reply)) state.SkipWithError("call failed");
  }
  // The close must come before the join: the responder leaves its loop only when a read or write
  // fails, so joining first would wait for ever.
  static_cast<void>(client->Close());
  responder.join();
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the responder's share of the work runs on another thread, whose CPU time the
// default clock leaves out.
BENCHMARK(BM_CallRoundTripOverPipe)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
