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

}  // namespace

void Call::done() {
  // Never blocks: a full queue drops the completion (Error is set all the same).
  static_cast<void>(Done->TrySend(this));
}

Client::Client(std::unique_ptr<ClientCodec> c) : codec(std::move(c)) {}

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

std::shared_ptr<rpc::Call> Client::Go(std::string serviceMethod, Value args, Value reply,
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
  send(call);
  return call;
}

Error Client::Call(std::string serviceMethod, Value args, Value reply) {
  auto queue = std::make_shared<DoneQueue>(1);
  std::shared_ptr<rpc::Call> call = Go(std::move(serviceMethod), args, reply, queue);
  static_cast<void>(queue->Recv());
  return call->Error;
}

void Client::send(const std::shared_ptr<rpc::Call>& call) {
  std::scoped_lock reqLock(reqMutex);
  uint64_t number;
  {
    std::unique_lock lock(mutex);
    if (shutdown || closing) {
      lock.unlock();
      call->Error = ErrShutdown();
      call->done();
      return;
    }
    number = seq++;
    pending.emplace(number, call);
  }
  request.Seq = number;
  request.ServiceMethod = call->ServiceMethod;
  if (Error err = codec->WriteRequest(&request, call->Args)) {
    std::shared_ptr<rpc::Call> failed;
    {
      std::scoped_lock lock(mutex);
      auto it = pending.find(number);
      if (it != pending.end()) {
        failed = std::move(it->second);
        pending.erase(it);
      }
    }
    if (failed) {  // else the reader has answered it meanwhile
      failed->Error = err;
      failed->done();
    }
  }
}

void Client::input() {
  Response response;
  Error err;
  std::shared_ptr<rpc::Call> call;  // the call being answered: taken from pending, not yet completed
  try {
    readAll(response, err, call);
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
  }
  // The connection is over for this client: fail what is pending, once no request is being written.
  std::scoped_lock reqLock(reqMutex);
  std::scoped_lock lock(mutex);
  shutdown = true;
  if (err == platform::ErrEOF()) err = closing ? ErrShutdown() : platform::ErrUnexpectedEOF();
  for (auto& [number, pendingCall] : pending) {
    pendingCall->Error = err;
    pendingCall->done();
  }
  pending.clear();
}

void Client::readAll(Response& response, Error& err, std::shared_ptr<rpc::Call>& call) {
  while (!err) {
    response = Response{};
    err = codec->ReadResponseHeader(&response);
    if (err) break;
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
    call.reset();
  }
}

Error Client::Close() {
  {
    std::scoped_lock lock(mutex);
    if (closing) return ErrShutdown();
    closing = true;
  }
  return codec->Close();
}

}  // namespace rpc
