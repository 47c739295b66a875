#pragma once
// Public. The call client: the calling end of one connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/annotations.hpp"
#include "platform/chan.hpp"
#include "platform/error.hpp"
#include "platform/stream.hpp"
#include "rpc/codec.hpp"
#include "rpc/value.hpp"

namespace rpc {

// The error of calls on a client that is closing or has ended, and of a second Close:
// "connection is shut down". One value for the whole process; compare with ==.
const platform::Error& ErrShutdown();

// The error a call gets when the serving side answered with the text `text`: its Text() is exactly
// that text, and IsServerError() is true.
inline platform::Error ServerError(std::string text) { return platform::Error::Server(std::move(text)); }

struct Call;
struct DialResult;
DialResult Dial(std::string_view network, std::string_view address);

// A completion queue: it receives each completed Call. A Call* taken from it stays valid as long as
// the caller holds the std::shared_ptr<Call> that Go returned (the client holds its own reference
// only while the call is pending).
using DoneQueue = platform::Chan<Call*>;

// One call in flight. Made by Go and shared by the caller and, while it is pending, the client.
// Error is set before the Call is put on Done, so a thread that took the Call from Done reads it
// safely; right after Go returns it is final only for a call that failed at once.
struct Call {
  std::string ServiceMethod;          // "Service.Method"
  Value Args;                         // the argument, written as the request body
  Value Reply;                        // where the reply goes; none: it is read and discarded
  platform::Error Error;              // the outcome, none on success
  std::shared_ptr<DoneQueue> Done;    // receives this Call when it completes

  // Puts the Call on Done without waiting; when Done is full the completion is dropped.
  void done();
};

// The calling end of one connection. Thread-safe: any number of threads may call Go, Call and
// Close at the same time. Responses are read by whoever holds the read side: a caller of Call whose
// call is the only one pending reads its own reply (no thread hand-off), otherwise the client's
// reader thread ("rpc-read"), which pairs responses with pending calls. The reader thread holds a
// reference to the client until a read fails. The stream is closed only by Close (or, failing
// that, when the last reference goes after the reader has ended). Anything that ends a read (an
// exception too, such as running out of memory while decoding) ends the client: its pending calls
// get the error, later calls "connection is shut down".
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a call and returns it; never fails itself: the outcome is in the Call. `done` is the
  // queue that receives the completed Call; none: a queue of capacity 10 is made. A queue of
  // capacity 0 is a programming error that stops the process ("rpc: done channel is unbuffered").
  // Returns after the request has been written or has failed.
  std::shared_ptr<rpc::Call> Go(std::string serviceMethod, Value args, Value reply,
                                std::shared_ptr<DoneQueue> done = nullptr);

  // Calls and waits for the outcome, with no time limit.
  platform::Error Call(std::string serviceMethod, Value args, Value reply);

  // Closes the stream; pending calls then fail with what the read meets. A second Close returns
  // ErrShutdown() and leaves the stream alone.
  platform::Error Close();

 private:
  friend std::shared_ptr<Client> NewClientWithCodec(std::unique_ptr<ClientCodec> codec);
  friend DialResult Dial(std::string_view network, std::string_view address);
  explicit Client(std::unique_ptr<ClientCodec> codec);

  // Who holds the read side of the stream.
  enum class Reading { kNobody, kThread, kCaller };

  // A client over `codec` with its reader started; when no thread can be had, the client is made
  // ended (every call fails with ErrShutdown()) and the reason returned with it.
  static std::pair<std::shared_ptr<Client>, platform::Error> start(std::unique_ptr<ClientCodec> codec);

  // Numbers, records and writes one call; returns whether it is pending (it was written, or its
  // write has not failed it), with its number in `number`.
  bool send(const std::shared_ptr<rpc::Call>& call, bool readsOwnReply, uint64_t* number);
  void input();
  // Reads responses while holding the read side, until `until` is answered (none: until nothing is
  // pending) or a read fails; then gives the read side up. Returns false when the client ended.
  bool readWhileHolding(const rpc::Call* until);
  // Reads one response and completes its call; returns that call (or null) and the read's error.
  const rpc::Call* readOne(platform::Error& err);
  // The end of the connection for this client, after the read failure `err`: fails what is
  // pending once no request is being written.
  void end(platform::Error err);

  const std::unique_ptr<ClientCodec> codec;
  const bool concurrentWrites;  // the codec takes requests from several threads at once

  std::mutex reqMutex;  // serialises request writes of a codec without ConcurrentWrites; before `mutex`

  std::mutex mutex;
  uint64_t seq GUARDED_BY(mutex) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<rpc::Call>> pending GUARDED_BY(mutex);
  bool closing GUARDED_BY(mutex) = false;   // Close has been called
  bool shutdown GUARDED_BY(mutex) = false;  // a read has failed: the client has ended
  int writing GUARDED_BY(mutex) = 0;        // requests numbered whose write has not returned
  Reading reading GUARDED_BY(mutex) = Reading::kNobody;
  bool threadWaits GUARDED_BY(mutex) = false;  // the reader thread waits for work
  std::chrono::steady_clock::time_point lastRead GUARDED_BY(mutex);  // a caller last read
  std::condition_variable wakeThread;  // the reader thread: reading is wanted, or the client ended
  std::condition_variable writesDone;  // `writing` fell to 0

  Response response;  // the header being read; only the holder of the read side touches it
};

// A client over `conn` (a streamClientCodec), with its reader started. When no thread can be had
// for the reader, logs a line and returns a client that has ended: its calls fail with ErrShutdown().
std::shared_ptr<Client> NewClient(std::unique_ptr<platform::Conn> conn);
// A client over `codec`, with its reader started; as NewClient when no thread can be had.
std::shared_ptr<Client> NewClientWithCodec(std::unique_ptr<ClientCodec> codec);

struct DialResult {
  std::shared_ptr<Client> client;
  platform::Error err;
};
// Connects with platform::Dial (no time limit of its own) and returns a client; on failure the
// dialler's error unchanged and no client. When no thread can be had for the reader, closes the
// connection and returns that error and no client.
DialResult Dial(std::string_view network, std::string_view address);

}  // namespace rpc
