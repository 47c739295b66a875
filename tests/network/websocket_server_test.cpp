/*
 * Runs a WebSocket server in this process and checks it from both ends: what clients get over
 * loopback, and what the server's receiver hears as events. A test starts a server under its own
 * name, connects clients, and then compares their replies with the recorded Connected, Message and
 * Disconnected events. Server and client run at their own pace, so the tests wait for an event
 * before they read the event list or rely on a client being gone. Client numbers start at 1 for
 * each started server, which lets the tests name clients by fixed ids.
 */
#include "network/network.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "network/io_pool.hpp"
#include "platform/http/http.hpp"
#include "node_client.hpp"
#include "tests/support/ws_client.hpp"
#include "ws_test_support.hpp"

namespace {

namespace websocket = boost::beast::websocket;
using testsupport::WsClient;
using wstest::Event;
using wstest::NodeClient;

// The ids come in the order the connections were reported, so comparing with {1, 2, 3} checks the
// numbering and its order together.
std::vector<uint64_t> ConnectedIds(wstest::RecordingReceiver& r) {
  std::vector<uint64_t> ids;
  for (const Event& e : r.Events()) {
    if (e.kind == Event::Kind::Connected) ids.push_back(e.clientid);
  }
  return ids;
}

size_t CountKind(const std::vector<Event>& events, Event::Kind kind) {
  size_t n = 0;
  for (const Event& e : events) n += e.kind == kind;
  return n;
}

// Opens a client on `port` and closes it normally, once per port, one after another.
void OpenAndClose(const wstest::TestServer& s, const std::vector<uint16_t>& ports) {
  for (const uint16_t port : ports) {
    WsClient client(port, s.path);
    // An ASSERT that fails here leaves just this helper, not the calling test. The callers then
    // wait for a count of disconnects, which a client that never connected cannot add to.
    ASSERT_TRUE(client.Ok()) << client.Error().message();
    const auto closed = client.Close(websocket::close_code::normal);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
  }
}

// The messages of the delivery tests: their type, and their frames (one, or the fragments of one).
struct Sample {
  const char* name;
  // 1 is text and 2 is binary, as in the WebSocket opcodes; it is compared directly with the
  // msgtype the receiver was given.
  int64_t type;
  // More than one entry means one message cut into fragments: {"ab", "cd", "ef"} must be delivered
  // once, as "abcdef".
  std::vector<std::string> frames;
  std::string Whole() const {
    std::string out;
    for (const std::string& f : frames) out += f;
    return out;
  }
};

const std::vector<Sample>& Samples() {
  // Built on first use and never destroyed, so references to the samples hold until the process
  // exits and the 20 MiB string is made once.
  static const auto* samples = [] {
    std::string big(20 * 1024 * 1024, '\0');
    // The pattern runs through all 256 byte values before it repeats, because 7 is odd: 0, 7, 14,
    // and at i = 37, 259 & 0xff = 3. Bytes lost or moved within a block of 256 therefore show up
    // in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) & 0xff);
    // The binary sample gives its length of 4 because it starts with a zero byte, at which a plain
    // C string would end.
    return new std::vector<Sample>{{"text", 1, {"abc"}},
                                   {"binary", 2, {std::string("\x00\x01\x02\xff", 4)}},
                                   {"fragments", 1, {"ab", "cd", "ef"}},
                                   {"5000", 1, {std::string(5000, 'x')}},
                                   {"20MiB", 2, {big}},
                                   {"empty", 1, {""}}};
  }();
  return *samples;
}

// What the receiver heard of client `id` that sent every sample in turn and then closed normally.
void ExpectSamplesDelivered(wstest::RecordingReceiver& receiver, uint64_t id) {
  auto gone = receiver.WaitEvent(Event::Kind::Disconnected, id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->data, "websocket: close 1000 (normal)");
  const auto events = receiver.EventsOf(id);
  // One Connected, the messages, one Disconnected: six samples make 8 events, with sample i at
  // index i + 1. This must be an ASSERT, since a shorter list would be indexed past its end below.
  ASSERT_EQ(events.size(), Samples().size() + 2);
  for (size_t i = 0; i < Samples().size(); ++i) {
    SCOPED_TRACE(Samples()[i].name);
    EXPECT_EQ(events[i + 1].kind, Event::Kind::Message);
    EXPECT_EQ(events[i + 1].msgtype, Samples()[i].type);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 20 MiB of data.
    EXPECT_TRUE(events[i + 1].data == Samples()[i].Whole()) << events[i + 1].data.size() << " bytes";
  }
}

TEST(WebsocketServer, NumbersClientsFromOneAndNeverReusesANumber) {
  auto& s = wstest::StartServer("numbers");
  OpenAndClose(s, {s.port, s.port, s.port});
  // The client's close can complete before the receiver is told of it, so the event list is read
  // only after the disconnects are in.
  ASSERT_TRUE(s.receiver.WaitFor([](const auto& ev) { return CountKind(ev, Event::Kind::Disconnected) == 3; }));
  OpenAndClose(s, {s.port});
  ASSERT_TRUE(s.receiver.WaitFor([](const auto& ev) { return CountKind(ev, Event::Kind::Disconnected) == 4; }));
  EXPECT_EQ(ConnectedIds(s.receiver), (std::vector<uint64_t>{1, 2, 3, 4}));
  for (uint64_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    const auto events = s.receiver.EventsOf(id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event::Kind::Connected);
    EXPECT_EQ(events[1].kind, Event::Kind::Disconnected);
    EXPECT_EQ(events[1].data, "websocket: close 1000 (normal)");
  }
}

TEST(WebsocketServer, DeliversWholeMessagesOfEveryKindAndSize) {
  auto& s = wstest::StartServer("messages");
  WsClient client(s.port, s.path);
  ASSERT_TRUE(client.Ok()) << client.Error().message();
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    for (size_t i = 0; i < sample.frames.size(); ++i) {
      // The last argument marks the final fragment. For "fragments" it is false, false, true, and
      // a single echo must follow the third send.
      ASSERT_TRUE(client.Send(sample.frames[i], sample.type == 2, i + 1 == sample.frames.size()));
    }
    auto echo = client.Read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->binary, sample.type == 2);
    EXPECT_TRUE(echo->data == sample.Whole()) << echo->data.size() << " bytes";
  }
  const auto closed = client.Close(websocket::close_code::normal);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  ExpectSamplesDelivered(s.receiver, 1);
}

