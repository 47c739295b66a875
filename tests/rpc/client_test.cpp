/*
 * Checks an rpc client from the outside by putting a hand-driven server end on the other side of
 * its connection. In the fixture tests, the test thread issues calls through `client` while a
 * script thread reads the requests through `Peer` and answers, misanswers or closes as the test
 * wants. Outcomes are then read from the reply records, from the calls' completion queues or from
 * the client's later behaviour. The later tests swap a part of that setup: a stream that notes its
 * reading threads, a real TCP connection, a codec that throws, or a process that may not start
 * threads. Waits on completions and helper threads use a shared deadline, and a script has to be
 * awaited before the test looks at what it collected.
 */
#include "rpc/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/task_pool.hpp"
#include "test_util.hpp"
#include "tests/support/fd_capture.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using testrec::CTestData;
using testrec::WrongKind;

// Upper bound for a wait, not an expected duration: it turns a lost completion or a stuck script
// into a reported failure.
constexpr auto kDeadline = 20s;

// The serving end of a connection, driven by hand: a raw server codec.
class Peer {
 public:
  explicit Peer(std::unique_ptr<platform::Conn> conn) : codec(std::move(conn)) {}

  // Reads one request header and its body (into `args`, or discarded).
  Error Read(rpc::Request& req, CTestData* args = nullptr) {
    // Starts from a blank header, so that nothing of an earlier request can be left in `req`.
    req = rpc::Request{};
    // An Error tests true when it holds a failure, so a failed header read returns here and no
    // body is attempted.
    if (Error err = codec.ReadRequestHeader(&req)) return err;
    // The body is read even when nobody wants it, because the next header follows it in the
    // stream.
    return codec.ReadRequestBody(args ? rpc::Value(args) : rpc::Value());
  }
  uint64_t ReadSeq(CTestData* args = nullptr) {
    rpc::Request req;
    Error err = Read(req, args);
    // A failed read is recorded as a test failure but does not stop the script, which goes on with
    // whatever number the header holds.
    EXPECT_FALSE(err) << err.Text();
    return req.Seq;
  }
  Error Reply(uint64_t seq, std::string error, rpc::Value body) {
    // The method name is the same for every reply, whatever was requested. That works because the
    // client pairs a reply with its call by `seq`; the test that calls CTest.Nope depends on it.
    rpc::Response resp{"CTest.RPC_LogTicker2", seq, std::move(error)};
    return codec.WriteResponse(&resp, body);
  }

  rpc::streamServerCodec codec;
};

// Waits for `call` on its queue and returns its error text ("<nil>" for none).
std::string Outcome(const std::shared_ptr<rpc::Call>& call) {
  // This takes the completion out of the queue, so Outcome works once per call. A second use on
  // the same call would wait out the deadline and return "no completion".
  auto taken = call->Done->RecvFor(kDeadline);
  if (taken.status != rpc::DoneQueue::Status::Value) return "no completion";
  // The queue delivers a plain pointer to the finished call. Comparing it with `call` shows that
  // the completion belongs to this call and not to another one.
  EXPECT_EQ(*taken.value, call.get());
  return platform::ToString(call->Error);
}

// Joins a client and a peer by an in-memory pipe. Tests without a Script can use `peer` directly;
// once a Script runs, the peer belongs to the script's thread.
class ClientTest : public testing::Test {
 protected:
  ClientTest() {
    auto pipe = platform::NewPipe();
    client = rpc::NewClient(std::move(pipe.first));
    peer = std::make_unique<Peer>(std::move(pipe.second));
  }
  ~ClientTest() override {
    // Closing comes first because a script may still be blocked in a read, and the end of the
    // stream is what releases it. The result is ignored, since many tests have closed the client
    // already and get the shutdown error here.
    static_cast<void>(client->Close());
    // Tests that never call Script leave an empty future, and waiting on one is undefined
    // behaviour.
    if (script.valid()) {
      EXPECT_EQ(script.wait_for(kDeadline), std::future_status::ready);
    }
  }

  // Runs the peer's side on a thread of its own: the pipe is synchronous, so the peer must read
  // while the test writes.
  void Script(std::function<void(Peer&)> fn) {
    script = std::async(std::launch::async, [this, fn = std::move(fn)] { fn(*peer); });
  }
  // The assertion returns from this helper only, so after a timeout the calling test records the
  // failure and still runs on.
  void AwaitScript() { ASSERT_EQ(script.wait_for(kDeadline), std::future_status::ready); }

