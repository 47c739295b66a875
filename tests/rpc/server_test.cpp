#include "rpc/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan.hpp"
#include "platform/stream.hpp"
#include "rpc/client.hpp"
#include "rpc/codec.hpp"
#include "rpc/wire.hpp"
#include "test_util.hpp"

namespace servetest {

struct Args {
  int64_t A = 0;
  int64_t B = 0;
};
RECORD(servetest, Args, (A, B))

struct Reply {
  int64_t C = 0;
};
RECORD(servetest, Reply, (C))

// Gates that a test opens to let blocked operations go on.
struct Gates {
  // The gates first and second are opened by one Send, which lets one waiting operation go; hold
  // is opened by Close, which lets go all that wait and those that come later.
  platform::Chan<bool> first{0};
  platform::Chan<bool> second{0};
  platform::Chan<bool> hold{0};
};

class Arith {
 public:
  explicit Arith(Gates* gates) : gates_(gates) {}

  platform::Error Add(Args a, Reply* r) {
    r->C = a.A + a.B;
    a.A = -1;  // a copy: the caller's and the next request's values are untouched
    return {};
  }
  platform::Error Mul(Args* a, Reply* r) {
    r->C = a->A * a->B;
    return {};
  }
  platform::Error RPC_Error(Args, Reply* r) {
    r->C = 99;  // not sent: the body of an error response is empty
    return platform::Error::New("boom");
  }
  platform::Error RPC_EmptyError(Args a, Reply* r) {
    r->C = a.A;
    // The response tells success from failure by the error text, so an error whose text is empty
    // reaches the caller as no error.
    return platform::Error::New("");
  }
  platform::Error RPC_List(int64_t n, std::vector<int64_t>* r) {
    // Capacity is checked as well as size, because a cleared vector from an earlier request would
    // be empty and still keep its storage.
    if (!r->empty() || r->capacity() != 0) return platform::Error::New("reply list not fresh");
    for (int64_t i = 0; i < n; ++i) r->push_back(i);
    return {};
  }
  platform::Error RPC_Map(int64_t n, std::map<std::string, int64_t>* r) {
    if (!r->empty()) return platform::Error::New("reply map not fresh");
    for (int64_t i = 0; i < n; ++i) (*r)[std::to_string(i)] = i;
    return {};
  }
  platform::Error RPC_First(int64_t v, int64_t* r) {
    gates_->first.Recv();
    *r = v;
    return {};
  }
  platform::Error RPC_Second(int64_t v, int64_t* r) {
    gates_->second.Recv();
    *r = v;
    return {};
  }
  platform::Error RPC_Hold(int64_t v, int64_t* r) {
    gates_->hold.Recv();  // returns once the gate is closed
    *r = v;
    return {};
  }
  platform::Error RPC_Throw(Args, Reply*) { throw std::runtime_error("kaboom"); }

 private:
  Gates* gates_;

 public:
  BOOST_DESCRIBE_CLASS(Arith, (),
                       (Add, Mul, RPC_Error, RPC_EmptyError, RPC_List, RPC_Map, RPC_First, RPC_Second, RPC_Hold,
                        RPC_Throw),
                       (), ())
};

// Answers differently from Arith, to tell which of two services of one name answers.
class Other {
 public:
  platform::Error Add(Args, Reply* r) {
    r->C = -7;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Other, (), (Add), (), ())
};

// Blocks for a second, counting how many run at once.
class Sleeper {
 public:
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  platform::Error RPC_Sleep(int64_t ms, int64_t* r) {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. With now at 5 and seen at 3 the exchange is tried; if
    // another thread stored 6 meanwhile, seen is reloaded as 6 and the loop ends without lowering
    // it. A spurious failure just tries again.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the work under test: blocking
    --running;
    *r = ms;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Sleeper, (), (RPC_Sleep), (), ())
};

// Calls its own server synchronously, through the client that reaches it.
class Nested {
 public:
  std::shared_ptr<rpc::Client> self;
  platform::Error RPC_Down(int64_t depth, int64_t* r) {
    if (depth == 0) {
      *r = 0;
      return {};
    }
    int64_t below = 0;
    const int64_t next = depth - 1;
    // The operation waits here for another operation of the same server, so the connection must go
    // on reading and running requests meanwhile. Depth 2 calls 1, which calls 0; the replies on
    // the way back are 0, 1 and 2.
    if (platform::Error err = self->Call("Nested.RPC_Down", &next, &below); err) return err;
    *r = below + 1;
    return {};
  }
  BOOST_DESCRIBE_CLASS(Nested, (), (RPC_Down), (), ())
};

}  // namespace servetest