// The same messages from the ws package of Node.js: a common client interoperates.
TEST(WebsocketServer, ACommonClientInteroperates) {
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("interop");
  NodeClient client("messages", {"ws://127.0.0.1:" + std::to_string(s.port) + s.path});
  // Expect skips lines until it finds the wanted one, so the script must report the samples in
  // this order and under these same names.
  for (const Sample& sample : Samples()) EXPECT_TRUE(client.Expect(std::string("ok ") + sample.name));
  EXPECT_TRUE(client.Expect("closed 1000"));
  // Wait reads the output to its end before it reaps the process, so it comes after the last
  // expected line.
  EXPECT_EQ(client.Wait(), 0);
  ExpectSamplesDelivered(s.receiver, 1);
}

TEST(WebsocketServer, AnswersPingsItselfAndReportsTheCloseReason) {
  auto& s = wstest::StartServer("ping");
  WsClient client(s.port, s.path);
  ASSERT_TRUE(client.Ok()) << client.Error().message();
  EXPECT_EQ(client.Ping("hello").value_or("(no pong)"), "hello");
  // The close reply carries the client's code and no reason.
  const auto closed = client.Close(websocket::close_code::normal, "bye");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(std::string(closed->reason.data(), closed->reason.size()), "");
  auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->data, "websocket: close 1000 (normal): bye");
  // The ping was answered without the receiver hearing of it.
  EXPECT_EQ(CountKind(s.receiver.EventsOf(1), Event::Kind::Message), 0u);
}

