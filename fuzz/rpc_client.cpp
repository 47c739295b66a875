// The call client's response reading: four calls are made (replies of the test record, the ping
// reply, a text, and one discarded), then the input (after one byte that sets the read chunk size)
// arrives as everything the server answered, and then the stream ends. Every call must complete
// exactly once, promptly, with a reply or an error, and the reader must end.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/support/call_records.hpp"
#include "fuzz/fuzz_conn.hpp"
#include "platform/chan.hpp"
#include "platform/error.hpp"
#include "platform/record.hpp"
#include "rpc/rpc.hpp"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto state = std::make_shared<fuzzutil::FuzzConnState>(data + 1, size - 1, data[0], true);
  std::shared_ptr<rpc::Client> client = rpc::NewClient(std::make_unique<fuzzutil::FuzzConn>(state));

  const callrec::CTestData args{1111, 111, "1111"};
  const callrec::CPing ping{42};
  const std::string text = "x";
  callrec::CTestData reply0;
  callrec::CPong reply1;
  std::string reply2;
  auto done = std::make_shared<rpc::DoneQueue>(4);
  std::shared_ptr<rpc::Call> calls[] = {
      client->Go("CTest.RPC_LogTicker2", &args, &reply0, done),
      client->Go("CPing.Ping", &ping, &reply1, done),
      client->Go("Echo.RPC_Text", &text, &reply2, done),
      client->Go("CTest.RPC_LogTicker2", &args, rpc::Value(), done),
  };
  state->Release();

  std::set<rpc::Call*> seen;
  for (size_t i = 0; i < std::size(calls); ++i) {
    auto got = done->RecvFor(std::chrono::seconds(10));
    if (got.status != rpc::DoneQueue::Status::Value) {
      std::fprintf(stderr, "a call did not complete after the stream ended\n");
      std::abort();
    }
    if (!seen.insert(*got.value).second) {
      std::fprintf(stderr, "a call completed twice\n");
      std::abort();
    }
  }
  if (done->TryRecv().status == rpc::DoneQueue::Status::Value) {
    std::fprintf(stderr, "more completions than calls\n");
    std::abort();
  }
  (void)client->Close();
  client.reset();
  // The reader ends with the stream and drops the last hold on it. Waiting for that keeps one
  // input's reader from running on into the next input and its leak check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state.use_count() > 1) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the reader did not end after the stream ended\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