namespace {

using namespace std::chrono_literals;
using servetest::Args;
using servetest::Reply;

enum class Transport { Pipe, Tcp };

// A server with the test services, and one client connected to it over the chosen transport.
class Served : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    server_ = rpc::NewServer();
    ASSERT_EQ(platform::ToString(server_->Register(&arith_)), "<nil>");
    ASSERT_EQ(platform::ToString(server_->Register(&sleeper_)), "<nil>");
    ASSERT_EQ(platform::ToString(server_->Register(&nested_)), "<nil>");
    client_ = Connect();
    nested_.self = client_;
  }

  // The order matters. Opening hold lets blocked operations finish, closing the clients ends the
  // serving loops, and closing the listener ends Accept; a join before these would wait for
  // threads that have no reason to stop.
  void TearDown() override {
    nested_.self.reset();
    gates_.hold.Close();
    for (auto& c : clients_) (void)c->Close();
    if (listener_) (void)listener_->Close();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<rpc::Client> Connect() {
    std::unique_ptr<platform::Conn> conn;
    if (GetParam() == Transport::Pipe) {
      platform::Pipe pipe = platform::NewPipe();
      threads_.emplace_back([s = server_, c = std::move(pipe.second)]() mutable { s->ServeConn(std::move(c)); });
      conn = std::move(pipe.first);
    } else {
      // The listener is made on the first TCP connection and then shared, with one Accept thread
      // for however many clients follow. That thread uses it through a raw pointer, so listener_
      // must stay until the thread is joined.
      if (!listener_) {
        platform::ListenResult l = platform::Listen("tcp", "127.0.0.1:0");
        EXPECT_TRUE(l.err.IsNil()) << l.err.Text();
        listener_ = std::move(l.listener);
        threads_.emplace_back([s = server_, l = listener_.get()] { s->Accept(*l); });
      }
      platform::ConnResult d = platform::Dial("tcp", listener_->Addr());
      EXPECT_TRUE(d.err.IsNil()) << d.err.Text();
      conn = std::move(d.conn);
    }
    auto client = rpc::NewClient(std::move(conn));
    clients_.push_back(client);
    return client;
  }

  // Gives the live entry of the registered method, so its NumCalls can be polled. The names must
  // be registered: Load gives null for an unknown service, and at throws for an unknown method.
  rpc::methodType& Method(const std::string& svc, const std::string& name) {
    return *server_->serviceMap().Load(svc)->method.at(name);
  }

  // The call's outcome, as a text ("<nil>" for none).
  std::string CallText(const std::string& serviceMethod, const Args& args, Reply* reply) {
    return platform::ToString(client_->Call(serviceMethod, &args, reply));
  }

  // Members are destroyed in reverse order, so the server goes before the services it points to,
  // and these before the gates they use.
  servetest::Gates gates_;
  servetest::Arith arith_{&gates_};
  servetest::Sleeper sleeper_;
  servetest::Nested nested_;
  std::shared_ptr<rpc::Server> server_;
  std::unique_ptr<platform::Listener> listener_;
  std::shared_ptr<rpc::Client> client_;
  std::vector<std::shared_ptr<rpc::Client>> clients_;
  std::vector<std::thread> threads_;
};

INSTANTIATE_TEST_SUITE_P(Transports, Served, testing::Values(Transport::Pipe, Transport::Tcp),
                         [](const auto& info) { return info.param == Transport::Pipe ? "Pipe" : "Tcp"; });

TEST_P(Served, CallsWithValueAndPointerArguments) {
  const Args args{6, 7};
  Reply reply;
  EXPECT_EQ(CallText("Arith.Add", args, &reply), "<nil>");
  EXPECT_EQ(reply.C, 13);
  EXPECT_EQ(CallText("Arith.Mul", args, &reply), "<nil>");
  EXPECT_EQ(reply.C, 42);
  EXPECT_EQ(args.A, 6);
}

TEST_P(Served, ListAndMapRepliesArriveFreshAndEmpty) {
  // The second round would fail in the operations' own checks if the server handed out the reply
  // objects of the first.
  for (int round = 0; round < 2; ++round) {
    const int64_t n = 3;
    std::vector<int64_t> list{100, 200};  // what the caller holds is not what the operation sees
    EXPECT_EQ(platform::ToString(client_->Call("Arith.RPC_List", &n, &list)), "<nil>");
    EXPECT_EQ(list, (std::vector<int64_t>{0, 1, 2}));
    std::map<std::string, int64_t> map;
    EXPECT_EQ(platform::ToString(client_->Call("Arith.RPC_Map", &n, &map)), "<nil>");
    EXPECT_EQ(map.size(), 3u);
  }
}

TEST_P(Served, RequestErrorsAreAnsweredAndTheConnectionGoesOn) {
  EXPECT_EQ(platform::ToString(server_->RegisterName("A.B", &arith_)), "<nil>");
  const Args args{1, 2};
  // A name is split at its last dot: Arith.x.Add asks for the service Arith.x, which does not
  // exist, while A.B.Add finds Add in the service registered as A.B above.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"NoDot", "rpc: service/method request ill-formed: NoDot"},
      {"", "rpc: service/method request ill-formed: "},
      {"Nope.Add", "rpc: can't find service Nope.Add"},
      {"Arith.Nope", "rpc: can't find method Arith.Nope"},
      {"Arith.", "rpc: can't find method Arith."},
      {".Add", "rpc: can't find service .Add"},
      {"Arith.x.Add", "rpc: can't find service Arith.x.Add"},
      {"A.B.Add", "<nil>"},  // split at the last dot
      {"Arith.RPC_Error", "boom"},
      {"Arith.RPC_EmptyError", "<nil>"},  // an empty text is success
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 55 is a mark that no operation called here produces, so finding it afterwards shows that the
    // reply was left alone.
    Reply reply{55};
    platform::Error err = client_->Call(c.name, &args, &reply);
    EXPECT_EQ(platform::ToString(err), c.text);
    if (err) {
      EXPECT_TRUE(err.IsServerError());
      EXPECT_EQ(reply.C, 55);  // an error response carries no reply
    }
    // The argument was consumed: the next request on the connection is served normally.
    Reply ok;
    EXPECT_EQ(CallText("Arith.Add", args, &ok), "<nil>");
    EXPECT_EQ(ok.C, 3);
  }
}