  CTestData args{1, 2, "args"};
  std::shared_ptr<rpc::Client> client;
  std::unique_ptr<Peer> peer;
  std::future<void> script;  // after peer: finished before the peer goes
};

// The first call takes number 0, the call without an argument takes 1 and never reaches the
// stream, and the last call takes 2. The peer therefore serves two requests and sees {0, 2}.
TEST_F(ClientTest, NumbersCallsFromZeroAndAFailedWriteUsesUpItsNumber) {
  std::vector<uint64_t> seen;
  Script([&](Peer& p) {
    for (int i = 0; i < 2; ++i) {
      CTestData got;
      const uint64_t seq = p.ReadSeq(&got);
      seen.push_back(seq);
      EXPECT_FALSE(p.Reply(seq, "", &got));
    }
  });
  CTestData reply;
  EXPECT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &reply)), "<nil>");
  EXPECT_EQ(reply, args);
  // No argument: the write fails at once, the call holds the error and is already on its queue.
  auto failed = client->Go("CTest.RPC_LogTicker2", rpc::Value(), &reply);
  EXPECT_EQ(failed->Error.Text(), "codec: no value to encode");
  EXPECT_EQ(failed->Done->Len(), 1u);
  EXPECT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &reply)), "<nil>");
  // `seen` is filled on the script's thread, so that thread has to be finished before the vector
  // is read here.
  AwaitScript();
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 2}));
}

TEST_F(ClientTest, AClosedClientRefusesCallsAndWritesNothing) {
  EXPECT_EQ(platform::ToString(client->Close()), "<nil>");
  CTestData reply;
  Error err = client->Call("CTest.RPC_LogTicker2", &args, &reply);
  EXPECT_EQ(err, rpc::ErrShutdown());
  EXPECT_EQ(err.Text(), "connection is shut down");
  EXPECT_EQ(client->Close(), rpc::ErrShutdown());  // a second Close leaves the stream alone
  rpc::Request req;
  // The peer can be read on the test thread because the pipe is closed by now: the read ends at
  // once instead of waiting for a writer.
  EXPECT_EQ(peer->Read(req), platform::ErrEOF());  // nothing was written
}

TEST_F(ClientTest, ThePeerClosingFailsPendingCallsWithUnexpectedEOF) {
  Script([](Peer& p) {
    p.ReadSeq();
    p.ReadSeq();
    // The close falls between two messages, yet the calls expect "unexpected EOF" and not a plain
    // EOF, because they were still waiting for replies.
    EXPECT_FALSE(p.codec.Close());
  });
  CTestData r1, r2;
  auto c1 = client->Go("CTest.RPC_LogTicker2", &args, &r1);
  auto c2 = client->Go("CTest.RPC_LogTicker2", &args, &r2);
  EXPECT_EQ(Outcome(c1), "unexpected EOF");
  EXPECT_EQ(Outcome(c2), "unexpected EOF");
  EXPECT_EQ(c1->Error, platform::ErrUnexpectedEOF());
  // Only calls pending at the moment of the failure get its cause; one started afterwards is told
  // that the connection is shut down.
  EXPECT_EQ(client->Call("CTest.RPC_LogTicker2", &args, &r1), rpc::ErrShutdown());
  // Ended, not closed: Close still closes the stream and returns its result.
  EXPECT_EQ(platform::ToString(client->Close()), "<nil>");
  EXPECT_EQ(client->Close(), rpc::ErrShutdown());
}

// The first call has number 0 and no reply record, the second has number 1. Before the real answer
// to 1 come replies numbered 777 and 101, one with a body and one with an error text. Both bodies
// have to be consumed, or the answer to 1 would be read from the wrong place in the stream.
TEST_F(ClientTest, DiscardsTheReplyWhenThereIsNoReplyRecordAndTheBodyOfAnUnknownSeq) {
  Script([](Peer& p) {
    CTestData got;
    uint64_t seq = p.ReadSeq(&got);
    EXPECT_FALSE(p.Reply(seq, "", &got));
    seq = p.ReadSeq(&got);
    EXPECT_FALSE(p.Reply(777, "", &got));  // matches no call: dropped
    EXPECT_FALSE(p.Reply(seq + 100, "not yours", &rpc::emptyBody));
    // Changes the record so that the final check can tell the real answer from the dropped one,
    // which carried the text "args".
    got.Ddd = "second";
    EXPECT_FALSE(p.Reply(seq, "", &got));
  });
  EXPECT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, rpc::Value())), "<nil>");
  CTestData reply;
  EXPECT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &reply)), "<nil>");
  EXPECT_EQ(reply.Ddd, "second");
  AwaitScript();
}

