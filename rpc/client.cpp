#include "rpc/client.hpp"

#include <exception>
#include <new>
#include <utility>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/task_pool.hpp"

namespace rpc {

using platform::Error;

const Error& ErrShutdown() {
  // Never destroyed: reader threads may still complete calls while the process exits.
  static const Error* const err = new Error(Error::New("connection is shut down"));
  return *err;
}

namespace {

const Error& ErrReadOutOfMemory() {
  static const Error* const err = new Error(Error::New("rpc: reading response: out of memory"));
  return *err;
}

// How long the reader thread leaves the read side to callers after the last read before it reads
// itself, so that the end of the stream and a stray response are met while no call is made.
constexpr std::chrono::milliseconds kCallerReadLinger{10};

}  // namespace

void Call::done() {
  // Never blocks: a full queue drops the completion (Error is set all the same).
  static_cast<void>(Done->TrySend(this));
}

Client::Client(std::unique_ptr<ClientCodec> c) : codec(std::move(c)), concurrentWrites(codec->ConcurrentWrites()) {}

Client::~Client() = default;

std::pair<std::shared_ptr<Client>, Error> Client::start(std::unique_ptr<ClientCodec> codec) {
  (void)ErrReadOutOfMemory();
  std::shared_ptr<Client> client(new Client(std::move(codec)));
  Error err = platform::StartThread("rpc-read", [client] { client->input(); });
  if (err) {
    // No reader: nothing would ever complete a call, so the client is born ended.
    std::scoped_lock lock(client->mutex);
    client->shutdown = true;
  }
  return {std::move(client), std::move(err)};
}

std::shared_ptr<Client> NewClientWithCodec(std::unique_ptr<ClientCodec> codec) {
  auto [client, err] = Client::start(std::move(codec));
  if (err) platform::StdLogger().Printf("rpc: client shut down at once: %s", err.Text());
  return std::move(client);
}

std::shared_ptr<Client> NewClient(std::unique_ptr<platform::Conn> conn) {
  return NewClientWithCodec(std::make_unique<streamClientCodec>(std::move(conn)));
}

DialResult Dial(std::string_view network, std::string_view address) {
  platform::ConnResult r = platform::Dial(network, address);
  if (r.err) return {nullptr, r.err};
  auto [client, err] = Client::start(std::make_unique<streamClientCodec>(std::move(r.conn)));
  if (err) {
    (void)client->Close();
    return {nullptr, err};
  }
  return {std::move(client), Error()};
}

namespace {

std::shared_ptr<rpc::Call> MakeCall(std::string serviceMethod, Value args, Value reply,
                                    std::shared_ptr<DoneQueue> done) {
  auto call = std::make_shared<rpc::Call>();
  call->ServiceMethod = std::move(serviceMethod);
  call->Args = args;
  call->Reply = reply;
  if (!done) {
    done = std::make_shared<DoneQueue>(10);
  } else if (done->Cap() == 0) {
    platform::StdLogger().Print("rpc: done channel is unbuffered");
    platform::Panic("rpc: done channel is unbuffered");
  }
  call->Done = std::move(done);
  return call;
}

}  // namespace

std::shared_ptr<rpc::Call> Client::Go(std::string serviceMethod, Value args, Value reply,
                                      std::shared_ptr<DoneQueue> done) {
  auto call = MakeCall(std::move(serviceMethod), args, reply, std::move(done));
  uint64_t number;
  send(call, false, &number);
  return call;
}

Error Client::Call(std::string serviceMethod, Value args, Value reply) {
  auto queue = std::make_shared<DoneQueue>(1);
  std::shared_ptr<rpc::Call> call = MakeCall(std::move(serviceMethod), args, reply, queue);
  uint64_t number;
  if (send(call, true, &number)) {
    std::unique_lock lock(mutex);
    if (reading == Reading::kNobody && !shutdown) {
      if (pending.size() == 1 && pending.count(number) == 1) {
        // The only call waiting: its caller reads the reply itself, which spares the hand-off
        // from the reader thread.
        reading = Reading::kCaller;
        lock.unlock();
        readWhileHolding(call.get());
      } else if (!pending.empty() && threadWaits) {
        wakeThread.notify_one();
      }
    }
  }
  static_cast<void>(queue->Recv());
  return call->Error;
}

bool Client::send(const std::shared_ptr<rpc::Call>& call, bool readsOwnReply, uint64_t* number) {
  bool numbered = false;
  auto stamp = [&](Request& header) -> Error {
    {
      std::scoped_lock lock(mutex);
      if (shutdown || closing) return ErrShutdown();
      *number = seq++;
      pending.emplace(*number, call);
      ++writing;
      numbered = true;
    }
    header.Seq = *number;
    header.ServiceMethod = call->ServiceMethod;
    return {};
  };
  Error err;
  try {
    if (concurrentWrites) {
      err = codec->WriteRequestInOrder(call->Args, stamp);
    } else {
      std::scoped_lock reqLock(reqMutex);
      err = codec->WriteRequestInOrder(call->Args, stamp);
    }
  } catch (...) {
    err = Error::New("rpc: writing request: " + platform::CurrentExceptionText());
  }
  if (!numbered) {
    call->Error = err ? err : ErrShutdown();
    call->done();
    return false;
  }
  std::shared_ptr<rpc::Call> failed;
  {
    std::scoped_lock lock(mutex);
    if (err) {
      auto it = pending.find(*number);
      if (it != pending.end()) {  // else a read has answered it meanwhile, or the client ended
        failed = std::move(it->second);
        pending.erase(it);
      }
    } else if (!readsOwnReply && reading == Reading::kNobody && threadWaits) {
      wakeThread.notify_one();  // its answer needs a reader
    }
    if (--writing == 0 && shutdown) writesDone.notify_all();
  }
  if (failed) {
    failed->Error = err;
    failed->done();
  }
  return !err;
}

void Client::input() {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      for (;;) {
        if (shutdown) return;
        if (reading == Reading::kNobody) {
          if (!pending.empty() || closing) break;
          const auto idle = std::chrono::steady_clock::now() - lastRead;
          if (idle >= kCallerReadLinger) break;  // no calls lately: wait in the read itself
          threadWaits = true;
          wakeThread.wait_for(lock, kCallerReadLinger - idle);
          threadWaits = false;
        } else {
          threadWaits = true;
          wakeThread.wait_for(lock, kCallerReadLinger);
          threadWaits = false;
        }
      }
      reading = Reading::kThread;
    }
    if (!readWhileHolding(nullptr)) return;
  }
}