TEST_P(Served, UndecodableArgumentGetsTheDecodersText) {
  // A string where Add expects a record: the method is found, but decoding its argument fails.
  const std::string wrong = "not a record";
  Reply reply;
  platform::Error err = client_->Call("Arith.Add", &wrong, &reply);
  ASSERT_TRUE(err.IsServerError());
  EXPECT_FALSE(err.Text().empty());
  EXPECT_EQ(err.Text().find("rpc: can't"), std::string::npos) << err.Text();
  EXPECT_EQ(CallText("Arith.Add", Args{2, 2}, &reply), "<nil>");
  EXPECT_EQ(reply.C, 4);
}

TEST_P(Served, ThrowingOperationIsAnsweredAndCounted) {
  Reply reply;
  // The exception is caught on the serving side and turned into an error response; one that
  // escaped its thread would take the process down.
  EXPECT_EQ(CallText("Arith.RPC_Throw", Args{}, &reply), "rpc: Arith.RPC_Throw ended by an exception: kaboom");
  EXPECT_EQ(Method("Arith", "RPC_Throw").NumCalls(), 1u);
  EXPECT_EQ(CallText("Arith.Add", Args{1, 1}, &reply), "<nil>");
}

TEST_P(Served, DuplicateNameLeavesTheFirstServiceAnswering) {
  servetest::Other other;
  EXPECT_EQ(platform::ToString(server_->RegisterName("Arith", &other)), "rpc: service already defined: Arith");
  Reply reply;
  EXPECT_EQ(CallText("Arith.Add", Args{1, 2}, &reply), "<nil>");
  EXPECT_EQ(reply.C, 3);
}

TEST_P(Served, ResponsesLeaveWhenTheirOperationsEnd) {
  auto done = std::make_shared<rpc::DoneQueue>(2);
  int64_t a = 1;
  int64_t b = 2;
  int64_t ra = 0;
  int64_t rb = 0;
  auto first = client_->Go("Arith.RPC_First", &a, &ra, done);
  auto second = client_->Go("Arith.RPC_Second", &b, &rb, done);
  gates_.second.Send(true);
  auto got = done->RecvFor(10s);
  ASSERT_TRUE(got.value.has_value());
  // The queue carries plain pointers to the calls; first and second keep the calls alive until
  // they are compared. The second call was sent later and still comes out first, since responses
  // are not held back for earlier requests.
  EXPECT_EQ(*got.value, second.get());
  gates_.first.Send(true);
  got = done->RecvFor(10s);
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, first.get());
  EXPECT_EQ(ra, 1);
  EXPECT_EQ(rb, 2);
}

TEST_P(Served, NumCallsCountsCallsStillRunningAndFailingOnes) {
  constexpr int kCalls = 5;
  auto done = std::make_shared<rpc::DoneQueue>(kCalls);
  // Sized once before the loop, because the calls keep the addresses of these elements and a
  // growing vector would move them.
  std::vector<int64_t> args(kCalls), replies(kCalls);
  std::vector<std::shared_ptr<rpc::Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    args[i] = i;
    calls.push_back(client_->Go("Arith.RPC_Hold", &args[i], &replies[i], done));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Go returns before the server is sure to have started the operation, so the counter is polled,
  // up to the deadline.
  while (Method("Arith", "RPC_Hold").NumCalls() < kCalls && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Method("Arith", "RPC_Hold").NumCalls(), uint64_t{kCalls});
  // Five counted and none finished shows that a call is counted when it starts.
  EXPECT_EQ(done->Len(), 0u);  // none has returned
  gates_.hold.Close();
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(done->RecvFor(10s).value.has_value());
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(replies[i], i);
  Reply reply;
  EXPECT_EQ(CallText("Arith.RPC_Error", Args{}, &reply), "boom");
  EXPECT_EQ(Method("Arith", "RPC_Error").NumCalls(), 1u);
  EXPECT_EQ(Method("Arith", "Mul").NumCalls(), 0u);
}

TEST_P(Served, SixtyFourBlockingCallsOnOneConnectionRunAtOnce) {
  constexpr int kCalls = 64;
  auto done = std::make_shared<rpc::DoneQueue>(kCalls);
  // Run one after another, 64 sleeps of 1000 ms would take 64 seconds, far past the 10 seconds
  // allowed below.
  const int64_t ms = 1000;
  std::vector<int64_t> replies(kCalls);
  std::vector<std::shared_ptr<rpc::Call>> calls;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) calls.push_back(client_->Go("Sleeper.RPC_Sleep", &ms, &replies[i], done));
  for (int i = 0; i < kCalls; ++i) {
    auto got = done->RecvFor(30s);
    ASSERT_TRUE(got.value.has_value());
    EXPECT_TRUE((*got.value)->Error.IsNil());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sleeper_.most.load(), kCalls);  // all were running at one moment
  EXPECT_LT(elapsed, 10s);
}