TEST_F(ClientTest, AnErrorResponseWhoseBodyCannotBeReadEndsTheClient) {
  Script([](Peer& p) {
    const uint64_t first = p.ReadSeq();
    p.ReadSeq();
    // The header with its error text, then the stream ends where the body should be.
    testing::internal::CaptureStderr();
    // An empty Value cannot be encoded, so Reply is expected to return an error. The server codec
    // logs that failure, which is why stderr is captured around it.
    EXPECT_TRUE(p.Reply(first, "boom", rpc::Value()));
    testing::internal::GetCapturedStderr();
  });
  CTestData r1, r2;
  auto c1 = client->Go("CTest.RPC_LogTicker2", &args, &r1);
  auto c2 = client->Go("CTest.RPC_LogTicker2", &args, &r2);
  // The first call already has its answer in the header, so it keeps the server's text even though
  // the body is missing. The second call never had an answer and gets the read failure instead.
  EXPECT_EQ(Outcome(c1), "boom");
  EXPECT_TRUE(c1->Error.IsServerError());
  EXPECT_EQ(Outcome(c2), "reading error body: EOF");
  EXPECT_EQ(client->Call("CTest.RPC_LogTicker2", &args, &r1).Text(), "connection is shut down");
}

TEST_F(ClientTest, AServerErrorKeepsTheStreamUsable) {
  Script([](Peer& p) {
    uint64_t seq = p.ReadSeq();
    EXPECT_FALSE(p.Reply(seq, "rpc: can't find service CTest.Nope", &rpc::emptyBody));
    CTestData got;
    seq = p.ReadSeq(&got);
    EXPECT_FALSE(p.Reply(seq, "", &got));
  });
  // Preset values show that an error response writes nothing into the caller's record.
  CTestData reply{9, 9, "untouched"};
  Error err = client->Call("CTest.Nope", &args, &reply);
  EXPECT_EQ(err.Text(), "rpc: can't find service CTest.Nope");
  EXPECT_TRUE(err.IsServerError());
  EXPECT_EQ(reply.Ddd, "untouched");
  // This succeeds only if the client consumed the empty body sent with the error, so that the next
  // header is read from its proper start.
  EXPECT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &reply)), "<nil>");
  EXPECT_EQ(reply, args);
}

TEST_F(ClientTest, AReplyThatCannotBeDecodedEndsTheClientButLeavesTheStreamOpen) {
  std::atomic<bool> closeCalled{false};
  Script([&](Peer& p) {
    const uint64_t first = p.ReadSeq();
    p.ReadSeq();
    WrongKind wrong{"text where a number belongs"};
    EXPECT_FALSE(p.Reply(first, "", &wrong));
    rpc::Request req;
    // Blocks until the client's end closes. If the client closed the stream by itself after the
    // decoding error, this read would end early and the flag check below would fail.
    EXPECT_EQ(p.Read(req), platform::ErrEOF());
    EXPECT_TRUE(closeCalled.load());  // the stream ended only with Close
  });
  CTestData r1, r2;
  auto c1 = client->Go("CTest.RPC_LogTicker2", &args, &r1);
  auto c2 = client->Go("CTest.RPC_LogTicker2", &args, &r2);
  const std::string decoderText = "codec: field main.CTestData.Bbbb: cannot decode string into int64";
  // The call whose body was being read gets the decoder's text behind "reading body "; the other
  // pending call gets the same text without the prefix.
  EXPECT_EQ(Outcome(c1), "reading body " + decoderText);
  EXPECT_EQ(Outcome(c2), decoderText);
  EXPECT_EQ(client->Call("CTest.RPC_LogTicker2", &args, &r1), rpc::ErrShutdown());
  // Set before Close, because the script may wake and check the flag as soon as the stream ends.
  closeCalled = true;
  EXPECT_EQ(platform::ToString(client->Close()), "<nil>");
  AwaitScript();
}

