#pragma once
// Public. Call messages and the codecs that carry them over a byte stream.
//
// Each direction of a connection is one stream of serialised values (rpc/wire.hpp,
// docs/wire-format.md) and nothing else:
//   calling end -> serving end, per call:    Request value, argument value, one flush
//   serving end -> calling end, per answer:  Response value, reply value (or EmptyBody), one flush

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/annotations.hpp"

#include "platform/error.hpp"
#include "platform/record.hpp"
#include "platform/stream.hpp"
#include "rpc/value.hpp"
#include "rpc/wire.hpp"

namespace rpc {

// The header of a call.
struct Request {
  std::string ServiceMethod;  // "Service.Method"
  uint64_t Seq = 0;           // the calling client's sequence number
  Request* next = nullptr;    // the serving side's free list; never sent
};
RECORD(rpc, Request, (ServiceMethod, Seq))

// The header of an answer.
struct Response {
  std::string ServiceMethod;  // echoed from the request
  uint64_t Seq = 0;           // echoed from the request
  std::string Error;          // empty: the body is the reply; else the failure, and the body is EmptyBody
  Response* next = nullptr;   // the serving side's free list; never sent
};
RECORD(rpc, Response, (ServiceMethod, Seq, Error))

// The body of every answer whose Error is not empty.
struct EmptyBody {};
RECORD(rpc, EmptyBody, ())
inline constexpr EmptyBody emptyBody{};

namespace detail {

// A reference to a callable that is called before the call taking it returns; it allocates nothing.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F& f)  // NOLINT: converts like a function argument
      : object_(static_cast<void*>(&f)),
        call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

}  // namespace detail

// Told the outcome of a message's write that its writer did not wait for. An interface class.
class WriteCompletion {
 public:
  virtual void Written(const platform::Error& err) = 0;

 protected:
  ~WriteCompletion() = default;
};

// The calling side's codec. An interface class. WriteRequest runs for one call at a time (the
// client's request lock), the reads on one thread at a time (whichever of the client's reader and
// its callers holds the read side), Close once from any thread.
//
// The reads return ErrEOF() when the stream ended before the next message, ErrUnexpectedEOF() when
// it ended inside one, or any other stream or decoding error unchanged.
class ClientCodec {
 public:
  virtual ~ClientCodec() = default;
  virtual platform::Error Close() = 0;
  // Reads the next value into `body`, or discards it whole when `body` is none.
  virtual platform::Error ReadResponseBody(Value body) = 0;
  // Reads the next value into `r`; the caller clears `r` first.
  virtual platform::Error ReadResponseHeader(Response* r) = 0;
  // Writes header and body and flushes once.
  virtual platform::Error WriteRequest(Request* r, Value body) = 0;

  // Fills a request header: its number and name. An error: nothing is written, and it is returned.
  using Stamp = detail::FnRef<platform::Error(Request&)>;
  // Whether WriteRequestInOrder may run on several threads at once; otherwise the caller runs it
  // for one request at a time.
  virtual bool ConcurrentWrites() const { return false; }
  // Writes one request whose header `stamp` fills. Stamps run one at a time, in the order in which
  // their requests reach the stream. A codec with ConcurrentWrites may carry the requests of
  // several threads in one write; it returns once the write that carried this one has ended.
  virtual platform::Error WriteRequestInOrder(Value body, Stamp stamp) {
    Request r;
    if (platform::Error err = stamp(r)) return err;
    return WriteRequest(&r, body);
  }
};

// The serving side's codec. An interface class. The reads run on the connection's one reader
// thread; WriteResponse on any thread, one at a time (the connection's write lock) unless the
// codec says it takes them at once.
class ServerCodec {
 public:
  virtual ~ServerCodec() = default;
  virtual platform::Error Close() = 0;
  virtual platform::Error ReadRequestBody(Value body) = 0;
  virtual platform::Error ReadRequestHeader(Request* r) = 0;
  virtual platform::Error WriteResponse(Response* r, Value body) = 0;
  // Whether WriteResponse may run on several threads at once (it then keeps whole responses apart
  // itself); otherwise its callers take a lock around it.
  virtual bool ConcurrentWrites() const { return false; }
  // As WriteResponse, with its outcome in `err`; a codec with ConcurrentWrites may instead return
  // true at once when another thread is writing and will carry this response, and then runs
  // `written` with the outcome once it has left. The default writes and returns false.
  virtual bool WriteResponseLater(Response* r, Value body, WriteCompletion& written, platform::Error* err) {
    (void)written;
    *err = WriteResponse(r, body);
    return false;
  }
};

// A writer that collects bytes in a buffer of `size` bytes and writes them to the stream when it is
// full and at Flush. Once a write to the stream has failed, every later Write and Flush returns that
// error and writes nothing. Not thread-safe.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::Conn& w, size_t size = wire::kBufferBytes);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  platform::Error Write(const void* data, size_t size);
  platform::Error Flush();
  size_t Buffered() const { return used_; }

 private:
  platform::Conn& w_;
  std::unique_ptr<uint8_t[]> buf_;
  const size_t size_;
  size_t used_ = 0;
  platform::Error err_;
};