TEST_P(Served, OperationsCallingTheirOwnServerNeverDeadlock) {
  constexpr int kCallers = 16;
  // One caller reaches from depth 8 down to 0, which is nine operations, eight of them waiting; 16
  // callers can therefore have 144 open at once. A server with a smaller fixed number of threads
  // could fill them with waiting operations and stop.
  constexpr int64_t kDepth = 8;
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      int64_t r = -1;
      if (client_->Call("Nested.RPC_Down", &kDepth, &r).IsNil() && r == kDepth) ++good;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), kCallers);
}

TEST_P(Served, HeaderRecordsAreReused) {
  // Sequential calls need one response record and two request records (the reader holds one for
  // the next header while a task finishes with the other); no call adds more.
  std::set<const void*> requests;
  std::set<const void*> responses;
  Reply reply;
  for (int i = 0; i < 20; ++i) {
    const bool good = i % 2 == 0;
    ASSERT_EQ(CallText(good ? "Arith.Add" : "Nope.Add", Args{1, 1}, &reply),
              good ? "<nil>" : "rpc: can't find service Nope.Add");
    // The task puts its records back just after its response has left. After an error answered by
    // the reader, the reader takes the request record straight back for the next header.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Reading the free lists too early would miss a record still in use. After an error only the
    // response list is awaited, as the reader may already hold the request record again.
    while (((good && server_->FreeRequestsForTest().empty()) || server_->FreeResponsesForTest().empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    for (const auto* r : server_->FreeRequestsForTest()) requests.insert(r);
    for (const auto* r : server_->FreeResponsesForTest()) responses.insert(r);
  }
  EXPECT_LE(requests.size(), 2u);
  EXPECT_EQ(responses.size(), 1u);
}

// The raw codec ends of one pipe, for requests that the client would never send.
struct RawConn {
  // Each codec owns its end of the pipe, so closing the client codec is what the server side sees
  // as the end of the stream.
  RawConn() {
    platform::Pipe pipe = platform::NewPipe();
    client = std::make_unique<rpc::streamClientCodec>(std::move(pipe.first));
    server = std::make_unique<rpc::streamServerCodec>(std::move(pipe.second));
  }
  std::unique_ptr<rpc::streamClientCodec> client;
  std::unique_ptr<rpc::streamServerCodec> server;
};

TEST(ServeRequest, ServesOneRequestOnTheCallersThreadAndLeavesTheCodecOpen) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  RawConn raw;
  std::thread peer([&] {
    const Args args{2, 3};
    rpc::Request req{"Arith.Add", 5};
    ASSERT_TRUE(raw.client->WriteRequest(&req, &args).IsNil());
    // A zero Seq travels as "absent": the reused header record must read it as 0, not 5.
    req = {"Nope.Add", 0};
    ASSERT_TRUE(raw.client->WriteRequest(&req, &args).IsNil());
  });
  // Pipe writes wait for their reader, so the reading end runs beside the serving.
  std::thread reader([&] {
    rpc::Response resp;
    Reply reply;
    ASSERT_TRUE(raw.client->ReadResponseHeader(&resp).IsNil());
    EXPECT_EQ(resp.Seq, 5u);
    EXPECT_EQ(resp.Error, "");
    ASSERT_TRUE(raw.client->ReadResponseBody(&reply).IsNil());
    EXPECT_EQ(reply.C, 5);
    // Cleared between reads, because zero fields are left out of the stream: without this Seq
    // would still hold 5 from the first response.
    resp = {};
    ASSERT_TRUE(raw.client->ReadResponseHeader(&resp).IsNil());
    EXPECT_EQ(resp.Seq, 0u);
    EXPECT_EQ(resp.ServiceMethod, "Nope.Add");
    EXPECT_EQ(resp.Error, "rpc: can't find service Nope.Add");
    // A null target reads the body and throws it away, which keeps the stream at a message
    // boundary.
    ASSERT_TRUE(raw.client->ReadResponseBody(nullptr).IsNil());
  });
  EXPECT_EQ(platform::ToString(server->ServeRequest(raw.server.get())), "<nil>");
  EXPECT_EQ(platform::ToString(server->ServeRequest(raw.server.get())), "rpc: can't find service Nope.Add");
  peer.join();
  reader.join();
  // The stream ending between requests: the end-of-stream value itself.
  ASSERT_TRUE(raw.client->Close().IsNil());
  // Compared as a value, not by its text, so callers can tell a regular end from a failure.
  EXPECT_TRUE(server->ServeRequest(raw.server.get()) == platform::ErrEOF());
}

TEST(ServeRequest, HeaderReadFailuresEndWithoutAnswer) {
  auto server = rpc::NewServer();
  {
    // A value that is no request header.
    platform::Pipe pipe = platform::NewPipe();
    rpc::streamServerCodec codec(std::move(pipe.second));
    std::thread peer([&] {
      rpc::wire::Encoder enc;
      // A lone integer is valid in the encoding but is no request record, so decoding the header
      // fails with the prefix checked below.
      ASSERT_TRUE(enc.Encode(int64_t{7}).IsNil());
      ASSERT_TRUE(pipe.first->Write(enc.data(), enc.size()).IsNil());
    });
    platform::Error err = server->ServeRequest(&codec);
    peer.join();
    EXPECT_EQ(err.Text().rfind("rpc: server cannot decode request: ", 0), 0u) << err.Text();
  }
  {
    // The stream ending inside a header.
    platform::Pipe pipe = platform::NewPipe();
    rpc::streamServerCodec codec(std::move(pipe.second));
    std::thread peer([&] {
      rpc::wire::Encoder enc;
      rpc::Request req{"Arith.Add", 1};
      ASSERT_TRUE(enc.Encode(req).IsNil());
      // Holding back the last two bytes and closing cuts the stream inside a value, which must be
      // reported as an unexpected end and not as the regular ErrEOF.
      ASSERT_TRUE(pipe.first->Write(enc.data(), enc.size() - 2).IsNil());
      ASSERT_TRUE(pipe.first->Close().IsNil());
    });
    platform::Error err = server->ServeRequest(&codec);
    peer.join();
    EXPECT_TRUE(err == platform::ErrUnexpectedEOF()) << err.Text();
  }
}

// How EndingCodec ends the requests: the end of the stream, or an exception as from an allocation
// that fails inside the decoder.
enum class Ending { Eof, ThrowOnRead, ThrowOnWrite };

// Passes everything to a stream codec, but after `headers` headers reports the end of the stream
// or throws std::bad_alloc from the read or the next response write; records whether any response
// was written after Close.
class EndingCodec final : public rpc::ServerCodec {
 public:
  EndingCodec(std::unique_ptr<platform::Conn> conn, int headers, Ending ending = Ending::Eof)
      : inner_(std::move(conn)), headers_(headers), ending_(ending) {}
  platform::Error Close() override {
    closed_ = true;
    return inner_.Close();
  }
  platform::Error ReadRequestBody(rpc::Value body) override { return inner_.ReadRequestBody(body); }
  platform::Error ReadRequestHeader(rpc::Request* r) override {
    if (headers_ == 0 && ending_ == Ending::Eof) return platform::ErrEOF();
    if (headers_ == 0 && ending_ == Ending::ThrowOnRead) throw std::bad_alloc();
    --headers_;
    return inner_.ReadRequestHeader(r);
  }
  platform::Error WriteResponse(rpc::Response* r, rpc::Value body) override {
    if (closed_) writtenAfterClose_ = true;
    if (ending_ == Ending::ThrowOnWrite) throw std::bad_alloc();
    ++written_;
    return inner_.WriteResponse(r, body);
  }
  std::atomic<bool> closed_{false};
  std::atomic<bool> writtenAfterClose_{false};
  std::atomic<int> written_{0};

 private:
  rpc::streamServerCodec inner_;
  int headers_;
  const Ending ending_;
};

// One connection served by ServeCodec over an EndingCodec on a thread of its own, with a client on
// the other end of the pipe.
class EndingConnection {
 public:
  EndingConnection(rpc::Server& server, int headers, Ending ending = Ending::Eof) {
    platform::Pipe pipe = platform::NewPipe();
    codec = std::make_unique<EndingCodec>(std::move(pipe.second), headers, ending);
    client = rpc::NewClient(std::move(pipe.first));
    serving_ = std::thread([this, &server] {
      server.ServeCodec(codec.get());
      served_.Send(true);
    });
  }
  ~EndingConnection() {
    (void)client->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Whether ServeCodec has returned within `timeout`.
  bool Served(std::chrono::milliseconds timeout) {
    if (!served_.RecvFor(timeout).value.has_value()) return false;
    serving_.join();
    return true;
  }

  std::unique_ptr<EndingCodec> codec;
  std::shared_ptr<rpc::Client> client;

 private:
  platform::Chan<bool> served_{1};
  std::thread serving_;
};

TEST(ServeCodec, RunningRequestsAnswerBeforeTheCodecCloses) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  EndingConnection c(*server, 1);
  const int64_t v = 9;
  int64_t r = 0;
  auto call = c.client->Go("Arith.RPC_Hold", &v, &r);
  // The reader has met the end; the held request keeps the connection draining.
  EXPECT_FALSE(c.Served(100ms));
  EXPECT_FALSE(c.codec->closed_.load());
  gates.hold.Close();
  ASSERT_TRUE(c.Served(10s));
  EXPECT_TRUE(c.codec->closed_.load());
  EXPECT_EQ(c.codec->written_.load(), 1);
  EXPECT_FALSE(c.codec->writtenAfterClose_.load());
  ASSERT_TRUE(call->Done->RecvFor(10s).value.has_value());
  EXPECT_TRUE(call->Error.IsNil());
  EXPECT_EQ(r, 9);
}

TEST(ServeCodec, AnExceptionFromTheDecoderEndsOnlyItsConnection) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  testing::internal::CaptureStderr();
  EndingConnection c(*server, 1, Ending::ThrowOnRead);
  const int64_t v = 9;
  int64_t r = 0;
  auto held = c.client->Go("Arith.RPC_Hold", &v, &r);
  // The read after the held request throws; the connection drains as after a failed read.
  gates.hold.Close();
  ASSERT_TRUE(c.Served(10s));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(" rpc: reading a request failed: out of memory; closing the connection"), std::string::npos)
      << logged;
  EXPECT_TRUE(c.codec->closed_.load());
  EXPECT_EQ(c.codec->written_.load(), 1);
  EXPECT_FALSE(c.codec->writtenAfterClose_.load());
  ASSERT_TRUE(held->Done->RecvFor(10s).value.has_value());
  EXPECT_TRUE(held->Error.IsNil());
  EXPECT_EQ(r, 9);
}

