#include "rpc/codec.hpp"

#include <cstring>
#include <exception>
#include <string>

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

// ---- WriteCombiner ----

WriteCombiner::WriteCombiner(wire::Encoder& enc, BufferedWriter& out, std::function<void()> afterLast)
    : enc_(enc), out_(out), afterLast_(std::move(afterLast)) {}

Error WriteCombiner::Write(detail::FnRef<Appended(wire::Encoder&)> append, Completion* later, bool* deferred) {
  std::unique_lock lock(mutex_);
  // Nothing may join the batch of a last message: wait until it has left.
  while (last_ != 0) lastLeft_.wait(lock);
  Appended a = append(enc_);
  if (!a.queued) return a.err;
  const uint64_t mine = open_;
  if (a.last) last_ = mine;
  if (!writing_) {
    WriteBatches(lock);
    lock.unlock();
  } else {
    if (later != nullptr && !a.last && !a.err) {
      bool noted = false;
      try {
        completions_.push_back(later);
        noted = true;
      } catch (...) {  // no memory to note it: wait for the write instead
      }
      if (noted) {
        *deferred = true;
        return {};
      }
    }
    lock.unlock();
    for (uint64_t d = done_.load(std::memory_order_acquire); d < mine; d = done_.load(std::memory_order_acquire)) {
      done_.wait(d, std::memory_order_acquire);
    }
  }
  const uint64_t failedFrom = failedFrom_.load(std::memory_order_relaxed);  // ordered by done_
  // A stream that had already failed fails a last message as such, as a write of it would have.
  if (a.err) return mine > failedFrom ? failure_ : a.err;
  return mine >= failedFrom ? failure_ : Error();
}

size_t WriteCombiner::QueuedBytesForTest() {
  std::scoped_lock lock(mutex_);
  return enc_.size();
}

void WriteCombiner::WriteBatches(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  // A last batch leaves even when empty: its flush decides whether the stream ends.
  while (enc_.size() > 0 || last_ == open_) {
    const uint64_t batch = open_++;
    const bool last = batch == last_;
    const bool failed = failedFrom_.load(std::memory_order_relaxed) != UINT64_MAX;
    Error err;
    if (failed) {
      err = failure_;  // the stream failed before: nothing more reaches it
    } else {
      try {
        batch_.assign(enc_.data(), enc_.data() + enc_.size());
      } catch (...) {
        err = Error::New("rpc: no memory to write: " + platform::CurrentExceptionText());
      }
    }
    enc_.Clear();
    batchCompletions_.swap(completions_);
    lock.unlock();
    if (!err) err = out_.Write(batch_.data(), batch_.size());
    if (!err) err = out_.Flush();
    if (last && !err && afterLast_) afterLast_();
    if (batch_.capacity() > wire::kBufferBytes * 16) std::vector<uint8_t>().swap(batch_);
    if (err && !failed) {
      failure_ = err;
      failedFrom_.store(batch, std::memory_order_relaxed);
    }
    done_.store(batch, std::memory_order_release);
    done_.notify_all();
    for (Completion* c : batchCompletions_) c->Written(err);
    batchCompletions_.clear();
    lock.lock();
    if (last) {
      last_ = 0;
      lastLeft_.notify_all();
    }
  }
  writing_ = false;
}

// ---- streamClientCodec ----

streamClientCodec::streamClientCodec(std::unique_ptr<platform::Conn> conn)
    : rwc(std::move(conn)), dec(rwc.get()), encBuf(*rwc), combiner(enc, encBuf) {}

Error streamClientCodec::Close() { return rwc->Close(); }

Error streamClientCodec::ReadResponseBody(Value body) { return dec.Decode(body); }

Error streamClientCodec::ReadResponseHeader(Response* r) { return dec.Decode(Value(r)); }

namespace {

// Appends header and body as one request, or nothing.
WriteCombiner::Appended AppendRequest(wire::Encoder& enc, const Request& r, const Value& body) {
  const wire::Encoder::Mark mark = enc.Position();
  try {
    if (Error err = enc.Encode(Value(&r))) return {err, false};
    if (Error err = enc.Encode(body)) {
      enc.Rollback(mark);
      return {err, false};
    }
  } catch (...) {
    enc.Rollback(mark);  // no part of it may reach the batch
    throw;
  }
  return {};
}

}  // namespace

Error streamClientCodec::WriteRequest(Request* r, Value body) {
  auto append = [&](wire::Encoder& e) { return AppendRequest(e, *r, body); };
  return combiner.Write(append);
}

Error streamClientCodec::WriteRequestInOrder(Value body, Stamp stamp) {
  auto append = [&](wire::Encoder& e) -> WriteCombiner::Appended {
    if (Error err = stamp(header)) return {err, false};
    return AppendRequest(e, header, body);
  };
  return combiner.Write(append);
}

// ---- streamServerCodec ----

namespace {

// Appends header and body as one response; a failure ends the stream after it.
WriteCombiner::Appended AppendResponse(wire::Encoder& e, const Response& r, const Value& body, std::string& failure) {
  // A failure leaves what is already queued (and the header, when only the body failed) to be
  // flushed; the stream then ends, since its reader would take what follows for the body.
  const wire::Encoder::Mark mark = e.Position();
  Error err;
  const char* what = "header";
  try {
    err = e.Encode(Value(&r));
    if (!err) {
      err = e.Encode(body);
      what = "body";
    }
  } catch (...) {
    e.Rollback(mark);  // no part of it may reach the batch
    throw;
  }
  if (!err) return {};
  failure = std::string("rpc: encoding the response ") + what + " failed: " + err.Text();
  return {err, true, true};
}

}  // namespace

streamServerCodec::streamServerCodec(std::unique_ptr<platform::Conn> conn)
    : rwc(std::move(conn)), dec(rwc.get()), encBuf(*rwc), combiner(enc, encBuf, [this] {
        // What was appended before the failed response has left: say so and end the stream.
        try {
          platform::StdLogger().Print(failure);
        } catch (...) {
        }
        static_cast<void>(Close());
      }) {}

Error streamServerCodec::Close() {
  if (closed.exchange(true)) return {};
  return rwc->Close();
}

Error streamServerCodec::ReadRequestBody(Value body) { return dec.Decode(body); }

Error streamServerCodec::ReadRequestHeader(Request* r) { return dec.Decode(Value(r)); }

Error streamServerCodec::WriteResponse(Response* r, Value body) {
  auto append = [&](wire::Encoder& e) { return AppendResponse(e, *r, body, failure); };
  return combiner.Write(append);
}

bool streamServerCodec::WriteResponseLater(Response* r, Value body, WriteCompletion& written, Error* err) {
  auto append = [&](wire::Encoder& e) { return AppendResponse(e, *r, body, failure); };
  bool deferred = false;
  *err = combiner.Write(append, &written, &deferred);
  return deferred;
}

}  // namespace rpc