TEST_F(ClientTest, TheStreamEndingAfterAHeaderFailsThatCallWithReadingBodyEOF) {
  Script([](Peer& p) {
    const uint64_t first = p.ReadSeq();
    p.ReadSeq();
    // A body that cannot be encoded: the header leaves, then the codec closes the stream.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(p.Reply(first, "", rpc::Value()));
    testing::internal::GetCapturedStderr();
  });
  CTestData r1, r2;
  auto c1 = client->Go("CTest.RPC_LogTicker2", &args, &r1);
  auto c2 = client->Go("CTest.RPC_LogTicker2", &args, &r2);
  // The first call had its header, so its error names the body. The second had received nothing
  // and sees the stream's end as unexpected.
  EXPECT_EQ(Outcome(c1), "reading body EOF");
  EXPECT_EQ(Outcome(c2), "unexpected EOF");
}

TEST_F(ClientTest, CloseWithCallsPendingFailsThemWithShutdown) {
  std::promise<void> bothRead;
  Script([&](Peer& p) {
    p.ReadSeq();
    p.ReadSeq();
    bothRead.set_value();
    rpc::Request req;
    EXPECT_EQ(p.Read(req), platform::ErrEOF());  // never answered: only the close ends it
  });
  CTestData r1, r2;
  auto c1 = client->Go("CTest.RPC_LogTicker2", &args, &r1);
  auto c2 = client->Go("CTest.RPC_LogTicker2", &args, &r2);
  // Once both requests are read and none is answered, the calls are certain to be pending when
  // Close runs. Without this wait the close could overtake a request.
  ASSERT_EQ(bothRead.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(c1->Done->Len(), 0u);
  EXPECT_EQ(platform::ToString(client->Close()), "<nil>");
  EXPECT_EQ(Outcome(c1), "connection is shut down");
  EXPECT_EQ(Outcome(c2), "connection is shut down");
  AwaitScript();
}

// The calls take numbers 0, 1 and 2, and the synchronous call after them 3. The two completions
// that fit are those of 0 and 1. The completion of 2 finds the queue full, but its error can still
// be read from the call itself.
TEST_F(ClientTest, ASharedQueueOfTwoDropsTheThirdCompletionButKeepsItsOutcome) {
  Script([](Peer& p) {
    for (int i = 0; i < 4; ++i) {
      CTestData got;
      const uint64_t seq = p.ReadSeq(&got);
      // Number 2 is the third request because numbering starts at 0 and a single thread issues the
      // calls in order.
      EXPECT_FALSE(seq == 2 ? p.Reply(seq, "third", &rpc::emptyBody) : p.Reply(seq, "", &got));
    }
  });
  auto queue = std::make_shared<rpc::DoneQueue>(2);
  CTestData replies[3];
  std::shared_ptr<rpc::Call> calls[3];
  for (int i = 0; i < 3; ++i) calls[i] = client->Go("CTest.RPC_LogTicker2", &args, &replies[i], queue);
  // A synchronous call answered after the three: once it returns, the reader has handled them.
  CTestData last;
  EXPECT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &last)), "<nil>");
  EXPECT_EQ(queue->Len(), 2u);
  EXPECT_EQ(*queue->TryRecv().value, calls[0].get());
  EXPECT_EQ(*queue->TryRecv().value, calls[1].get());
  EXPECT_EQ(calls[2]->Error.Text(), "third");
  AwaitScript();
}

