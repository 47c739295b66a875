/*
 * Registers objects whose operations can be called, and serves calls on them through a codec.
 * register_ turns an object's operation table into a service and publishes it in the ServiceMap,
 * which is read without a lock. ServeCodec reads one request after another, hands each one that
 * resolves to a task running service::call, and has the answers written under a mutex of that
 * connection. Answers can therefore leave in another order than their requests came, and the
 * echoed Seq pairs them up. Header records are recycled through two free lists, each with its own
 * lock.
 */
#include "rpc/server.hpp"

#include "rpc/debug.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/task_pool.hpp"
#include "platform/utf8.hpp"

namespace rpc {
namespace {

// The engine's process-wide state, made once in this order before any of it is used.
struct Package {
  // debug() stops the process when the built-in template does not parse, so such a mistake shows
  // at the first use of Pkg() rather than at the first page request.
  Package()
      : errShutdown(&ErrShutdown()),
        debugPage(&debug()),
        typeOfError(&detail::AttrsOf<platform::Error>()),
        defaultServer(NewServer()) {}

  const platform::Error* errShutdown;
  const DebugTemplate* debugPage;  // the template "RPC debug", parsed here once
  const detail::TypeAttrs* typeOfError;
  std::shared_ptr<Server> defaultServer;
  platform::TaskPool requestTasks;
};

Package& Pkg() {
  // Never destroyed: request tasks and detached connection threads use it until the process ends.
  static Package* const pkg = new Package();
  return *pkg;
}

Value EmptyBodyRef() { return Value(&emptyBody); }

}  // namespace

namespace detail {

// Looks at the first character, not the first byte, so an upper-case letter encoded in several
// bytes counts too.
bool IsExported(std::string_view name) {
  char32_t rune;
  return platform::DecodeRune(name, &rune) != 0 && platform::IsUpperLetter(rune);
}

// Starts with an empty map, so that readers have a map to look into before the first registration.
ServiceMap::ServiceMap() {
  auto empty = std::make_unique<const Map>();
  current_.store(empty.get(), std::memory_order_release);
  maps_.push_back(std::move(empty));
}

std::shared_ptr<service> ServiceMap::Load(std::string_view name) const {
  // Acquire pairs with the release in LoadOrStore: the map and its services are complete.
  const Map* map = current_.load(std::memory_order_acquire);
  auto it = map->find(std::string(name));
  return it == map->end() ? nullptr : it->second;
}

// Returns null when `svc` was stored. When the name is taken, the map stays as it is and the
// service already there is returned, which register_ reports as a duplicate.
std::shared_ptr<service> ServiceMap::LoadOrStore(const std::string& name, std::shared_ptr<service> svc) {
  std::scoped_lock lock(writeMutex_);
  const Map* map = current_.load(std::memory_order_relaxed);  // only writers store, under this lock
  if (auto it = map->find(name); it != map->end()) return it->second;
  // Writers change a copy and then publish it with one store, so a concurrent reader sees either
  // the old map or the complete new one. Each registration pays for copying the whole map; lookups
  // pay nothing.
  auto next = std::make_unique<Map>(*map);
  next->emplace(name, std::move(svc));
  current_.store(next.get(), std::memory_order_release);
  // Replaced maps are kept as well, because a reader that loaded one without a lock may still be
  // using it.
  maps_.push_back(std::move(next));
  return nullptr;
}

void ServiceMap::Range(const std::function<void(const std::string&, const std::shared_ptr<service>&)>& fn) const {
  const Map* map = current_.load(std::memory_order_acquire);
  for (const auto& [name, svc] : *map) fn(name, svc);
}

}  // namespace detail

bool isExported(std::string_view name) { return detail::IsExported(name); }

// Strips every pointer level before testing, so a pointer to an exported type passes like the type
// itself. An empty package path marks a built-in type.
bool isExportedOrBuiltinType(const detail::TypeAttrs* t) {
  while (detail::IsPointer(t)) t = t->Elem();
  return isExported(t->Name()) || t->PkgPath().empty();
}

// Takes the same lock as the increment in service::call, since calls may be running while the
// count is read.
uint64_t methodType::NumCalls() {
  std::scoped_lock lock(*this);
  return numCalls;
}

// Picks the operations that can be served and skips the others without a message. An operation
// passes with a receiver, an argument and a reply pointer as its inputs and a platform::Error as
// its single result.
std::unordered_map<std::string, std::shared_ptr<methodType>> suitableMethods(const detail::MethodTable& table) {
  std::unordered_map<std::string, std::shared_ptr<methodType>> methods;
  for (const detail::Method& m : table.methods) {
    // For example, "Add" and "RPC_Divide" pass while "Divide" is skipped. The prefix stays part of
    // the name, so a caller has to send it too.
    const std::string_view name = m.name;
    // Callable by name only when short or marked as remote; bytes, not characters.
    if (name.size() > 4 && name.substr(0, 4) != "RPC_") continue;
    if (!m.pkgPath.empty()) continue;
    if (m.type.in.size() != 3) continue;
    const detail::TypeAttrs* argType = m.type.in[1];
    if (!isExportedOrBuiltinType(argType)) continue;
    const detail::TypeAttrs* replyType = m.type.in[2];
    if (!detail::IsPointer(replyType)) continue;
    if (!isExportedOrBuiltinType(replyType)) continue;
    if (m.type.out.size() != 1) continue;
    // Types are compared by the address of their attributes, not by name.
    if (m.type.out[0] != Pkg().typeOfError) continue;
    // The rule admits only shapes that the table can invoke; this holds for every admitted one
    // whose argument and reply types the codec can carry.
    if (m.invoke == nullptr) continue;
    // emplace keeps the first entry for a name, so of several admitted overloads only the first in
    // table order can be called.
    methods.emplace(m.name, std::make_shared<methodType>(m, argType, replyType));
  }
  return methods;
}

Server::Server() = default;

Server::~Server() {
  // The free lists own their records through the raw links.
  for (Request* r = freeReq; r != nullptr;) std::unique_ptr<Request>(std::exchange(r, r->next));
  // exchange reads the link and moves `r` on before the temporary pointer deletes the record.
  for (Response* r = freeResp; r != nullptr;) std::unique_ptr<Response>(std::exchange(r, r->next));
}

std::shared_ptr<Server> NewServer() { return std::make_shared<Server>(); }

Server& DefaultServer() { return *Pkg().defaultServer; }

// Fills in the service completely before LoadOrStore, because from then on other threads can read
// it without a lock. A name given by the caller is not tested for being exported; a name taken
// from the type is.
platform::Error Server::register_(detail::Receiver rcvr, std::string name, bool useName) {
  // A null pointer would only fail later, inside the first call.
  if (rcvr.object == nullptr) return platform::Error::New("rpc.Register: no object of type " + rcvr.typ->String());
  auto s = std::make_shared<service>();
  s->typ = rcvr.typ;
  s->rcvr = rcvr.object;
  std::string sname = rcvr.typeName;
  if (useName) sname = std::move(name);
  if (sname.empty()) {
    std::string text = "rpc.Register: no service name for type " + s->typ->String();
    platform::StdLogger().Print(text);
    return platform::Error::New(std::move(text));
  }
  if (!useName && !isExported(sname)) {
    std::string text = "rpc.Register: type " + sname + " is not exported";
    platform::StdLogger().Print(text);
    return platform::Error::New(std::move(text));
  }
  s->name = sname;
  s->method = suitableMethods(rcvr.table());
  if (s->method.empty()) {
    std::string text;
    // A value offers only its const member functions. If the pointer's table would have yielded
    // operations, the message says so.
    if (!suitableMethods(rcvr.pointerTable()).empty()) {
      text = "rpc.Register: type " + sname +
             " has no exported methods of suitable type (hint: pass a pointer to value of that type)";
    } else {
      text = "rpc.Register: type " + sname + " has no exported methods of suitable type";
    }
    return platform::Error::New(std::move(text));
  }
  if (serviceMap_.LoadOrStore(sname, std::move(s)) != nullptr) {
    return platform::Error::New("rpc: service already defined: " + sname);
  }
  return {};
}

// Takes the head of the free list, or makes a new record when the list is empty. A recycled record
// is cleared outside the lock, which also drops its old link; the codec expects a cleared header
// to read into.
std::unique_ptr<Request> Server::getRequest() {
  std::unique_ptr<Request> req;
  {
    std::scoped_lock lock(reqLock);
    if (freeReq != nullptr) {
      req.reset(freeReq);
      freeReq = req->next;
    }
  }
  if (req == nullptr) return std::make_unique<Request>();
  *req = Request{};
  return req;
}

// The list takes over ownership through the raw pointer, so nothing may use the request after this
// call.
void Server::freeRequest(std::unique_ptr<Request> req) {
  std::scoped_lock lock(reqLock);
  req->next = freeReq;
  freeReq = req.release();
}

std::unique_ptr<Response> Server::getResponse() {
  std::unique_ptr<Response> resp;
  {
    std::scoped_lock lock(respLock);
    if (freeResp != nullptr) {
      resp.reset(freeResp);
      freeResp = resp->next;
    }
  }
  if (resp == nullptr) return std::make_unique<Response>();
  *resp = Response{};
  return resp;
}

void Server::freeResponse(std::unique_ptr<Response> resp) {
  std::scoped_lock lock(respLock);
  resp->next = freeResp;
  freeResp = resp.release();
}

std::vector<const Request*> Server::FreeRequestsForTest() {
  std::scoped_lock lock(reqLock);
  std::vector<const Request*> out;
  for (const Request* r = freeReq; r != nullptr; r = r->next) out.push_back(r);
  return out;
}

std::vector<const Response*> Server::FreeResponsesForTest() {
  std::scoped_lock lock(respLock);
  std::vector<const Response*> out;
  for (const Response* r = freeResp; r != nullptr; r = r->next) out.push_back(r);
  return out;
}

// A non-empty `errmsg` replaces the reply by the empty body. The header is prepared before
// `sending` is taken, so other answers wait only for the write itself.
void Server::sendResponse(std::mutex* sending, const Request* req, const Value& reply, ServerCodec* codec,
                          const std::string& errmsg) {
  std::unique_ptr<Response> resp = getResponse();
  resp->ServiceMethod = req->ServiceMethod;
  Value body = reply;
  if (!errmsg.empty()) {
    resp->Error = errmsg;
    body = EmptyBodyRef();
  }
  resp->Seq = req->Seq;
  {
    // Held over header, body and flush, so answers from parallel calls do not mix on the stream.
    std::scoped_lock lock(*sending);
    (void)codec->WriteResponse(resp.get(), body);  // a failed write ends the connection through its reads
  }
  freeResponse(std::move(resp));
}

void service::call(Server* server, std::mutex* sending, platform::WaitGroup* wg, methodType* mtype,
                   std::unique_ptr<Request> req, detail::ValuePtr argv, detail::ValuePtr replyv,
                   ServerCodec* codec) {
  // Counts the call out however the function is left, and only after the answer is sent and the
  // request is back on its list. ServeCodec waits for this before its mutex and codec go away.
  // ServeRequest passes null, having nothing to wait for.
  struct CountOut {
    platform::WaitGroup* wg;
    ~CountOut() {
      if (wg != nullptr) wg->Done();
    }
  } countOut{wg};
  {
    // Counted before the operation runs, so failed and unfinished calls are included. The lock is
    // released before the invocation, so calls of one operation can overlap.
    std::scoped_lock lock(*mtype);
    ++mtype->numCalls;
  }
  std::string errmsg;
  // An exception from the operation becomes the error text of this one answer, and the connection
  // goes on serving.
  try {
    platform::Error err = mtype->method.invoke(rcvr.get(), argv.get(), replyv.get());
    if (err) errmsg = err.Text();
  } catch (const std::exception& e) {
    errmsg = "rpc: " + req->ServiceMethod + " ended by an exception: " + e.what();
  } catch (...) {
    errmsg = "rpc: " + req->ServiceMethod + " ended by an unknown exception";
  }
  server->sendResponse(sending, req.get(), mtype->method.reply->body(replyv.get()), codec, errmsg);
  server->freeRequest(std::move(req));
}

Server::ReadResult Server::readRequestHeader(ServerCodec* codec) {
  ReadResult r;
  r.req = getRequest();
  platform::Error err = codec->ReadRequestHeader(r.req.get());
  if (err) {
    // The record is dropped rather than recycled. keepReading is left unset, which tells the
    // callers that no answer is possible and the stream is done.
    r.req.reset();
    if (err == platform::ErrEOF() || err == platform::ErrUnexpectedEOF()) {
      r.err = err;
    } else {
      r.err = platform::Error::New("rpc: server cannot decode request: " + err.Text());
    }
    return r;
  }
  // The header has been read whole, so errors from here on concern this call alone: it gets an
  // error answer and reading goes on.
  r.keepReading = true;
  const std::string& serviceMethod = r.req->ServiceMethod;
  // Splits at the last dot, so "a.b.Get" means operation "Get" of service "a.b".
  const size_t dot = serviceMethod.rfind('.');
  if (dot == std::string::npos) {
    r.err = platform::Error::New("rpc: service/method request ill-formed: " + serviceMethod);
    return r;
  }
  const std::string_view serviceName = std::string_view(serviceMethod).substr(0, dot);
  const std::string methodName = serviceMethod.substr(dot + 1);
  r.svc = serviceMap_.Load(serviceName);
  if (r.svc == nullptr) {
    r.err = platform::Error::New("rpc: can't find service " + serviceMethod);
    return r;
  }
  auto it = r.svc->method.find(methodName);
  if (it == r.svc->method.end()) {
    r.err = platform::Error::New("rpc: can't find method " + serviceMethod);
    return r;
  }
  r.mtype = it->second.get();
  return r;
}

Server::ReadResult Server::readRequest(ServerCodec* codec) {
  ReadResult r = readRequestHeader(codec);
  if (r.err) {
    // The body still follows in the stream; left unread, it would be taken for the next header.
    if (r.keepReading) (void)codec->ReadRequestBody(Value());  // consume the body; its fate is moot
    return r;
  }
  const detail::Method& m = r.mtype->method;
  // A pointer argument gets a fresh pointee; a value argument is the decoded value itself.
  r.argv = m.arg->make();
  // keepReading is already true here, so a body that cannot be read is answered with the error. If
  // the stream has ended, the next header read fails and stops the loop.
  if (platform::Error err = codec->ReadRequestBody(m.arg->body(r.argv.get())); err) {
    r.argv.reset();
    r.err = err;
    return r;
  }
  // A fresh reply; a list or map reply is an empty one, never absent.
  r.replyv = m.reply->make();
  return r;
}

void Server::ServeCodec(ServerCodec* codec) {
  std::mutex sending;
  platform::WaitGroup wg;
  for (;;) {
    ReadResult r = readRequest(codec);
    if (r.err) {
      if (!r.keepReading) break;
      sendResponse(&sending, r.req.get(), EmptyBodyRef(), codec, r.err.Text());
      freeRequest(std::move(r.req));
      continue;
    }
    // Counted in before the task is submitted; otherwise Wait could return while a task has yet to
    // start.
    wg.Add(1);
    // Shared between the task and this loop, because after a refused Submit the request is still
    // needed here for the error answer.
    auto req = std::make_shared<ReadResult>(std::move(r));
    platform::Error err = Pkg().requestTasks.Submit([this, &sending, &wg, codec, req] {
      req->svc->call(this, &sending, &wg, req->mtype, std::move(req->req), std::move(req->argv),
                     std::move(req->replyv), codec);
    });
    if (err) {
      // The OS refused a thread and the task never ran: answer for it, so its caller does not wait
      // for ever.
      sendResponse(&sending, req->req.get(), EmptyBodyRef(), codec, "rpc: cannot serve request: " + err.Text());
      freeRequest(std::move(req->req));
      wg.Done();
    }
  }
  // Running tasks refer to `sending`, `wg` and the codec, so they must finish before this function
  // closes the codec and returns. It also lets their answers go out first.
  wg.Wait();
  (void)codec->Close();
}

void Server::ServeConn(std::unique_ptr<platform::Conn> conn) {
  streamServerCodec codec(std::move(conn));
  ServeCodec(&codec);
}

// Runs until the listener reports an error, which is logged and ends the loop.
void Server::Accept(platform::Listener& lis) {
  for (;;) {
    platform::ConnResult accepted = lis.Accept();
    if (accepted.err) {
      platform::StdLogger().Print("rpc.Serve: accept:" + accepted.err.Text());
      return;
    }
    // Detached: a connection lives until its peer goes, which nothing here waits for. It keeps the
    // server alive when the server is shared.
    try {
      // lock() gives null when no shared_ptr owns the server; the caller must then keep the server
      // alive for as long as its connections last.
      std::thread([this, self = weak_from_this().lock(), conn = std::move(accepted.conn)]() mutable {
        platform::SetThreadName("rpc-serve");
        ServeConn(std::move(conn));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is dropped (and closed) here; the next may fare better.
    }
  }
}

void ServeConn(std::unique_ptr<platform::Conn> conn) { DefaultServer().ServeConn(std::move(conn)); }

// Serves one request on the calling thread and leaves the codec open. An error is returned even
// when it was also sent to the caller as an answer. A failure of the operation itself goes only
// into the answer, and the result here is no error.
platform::Error Server::ServeRequest(ServerCodec* codec) {
  std::mutex sending;
  ReadResult r = readRequest(codec);
  if (r.err) {
    if (!r.keepReading) return r.err;
    sendResponse(&sending, r.req.get(), EmptyBodyRef(), codec, r.err.Text());
    freeRequest(std::move(r.req));
    return r.err;
  }
  r.svc->call(this, &sending, nullptr, r.mtype, std::move(r.req), std::move(r.argv), std::move(r.replyv), codec);
  return {};
}

}  // namespace rpc
