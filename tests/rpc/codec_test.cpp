#include "rpc/codec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.hpp"
#include "test_util.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ErrEOF;
using testrec::CTestData;

constexpr auto kDeadline = 20s;

// Records each write to it; can be told to fail them.
class RecordingConn final : public platform::Conn {
 public:
  platform::ReadResult Read(void*, size_t) override { return {0, ErrEOF()}; }
  platform::Error Write(const void*, size_t size) override {
    // A failed write is not recorded, so `writes` lists just the sizes that got through.
    if (failWrites) return failure;
    writes.push_back(size);
    return {};
  }
  platform::Error Close() override {
    ++closes;
    return {};
  }
  std::string LocalAddr() const override { return "rec"; }
  std::string RemoteAddr() const override { return "rec"; }

  bool failWrites = false;
  platform::Error failure = platform::Error::New("write failed");
  std::vector<size_t> writes;
  int closes = 0;
};

TEST(BufferedWriter, LeavesInPiecesOfItsSizeAndTheRestAtFlush) {
  RecordingConn conn;
  rpc::BufferedWriter w(conn);
  const std::string big(10000, 'x');
  ASSERT_FALSE(w.Write(big.data(), big.size()));
  // 10000 bytes fill the 4096-byte buffer twice, and both pieces leave during Write. The remaining
  // 10000 - 8192 = 1808 bytes wait for Flush.
  EXPECT_EQ(conn.writes, (std::vector<size_t>{4096, 4096}));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(conn.writes, (std::vector<size_t>{4096, 4096, 1808}));
  ASSERT_FALSE(w.Flush());  // nothing buffered: no write
  EXPECT_EQ(conn.writes.size(), 3u);
}

TEST(BufferedWriter, KeepsTheFirstWriteErrorForEveryLaterWriteAndFlush) {
  RecordingConn conn;
  rpc::BufferedWriter w(conn);
  ASSERT_FALSE(w.Write("abc", 3));
  conn.failWrites = true;
  const platform::Error first = w.Flush();
  EXPECT_EQ(first, conn.failure);
  // The connection works again from here on, so the errors below can only come from the writer's
  // own memory of the first failure.
  conn.failWrites = false;
  EXPECT_EQ(w.Write("d", 1), first);
  EXPECT_EQ(w.Flush(), first);
  // Not even the "abc" buffered before the failure is sent later, so the stream cannot carry on
  // with a gap in it.
  EXPECT_TRUE(conn.writes.empty());
}

// Keeps what is written to it; its first write waits until Open (as a write to a full socket
// would), and from its `failFrom`-th write on (counting from 1) writes fail. Reads wait for Close.
class GateConn final : public platform::Conn {
 public:
  platform::ReadResult Read(void*, size_t) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
    return {0, ErrEOF()};
  }
  platform::Error Write(const void* data, size_t size) override {
    std::unique_lock lock(mutex_);
    const int n = ++attempts_;
    if (n == 1) {
      firstWaits_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    if (closed_) return platform::Error::New("gate: closed");
    if (n >= failFrom) return failure;
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    writes_.push_back(size);
    return {};
  }
  platform::Error Close() override {
    std::scoped_lock lock(mutex_);
    closed_ = true;
    ++closes_;
    changed_.notify_all();
    return {};
  }
  std::string LocalAddr() const override { return "gate"; }
  std::string RemoteAddr() const override { return "gate"; }

  // Waits until the first write has begun.
  bool AwaitFirstWrite() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [this] { return firstWaits_; });
  }
  void Open() {
    std::scoped_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<size_t> Writes() {
    std::scoped_lock lock(mutex_);
    return writes_;
  }
  testutil::Bytes Bytes() {
    std::scoped_lock lock(mutex_);
    return bytes_;
  }
  int Closes() {
    std::scoped_lock lock(mutex_);
    return closes_;
  }

  int failFrom = INT32_MAX;
  const platform::Error failure = platform::Error::New("write failed");

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool firstWaits_ = false;
  bool open_ = false;
  bool closed_ = false;
  int attempts_ = 0;
  int closes_ = 0;
  testutil::Bytes bytes_;
  std::vector<size_t> writes_;
};