TEST(ServeCodec, AResponseThatCannotBeWrittenEndsItsConnection) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  // From a request task and from the reader's own answer to a request error.
  for (const std::string name : {"Arith.Add", "Nope.Add"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    EndingConnection c(*server, 100, Ending::ThrowOnWrite);
    const Args args{1, 2};
    Reply reply;
    auto call = c.client->Go(name, &args, &reply);
    // The caller learns that the connection is gone instead of waiting for ever.
    auto done = call->Done->RecvFor(10s);
    ASSERT_TRUE(done.value.has_value());
    EXPECT_TRUE(call->Error) << "answered";
    ASSERT_TRUE(c.Served(10s));
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(" rpc: cannot write the response to " + name + ": out of memory; closing the connection"),
              std::string::npos)
        << logged;
    EXPECT_TRUE(c.codec->closed_.load());
  }
}

// Reads the requests of a fixed stream and blocks every response write until `writable` is
// closed: a peer that sends calls and never reads their answers. Records the most requests read
// and not yet answered at any moment.
class UnreadPeerCodec final : public rpc::ServerCodec {
 public:
  explicit UnreadPeerCodec(testutil::Bytes stream)
      : inner_(std::make_unique<testutil::ChunkConn>(std::vector<testutil::Bytes>{std::move(stream)})) {}
  platform::Error Close() override { return inner_.Close(); }
  platform::Error ReadRequestBody(rpc::Value body) override { return inner_.ReadRequestBody(body); }
  platform::Error ReadRequestHeader(rpc::Request* r) override {
    platform::Error err = inner_.ReadRequestHeader(r);
    if (err.IsNil()) {
      const int unanswered = ++read - answered.load();
      int seen = most.load();
      while (unanswered > seen && !most.compare_exchange_weak(seen, unanswered)) {
      }
    }
    return err;
  }
  platform::Error WriteResponse(rpc::Response*, rpc::Value) override {
    (void)writable.Recv();  // returns once closed
    ++answered;
    return {};
  }

