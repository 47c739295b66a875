#include "rpc/server.hpp"

#include "rpc/debug.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

// Header texts whose buffers grew beyond this are released when their record goes back on a free
// list: one huge method name must not stay allocated in every record it passed through.
constexpr size_t kMaxKeptHeaderBytes = 1024;

void Trim(std::string& text) {
  if (text.capacity() > kMaxKeptHeaderBytes) std::string().swap(text);
}

// The pause after a passing accept failure, doubled after each further one up to the most.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryMost{1000};

// The requests of one connection read and not yet answered. Shared by the reader and the request
// tasks, since a task lets go of its slot after it has counted itself out of the connection.
class InFlight {
 public:
  // Waits until the connection has fewer than kMaxRequestsInFlight, then takes one.
  void Acquire() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return count_ < kMaxRequestsInFlight; });
    ++count_;
  }
  void Release() {
    {
      std::scoped_lock lock(mutex_);
      --count_;
    }
    room_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  int count_ GUARDED_BY(mutex_) = 0;
};

// One slot of InFlight, taken when made (waiting for room) and given back once, when released or
// dropped.
class Slot {
 public:
  explicit Slot(std::shared_ptr<InFlight> inFlight) : inFlight_(std::move(inFlight)) { inFlight_->Acquire(); }
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() { Release(); }
  void Release() {
    if (inFlight_ != nullptr) std::exchange(inFlight_, nullptr)->Release();
  }

 private:
  std::shared_ptr<InFlight> inFlight_;
};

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

platform::Error Server::RegisterName(std::string name, const Operations& ops) {
  if (ops.Empty()) return platform::Error::New("rpc.Register: no object");
  return register_(ops.receiver_, std::move(name), true);
}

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