// Waits, with a deadline, until `ready` holds.
template <class F>
bool Eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The bytes of request `seq` with `args` once the stream has described the types.
size_t RequestBytes(uint64_t seq, const CTestData& args) {
  rpc::wire::Encoder enc;
  (void)enc.Encode(rpc::Request{"CTest.RPC_LogTicker2", 0});
  (void)enc.Encode(args);
  enc.Clear();
  (void)enc.Encode(rpc::Request{"CTest.RPC_LogTicker2", seq});
  (void)enc.Encode(args);
  return enc.size();
}

// Threads that are let through the gate and joined however the test ends.
struct Callers {
  explicit Callers(GateConn& c) : conn(c) {}
  ~Callers() {
    conn.Open();
    for (auto& t : threads) t.join();
  }
  GateConn& conn;
  std::vector<std::thread> threads;
};

// Four callers on one client while its first write is held: the three requests that queue behind
// it leave together in the next write, in the order of their numbers, each whole.
TEST(CombinedWrites, RequestsReadyAtOnceLeaveInOneWriteNumberedInTheirOrder) {
  auto owned = std::make_unique<GateConn>();
  GateConn& conn = *owned;
  auto codecOwned = std::make_unique<rpc::streamClientCodec>(std::move(owned));
  rpc::streamClientCodec& codec = *codecOwned;
  auto client = rpc::NewClientWithCodec(std::move(codecOwned));
  CTestData args[4] = {{0, 0, "a"}, {1, 1, "b"}, {2, 2, "c"}, {3, 3, "d"}};
  const size_t one = RequestBytes(1, args[1]);
  std::vector<std::shared_ptr<rpc::Call>> calls(4);
  {
    Callers callers(conn);
    callers.threads.emplace_back([&] { calls[0] = client->Go("CTest.RPC_LogTicker2", &args[0], rpc::Value()); });
    ASSERT_TRUE(conn.AwaitFirstWrite());
    for (int i = 1; i < 4; ++i) {
      callers.threads.emplace_back([&, i] { calls[i] = client->Go("CTest.RPC_LogTicker2", &args[i], rpc::Value()); });
    }
    // The three after the first take the same number of bytes each.
    ASSERT_TRUE(Eventually([&] { return codec.QueuedBytesForTest() == 3 * one; }));
  }
  for (const auto& call : calls) EXPECT_FALSE(call->Error) << call->Error.Text();
  ASSERT_EQ(conn.Writes().size(), 2u);
  EXPECT_EQ(conn.Writes()[1], 3 * one);

  rpc::wire::Decoder dec;
  const testutil::Bytes bytes = conn.Bytes();
  dec.Append(bytes.data(), bytes.size());
  std::vector<uint64_t> seqs;
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    rpc::Request req;
    CTestData body;
    ASSERT_FALSE(dec.Decode(&req));
    ASSERT_FALSE(dec.Decode(&body));
    seqs.push_back(req.Seq);
    EXPECT_EQ(body, args[body.Bbbb]);
    EXPECT_EQ(static_cast<int64_t>(req.Seq), i);
    texts.push_back(body.Ddd);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(dec.Decode(rpc::Value()), ErrEOF());
  EXPECT_FALSE(client->Close());
}

