// The serving side's request reading: the input (after one byte that sets the read chunk size) is
// the whole stream of one connection into a call server with the test service and the ping service
// registered. Serving must end at the end of the stream, and what the server wrote back must be a
// clean sequence of responses, each a header and a body, ending at a message boundary.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/call_records.hpp"
#include "fuzz/fuzz_conn.hpp"
#include "platform/error.hpp"
#include "platform/record.hpp"
#include "rpc/rpc.hpp"
#include "rpc/server.hpp"

namespace fuzzsvc {

using callrec::CPing;
using callrec::CPong;
using callrec::CTestData;

class CTest {
 public:
  platform::Error RPC_LogTicker2(CTestData* args, CTestData* quo) {
    *quo = *args;
    return {};
  }
  BOOST_DESCRIBE_CLASS(CTest, (), (RPC_LogTicker2), (), ())
};

class CPingService {
 public:
  platform::Error Ping(CPing* args, CPong* reply) {
    reply->TimeStamp = args->TimeStamp;
    return {};
  }
  BOOST_DESCRIBE_CLASS(CPingService, (), (Ping), (), ())
};

}  // namespace fuzzsvc

namespace {

rpc::Server& TheServer() {
  static rpc::Server* server = [] {
    auto* s = new rpc::Server();  // kept until exit, like the process's call server
    static fuzzsvc::CTest test;
    static fuzzsvc::CPingService ping;
    if (auto err = s->RegisterName("CTest", &test); err) std::abort();
    if (auto err = s->RegisterName("CPing", &ping); err) std::abort();
    return s;
  }();
  return *server;
}

void CheckResponses(const std::vector<uint8_t>& out) {
  rpc::wire::Decoder dec;
  dec.Append(out.data(), out.size());
  for (;;) {
    rpc::Response header;
    platform::Error err = dec.Decode(&header);
    if (err == platform::ErrEOF()) return;
    if (err) {
      std::fprintf(stderr, "server wrote a bad response header: %s\n", err.Text().c_str());
      std::abort();
    }
    if (auto body = dec.Decode(rpc::Value()); body) {
      std::fprintf(stderr, "server wrote a bad response body: %s\n", body.Text().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  rpc::Server& server = TheServer();
  auto state = std::make_shared<fuzzutil::FuzzConnState>(data + 1, size - 1, data[0], false);
  server.ServeConn(std::make_unique<fuzzutil::FuzzConn>(state));
  CheckResponses(state->Written());
  return 0;
}
