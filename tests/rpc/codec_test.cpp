/*
 * Tests the layers beneath the RPC client and server: the buffered writer, and the two stream
 * codecs that turn headers and bodies into messages. A recording connection shows exactly which
 * writes leave the buffer and how often the stream is closed. A pair of codecs on a pipe shows
 * what the other side receives, with one end on a second thread wherever both must run at once.
 * The last test cuts an encoded header at every possible length to tell a clean end of stream from
 * a broken one.
 */
#include "rpc/codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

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
