#pragma once
// Public (through rpc/rpc.hpp). The call server: a registry of named services whose callable
// operations the export rule selects at registration, and the serving of connections, one reader
// per connection and one task per request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/annotations.hpp"
#include "platform/error.hpp"
#include "platform/wait_group.hpp"
#include "platform/stream.hpp"
#include "rpc/client.hpp"
#include "rpc/codec.hpp"
#include "rpc/type_attrs.hpp"
#include "rpc/operations.hpp"

namespace platform::http {
class ResponseWriter;
struct Request;
}  // namespace platform::http

namespace rpc {

class Server;

// The most requests that one connection may have read and not yet answered. At the bound the
// connection's reader stops reading until one of them has written its response, so a peer that
// sends calls and never reads the replies stalls only its own connection (TCP then holds its
// further requests back) and holds at most this many request tasks, each a thread, of the node.
// An operation that calls back over the connection it was called on counts against the same bound.
inline constexpr int kMaxRequestsInFlight = 1024;

// One callable operation of a registered service. Made at registration and never changed
// afterwards except its call counter. Thread-safe.
class methodType {
 public:
  methodType(detail::Method m, const detail::TypeAttrs* argType, const detail::TypeAttrs* replyType)
      : method(std::move(m)), ArgType(argType), ReplyType(replyType) {}
  methodType(const methodType&) = delete;
  methodType& operator=(const methodType&) = delete;

  // The record's own mutex, which guards the call counter.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // The invocations started so far (raised before each runs). Thread-safe.
  uint64_t NumCalls();

  const detail::Method method;
  const detail::TypeAttrs* const ArgType;    // a pointer type or a value type
  const detail::TypeAttrs* const ReplyType;  // always a pointer type

 private:
  friend class service;
  std::mutex mutex_;
  uint64_t numCalls GUARDED_BY(mutex_) = 0;
};

// One registered object with its callable operations. Immutable once stored in a registry.
class service {
 public:
  service() = default;
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  std::string name;                 // the name it is registered under
  std::shared_ptr<void> rcvr;       // the object (not owned when registered through a pointer)
  const detail::TypeAttrs* typ = nullptr;  // its run-time type (the pointer type for a pointer)
  std::unordered_map<std::string, std::shared_ptr<methodType>> method;

  // Runs one request on the caller's thread: counts the call, invokes the operation with the
  // receiver, argument and reply, writes the response and puts the request back on the free list.
  // Lowers `wg` (when given) on the way out. An operation that throws is answered with an error
  // response naming it and the exception's text. With `later`, the response may be left to the
  // thread that is writing (see ServerCodec::WriteResponseLater): call then returns true without
  // lowering `wg`, and later->Written runs once the response has left.
  bool call(Server* server, std::mutex* sending, platform::WaitGroup* wg, methodType* mtype,
            std::unique_ptr<Request> req, detail::ValuePtr argv, detail::ValuePtr replyv, ServerCodec* codec,
            WriteCompletion* later = nullptr);
};

namespace detail {

// An object offered for registration: held as a run-time value with its type and the operation
// tables of that type and of a pointer to it.
struct Receiver {
  std::shared_ptr<void> object;
  const TypeAttrs* typ = nullptr;
  std::string typeName;               // the name of the type, after one pointer level
  MethodTable (*table)() = nullptr;   // the operations of `typ`
  MethodTable (*pointerTable)() = nullptr;  // the operations of a pointer to `typ`

  template <class T>
  static Receiver Of(T* object) {
    // Not owned: registered objects live as long as the process.
    return {std::shared_ptr<void>(std::shared_ptr<void>(), static_cast<void*>(object)), &AttrsOf<T*>(),
            AttrsOf<T>().Name(), &BuildTable<T, true>, [] { return MethodTable{}; }};
  }
  template <class T>
    requires(!std::is_pointer_v<T>)
  static Receiver Of(T object) {
    return {std::make_shared<T>(std::move(object)), &AttrsOf<T>(), AttrsOf<T>().Name(), &BuildTable<T, false>,
            &BuildTable<T, true>};
  }
};

// The registry: a map for many readers and rare writers. Readers load one pointer to an immutable
// map; a writer copies the map, adds its entry and publishes the copy. Superseded maps are kept,
// since the registry only grows and a reader may still hold one: the memory cost is quadratic in
// the number of services, which are a handful.
class ServiceMap {
 public:
  ServiceMap();
  ServiceMap(const ServiceMap&) = delete;
  ServiceMap& operator=(const ServiceMap&) = delete;

  using Map = std::unordered_map<std::string, std::shared_ptr<service>>;

  // The service under `name`, or null. Lock-free. Thread-safe.
  std::shared_ptr<service> Load(std::string_view name) const;
  // Stores `svc` under `name` unless an entry exists; returns the entry found, or null when stored.
  // One indivisible step. Thread-safe.
  std::shared_ptr<service> LoadOrStore(const std::string& name, std::shared_ptr<service> svc);
  // Every entry at this moment, in no defined order. Thread-safe.
  void Range(const std::function<void(const std::string&, const std::shared_ptr<service>&)>& fn) const;

 private:
  std::atomic<const Map*> current_;
  std::mutex writeMutex_;
  std::vector<std::unique_ptr<const Map>> maps_ GUARDED_BY(writeMutex_);  // every map published
};

}  // namespace detail

// The callable operations of an object, captured where its concrete type is known, so that the
// object can be registered later through a pointer to one of its bases (a service through its
// IService). A value; it does not own the object, which must outlive every server it is
// registered with. An empty one (made by default) registers nothing.
class Operations {
 public:
  Operations() = default;
  template <class T>
  static Operations Of(T* object) {
    Operations ops;
    if (object != nullptr) ops.receiver_ = detail::Receiver::Of(object);
    return ops;
  }
  bool Empty() const { return receiver_.typ == nullptr; }

