/*
 * Carries requests and responses over one stream. Each message is a header value followed by a
 * body value: the encoder builds the bytes in memory, BufferedWriter collects them, and a flush at
 * the end of the message sends them. Reading goes straight to the decoder, so header and body
 * reads must alternate.
 */
#include "rpc/codec.hpp"

#include <cstring>

#include "platform/log.hpp"

namespace rpc {

using platform::Error;

// ---- BufferedWriter ----

BufferedWriter::BufferedWriter(platform::Conn& w, size_t size)
    : w_(w), buf_(std::make_unique<uint8_t[]>(size)), size_(size) {}

Error BufferedWriter::Write(const void* data, size_t size) {
  if (err_) return err_;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Flushes only when more bytes are waiting: with size 8 and 6 used, writing 5 copies 2,
    // flushes 8 and keeps 3.
    if (used_ == size_) {
      if (Error err = Flush()) return err;
    }
    const size_t n = std::min(size, size_ - used_);
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
  return {};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return {};
  if (Error err = w_.Write(buf_.get(), used_)) {
    // The error sticks: later Write and Flush calls return it without touching the stream.
    err_ = err;
    return err;
  }
  used_ = 0;
  return {};
}

// ---- streamClientCodec ----

streamClientCodec::streamClientCodec(std::unique_ptr<platform::Conn> conn)
    : rwc(std::move(conn)), dec(rwc.get()), encBuf(*rwc) {}

Error streamClientCodec::Close() { return rwc->Close(); }

Error streamClientCodec::ReadResponseBody(Value body) { return dec.Decode(body); }

Error streamClientCodec::ReadResponseHeader(Response* r) { return dec.Decode(Value(r)); }

Error streamClientCodec::WriteRequest(Request* r, Value body) {
  const wire::Encoder::Mark mark = enc.Position();
  if (Error err = enc.Encode(Value(static_cast<const Request*>(r)))) return err;
  if (Error err = enc.Encode(body)) {
    // Takes the header back out, so a body that cannot be encoded sends nothing and the connection
    // stays usable.
    enc.Rollback(mark);
    return err;
  }
  Error err = encBuf.Write(enc.data(), enc.size());
  enc.Clear();
  if (err) return err;
  return encBuf.Flush();
}

// ---- streamServerCodec ----

streamServerCodec::streamServerCodec(std::unique_ptr<platform::Conn> conn)
    : rwc(std::move(conn)), dec(rwc.get()), encBuf(*rwc) {}

Error streamServerCodec::Close() {
  if (closed) return {};
  closed = true;
  return rwc->Close();
}

Error streamServerCodec::ReadRequestBody(Value body) { return dec.Decode(body); }

Error streamServerCodec::ReadRequestHeader(Request* r) { return dec.Decode(Value(r)); }

Error streamServerCodec::Fail(const Error& err, const char* what) {
  // If flushing fails too, the stream itself is broken and err is enough. Otherwise encoding
  // failed, and the peer may hold a header without its body, so the stream is closed.
  if (encBuf.Flush()) return err;
  platform::StdLogger().Print(std::string("rpc: encoding the response ") + what + " failed: " + err.Text());
  static_cast<void>(Close());
  return err;
}

Error streamServerCodec::WriteResponse(Response* r, Value body) {
  Error err = enc.Encode(Value(static_cast<const Response*>(r)));
  if (!err) err = encBuf.Write(enc.data(), enc.size());
  enc.Clear();
  if (err) return Fail(err, "header");
  err = enc.Encode(body);
  if (!err) err = encBuf.Write(enc.data(), enc.size());
  enc.Clear();
  if (err) return Fail(err, "body");
  return encBuf.Flush();
}

}  // namespace rpc
