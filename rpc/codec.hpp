#pragma once
// Public. Call messages and the codecs that carry them over a byte stream.
//
// Each direction of a connection is one stream of serialised values (rpc/wire.hpp,
// docs/wire-format.md) and nothing else:
//   calling end -> serving end, per call:    Request value, argument value, one flush
//   serving end -> calling end, per answer:  Response value, reply value (or EmptyBody), one flush

#include <cstdint>
#include <memory>
#include <string>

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

// The calling side's codec. An interface class. WriteRequest runs for one call at a time (the
// client's request lock), the reads from the client's one reader thread, Close once from any thread.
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
};

// The serving side's codec. An interface class. The reads run on the connection's one reader
// thread; WriteResponse on any thread, one at a time (the connection's write lock).
class ServerCodec {
 public:
  virtual ~ServerCodec() = default;
  virtual platform::Error Close() = 0;
  virtual platform::Error ReadRequestBody(Value body) = 0;
  virtual platform::Error ReadRequestHeader(Request* r) = 0;
  virtual platform::Error WriteResponse(Response* r, Value body) = 0;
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

// The ClientCodec over a byte stream, which it owns from its making.
class streamClientCodec final : public ClientCodec {
 public:
  explicit streamClientCodec(std::unique_ptr<platform::Conn> conn);

  platform::Error Close() override;
  platform::Error ReadResponseBody(Value body) override;
  platform::Error ReadResponseHeader(Response* r) override;
  // A request whose header or body cannot be encoded leaves nothing behind: neither it nor its
  // header reaches the stream, so the next request goes out intact.
  platform::Error WriteRequest(Request* r, Value body) override;

 private:
  std::unique_ptr<platform::Conn> rwc;
  wire::Decoder dec;
  wire::Encoder enc;
  BufferedWriter encBuf;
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
  // failure is logged and the stream closed. The write's error is returned either way.
  platform::Error WriteResponse(Response* r, Value body) override;

 private:
  platform::Error Fail(const platform::Error& err, const char* what);

  std::unique_ptr<platform::Conn> rwc;
  wire::Decoder dec;
  wire::Encoder enc;
  BufferedWriter encBuf;
  bool closed = false;  // no lock: WriteResponse runs under the write lock, the final Close after it
};

}  // namespace rpc