TEST(WebsocketServer, DroppedConnectionIsAnAbnormalClosure) {
  auto& s = wstest::StartServer("drop");
  WsClient client(s.port, s.path);
  ASSERT_TRUE(client.Ok()) << client.Error().message();
  // WaitConnected takes a position counted from 0 and gives the id of that client, so the first
  // one is 1.
  ASSERT_EQ(s.receiver.WaitConnected(0), 1u);
  // No close frame is sent, which is why the receiver gets code 1006 and not a code from the
  // client.
  client.Drop();
  auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->data, "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WebsocketServer, SendMsgKeepsOrderAndRefusesUnknownAndGoneClients) {
  auto& s = wstest::StartServer("order");
  EXPECT_FALSE(s.server.SendMsg(1, network::kTextMessage, "nobody yet"));
  WsClient client(s.port, s.path);
  ASSERT_TRUE(client.Ok()) << client.Error().message();
  const uint64_t id = s.receiver.WaitConnected(0);
  ASSERT_EQ(id, 1u);
  std::string want;
  for (int i = 0; i < 200; ++i) {
    const std::string m = "m" + std::to_string(i);
    ASSERT_TRUE(s.server.SendMsg(id, network::kTextMessage, m));
    // The commas keep the message boundaries visible, so one comparison shows a lost, doubled,
    // merged or reordered message.
    want += (i == 0 ? "" : ",") + m;
  }
  std::string got;
  for (int i = 0; i < 200; ++i) {
    auto m = client.Read();
    ASSERT_TRUE(m) << "message " << i << " never came";
    got += (i == 0 ? "" : ",") + m->data;
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(client.Close(websocket::close_code::normal));
  // The id may still be known until the disconnect is reported; without this wait the refusal
  // below would depend on timing.
  ASSERT_TRUE(s.receiver.WaitEvent(Event::Kind::Disconnected, id));
  EXPECT_FALSE(s.server.SendMsg(id, network::kTextMessage, "gone"));
  EXPECT_FALSE(s.server.SendMsg(12345, network::kTextMessage, "never given"));
}

TEST(WebsocketServer, FullQueueRefusesAtOnceAndDrainsWhenTheClientReadsAgain) {
  auto& s = wstest::StartServer("full");
  // The client reads nothing until it is told to drain.
  WsClient client(s.port, s.path);
  ASSERT_TRUE(client.Ok()) << client.Error().message();
  const uint64_t id = s.receiver.WaitConnected(0);
  ASSERT_EQ(id, 1u);
  // The socket buffers fill first, then the queue: after that every send is refused at once.
  const std::string payload(16 * 1024, 'q');
  int queued = 0;
  bool refused = false;
  // The bound ends the loop if nothing is ever refused: 100000 sends of 16 KiB are about 1.5 GiB.
  for (int i = 0; i < 100000 && !refused; ++i) {
    if (s.server.SendMsg(id, network::kBinaryMessage, payload)) {
      ++queued;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  // The count includes what the socket buffers took as well as what waits in the queue, so it may
  // exceed the capacity but not fall below it.
  EXPECT_GE(queued, static_cast<int>(network::kClientQueueCapacity));
  // The writer may still finish a write the kernel takes late and free a slot, so a later send can be
  // accepted now and then; but while the client stalls, sends keep being refused, and every accepted one
  // must still arrive.
  int refusedAgain = 0;
  for (int i = 0; i < 1000; ++i) {
    if (s.server.SendMsg(id, network::kBinaryMessage, payload)) {
      ++queued;
    } else {
      ++refusedAgain;
    }
  }
  // Leaves room for at most 99 late acceptances out of 1000.
  EXPECT_GT(refusedAgain, 900);
  int drained = 0;
  while (drained < queued && client.Read()) ++drained;
  // The loop stops at the number accepted, so a surplus message is left for the Pending check
  // after the close.
  EXPECT_EQ(drained, queued);
  EXPECT_TRUE(client.Close(websocket::close_code::normal));
  EXPECT_EQ(client.Pending(), 0u) << "more messages arrived than were queued";
}

TEST(WebsocketServer, BlockedReceiverCallDelaysOnlyItsOwnClient) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds the flag and the future by value, so it stays valid even if it runs after
  // the test body has returned.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto& s = wstest::StartServer("blocking", [released, timedOut](network::IWebsocketServer&, uint64_t, int64_t,
                                                                  const std::string& data) {
    // The wait has a deadline so that a stalled server fails the test and does not hang it.
    // Returning false leaves the usual echo in place, which is why "block" is read back later.
    if (data == "block" && released.wait_for(wstest::kDeadline) != std::future_status::ready) *timedOut = true;
    return false;
  });
  WsClient a(s.port, s.path);
  ASSERT_TRUE(a.Ok()) << a.Error().message();
  WsClient b(s.port, s.path);
  ASSERT_TRUE(b.Ok()) << b.Error().message();
  // Client 1's first message holds its receiver call until client 2 has had all its echoes.
  ASSERT_TRUE(a.Send("block"));
  // Sent while the first call is still held; it must wait its turn and be echoed second.
  ASSERT_TRUE(a.Send("after"));
  for (int i = 0; i < 50; ++i) {
    const std::string m = "b" + std::to_string(i);
    ASSERT_TRUE(b.Send(m));
    auto echo = b.Read();
    ASSERT_TRUE(echo) << "client 2 was stalled by client 1's receiver";
    EXPECT_EQ(echo->data, m);
  }
  release.set_value();
  for (const char* want : {"block", "after"}) {
    auto echo = a.Read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, want);
  }
  EXPECT_TRUE(a.Close(websocket::close_code::normal));
  EXPECT_TRUE(b.Close(websocket::close_code::normal));
  EXPECT_FALSE(*timedOut);
  ASSERT_TRUE(s.receiver.WaitFor([](const auto& ev) { return CountKind(ev, Event::Kind::Disconnected) == 2; }));
  const auto events = s.receiver.EventsOf(1);
  // Connected, "block", "after", Disconnected.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].data, "block");
  EXPECT_EQ(events[2].data, "after");
  EXPECT_EQ(CountKind(s.receiver.EventsOf(2), Event::Kind::Message), 50u);
}