  platform::Chan<bool> writable{0};
  std::atomic<int> read{0};
  std::atomic<int> answered{0};
  std::atomic<int> most{0};

 private:
  rpc::streamServerCodec inner_;
};

// Waits until `done` holds or ten seconds have passed; gives `done`.
template <class F>
bool WaitUntil(F done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return done();
}

// Serves fixed request bytes and then the end of the stream; its first write waits until Open.
class HeldFirstWriteConn final : public platform::Conn {
 public:
  explicit HeldFirstWriteConn(testutil::Bytes requests) : requests_(std::move(requests)) {}
  platform::ReadResult Read(void* data, size_t size) override {
    std::scoped_lock lock(mutex_);
    if (read_ == requests_.size()) return {0, platform::ErrEOF()};
    const size_t n = std::min(size, requests_.size() - read_);
    std::memcpy(data, requests_.data() + read_, n);
    read_ += n;
    return {n, {}};
  }
  platform::Error Write(const void* data, size_t size) override {
    std::unique_lock lock(mutex_);
    if (writes_ == 0) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    if (closed_) return platform::Error::New("held: closed");
    ++writes_;
    const auto* p = static_cast<const uint8_t*>(data);
    written_.insert(written_.end(), p, p + size);
    return {};
  }
  platform::Error Close() override {
    std::scoped_lock lock(mutex_);
    closed_ = true;
    writesAtClose_ = writes_;
    return {};
  }
  std::string LocalAddr() const override { return "held"; }
  std::string RemoteAddr() const override { return "held"; }

  bool AwaitFirstWrite() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return entered_; });
  }
  void Open() {
    std::scoped_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  testutil::Bytes Written() {
    std::scoped_lock lock(mutex_);
    return written_;
  }
  int WritesAtClose() {
    std::scoped_lock lock(mutex_);
    return writesAtClose_;
  }

 private:
  const testutil::Bytes requests_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t read_ = 0;
  bool entered_ = false;
  bool open_ = false;
  bool closed_ = false;
  int writes_ = 0;
  int writesAtClose_ = -1;
  testutil::Bytes written_;
};

// A request task whose response queues behind another task's write does not wait for it; the
// response still leaves, and the connection is closed only after it has.
TEST(ServeCodec, AResponseLeftToAnotherWriterLeavesBeforeTheClose) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  testutil::Bytes requests;
  {
    rpc::wire::Encoder enc;
    ASSERT_FALSE(enc.Encode(rpc::Request{"Arith.Add", 0}));
    ASSERT_FALSE(enc.Encode(servetest::Args{1, 2}));
    ASSERT_FALSE(enc.Encode(rpc::Request{"Arith.Add", 1}));
    ASSERT_FALSE(enc.Encode(servetest::Args{3, 4}));
    requests.assign(enc.data(), enc.data() + enc.size());
  }
  auto owned = std::make_unique<HeldFirstWriteConn>(requests);
  HeldFirstWriteConn& conn = *owned;
  rpc::streamServerCodec codec(std::move(owned));
  platform::Chan<bool> served(1);
  std::thread serving([&] {
    server->ServeCodec(&codec);
    served.Send(true);
  });
  struct Opener {
    HeldFirstWriteConn& conn;
    std::thread& serving;
    ~Opener() {
      conn.Open();
      serving.join();
    }
  } opener{conn, serving};
  ASSERT_TRUE(conn.AwaitFirstWrite());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (codec.QueuedBytesForTest() == 0) {  // the other response waits for the write side
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  conn.Open();
  ASSERT_TRUE(served.RecvFor(10s).value.has_value());
  EXPECT_EQ(conn.WritesAtClose(), 2);
  rpc::wire::Decoder dec;
  const testutil::Bytes written = conn.Written();
  dec.Append(written.data(), written.size());
  std::map<uint64_t, int64_t> answers;
  for (int i = 0; i < 2; ++i) {
    rpc::Response resp;
    servetest::Reply reply;
    ASSERT_FALSE(dec.Decode(&resp));
    EXPECT_EQ(resp.Error, "");
    ASSERT_FALSE(dec.Decode(&reply));
    answers[resp.Seq] = reply.C;
  }
  EXPECT_EQ(answers, (std::map<uint64_t, int64_t>{{0, 3}, {1, 7}}));
  EXPECT_EQ(dec.Decode(rpc::Value()), platform::ErrEOF());
}

