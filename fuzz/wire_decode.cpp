// The decoder on arbitrary bytes: the first byte picks the order in which the record types of the
// call messages (headers, ping, the test record, and one record of every kind) are asked for; the
// rest is one stream direction. Every decode either fails with an Error or gives a value that
// survives an encode-decode-encode round unchanged, byte for byte. Whatever the bytes, a value is
// charged no more than its message's budget, the type tables stay within their bound, and an
// error text is no longer than the input and a little more.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/call_records.hpp"
#include "platform/error.hpp"
#include "platform/record.hpp"
#include "rpc/rpc.hpp"

namespace fuzzrec {

using callrec::CPing;
using callrec::CPong;
using callrec::CTestData;


struct Inner {
  int32_t X = 0;
  std::string Name;
  CPing Ping;
};
RECORD(fuzzrec, Inner, (X, Name, Ping))

struct AllKinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<uint8_t> Raw;
  std::vector<std::string> List;
  std::vector<bool> Flags;
  std::map<std::string, int64_t> Map;
  Inner Nested;
  std::vector<Inner> Inners;
  std::map<int32_t, std::vector<double>> Deep;
  std::vector<std::vector<CTestData>> Grid;
};
RECORD(fuzzrec, AllKinds, (B, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, S, Raw, List, Flags, Map, Nested,
                           Inners, Deep, Grid))

}  // namespace fuzzrec

namespace {

// A decode that worked must give a value whose encoding decodes to the same encoding.
template <class T>
void CheckRoundTrip(const T& v) {
  rpc::wire::Encoder first;
  if (auto err = first.Encode(v)) {
    std::fprintf(stderr, "decoded value cannot be encoded: %s\n", err.Text().c_str());
    std::abort();
  }
  rpc::wire::Decoder dec;
  dec.Append(first.data(), first.size());
  T again{};
  if (auto err = dec.Decode(&again)) {
    std::fprintf(stderr, "re-encoded value does not decode: %s\n", err.Text().c_str());
    std::abort();
  }
  rpc::wire::Encoder second;
  if (auto err = second.Encode(again); err || second.size() != first.size() ||
                                       std::memcmp(first.data(), second.data(), first.size()) != 0) {
    std::fprintf(stderr, "round trip changed the value\n");
    std::abort();
  }
}

template <class T>
platform::Error DecodeAs(rpc::wire::Decoder& dec) {
  T v{};
  auto err = dec.Decode(&v);
  if (!err) CheckRoundTrip(v);
  return err;
}

using DecodeFn = platform::Error (*)(rpc::wire::Decoder&);

constexpr DecodeFn kDecoders[] = {
    &DecodeAs<rpc::Request>,      &DecodeAs<rpc::Response>,     &DecodeAs<rpc::EmptyBody>,
    &DecodeAs<fuzzrec::CPing>,    &DecodeAs<fuzzrec::CPong>,    &DecodeAs<fuzzrec::CTestData>,
    &DecodeAs<fuzzrec::AllKinds>, &DecodeAs<std::string>,       &DecodeAs<std::vector<int64_t>>,
    [](rpc::wire::Decoder& dec) { return dec.Decode(rpc::Value()); },  // read and discard whole
    &DecodeAs<std::vector<fuzzrec::AllKinds>>,  // large elements: a byte each on the wire at least
};
constexpr size_t kKinds = sizeof(kDecoders) / sizeof(kDecoders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t order = data[0];
  rpc::wire::Decoder dec;
  dec.Append(data + 1, size - 1);
  // A failed decode leaves the stream at the next message, so keep going; every message is at
  // least two bytes, which bounds the loop.
  for (size_t i = 0; i <= size; ++i) {
    const DecodeFn fn = kDecoders[(order + i * (1 + order / kKinds)) % kKinds];
    const platform::Error err = fn(dec);
    if (dec.Charged() > rpc::wire::DecodeBudget(size) || dec.TableBytes() > rpc::wire::kMaxTypeTableBytes) {
      std::fprintf(stderr, "decoder went past its bounds: charged %llu, tables %zu\n",
                   static_cast<unsigned long long>(dec.Charged()), dec.TableBytes());
      std::abort();
    }
    if (err && err.Text().size() > size + 1024) {
      std::fprintf(stderr, "error text of %zu bytes for %zu bytes of input\n", err.Text().size(), size);
      std::abort();
    }
    if (err == platform::ErrEOF() || err == platform::ErrUnexpectedEOF()) break;
  }
  return 0;
}