// The write that carries three queued requests fails: each of the three gets its error, the
// numbers stay used, and the error sticks for the next call without another write.
TEST(CombinedWrites, EveryCallInAFailedWriteGetsItsError) {
  auto owned = std::make_unique<GateConn>();
  GateConn& conn = *owned;
  conn.failFrom = 2;
  auto codecOwned = std::make_unique<rpc::streamClientCodec>(std::move(owned));
  rpc::streamClientCodec& codec = *codecOwned;
  auto client = rpc::NewClientWithCodec(std::move(codecOwned));
  CTestData args{1, 2, "x"};
  const size_t one = RequestBytes(1, args);
  std::vector<std::shared_ptr<rpc::Call>> calls(4);
  {
    Callers callers(conn);
    callers.threads.emplace_back([&] { calls[0] = client->Go("CTest.RPC_LogTicker2", &args, rpc::Value()); });
    ASSERT_TRUE(conn.AwaitFirstWrite());
    for (int i = 1; i < 4; ++i) {
      callers.threads.emplace_back([&, i] { calls[i] = client->Go("CTest.RPC_LogTicker2", &args, rpc::Value()); });
    }
    ASSERT_TRUE(Eventually([&] { return codec.QueuedBytesForTest() == 3 * one; }));
  }
  EXPECT_FALSE(calls[0]->Error);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i]->Error, conn.failure) << i;
    EXPECT_EQ(calls[i]->Done->Len(), 1u) << i;
  }
  auto later = client->Go("CTest.RPC_LogTicker2", &args, rpc::Value());
  EXPECT_EQ(later->Error, conn.failure);
  EXPECT_EQ(conn.Writes().size(), 1u);
  EXPECT_FALSE(client->Close());
}

// Responses of several tasks queue behind a held write; one of them has a body that cannot be
// encoded. What was queued before it leaves together with its header; then the stream is closed
// and a response that came after it is not written.
TEST(CombinedWrites, NothingFollowsAResponseThatCannotBeEncoded) {
  auto owned = std::make_unique<GateConn>();
  GateConn& conn = *owned;
  rpc::streamServerCodec server(std::move(owned));
  CTestData reply{7, 8, "r"};
  rpc::Response first{"CTest.X", 1, ""}, second{"CTest.X", 2, ""}, broken{"CTest.X", 3, ""}, after{"CTest.X", 4, ""};
  // The bytes of the second response and of the broken one's header, once the types are described.
  size_t queuedWant;
  {
    rpc::wire::Encoder enc;
    ASSERT_FALSE(enc.Encode(first));
    ASSERT_FALSE(enc.Encode(reply));
    enc.Clear();
    ASSERT_FALSE(enc.Encode(second));
    ASSERT_FALSE(enc.Encode(reply));
    ASSERT_FALSE(enc.Encode(broken));
    queuedWant = enc.size();
  }
  testing::internal::CaptureStderr();
  auto w1 = std::async(std::launch::async, [&] { return server.WriteResponse(&first, &reply); });
  ASSERT_TRUE(conn.AwaitFirstWrite());
  auto w2 = std::async(std::launch::async, [&] { return server.WriteResponse(&second, &reply); });
  ASSERT_TRUE(Eventually([&] { return server.QueuedBytesForTest() > 0; }));
  auto w3 = std::async(std::launch::async, [&] { return server.WriteResponse(&broken, rpc::Value()); });
  ASSERT_TRUE(Eventually([&] { return server.QueuedBytesForTest() == queuedWant; }));
  auto w4 = std::async(std::launch::async, [&] { return server.WriteResponse(&after, &reply); });
  conn.Open();
  for (auto* w : {&w1, &w2, &w3, &w4}) ASSERT_EQ(w->wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(w1.get());
  EXPECT_FALSE(w2.get());
  EXPECT_EQ(w3.get().Text(), "codec: no value to encode");
  EXPECT_TRUE(w4.get());  // the stream is closed by then
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" rpc: encoding the response body failed: codec: no value to encode\n"), std::string::npos) << log;
  EXPECT_EQ(conn.Closes(), 1);
  ASSERT_EQ(conn.Writes().size(), 2u);
  EXPECT_EQ(conn.Writes()[1], queuedWant);

  rpc::wire::Decoder dec;
  const testutil::Bytes bytes = conn.Bytes();
  dec.Append(bytes.data(), bytes.size());
  for (uint64_t seq : {1, 2}) {
    rpc::Response resp;
    CTestData body;
    ASSERT_FALSE(dec.Decode(&resp));
    EXPECT_EQ(resp.Seq, seq);
    ASSERT_FALSE(dec.Decode(&body));
    EXPECT_EQ(body, reply);
  }
  rpc::Response resp;
  ASSERT_FALSE(dec.Decode(&resp));
  EXPECT_EQ(resp.Seq, 3u);
  EXPECT_EQ(dec.Decode(rpc::Value()), ErrEOF());  // where its body should be, the stream ends
  EXPECT_FALSE(server.Close());
}