bool Client::readWhileHolding(const rpc::Call* until) {
  for (;;) {
    Error err;
    const rpc::Call* answered = readOne(err);
    if (err) {
      end(std::move(err));
      return false;
    }
    std::scoped_lock lock(mutex);
    if (until != nullptr ? answered == until : pending.empty()) {
      reading = Reading::kNobody;
      lastRead = std::chrono::steady_clock::now();
      if (!pending.empty() && threadWaits) wakeThread.notify_one();
      return true;
    }
  }
}

const rpc::Call* Client::readOne(Error& err) {
  std::shared_ptr<rpc::Call> call;  // the call being answered: taken from pending, not yet completed
  try {
    response = Response{};
    err = codec->ReadResponseHeader(&response);
    if (err) return nullptr;
    {
      std::scoped_lock lock(mutex);
      auto it = pending.find(response.Seq);
      if (it != pending.end()) {
        call = std::move(it->second);
        pending.erase(it);
      }
    }
    if (!call) {
      // Its write failed and send removed it, or the number was never given: drop the body.
      err = codec->ReadResponseBody(Value());
      if (err) err = Error::New("reading error body: " + err.Text());
    } else if (!response.Error.empty()) {
      call->Error = ServerError(response.Error);
      err = codec->ReadResponseBody(Value());
      if (err) err = Error::New("reading error body: " + err.Text());
      call->done();
    } else {
      err = codec->ReadResponseBody(call->Reply);
      if (err) call->Error = Error::New("reading body " + err.Text());
      call->done();
    }
    return call.get();
  } catch (...) {
    // Out of memory while decoding, say: the stream's place is lost, so the client ends like on a
    // read error, and the call being answered completes with it too.
    try {
      throw;
    } catch (const std::bad_alloc&) {
      err = ErrReadOutOfMemory();  // made up front: there may be no memory for a new text
    } catch (const std::exception& e) {
      err = Error::New(std::string("rpc: reading response: ") + e.what());
    } catch (...) {
      err = Error::New("rpc: reading response: unknown exception");
    }
    if (call) {
      if (!call->Error) call->Error = err;
      call->done();
    }
    return call.get();
  }
}

void Client::end(Error err) {
  // The connection is over for this client: fail what is pending, once no request is being
  // written (a call whose write fails gets that error).
  std::unique_lock lock(mutex);
  shutdown = true;
  writesDone.wait(lock, [this] { return writing == 0; });
  if (err == platform::ErrEOF()) err = closing ? ErrShutdown() : platform::ErrUnexpectedEOF();
  for (auto& [number, pendingCall] : pending) {
    pendingCall->Error = err;
    pendingCall->done();
  }
  pending.clear();
  reading = Reading::kNobody;
  wakeThread.notify_all();  // the reader thread leaves
}

Error Client::Close() {
  {
    std::scoped_lock lock(mutex);
    if (closing) return ErrShutdown();
    closing = true;
    if (threadWaits) wakeThread.notify_one();  // it reads, meets the closed stream and leaves
  }
  return codec->Close();
}

}  // namespace rpc