 private:
  friend class Server;
  detail::Receiver receiver_;
};

// The call server. Thread-safe; an entity, shared by reference. Connections that Accept starts
// hold a reference to a server made by NewServer; one made otherwise must outlive them.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `rcvr` under the name of its type. `rcvr` is a pointer to an object that outlives
  // the server, or an object that the server copies (which then offers only its const operations).
  template <class T>
  [[nodiscard]] platform::Error Register(T rcvr) {
    return register_(detail::Receiver::Of(std::move(rcvr)), "", false);
  }
  // Registers `rcvr` under `name`, which may be any non-empty text.
  template <class T>
  [[nodiscard]] platform::Error RegisterName(std::string name, T rcvr) {
    return register_(detail::Receiver::Of(std::move(rcvr)), std::move(name), true);
  }
  // Registers the object that `ops` was captured from under `name`, with the operations of its
  // concrete type. Empty `ops` give "rpc.Register: no object".
  [[nodiscard]] platform::Error RegisterName(std::string name, const Operations& ops);

  // Serves `conn` through a streamServerCodec (ServeCodec). Blocks until the connection has ended
  // and the stream is closed.
  void ServeConn(std::unique_ptr<platform::Conn> conn);
  // Serves one connection until a request header cannot be read, then waits for its running
  // requests and closes the codec. Blocks until then. Reads no further while kMaxRequestsInFlight
  // requests of the connection are unanswered. An exception from the codec (no memory, say) ends
  // the connection with a log line, as a failed read does.
  void ServeCodec(ServerCodec* codec);
  // Reads one request from `codec` and serves it on the caller's thread; leaves the codec open. An
  // exception from the codec is returned as an error.
  [[nodiscard]] platform::Error ServeRequest(ServerCodec* codec);

  // Accepts connections, serving each with ServeConn on a thread of its own, until accepting fails
  // for good; then logs "rpc.Serve: accept:" and the error, and returns. Connections accepted before
  // go on. A passing shortage (descriptors, memory, buffers, an aborted connection) is logged once
  // and retried after a pause that grows to a second; a connection that gets no thread is closed
  // with a log line.
  void Accept(platform::Listener& lis);

  // The HTTP transport. Any method but "CONNECT" gets the reply 405 "405 must CONNECT\n". A CONNECT
  // takes the connection over, writes "HTTP/1.0 " + connected + "\n\n" and serves it as ServeConn
  // does, blocking until it ends; a failed take-over is logged ("rpc hijacking <addr>: <error>").
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& req);
  // Installs ServeHTTP under `rpcPath` and the debug page under `debugPath` on the process-wide
  // router, for good. A path already taken there, or an empty one, stops the process with the
  // router's text. The server must then live as long as the process.
  void HandleHTTP(const std::string& rpcPath, const std::string& debugPath);

  // The registry, for the debug page. Lock-free lookups.
  const detail::ServiceMap& serviceMap() const { return serviceMap_; }

  // For tests: the records on the two free lists, from the head.
  std::vector<const Request*> FreeRequestsForTest();
  std::vector<const Response*> FreeResponsesForTest();

 private:
  friend class service;

  platform::Error register_(detail::Receiver rcvr, std::string name, bool useName);

  struct ReadResult {
    std::shared_ptr<service> svc;
    methodType* mtype = nullptr;
    std::unique_ptr<Request> req;
    detail::ValuePtr argv{nullptr, nullptr};
    detail::ValuePtr replyv{nullptr, nullptr};
    bool keepReading = false;
    platform::Error err;
  };
  ReadResult readRequest(ServerCodec* codec);
  ReadResult readRequestHeader(ServerCodec* codec);
  // Returns true when the write was left to `later` (see service::call).
  bool sendResponse(std::mutex* sending, const Request* req, const Value& reply, ServerCodec* codec,
                    const std::string& errmsg, WriteCompletion* later = nullptr);

  std::unique_ptr<Request> getRequest();
  void freeRequest(std::unique_ptr<Request> req);
  std::unique_ptr<Response> getResponse();
  void freeResponse(std::unique_ptr<Response> resp);

  detail::ServiceMap serviceMap_;
  std::mutex reqLock;
  Request* freeReq GUARDED_BY(reqLock) = nullptr;  // owned: the list is freed with the server
  std::mutex respLock;
  Response* freeResp GUARDED_BY(respLock) = nullptr;
};

// A new server: empty registry, empty free lists.
std::shared_ptr<Server> NewServer();

// The process's one call server, made by the package initialisation and never destroyed.
Server& DefaultServer();

// The operations that pass the export rule, by name, from one operation table.
std::unordered_map<std::string, std::shared_ptr<methodType>> suitableMethods(const detail::MethodTable& table);

bool isExported(std::string_view name);
bool isExportedOrBuiltinType(const detail::TypeAttrs* t);

// ServeConn of DefaultServer. Blocks until the connection has ended and the stream is closed.
void ServeConn(std::unique_ptr<platform::Conn> conn);

// RegisterName of DefaultServer.
template <class T>
[[nodiscard]] platform::Error RegisterName(std::string name, T rcvr) {
  return DefaultServer().RegisterName(std::move(name), std::move(rcvr));
}


}  // namespace rpc