// A client codec and a server codec on the two ends of a pipe.
struct CodecPair {
  CodecPair() {
    auto pipe = platform::NewPipe();
    client = std::make_unique<rpc::streamClientCodec>(std::move(pipe.first));
    server = std::make_unique<rpc::streamServerCodec>(std::move(pipe.second));
  }
  std::unique_ptr<rpc::streamClientCodec> client;
  std::unique_ptr<rpc::streamServerCodec> server;
};

TEST(StreamCodec, CarriesRequestsAndResponsesWithClearedHeaders) {
  CodecPair p;
  auto served = std::async(std::launch::async, [&] {
    for (uint64_t i = 0; i < 2; ++i) {
      // Filled with leftovers on purpose: the first request carries Seq 0, which is absent on the
      // wire, so only clearing by ReadRequestHeader can turn 99 into 0.
      rpc::Request req{"stale", 99};
      CTestData args;
      if (auto err = p.server->ReadRequestHeader(&req)) return err;
      if (auto err = p.server->ReadRequestBody(&args)) return err;
      EXPECT_EQ(req.ServiceMethod, "CTest.RPC_LogTicker2");
      EXPECT_EQ(req.Seq, i == 0 ? 0u : 100u);  // Seq 0 is left out on the wire; stale 99 does not survive
      // The response is numbered by the loop, 0 then 1, not by the request's 0 and 100. The client
      // end checks for these numbers.
      rpc::Response resp{req.ServiceMethod, i, i == 0 ? "" : "failed"};
      if (i == 0) {
        if (auto err = p.server->WriteResponse(&resp, &args)) return err;
      } else if (auto err = p.server->WriteResponse(&resp, &rpc::emptyBody)) {
        return err;
      }
    }
    return platform::Error();
  });
  for (uint64_t i = 0; i < 2; ++i) {
    rpc::Request req{"CTest.RPC_LogTicker2", i == 0 ? 0u : 100u};
    CTestData args{1, 2, "x"};
    ASSERT_FALSE(p.client->WriteRequest(&req, &args));
    rpc::Response resp{"junk", 7, "junk"};
    // The response is reset here by the caller before the read, unlike the request on the server
    // side, which goes in stale.
    resp = rpc::Response{};
    ASSERT_FALSE(p.client->ReadResponseHeader(&resp));
    EXPECT_EQ(resp.Seq, i);
    EXPECT_EQ(resp.Error, i == 0 ? "" : "failed");
    CTestData reply;
    // The second response reports an error and carries the placeholder body. An empty Value reads
    // past it, leaving the stream at the next message.
    ASSERT_FALSE(p.client->ReadResponseBody(i == 0 ? rpc::Value(&reply) : rpc::Value()));
    if (i == 0) {
      EXPECT_EQ(reply, args);
    }
  }
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

TEST(StreamCodec, ARequestWhoseBodyCannotBeEncodedLeavesNothingBehind) {
  CodecPair p;
  rpc::Request bad{"CTest.Bad", 0};
  // Runs before anyone reads from the other end. Had the header for "CTest.Bad" stayed in the
  // buffer, the next successful write would send it along and the server would read Seq 0 instead
  // of 1.
  EXPECT_EQ(p.client->WriteRequest(&bad, rpc::Value()).Text(), "codec: no value to encode");
  auto served = std::async(std::launch::async, [&] {
    rpc::Request req;
    CTestData args;
    EXPECT_FALSE(p.server->ReadRequestHeader(&req));
    EXPECT_FALSE(p.server->ReadRequestBody(&args));
    return std::make_pair(req.Seq, args);
  });
  rpc::Request good{"CTest.Good", 1};
  CTestData args{5, 6, "next"};
  ASSERT_FALSE(p.client->WriteRequest(&good, &args));
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  const auto [seq, got] = served.get();
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(got, args);
}

TEST(StreamCodec, AResponseBodyThatCannotBeEncodedFlushesTheHeaderLogsAndCloses) {
  CodecPair p;
  auto written = std::async(std::launch::async, [&] {
    testing::internal::CaptureStderr();
    rpc::Response resp{"CTest.X", 3, ""};
    // A response differs from a request here: its header still goes out when the body fails, so
    // the client learns which call was answered. The stream then has to close, because no body
    // follows.
    platform::Error err = p.server->WriteResponse(&resp, rpc::Value());
    return std::make_pair(err, testing::internal::GetCapturedStderr());
  });
  rpc::Response resp;
  ASSERT_FALSE(p.client->ReadResponseHeader(&resp));
  EXPECT_EQ(resp.Seq, 3u);
  EXPECT_EQ(p.client->ReadResponseBody(rpc::Value()), ErrEOF());  // closed where the body should be
  ASSERT_EQ(written.wait_for(kDeadline), std::future_status::ready);
  const auto [err, log] = written.get();
  EXPECT_EQ(err.Text(), "codec: no value to encode");
  EXPECT_NE(log.find(" rpc: encoding the response body failed: codec: no value to encode\n"), std::string::npos) << log;
  EXPECT_FALSE(p.server->Close());  // already closed: no error, the stream is left alone
}

TEST(StreamCodec, AFailedFlushIsReturnedWithoutLogOrClose) {
  auto owned = std::make_unique<RecordingConn>();
  // The codec owns the connection after the move. This reference stays valid as long as `server`
  // lives, and lets the test switch failures on and count closes.
  RecordingConn& conn = *owned;
  rpc::streamServerCodec server(std::move(owned));
  conn.failWrites = true;
  rpc::Response resp{"CTest.X", 1, ""};
  CTestData reply{1, 1, "r"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(server.WriteResponse(&resp, &reply), conn.failure);
  // The write error sticks; a body that cannot be encoded then cannot be flushed either.
  EXPECT_EQ(server.WriteResponse(&resp, rpc::Value()), conn.failure);
  // Logging and closing belong to a body that cannot be encoded after a header that could be
  // flushed. Here the flush itself fails, so the caller just gets the write error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(conn.closes, 0);
  EXPECT_FALSE(server.Close());
  EXPECT_FALSE(server.Close());
  // The two failed responses closed nothing, and the second explicit Close does not reach the
  // connection, which leaves exactly one.
  EXPECT_EQ(conn.closes, 1);
}

TEST(StreamCodec, ReadsReportEndOfStreamAtABoundaryAndUnexpectedEndInside) {
  testutil::Bytes stream;
  {
    rpc::wire::Encoder enc;
    rpc::Response resp{"CTest.X", 0, ""};
    ASSERT_FALSE(enc.Encode(resp));
    stream.assign(enc.data(), enc.data() + enc.size());
  }
  // Both ends of the range matter: k = 0 is an empty stream and gives a plain EOF, each shorter
  // prefix gives an unexpected EOF, and the full length decodes.
  for (size_t k = 0; k <= stream.size(); ++k) {
    SCOPED_TRACE(k);
    auto conn = std::make_unique<testutil::ChunkConn>(std::vector<testutil::Bytes>{testutil::Bytes(stream.begin(), stream.begin() + k)});
    rpc::streamClientCodec client(std::move(conn));
    rpc::Response resp{"stale", 5, "stale"};
    resp = rpc::Response{};
    platform::Error err = client.ReadResponseHeader(&resp);
    if (k == 0) {
      EXPECT_EQ(err, ErrEOF());
    } else if (k < stream.size()) {
      EXPECT_EQ(err, platform::ErrUnexpectedEOF());
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(resp.Seq, 0u);
      EXPECT_EQ(resp.Error, "");
      // Nothing follows the complete header, so the next read again stops at a message boundary
      // and reports a plain EOF.
      EXPECT_EQ(client.ReadResponseHeader(&resp), ErrEOF());
    }
  }
}

}  // namespace
