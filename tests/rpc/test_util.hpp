/*
 * Supplies record types of many shapes and the means to carry them as bytes. EncodeToBytes makes
 * the bytes, Concat joins them, and ChunkConn feeds them to a decoder with breaks where the test
 * wants them.
 */
#pragma once
// Helpers shared by the rpc tests: records, a stream that serves fixed chunks, byte helpers.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/record.hpp"
#include "platform/stream.hpp"
#include "rpc/wire.hpp"

namespace testrec {

struct CTestData {
  int64_t Bbbb = 0;
  int64_t Cccc = 0;
  std::string Ddd;
  bool operator==(const CTestData&) const = default;
};
// The first argument is the package name that shows up in error texts, so this type reads as
// main.CTestData although it lives in testrec.
RECORD(main, CTestData, (Bbbb, Cccc, Ddd))

struct Inner {
  int32_t X = 0;
  std::string Name;
  bool operator==(const Inner&) const = default;
};
RECORD(testrec, Inner, (X, Name))

struct Everything {
  bool B = false;
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<uint8_t> Raw;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Map;
  Inner Nested;
  std::vector<Inner> Inners;
  std::map<int32_t, std::vector<Inner>> Deep;
  // Elements of std::vector<bool> are proxies, not addressable bools, so code that takes a
  // reference or pointer to an element cannot treat this list like the others.
  std::vector<bool> Flags;
  bool operator==(const Everything&) const = default;
};
RECORD(testrec, Everything, (B, I8, I64, U16, U64, F32, F64, S, Raw, List, Map, Nested, Inners, Deep, Flags))

// CTestData's fields in another order, one of them missing, one extra.
struct Reordered {
  std::string Ddd;
  std::vector<int64_t> Extra;
  int64_t Bbbb = 0;
  bool operator==(const Reordered&) const = default;
};
RECORD(testrec, Reordered, (Ddd, Extra, Bbbb))

// A field of CTestData's name with another kind.
struct WrongKind {
  std::string Bbbb;
};
RECORD(testrec, WrongKind, (Bbbb))

struct Empty {
  bool operator==(const Empty&) const = default;
};
RECORD(testrec, Empty, ())

}  // namespace testrec

namespace testutil {

using Bytes = std::vector<uint8_t>;

// Uses a fresh encoder on each call, so the result starts with the record definitions its value
// needs and can be decoded alone. A failed encoding gives empty bytes, which callers must tell
// apart themselves.
template <class T>
Bytes EncodeToBytes(const T& v) {
  rpc::wire::Encoder enc;
  platform::Error err = enc.Encode(v);
  if (err) return {};
  return Bytes(enc.data(), enc.data() + enc.size());
}

// Serves the given chunks, one Read per chunk at most, then reports the end of the stream.
class ChunkConn final : public platform::Conn {
 public:
  explicit ChunkConn(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}

  platform::ReadResult Read(void* data, size_t size) override {
    // Records the size asked for, not the size returned, so a test can see how much buffer the
    // reader offered.
    largestRead = std::max(largestRead, size);
    // Steps over used-up and empty chunks alike. Without the loop an empty chunk would give a read
    // of zero bytes with no error.
    while (next_ < chunks_.size() && offset_ == chunks_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == chunks_.size()) return {0, platform::ErrEOF()};
    const Bytes& c = chunks_[next_];
    const size_t n = std::min(size, c.size() - offset_);
    std::memcpy(data, c.data() + offset_, n);
    // A read smaller than the chunk leaves the rest for the next call; bytes of two chunks are
    // never joined in one read.
    offset_ += n;
    return {n, platform::Error()};
  }
  platform::Error Write(const void*, size_t) override { return platform::Error::New("read-only"); }
  platform::Error Close() override { return {}; }
  std::string LocalAddr() const override { return "chunks"; }
  std::string RemoteAddr() const override { return "chunks"; }

  size_t largestRead = 0;

 private:
  std::vector<Bytes> chunks_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace testutil