TEST(WebsocketServer, ReceiversBlockedOnEveryIoThreadStallNoOtherClient) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto& s = wstest::StartServer("everythread", [released, timedOut](network::IWebsocketServer&, uint64_t, int64_t,
                                                                     const std::string& data) {
    if (data == "block" && released.wait_for(wstest::kDeadline) != std::future_status::ready) *timedOut = true;
    return false;
  });
  // Clients get the I/O contexts in turn, so one blocked call per client holds every I/O thread.
  const size_t contexts = network::internal::ClientContexts();
  std::vector<std::unique_ptr<wstest::RawConn>> blocked;
  for (size_t i = 0; i < contexts; ++i) {
    blocked.push_back(wstest::Upgraded(s));
    ASSERT_EQ(s.receiver.WaitConnected(i), i + 1);
    ASSERT_TRUE(blocked.back()->Send(wstest::ClientFrame(0x1, "block")));
  }
  // Past this point each blocked client has its message with the receiver, and nothing has
  // released the calls yet.
  ASSERT_TRUE(s.receiver.WaitFor([contexts](const auto& ev) { return CountKind(ev, Event::Kind::Message) == contexts; }));

  // One client more than there are contexts, so it has to share a context whose thread is held.
  auto other = wstest::Upgraded(s);
  for (const char* text : {"through", "and through"}) {
    ASSERT_TRUE(other->Send(wstest::ClientFrame(0x1, text)));
    auto echo = other->ReadFrame();
    ASSERT_TRUE(echo) << "a client was stalled by the others' receivers";
    EXPECT_EQ(echo->payload, text);
  }
  release.set_value();
  for (auto& conn : blocked) {
    auto echo = conn->ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "block");
  }
  EXPECT_FALSE(*timedOut);
  // The threads added for the blocked calls have left again, and no context lost its own.
  for (size_t i = 0; i < contexts; ++i) {
    auto conn = wstest::Upgraded(s);
    ASSERT_TRUE(conn->Send(wstest::ClientFrame(0x1, "after")));
    auto echo = conn->ReadFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "after");
  }
}

TEST(WebsocketServer, SecondListenerOfTheRouterJoinsTheSameTableAndNumbering) {
  auto& s = wstest::StartServer("second");
  platform::http::Server other(nullptr);
  // Listen returns an error, so false means success. Port 0 lets the system choose, and the real
  // port is read from Addr.
  ASSERT_FALSE(other.Listen("127.0.0.1:0"));
  // Serve blocks until Close, so it needs a thread of its own.
  std::thread serving([&] { (void)other.Serve(); });
  const uint16_t otherPort = wstest::PortOf(other.Addr());
  OpenAndClose(s, {s.port, otherPort, s.port});
  ASSERT_TRUE(s.receiver.WaitFor([](const auto& ev) { return CountKind(ev, Event::Kind::Disconnected) == 3; }));
  EXPECT_EQ(ConnectedIds(s.receiver), (std::vector<uint64_t>{1, 2, 3}));
  {
    WsClient client(otherPort, s.path);
    EXPECT_TRUE(client.Ok()) << client.Error().message();
    EXPECT_EQ(s.receiver.WaitConnected(3), 4u);
    // The client came in through the other listener, yet the first server finds it by id: the
    // table belongs to the handler, not to a port.
    EXPECT_TRUE(s.server.SendMsg(4, network::kTextMessage, "via the other port"));
    auto m = client.Read();
    // These checks do not return early, so a failure still reaches Close and join; a missing
    // message is therefore replaced by a text and not dereferenced.
    EXPECT_EQ(m ? m->data : "(no message)", "via the other port");
    EXPECT_TRUE(client.Close(websocket::close_code::normal));
  }
  // Close makes Serve return, which lets join finish. Destroying a std::thread that was not joined
  // would end the whole process.
  other.Close();
  serving.join();
}

}  // namespace