// The writing half of a stream that several threads write at once. Each writer appends its
// message to the batch under a short lock, in the order of writing (the encoding is stateful: a
// record type is described once, ahead of its first value); the one thread that holds the write
// side takes everything appended so far and writes it through the buffered writer with one flush,
// while the others wait for the outcome of the write that carried their bytes. A message is never
// held back for a later one: the write side writes as soon as it has bytes. Thread-safe.
class WriteCombiner {
 public:
  // What an append did: `err` is returned to its writer; when `queued`, what it appended leaves,
  // and when `last` too, nothing is written after it (see Write).
  struct Appended {
    platform::Error err;
    bool queued = true;
    bool last = false;
  };
  // `afterLast` runs on the writing thread once the batch that holds a last append has been
  // written without error, before anything else is written; it may close the stream.
  WriteCombiner(wire::Encoder& enc, BufferedWriter& out, std::function<void()> afterLast = {});
  WriteCombiner(const WriteCombiner&) = delete;
  WriteCombiner& operator=(const WriteCombiner&) = delete;

  using Completion = WriteCompletion;

  // Runs `append` on the encoder under the lock, then writes the batch or waits until the thread
  // that writes has written it. Returns the append's error when it queued nothing, else the
  // append's error or, when it has none, the outcome of the write (a failed write keeps failing:
  // the buffered writer's error is sticky). Writes that come after a last append wait until it has
  // left, so no bytes follow it in its batch.
  //
  // With `later`: when another thread holds the write side, Write returns at once with no error
  // and sets `*deferred`; that thread then runs later->Written with the outcome once the batch has
  // been written (no lock held). Otherwise as above, and `later` is not run.
  platform::Error Write(detail::FnRef<Appended(wire::Encoder&)> append, Completion* later = nullptr,
                        bool* deferred = nullptr);

  // The bytes appended and not yet taken by the write side; for tests.
  size_t QueuedBytesForTest();

 private:
  void WriteBatches(std::unique_lock<std::mutex>& lock);

  wire::Encoder& enc_;
  BufferedWriter& out_;
  const std::function<void()> afterLast_;
  std::mutex mutex_;
  std::condition_variable lastLeft_;         // a last batch has been written
  bool writing_ GUARDED_BY(mutex_) = false;  // a thread holds the write side
  uint64_t open_ GUARDED_BY(mutex_) = 1;     // the batch that appends go into
  uint64_t last_ GUARDED_BY(mutex_) = 0;     // the batch holding a last append; 0: none
  // Waited on without the lock, so that the writers of one batch wake without queueing on it.
  std::atomic<uint64_t> done_{0};                   // batches up to this one have been written
  std::atomic<uint64_t> failedFrom_{UINT64_MAX};    // the first batch whose write failed
  platform::Error failure_;  // that write's error: set once, before done_ reaches that batch
  std::vector<Completion*> completions_ GUARDED_BY(mutex_);  // of the open batch
  std::vector<uint8_t> batch_;  // the batch being written; only the write side touches it
  std::vector<Completion*> batchCompletions_;  // of the batch being written; the write side's
};

// The ClientCodec over a byte stream, which it owns from its making. Requests may be written from
// several threads at once (WriteRequestInOrder and WriteRequest); they combine into shared writes.
class streamClientCodec final : public ClientCodec {
 public:
  explicit streamClientCodec(std::unique_ptr<platform::Conn> conn);

  platform::Error Close() override;
  platform::Error ReadResponseBody(Value body) override;
  platform::Error ReadResponseHeader(Response* r) override;
  // A request whose header or body cannot be encoded leaves nothing behind: neither it nor its
  // header reaches the stream, so the next request goes out intact.
  platform::Error WriteRequest(Request* r, Value body) override;
  bool ConcurrentWrites() const override { return true; }
  platform::Error WriteRequestInOrder(Value body, Stamp stamp) override;
  // Requests appended and not yet taken by the write side, in bytes; for tests.
  size_t QueuedBytesForTest() { return combiner.QueuedBytesForTest(); }

 private:
  std::unique_ptr<platform::Conn> rwc;
  wire::Decoder dec;
  wire::Encoder enc;
  BufferedWriter encBuf;
  WriteCombiner combiner;
  Request header;  // filled by the stamps, under the combiner's lock
};

// The ServerCodec over a byte stream, which it owns from its making.
class streamServerCodec final : public ServerCodec {
 public:
  explicit streamServerCodec(std::unique_ptr<platform::Conn> conn);

  // Closes the stream once; later calls return no error and do nothing.
  platform::Error Close() override;
  platform::Error ReadRequestBody(Value body) override;
  platform::Error ReadRequestHeader(Request* r) override;
  // When the header or the body cannot be written, what is buffered is flushed; if that works, the
  // failure is logged and the stream closed. The write's error is returned either way. Responses
  // may be written from several threads at once; they combine into shared writes.
  platform::Error WriteResponse(Response* r, Value body) override;
  bool ConcurrentWrites() const override { return true; }
  // As WriteResponse, but returns true at once, leaving the outcome to `written`, when another
  // thread is writing and will carry this response (see WriteCombiner::Write).
  bool WriteResponseLater(Response* r, Value body, WriteCompletion& written, platform::Error* err) override;
  // Responses appended and not yet taken by the write side, in bytes; for tests.
  size_t QueuedBytesForTest() { return combiner.QueuedBytesForTest(); }

 private:
  std::unique_ptr<platform::Conn> rwc;
  wire::Decoder dec;
  wire::Encoder enc;
  BufferedWriter encBuf;
  std::atomic<bool> closed{false};  // Close runs from a writer after a failed encoding, and at the end
  std::string failure;  // the log line of a response that could not be encoded; under the combiner
  WriteCombiner combiner;
};

}  // namespace rpc