TEST(ServeCodec, APeerThatNeverReadsHoldsAtMostTheBoundOfRequests) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  constexpr int kRequests = rpc::kMaxRequestsInFlight + 200;
  rpc::wire::Encoder enc;
  for (int i = 0; i < kRequests; ++i) {
    rpc::Request req{"Arith.Add", static_cast<uint64_t>(i)};
    ASSERT_TRUE(enc.Encode(req).IsNil());
    ASSERT_TRUE(enc.Encode(Args{i, 1}).IsNil());
  }
  UnreadPeerCodec codec(testutil::Bytes(enc.data(), enc.data() + enc.size()));
  std::thread serving([&] { server->ServeCodec(&codec); });
  rpc::methodType& add = *server->serviceMap().Load("Arith")->method.at("Add");
  // Every task the reader started has run its operation and waits to write.
  ASSERT_TRUE(WaitUntil([&] { return add.NumCalls() == uint64_t{rpc::kMaxRequestsInFlight}; })) << add.NumCalls();
  EXPECT_EQ(codec.read.load(), rpc::kMaxRequestsInFlight);
  // Another connection is served meanwhile.
  platform::Pipe pipe = platform::NewPipe();
  std::thread other([&, c = std::move(pipe.second)]() mutable { server->ServeConn(std::move(c)); });
  auto client = rpc::NewClient(std::move(pipe.first));
  const Args args{6, 7};
  Reply reply;
  EXPECT_EQ(platform::ToString(client->Call("Arith.Mul", &args, &reply)), "<nil>");
  EXPECT_EQ(reply.C, 42);
  (void)client->Close();
  other.join();
  // The stalled reader has read nothing more all the while.
  EXPECT_EQ(codec.read.load(), rpc::kMaxRequestsInFlight);
  EXPECT_EQ(add.NumCalls(), uint64_t{rpc::kMaxRequestsInFlight});
  // Once answers leave, the reader goes on and serves the rest.
  codec.writable.Close();
  serving.join();
  EXPECT_EQ(codec.answered.load(), kRequests);
  EXPECT_LE(codec.most.load(), rpc::kMaxRequestsInFlight);
}

TEST(ServeConn, APeerThatNeverReadsStallsOnlyItsOwnConnectionUntilItGoes) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  platform::Pipe pipe = platform::NewPipe();
  std::thread serving([&, c = std::move(pipe.second)]() mutable { server->ServeConn(std::move(c)); });
  rpc::streamClientCodec sender(std::move(pipe.first));
  constexpr int kRequests = rpc::kMaxRequestsInFlight + 100;
  std::atomic<int> sent{0};
  std::thread writer([&] {
    const Args args{1, 2};
    for (int i = 0; i < kRequests; ++i) {
      rpc::Request req{"Arith.Add", static_cast<uint64_t>(i)};
      if (sender.WriteRequest(&req, &args)) return;
      ++sent;
    }
  });
  rpc::methodType& add = *server->serviceMap().Load("Arith")->method.at("Add");
  ASSERT_TRUE(WaitUntil([&] { return add.NumCalls() >= uint64_t{rpc::kMaxRequestsInFlight}; })) << add.NumCalls();
  {
    platform::Pipe second = platform::NewPipe();
    std::thread other([&, c = std::move(second.second)]() mutable { server->ServeConn(std::move(c)); });
    auto client = rpc::NewClient(std::move(second.first));
    const Args args{6, 7};
    Reply reply;
    EXPECT_EQ(platform::ToString(client->Call("Arith.Mul", &args, &reply)), "<nil>");
    (void)client->Close();
    other.join();
  }
  EXPECT_EQ(add.NumCalls(), uint64_t{rpc::kMaxRequestsInFlight});
  EXPECT_LT(sent.load(), kRequests);  // the sender is held back by its own connection
  // The peer goes: the waiting answers fail, and the connection ends with all its tasks.
  ASSERT_TRUE(sender.Close().IsNil());
  writer.join();
  serving.join();
}