TEST_F(ClientTest, ConcurrentCallersEachGetTheirOwnReplyInAnyAnswerOrder) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 40;
  Script([](Peer& p) {
    // Reads two requests at a time and answers the second first.
    for (int i = 0; i < kThreads * kCalls / 2; ++i) {
      CTestData a, b;
      const uint64_t sa = p.ReadSeq(&a);
      const uint64_t sb = p.ReadSeq(&b);
      EXPECT_FALSE(p.Reply(sb, "", &b));
      EXPECT_FALSE(p.Reply(sa, "", &a));
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      // Two calls in flight per caller, so that the peer always finds a second request to pair.
      for (int i = 0; i < kCalls; i += 2) {
        // The thread and call numbers make the records distinct: thread 2 at i = 4 sends {2, 4,
        // "t2"} and {2, 5, "u"}. A reply handed to the wrong call therefore fails the comparison.
        const CTestData mine[2] = {{t, i, "t" + std::to_string(t)}, {t, i + 1, "u"}};
        CTestData replies[2];
        auto a = client->Go("CTest.RPC_LogTicker2", &mine[0], &replies[0]);
        auto b = client->Go("CTest.RPC_LogTicker2", &mine[1], &replies[1]);
        if (Outcome(a) != "<nil>" || Outcome(b) != "<nil>" || !(replies[0] == mine[0]) || !(replies[1] == mine[1])) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  // Read after the joins, so the count includes every caller.
  EXPECT_EQ(wrong.load(), 0);
  AwaitScript();
}

TEST_F(ClientTest, SynchronousAndAsynchronousCallersTogetherEachGetTheirOwnReply) {
  constexpr int kSync = 4;
  constexpr int kAsync = 2;
  constexpr int kCalls = 100;  // per thread; an asynchronous thread has two in flight at a time
  Script([](Peer& p) {
    // Four synchronous and two asynchronous threads with 100 calls each give 600 requests. The
    // count has to match exactly, or the script would wait for a request that never comes.
    for (int i = 0; i < (kSync + kAsync) * kCalls; ++i) {
      CTestData got;
      const uint64_t seq = p.ReadSeq(&got);
      EXPECT_FALSE(p.Reply(seq, "", &got));
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kSync; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const CTestData mine{t, i, "sync"};
        CTestData reply;
        if (client->Call("CTest.RPC_LogTicker2", &mine, &reply) || !(reply == mine)) ++wrong;
      }
    });
  }
  for (int t = 0; t < kAsync; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i += 2) {
        // Thread numbers start at 0 in both groups, so {0, 0} occurs in each. The texts "async"
        // and "sync" keep those records apart.
        const CTestData mine[2] = {{t, i, "async"}, {t, i + 1, "async"}};
        CTestData replies[2];
        auto a = client->Go("CTest.RPC_LogTicker2", &mine[0], &replies[0]);
        auto b = client->Go("CTest.RPC_LogTicker2", &mine[1], &replies[1]);
        if (Outcome(a) != "<nil>" || Outcome(b) != "<nil>" || !(replies[0] == mine[0]) || !(replies[1] == mine[1])) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  AwaitScript();
}

TEST_F(ClientTest, CloseWhileACallerWaitsForItsReplyFailsItWithShutdown) {
  std::promise<void> secondRead;
  Script([&](Peer& p) {
    CTestData got;
    const uint64_t seq = p.ReadSeq(&got);
    EXPECT_FALSE(p.Reply(seq, "", &got));
    p.ReadSeq();
    // Signalled after the whole request is read, so the caller has nothing left to send and can
    // only be waiting for its reply when the test closes the client.
    secondRead.set_value();
    rpc::Request req;
    EXPECT_EQ(p.Read(req), platform::ErrEOF());  // never answered: only the close ends it
  });
  CTestData reply;
  ASSERT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &reply)), "<nil>");
  // Right after a call, the next one is read by its own caller.
  auto waiting = std::async(std::launch::async, [&] { return client->Call("CTest.RPC_LogTicker2", &args, &reply); });
  ASSERT_EQ(secondRead.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(platform::ToString(client->Close()), "<nil>");
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiting.get(), rpc::ErrShutdown());
  AwaitScript();
}

// A stream that notes the threads that read from it.
class ReaderNotingConn final : public platform::Conn {
 public:
  explicit ReaderNotingConn(std::unique_ptr<platform::Conn> inner) : inner_(std::move(inner)) {}
  platform::ReadResult Read(void* data, size_t size) override {
    {
      // The lock covers only the note, not the inner read. Held across a read that waits for data,
      // it would block ReadBy and reads from other threads for as long.
      std::scoped_lock lock(mutex_);
      readers_.insert(std::this_thread::get_id());
    }
    return inner_->Read(data, size);
  }
  Error Write(const void* data, size_t size) override { return inner_->Write(data, size); }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool ReadBy(std::thread::id id) {
    std::scoped_lock lock(mutex_);
    return readers_.count(id) == 1;
  }

 private:
  std::unique_ptr<platform::Conn> inner_;
  std::mutex mutex_;
  std::set<std::thread::id> readers_;
};

