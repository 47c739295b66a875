#include "network/network.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "network/io_pool.hpp"
#include "platform/http/http.hpp"
#include "ws_test_support.hpp"

namespace {

using wstest::Event;
using wstest::NodeClient;

std::string Url(const wstest::TestServer& s, uint16_t port = 0) {
  return "ws://127.0.0.1:" + std::to_string(port != 0 ? port : s.port) + s.path;
}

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

TEST(WebsocketServer, NumbersClientsFromOneAndNeverReusesANumber) {
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("numbers");
  {
    NodeClient client("sequence", {Url(s), Url(s), Url(s)});
    EXPECT_EQ(client.Wait(), 0);
  }
  ASSERT_TRUE(s.receiver.WaitFor([](const auto& ev) { return CountKind(ev, Event::Kind::Disconnected) == 3; }));
  {
    NodeClient client("sequence", {Url(s)});
    EXPECT_EQ(client.Wait(), 0);
  }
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
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("messages");
  NodeClient client("messages", {Url(s)});
  for (const char* step : {"ok text", "ok binary", "ok fragments", "ok 5000", "ok 20MiB", "ok empty", "closed 1000"}) {
    EXPECT_TRUE(client.Expect(step));
  }
  EXPECT_EQ(client.Wait(), 0);
  auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->data, "websocket: close 1000 (normal)");

  std::string big(20 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) & 0xff);
  const struct {
    int64_t type;
    std::string data;
  } want[] = {{1, "abc"}, {2, std::string("\x00\x01\x02\xff", 4)}, {1, "abcdef"}, {1, std::string(5000, 'x')},
              {2, big}, {1, ""}};
  const auto events = s.receiver.EventsOf(1);
  ASSERT_EQ(events.size(), std::size(want) + 2);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i + 1].kind, Event::Kind::Message);
    EXPECT_EQ(events[i + 1].msgtype, want[i].type);
    EXPECT_TRUE(events[i + 1].data == want[i].data) << events[i + 1].data.size() << " bytes";
  }
}

TEST(WebsocketServer, AnswersPingsItselfAndReportsTheCloseReason) {
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("ping");
  NodeClient client("ping", {Url(s)});
  EXPECT_TRUE(client.Expect("pong hello"));
  // The close reply carries the client's code and no reason.
  EXPECT_TRUE(client.Expect("closed 1000 []"));
  EXPECT_EQ(client.Wait(), 0);
  auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->data, "websocket: close 1000 (normal): bye");
  EXPECT_EQ(CountKind(s.receiver.EventsOf(1), Event::Kind::Message), 0u);
}

TEST(WebsocketServer, DroppedConnectionIsAnAbnormalClosure) {
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("drop");
  NodeClient client("drop", {Url(s)});
  ASSERT_TRUE(client.Expect("open"));
  ASSERT_EQ(s.receiver.WaitConnected(0), 1u);
  client.Command("drop");
  EXPECT_TRUE(client.Expect("dropped"));
  auto gone = s.receiver.WaitEvent(Event::Kind::Disconnected, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->data, "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(client.Wait(), 0);
}

TEST(WebsocketServer, SendMsgKeepsOrderAndRefusesUnknownAndGoneClients) {
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("order");
  EXPECT_FALSE(s.server.SendMsg(1, network::kTextMessage, "nobody yet"));
  NodeClient client("receive", {Url(s)});
  ASSERT_TRUE(client.Expect("open"));
  const uint64_t id = s.receiver.WaitConnected(0);
  ASSERT_EQ(id, 1u);
  std::string want;
  for (int i = 0; i < 200; ++i) {
    const std::string m = "m" + std::to_string(i);
    ASSERT_TRUE(s.server.SendMsg(id, network::kTextMessage, m));
    want += (i == 0 ? "" : ",") + m;
  }
  client.Command("expect 200");
  EXPECT_TRUE(client.Expect("got " + want));
  EXPECT_TRUE(client.Expect("closed"));
  EXPECT_EQ(client.Wait(), 0);
  ASSERT_TRUE(s.receiver.WaitEvent(Event::Kind::Disconnected, id));
  EXPECT_FALSE(s.server.SendMsg(id, network::kTextMessage, "gone"));
  EXPECT_FALSE(s.server.SendMsg(12345, network::kTextMessage, "never given"));
}

TEST(WebsocketServer, FullQueueRefusesAtOnceAndDrainsWhenTheClientReadsAgain) {
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("full");
  NodeClient client("stall", {Url(s)});
  ASSERT_TRUE(client.Expect("paused"));
  const uint64_t id = s.receiver.WaitConnected(0);
  ASSERT_EQ(id, 1u);
  // The socket buffers fill first, then the queue: after that every send is refused at once.
  const std::string payload(16 * 1024, 'q');
  int queued = 0;
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) {
    if (s.server.SendMsg(id, network::kBinaryMessage, payload)) {
      ++queued;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the queue never filled";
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
  EXPECT_GT(refusedAgain, 900);
  client.Command("expect " + std::to_string(queued));
  EXPECT_TRUE(client.Expect("drained " + std::to_string(queued)));
  EXPECT_TRUE(client.Expect("closed"));
  EXPECT_EQ(client.Wait(), 0);
}

TEST(WebsocketServer, BlockedReceiverCallDelaysOnlyItsOwnClient) {
  SKIP_WITHOUT_NODE();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto& s = wstest::StartServer("blocking", [released, timedOut](network::IWebsocketServer&, uint64_t, int64_t,
                                                                  const std::string& data) {
    if (data == "block" && released.wait_for(wstest::kDeadline) != std::future_status::ready) *timedOut = true;
    return false;
  });
  NodeClient client("blocking", {Url(s)});
  // Client 1's first message holds its receiver call until client 2 has had all its echoes.
  EXPECT_TRUE(client.Expect("b-done"));
  release.set_value();
  EXPECT_TRUE(client.Expect("a-done"));
  EXPECT_EQ(client.Wait(), 0);
  EXPECT_FALSE(*timedOut);
  ASSERT_TRUE(s.receiver.WaitFor([](const auto& ev) { return CountKind(ev, Event::Kind::Disconnected) == 2; }));
  const auto a = s.receiver.EventsOf(1);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[1].data, "block");
  EXPECT_EQ(a[2].data, "after");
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
  ASSERT_TRUE(s.receiver.WaitFor([contexts](const auto& ev) { return CountKind(ev, Event::Kind::Message) == contexts; }));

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
  SKIP_WITHOUT_NODE();
  auto& s = wstest::StartServer("second");
  platform::http::Server other(nullptr);
  ASSERT_FALSE(other.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)other.Serve(); });
  const uint16_t otherPort = wstest::PortOf(other.Addr());
  {
    NodeClient client("sequence", {Url(s), Url(s, otherPort), Url(s)});
    EXPECT_EQ(client.Wait(), 0);
  }
  ASSERT_TRUE(s.receiver.WaitFor([](const auto& ev) { return CountKind(ev, Event::Kind::Disconnected) == 3; }));
  EXPECT_EQ(ConnectedIds(s.receiver), (std::vector<uint64_t>{1, 2, 3}));
  {
    NodeClient client("receive", {Url(s, otherPort)});
    ASSERT_TRUE(client.Expect("open"));
    ASSERT_EQ(s.receiver.WaitConnected(3), 4u);
    ASSERT_TRUE(s.server.SendMsg(4, network::kTextMessage, "via the other port"));
    client.Command("expect 1");
    EXPECT_TRUE(client.Expect("got via the other port"));
    EXPECT_EQ(client.Wait(), 0);
  }
  other.Close();
  serving.join();
}

}  // namespace
