#pragma once
// Public. The WebSocket front end: a server that upgrades requests for one path of the process-wide
// HTTP router, numbers its clients, hands every whole message to a receiver and writes queued
// messages to each client in order.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/system/error_code.hpp>

#include "platform/mutex.hpp"
#include "platform/annotations.hpp"
#include "platform/error.hpp"

namespace platform::http {
class ResponseWriter;
struct Request;
}  // namespace platform::http

namespace network {

// Message types: the WebSocket data frame types.
inline constexpr int64_t kTextMessage = 1;
inline constexpr int64_t kBinaryMessage = 2;

// The messages a client's queue holds before SendMsg refuses more.
inline constexpr size_t kClientQueueCapacity = 1024;

// The handle a receiver gets with every call: the server itself. An interface: no data.
class IWebsocketServer {
 public:
  IWebsocketServer() = default;
  IWebsocketServer(const IWebsocketServer&) = delete;
  IWebsocketServer& operator=(const IWebsocketServer&) = delete;
  virtual ~IWebsocketServer() = default;

  // Queues `msg` for client `clientid` as a message of `messageType`; the bytes are handed over,
  // not copied. True when queued (not when delivered); false when no connected client has that
  // number or its queue already holds kClientQueueCapacity messages. Never waits. Thread-safe,
  // except from inside OnDisconnect (see IMessageReceiver).
  virtual bool SendMsg(uint64_t clientid, int64_t messageType, std::string msg) = 0;
};

// What the application supplies to hear of clients. One receiver serves every client, so it must
// be thread-safe: calls for different clients run at the same time. For one client the calls come
// in order: OnConnected, OnRecvMsg per message, OnDisconnect once. A call may block; that delays
// only its own client, and the others served by its I/O thread for a couple of milliseconds, until
// another thread takes them over. An interface: no data.
class IMessageReceiver {
 public:
  IMessageReceiver() = default;
  IMessageReceiver(const IMessageReceiver&) = delete;
  IMessageReceiver& operator=(const IMessageReceiver&) = delete;
  virtual ~IMessageReceiver() = default;

  // A client has been numbered and added; its messages follow.
  virtual void OnConnected(IWebsocketServer& webServer, uint64_t clientid) = 0;
  // The client is gone; `err` is why its read failed ("websocket: close 1000 (normal)", ...).
  // Runs with the server's lock held: it must not call SendMsg, nor wait for anything that does.
  virtual void OnDisconnect(IWebsocketServer& webServer, uint64_t clientid, platform::Error err) = 0;
  // One whole message (fragments joined) of type kTextMessage or kBinaryMessage; `data` is the
  // receiver's to keep.
  virtual void OnRecvMsg(IWebsocketServer& webServer, uint64_t clientid, int64_t msgtype, std::string data) = 0;
};

// One outgoing message. A value.
struct WSMessage {
  int64_t msgtype = 0;    // the message type to write
  std::string bwritemsg;  // the payload, as the sender handed it over

  friend bool operator==(const WSMessage&, const WSMessage&) = default;
};

// One connected client: its connection, its strand and its queue (network/ws_client.hpp).
class WSClient;

// The clients are held in shards, each with a lock of its own, so that sends to different clients
// meet on no lock.
inline constexpr size_t kClientShards = 64;

struct alignas(64) ClientShard {
  platform::Mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<WSClient>> clients GUARDED_BY(mutex);
};

// The WebSocket endpoint. Held by value by its service and kept for the life of the process: its
// handler stays installed on the process-wide router and its clients refer to it.
// Thread-safe: the receiver's calls and SendMsg may come from any thread. `locker` guards the
// counter and is held to number and add a client, and to remove one together with its
// OnDisconnect; a send takes only its client's shard lock, for one lookup and one queue put.
class WebsocketServer final : public IWebsocketServer {
 public:
  WebsocketServer() = default;
  ~WebsocketServer() override;
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;

  // Stores the settings, makes the client table empty and installs the handler for `pattern` on the
  // process-wide router, which every listener of that router then serves. `messageReciver` is not
  // owned and must outlive the server. A second handler for one path stops the process with
  // "http: multiple registrations for " + pattern. Call once.
  void Init(std::string pattern, uint16_t port, IMessageReceiver* messageReciver, bool bEnableCompression);
  // Starts the listener on every interface at `port` in a thread of its own and returns at once.
  // When it cannot serve (the port is taken), the error's text is printed without a line break.
  void Start();
  // Does nothing: the listener and the clients last until the process ends.
  void Stop();

  bool SendMsg(uint64_t clientid, int64_t messageType, std::string msg) override;

  // Starts the reader of one client, on the client's strand: it hands each message to the receiver
  // and, when a read fails, closes the connection, removes the client and calls OnDisconnect.
  void OnConnected(std::shared_ptr<WSClient> pclient);

  // The listener's bound address ("ip:port"), waiting at most `timeout` for Start's thread to bind;
  // empty when it has not bound (not started, or failed). For callers that start on port 0.
  std::string ListenAddr(std::chrono::milliseconds timeout) const;

 private:
  struct ReadDone;
  void startListen();
  void wsHandler(platform::http::ResponseWriter& w, const platform::http::Request& r);
  // The reader's steps, on the client's strand.
  void ReadNext(const std::shared_ptr<WSClient>& client);
  void OnRead(const std::shared_ptr<WSClient>& client, boost::system::error_code ec, size_t n);
  void Deliver(const std::shared_ptr<WSClient>& client, std::string data);
  // The end of a client whose read failed with `readEc` (or that failed itself): closes the
  // connection, removes the client with its OnDisconnect and closes its queue. Once per client.
  void EndClient(const std::shared_ptr<WSClient>& client, const boost::system::error_code& readEc);
  // Removes the client and calls OnDisconnect, under `locker`; only the call that removes it reports.
  void RemoveClient(uint64_t clientid, const platform::Error& err);
  ClientShard& ShardOf(uint64_t clientid) { return mapClient[clientid % kClientShards]; }

  std::string wsUri;  // read by nothing; kept for the record's shape
  std::string pattern;
  uint16_t port = 0;
  bool bEnableCompression = false;  // stored only: compression is never offered
  IMessageReceiver* messageReciver = nullptr;

  platform::Mutex locker;
  uint64_t maxClientid GUARDED_BY(locker) = 0;  // the last number given; only grows
  // The connected clients; a client is added and removed with `locker` held as well as its shard's.
  std::array<ClientShard, kClientShards> mapClient;

  // The listener's bound address, published by its thread for ListenAddr.
  mutable platform::Mutex listenMutex_;
  mutable std::condition_variable listenBound_;
  std::string listenAddr_ GUARDED_BY(listenMutex_);
  bool listenDone_ GUARDED_BY(listenMutex_) = false;  // bound or failed
};

}  // namespace network