TEST(ClientReading, ACallerThatIsTheOnlyOneWaitingReadsItsOwnReply) {
  auto pipe = platform::NewPipe();
  auto owned = std::make_unique<ReaderNotingConn>(std::move(pipe.first));
  // Taken before ownership moves into the client. The reference is good only while the client
  // keeps the stream, so the check through it comes before Close.
  ReaderNotingConn& conn = *owned;
  auto client = rpc::NewClient(std::move(owned));
  Peer peer(std::move(pipe.second));
  // Who reads a given reply depends on timing, so the test makes many calls. It passes if this
  // thread has read from the stream at least once.
  constexpr int kCalls = 1000;
  auto served = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCalls; ++i) {
      CTestData got;
      const uint64_t seq = peer.ReadSeq(&got);
      EXPECT_FALSE(peer.Reply(seq, "", &got));
    }
  });
  const CTestData args{1, 2, "own"};
  for (int i = 0; i < kCalls; ++i) {
    CTestData reply;
    ASSERT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &reply)), "<nil>");
    ASSERT_EQ(reply, args);
  }
  // Calls that follow each other closely are read by their caller, not handed over by the reader.
  EXPECT_TRUE(conn.ReadBy(std::this_thread::get_id()));
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(client->Close());
}

TEST(ClientDeath, ACompletionQueueWithoutRoomStopsTheProcess) {
  // In this style the death test runs in a freshly started process and not in a bare fork, which
  // matters in a program that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto pipe = platform::NewPipe();
        auto client = rpc::NewClient(std::move(pipe.first));
        CTestData a;
        client->Go("CTest.RPC_LogTicker2", &a, nullptr, std::make_shared<rpc::DoneQueue>(0));
      },
      "rpc: done channel is unbuffered");
}

TEST(ClientTcp, CallsOverTcpAndReportsTheDiallersError) {
  // Port 0 lets the system choose a free port; Addr then gives the address actually in use.
  auto [listener, err] = platform::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(err);
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding by
  // its name.
  auto served = std::async(std::launch::async, [&, &listener = listener] {
    auto accepted = listener->Accept();
    if (accepted.err) return;
    Peer p(std::move(accepted.conn));
    for (;;) {
      CTestData got;
      rpc::Request req;
      // The loop has no count: it ends when the client closes its side and the next read fails.
      if (p.Read(req, &got)) return;
      // Sends back something other than what came in: {5, 6} returns as {5, 7}, so the reply must
      // have passed through the peer.
      got.Cccc += 1;
      static_cast<void>(p.Reply(req.Seq, "", &got));
    }
  });
  auto [client, dialErr] = rpc::Dial("tcp4", listener->Addr());
  ASSERT_FALSE(dialErr) << dialErr.Text();
  const CTestData args{5, 6, "tcp"};
  for (int i = 0; i < 3; ++i) {
    CTestData reply;
    ASSERT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &args, &reply)), "<nil>");
    EXPECT_EQ(reply, (CTestData{5, 7, "tcp"}));
  }
  EXPECT_EQ(platform::ToString(client->Close()), "<nil>");
  ASSERT_EQ(served.wait_for(kDeadline), std::future_status::ready);
  // The address is copied while the listener is open. After the close nothing accepts there, so
  // dialling it again is refused.
  const std::string addr = listener->Addr();
  ASSERT_FALSE(listener->Close());

  auto refused = rpc::Dial("tcp4", addr);
  EXPECT_EQ(refused.client, nullptr);
  EXPECT_EQ(refused.err.Text(), "dial tcp4 " + addr + ": connect: connection refused");
}

// A codec whose reads throw, as a decoder that runs out of memory would. The header read waits
// until two requests are written; `inBody`: it returns the first one's number and the body read
// throws, with that call taken from the pending ones; otherwise the header read throws.
class ThrowingCodec final : public rpc::ClientCodec {
 public:
  ThrowingCodec(bool inBody, std::function<void()> raise) : inBody_(inBody), raise_(std::move(raise)) {}
  Error Close() override {
    // Wakes a header read that is waiting for requests; its receive then yields nothing and it
    // reports the end of the stream.
    written_.Close();
    return {};
  }
  Error ReadResponseHeader(rpc::Response* r) override {
    const auto first = written_.Recv();
    const auto second = written_.Recv();
    // An empty receive means the codec was closed before two requests arrived, so there is no call
    // to fail.
    if (!first || !second) return platform::ErrEOF();
    if (!inBody_) raise_();
    r->Seq = *first;
    return {};
  }
  Error ReadResponseBody(rpc::Value) override {
    raise_();
    return {};
  }
  Error WriteRequest(rpc::Request* r, rpc::Value) override {
    (void)written_.TrySend(r->Seq);
    return {};
  }

