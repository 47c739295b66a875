#pragma once
// A byte stream for fuzz targets: Reads give the fuzz input (in chunks of at most `chunk` bytes, to
// walk the readers' refill paths), then the end of the stream; Writes are kept for the target to
// check. Reads may be held back until Release, so that a target can set up state (pending calls)
// before the peer's bytes arrive. Thread-safe like any Conn.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/stream.hpp"

namespace fuzzutil {

class FuzzConnState {
 public:
  FuzzConnState(const uint8_t* data, size_t size, size_t chunk, bool held)
      : in_(data, data + size), chunk_(chunk == 0 ? size + 1 : chunk), held_(held) {}

  void Release() {
    std::scoped_lock lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  std::vector<uint8_t> Written() {
    std::scoped_lock lock(mutex_);
    return out_;
  }

  platform::ReadResult Read(void* data, size_t size) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !held_ || closed_; });
    if (closed_ || pos_ == in_.size()) return {0, platform::ErrEOF()};
    const size_t n = std::min({size, chunk_, in_.size() - pos_});
    std::memcpy(data, in_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  platform::Error Write(const void* data, size_t size) {
    std::scoped_lock lock(mutex_);
    if (closed_) return platform::Error::New("write fuzz: use of closed stream");
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
    return {};
  }
  platform::Error Close() {
    std::scoped_lock lock(mutex_);
    if (closed_) return platform::Error::New("close fuzz: use of closed stream");
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::vector<uint8_t> in_;
  const size_t chunk_;
  size_t pos_ = 0;
  bool held_;
  bool closed_ = false;
  std::vector<uint8_t> out_;
};

class FuzzConn final : public platform::Conn {
 public:
  explicit FuzzConn(std::shared_ptr<FuzzConnState> state) : state_(std::move(state)) {}
  platform::ReadResult Read(void* data, size_t size) override { return state_->Read(data, size); }
  platform::Error Write(const void* data, size_t size) override { return state_->Write(data, size); }
  platform::Error Close() override { return state_->Close(); }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  std::shared_ptr<FuzzConnState> state_;
};

}  // namespace fuzzutil