void Server::freeRequest(std::unique_ptr<Request> req) {
  Trim(req->ServiceMethod);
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
  Trim(resp->ServiceMethod);
  Trim(resp->Error);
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

bool Server::sendResponse(std::mutex* sending, const Request* req, const Value& reply, ServerCodec* codec,
                          const std::string& errmsg, WriteCompletion* later) {
  bool deferred = false;
  try {
    std::unique_ptr<Response> resp = getResponse();
    resp->ServiceMethod = req->ServiceMethod;
    Value body = reply;
    if (!errmsg.empty()) {
      resp->Error = errmsg;
      body = EmptyBodyRef();
    }
    resp->Seq = req->Seq;
    // A failed write ends the connection through its reads. A codec that takes concurrent writes
    // combines the responses that are ready at once into one write.
    if (codec->ConcurrentWrites()) {
      if (later != nullptr) {
        platform::Error err;
        // The task need not wait while another thread writes its response.
        deferred = codec->WriteResponseLater(resp.get(), body, *later, &err);
      } else {
        (void)codec->WriteResponse(resp.get(), body);
      }
    } else {
      std::scoped_lock lock(*sending);
      (void)codec->WriteResponse(resp.get(), body);
    }
    freeResponse(std::move(resp));
  } catch (...) {
    // No memory to encode it, say: the stream may hold part of a response, and the caller would
    // wait for this one for ever. End the connection; the reader then stops at its next read.
    try {
      platform::StdLogger().Print("rpc: cannot write the response to " + req->ServiceMethod + ": " +
                                  platform::CurrentExceptionText() + "; closing the connection");
    } catch (...) {
    }
    if (codec->ConcurrentWrites()) {
      (void)codec->Close();
    } else {
      std::scoped_lock lock(*sending);
      (void)codec->Close();
    }
  }
  return deferred;
}

bool service::call(Server* server, std::mutex* sending, platform::WaitGroup* wg, methodType* mtype,
                   std::unique_ptr<Request> req, detail::ValuePtr argv, detail::ValuePtr replyv,
                   ServerCodec* codec, WriteCompletion* later) {
  struct CountOut {
    platform::WaitGroup* wg;
    bool deferred = false;  // the completion lowers it
    ~CountOut() {
      if (wg != nullptr && !deferred) wg->Done();
    }
  } countOut{wg};
  {
    std::scoped_lock lock(*mtype);
    ++mtype->numCalls;
  }
  std::string errmsg;
  try {
    platform::Error err = mtype->method.invoke(rcvr.get(), argv.get(), replyv.get());
    if (err) errmsg = err.Text();
  } catch (const std::exception& e) {
    errmsg = "rpc: " + req->ServiceMethod + " ended by an exception: " + e.what();
  } catch (...) {
    errmsg = "rpc: " + req->ServiceMethod + " ended by an unknown exception";
  }
  countOut.deferred = server->sendResponse(sending, req.get(), mtype->method.reply->body(replyv.get()), codec, errmsg, later);
  server->freeRequest(std::move(req));
  return countOut.deferred;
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
  // What one request task holds; shared with its task, which needs copyable state. When the task
  // leaves its response to the thread that is writing, the job keeps itself until that write ends,
  // and only then counts out of the connection.
  struct Job final : WriteCompletion {
    Job(ReadResult result, Slot s, platform::WaitGroup* w) : r(std::move(result)), slot(std::move(s)), wg(w) {}
    void Written(const platform::Error&) override {
      std::shared_ptr<Job> self = std::move(keep);
      slot.Release();
      wg->Done();
    }
    ReadResult r;
    Slot slot;
    platform::WaitGroup* wg;
    std::shared_ptr<Job> keep;
  };
  try {
    auto inFlight = std::make_shared<InFlight>();
    bool refusalLogged = false;
    for (;;) {
      // Taken before the read, so a connection at the bound reads nothing more and its peer's
      // further requests wait in the transport.
      Slot slot(inFlight);
      ReadResult r = readRequest(codec);
      if (r.err) {
        if (!r.keepReading) break;
        sendResponse(&sending, r.req.get(), EmptyBodyRef(), codec, r.err.Text());
        freeRequest(std::move(r.req));
        continue;
      }
      auto job = std::make_shared<Job>(std::move(r), std::move(slot), &wg);
      wg.Add(1);
      platform::Error err;
      try {
        err = Pkg().requestTasks.Submit([this, &sending, &wg, codec, job] {
          job->keep = job;
          const bool deferred = job->r.svc->call(this, &sending, &wg, job->r.mtype, std::move(job->r.req),
                                                 std::move(job->r.argv), std::move(job->r.replyv), codec, job.get());
          if (!deferred) {
            job->keep.reset();
            job->slot.Release();
          }
        });
      } catch (...) {
        // The task was not started (no memory to queue it); it is refused like one without a thread.
        err = platform::Error::New(platform::CurrentExceptionText());
      }
      if (err) {
        wg.Done();
        if (!std::exchange(refusalLogged, true)) {
          platform::StdLogger().Print("rpc: cannot start a request task: " + err.Text() + "; answering with an error");
        }
        // Its caller gets an answer rather than waiting for ever; the connection goes on.
        sendResponse(&sending, job->r.req.get(), EmptyBodyRef(), codec, "rpc: cannot serve request: " + err.Text());
        freeRequest(std::move(job->r.req));
      }
    }
  } catch (...) {
    // No memory for a request, say: what the stream holds next is unknown, so the connection ends
    // as after a failed read, and the node goes on.
    platform::StdLogger().Print("rpc: reading a request failed: " + platform::CurrentExceptionText() + "; closing the connection");
  }
  wg.Wait();
  (void)codec->Close();
}

void Server::ServeConn(std::unique_ptr<platform::Conn> conn) {
  std::unique_ptr<streamServerCodec> codec;
  try {
    codec = std::make_unique<streamServerCodec>(std::move(conn));
  } catch (...) {
    // The stream (moved or not) is closed on the way out.
    platform::StdLogger().Print("rpc: cannot serve a connection: " + platform::CurrentExceptionText());
    return;
  }
  ServeCodec(codec.get());
}

void Server::Accept(platform::Listener& lis) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    platform::ConnResult accepted = lis.Accept();
    if (accepted.err) {
      if (!platform::IsTemporaryAcceptError(accepted.code)) {
        platform::StdLogger().Print("rpc.Serve: accept:" + accepted.err.Text());
        return;
      }
      // Once per run of failures: a shortage that lasts must not flood the log.
      if (pause.count() == 0) platform::StdLogger().Print("rpc: accept: " + accepted.err.Text() + "; retrying");
      pause = std::clamp(pause * 2, kAcceptRetryFirst, kAcceptRetryMost);
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds{0};
    // Detached: a connection lives until its peer goes, which nothing here waits for. It keeps the
    // server alive when the server is shared.
    try {
      std::string remote = accepted.conn->RemoteAddr();
      try {
        std::thread([this, self = weak_from_this().lock(), conn = std::move(accepted.conn)]() mutable {
          platform::SetThreadName("rpc-serve");
          try {
            ServeConn(std::move(conn));
          } catch (...) {
            platform::StdLogger().Print("rpc-serve: connection ended by an exception: " + platform::CurrentExceptionText());
          }
        }).detach();
      } catch (...) {
        // No thread for it: the connection is closed here and the next may fare better.
        platform::StdLogger().Print("rpc: cannot start a thread for the connection from " + remote + ": " +
                                    platform::CurrentExceptionText() + "; closing it");
      }
    } catch (...) {
      // Not even the log line's text: the connection is closed on the way out all the same.
    }
  }
}

void ServeConn(std::unique_ptr<platform::Conn> conn) { DefaultServer().ServeConn(std::move(conn)); }

platform::Error Server::ServeRequest(ServerCodec* codec) {
  std::mutex sending;
  try {
    ReadResult r = readRequest(codec);
    if (r.err) {
      if (!r.keepReading) return r.err;
      sendResponse(&sending, r.req.get(), EmptyBodyRef(), codec, r.err.Text());
      freeRequest(std::move(r.req));
      return r.err;
    }
    r.svc->call(this, &sending, nullptr, r.mtype, std::move(r.req), std::move(r.argv), std::move(r.replyv), codec);
  } catch (...) {
    return platform::Error::New("rpc: reading a request failed: " + platform::CurrentExceptionText());
  }
  return {};
}

}  // namespace rpc