 private:
  const bool inBody_;
  const std::function<void()> raise_;
  platform::Chan<uint64_t> written_{8};
};

TEST(ClientReader, AnExceptionWhileReadingEndsTheClientAndFailsEveryPendingCall) {
  struct Case {
    const char* name;
    bool inBody;
    std::function<void()> raise;
    std::string want;
  };
  // An out-of-memory exception is reported with fixed words, while another exception contributes
  // its own message, here "too long".
  const Case cases[] = {
      {"out of memory in a header", false, [] { throw std::bad_alloc(); }, "rpc: reading response: out of memory"},
      {"out of memory in a body", true, [] { throw std::bad_alloc(); }, "rpc: reading response: out of memory"},
      {"another exception in a body", true, [] { throw std::length_error("too long"); },
       "rpc: reading response: too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = rpc::NewClientWithCodec(std::make_unique<ThrowingCodec>(c.inBody, c.raise));
    CTestData a;
    // One record can serve as argument and reply of both calls because this codec never touches a
    // body.
    auto first = client->Go("CTest.RPC_LogTicker2", &a, &a);
    auto second = client->Go("CTest.RPC_LogTicker2", &a, &a);
    EXPECT_EQ(Outcome(first), c.want);
    EXPECT_EQ(Outcome(second), c.want);
    EXPECT_EQ(platform::ToString(client->Call("CTest.RPC_LogTicker2", &a, &a)), "connection is shut down");
    EXPECT_EQ(platform::ToString(client->Close()), "<nil>");
  }
}

// Lets threads be made again however the test ends.
struct RefusingThreads {
  RefusingThreads() { platform::internal::RefuseThreads(true); }
  ~RefusingThreads() { platform::internal::RefuseThreads(false); }
};

TEST(ClientReader, AClientWithoutAReaderThreadIsShutDownAndDialFails) {
  auto [listener, err] = platform::Listen("tcp4", "127.0.0.1:0");
  ASSERT_FALSE(err);
  std::string logged;
  std::shared_ptr<rpc::Client> piped;
  rpc::DialResult dialled;
  {
    // Declared before `refusing`, so threads are allowed again before the capture object goes.
    testsupport::FdCapture stderrCapture(2);
    RefusingThreads refusing;
    auto pipe = platform::NewPipe();
    piped = rpc::NewClient(std::move(pipe.first));
    // The TCP connection can be made without an Accept, as the system queues it on the listener.
    // The failure that Dial reports is therefore that of starting the reader thread.
    dialled = rpc::Dial("tcp4", listener->Addr());
    logged = stderrCapture.Finish();
  }
  CTestData a;
  EXPECT_EQ(platform::ToString(piped->Call("CTest.RPC_LogTicker2", &a, &a)), "connection is shut down");
  // The client is already shut down, but nobody has closed it yet, so this first Close still
  // succeeds.
  EXPECT_EQ(platform::ToString(piped->Close()), "<nil>");
  EXPECT_NE(logged.find("rpc: client shut down at once: cannot start thread rpc-read: "), std::string::npos)
      << logged;

  EXPECT_EQ(dialled.client, nullptr);
  // Position 0 means that the text starts with this prefix. What follows is the cause and is not
  // fixed by the test.
  EXPECT_EQ(platform::ToString(dialled.err).rfind("cannot start thread rpc-read: ", 0), 0u)
      << platform::ToString(dialled.err);
  // The connection that Dial made is not left open.
  auto accepted = listener->Accept();
  ASSERT_FALSE(accepted.err);
  char byte;
  // The connection queued during Dial is picked up only now. Reading the end of the stream shows
  // that the dialling side has closed it.
  EXPECT_EQ(accepted.conn->Read(&byte, 1).err, platform::ErrEOF());
}

}  // namespace