TEST(ServeRequest, HugeHeaderTextsAreNotKeptForReuse) {
  // Served one at a time on this thread, each request's records are back on the free lists when
  // ServeRequest returns (over a connection, the reader would already hold one for its next read).
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  const std::string huge = "Nope." + std::string(16 * 1024, 'x');
  RawConn raw;
  std::thread peer([&] {
    const Args args{1, 1};
    rpc::Request req{huge, 1};
    ASSERT_TRUE(raw.client->WriteRequest(&req, &args).IsNil());
    req = {"Arith.Add", 2};
    ASSERT_TRUE(raw.client->WriteRequest(&req, &args).IsNil());
  });
  std::thread reader([&] {
    rpc::Response resp;
    Reply reply;
    ASSERT_TRUE(raw.client->ReadResponseHeader(&resp).IsNil());
    EXPECT_EQ(resp.Error, "rpc: can't find service " + huge);
    ASSERT_TRUE(raw.client->ReadResponseBody(nullptr).IsNil());
    resp = {};
    ASSERT_TRUE(raw.client->ReadResponseHeader(&resp).IsNil());
    EXPECT_EQ(resp.Error, "");
    ASSERT_TRUE(raw.client->ReadResponseBody(&reply).IsNil());
  });
  auto check = [&] {
    ASSERT_FALSE(server->FreeRequestsForTest().empty());
    ASSERT_FALSE(server->FreeResponsesForTest().empty());
    for (const rpc::Request* r : server->FreeRequestsForTest()) EXPECT_LT(r->ServiceMethod.capacity(), huge.size());
    for (const rpc::Response* r : server->FreeResponsesForTest()) {
      EXPECT_LT(r->ServiceMethod.capacity(), huge.size());
      EXPECT_LT(r->Error.capacity(), huge.size());
    }
  };
  EXPECT_EQ(platform::ToString(server->ServeRequest(raw.server.get())), "rpc: can't find service " + huge);
  check();
  EXPECT_EQ(platform::ToString(server->ServeRequest(raw.server.get())), "<nil>");
  check();
  peer.join();
  reader.join();
}

// Hands out a fixed sequence of accept results, then fails for good as a closed listener does.
class ScriptedListener final : public platform::Listener {
 public:
  explicit ScriptedListener(std::deque<platform::ConnResult> script) : script_(std::move(script)) {}
  platform::ConnResult Accept() override {
    if (script_.empty()) return {nullptr, platform::Error::New(kAddrText + "use of closed network connection")};
    platform::ConnResult next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  platform::Error Close() override { return {}; }
  std::string Addr() const override { return "127.0.0.1:1"; }

  // The accept failure the stream layer reports for errno value `code`.
  static platform::Error Failure(int code) {
    std::string reason = std::strerror(code);
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return platform::Error::New(kAddrText + reason);
  }
  static inline const std::string kAddrText = "accept tcp4 127.0.0.1:1: ";

 private:
  std::deque<platform::ConnResult> script_;
};

TEST(Accept, PassingShortagesAreRetriedAndOnlyAFinalFailureEndsTheLoop) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  platform::Pipe pipe = platform::NewPipe();
  std::deque<platform::ConnResult> script;
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) script.push_back({nullptr, ScriptedListener::Failure(code), code});
  script.push_back({std::move(pipe.second), platform::Error()});
  script.push_back({nullptr, ScriptedListener::Failure(ECONNABORTED), ECONNABORTED});
  ScriptedListener lis(std::move(script));
  testing::internal::CaptureStderr();
  server->Accept(lis);
  const std::string logged = testing::internal::GetCapturedStderr();
  // One line per run of passing failures, then the final one.
  size_t retries = 0;
  for (size_t at = logged.find(" rpc: accept: "); at != std::string::npos; at = logged.find(" rpc: accept: ", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 2u) << logged;
  EXPECT_NE(logged.find(" rpc: accept: " + ScriptedListener::Failure(EMFILE).Text() + "; retrying"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" rpc.Serve: accept:" + ScriptedListener::kAddrText + "use of closed network connection"),
            std::string::npos)
      << logged;
  // The connection accepted between the failures is served.
  auto client = rpc::NewClient(std::move(pipe.first));
  const Args args{4, 5};
  Reply reply;
  EXPECT_EQ(platform::ToString(client->Call("Arith.Mul", &args, &reply)), "<nil>");
  EXPECT_EQ(reply.C, 20);
  (void)client->Close();
}

TEST(Accept, LogsTheFailureAndLeavesServedConnectionsRunning) {
  servetest::Gates gates;
  servetest::Arith arith(&gates);
  auto server = rpc::NewServer();
  ASSERT_TRUE(server->Register(&arith).IsNil());
  platform::ListenResult l = platform::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.err.IsNil());
  testing::internal::CaptureStderr();
  std::thread accepting([&] { server->Accept(*l.listener); });
  rpc::DialResult d = rpc::Dial("tcp", l.listener->Addr());
  ASSERT_TRUE(d.err.IsNil());
  const Args args{4, 5};
  Reply reply;
  // A completed call proves that the connection has been accepted before the listener is closed.
  EXPECT_TRUE(d.client->Call("Arith.Add", &args, &reply).IsNil());
  ASSERT_TRUE(l.listener->Close().IsNil());
  // Joined before the output is read, so the log line of Accept is already written.
  accepting.join();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(" rpc.Serve: accept:accept tcp"), std::string::npos) << logged;
  EXPECT_TRUE(d.client->Call("Arith.Mul", &args, &reply).IsNil());
  EXPECT_EQ(reply.C, 20);
  (void)d.client->Close();
}

}  // namespace
