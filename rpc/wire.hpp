#pragma once
// Internal to rpc/ (included by the public value.hpp only because its templates need it).
//
// The self-describing binary serialisation of typed records; docs/wire-format.md is the full
// description. In short, one direction of a stream is a sequence of messages:
//
//   message  := uvarint(length) body[length]           1 <= length <= kMaxMessageBytes
//   body     := 0x00 record-definition | 0x01 typeref value
//   record-definition := uvarint(id) text(name) uvarint(count) { text(field-name) typeref }*count
//   typeref  := 0x01 bool | 0x02 int | 0x03 uint | 0x04 float | 0x05 text | 0x06 bytes
//             | 0x07 typeref(element) | 0x08 typeref(key) typeref(value) | 0x09 uvarint(record id)
//   value    := bool: one byte 0 or 1; int: zig-zag uvarint; uint: uvarint; float: 8 bytes,
//               little-endian IEEE 754 binary64; text, bytes: uvarint(n) n bytes; list: uvarint(n)
//               n values; map: uvarint(n) n (key, value) pairs; record: { uvarint(delta) value }*
//               0x00, where field number = previous field number + delta (starting from -1)
//
// A record type is defined once per stream direction, before the first value that needs it; ids
// count from 1 in the order of definition. Records carry field numbers; zero and empty fields are
// left out. The reader matches fields by name and checks kinds when it first meets a pair of wire
// type and local type.
//
// Encoder and Decoder are values that do no locking; each serves one direction of one stream, used
// by one thread at a time.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/integral.hpp>

#include "platform/error.hpp"
#include "platform/record.hpp"
#include "platform/stream.hpp"

namespace rpc {
class Value;
}

namespace rpc::wire {

// A message longer than this is refused by both ends.
inline constexpr uint64_t kMaxMessageBytes = uint64_t{1} << 30;
// The deepest nesting of types (and so of values) that a stream may describe.
inline constexpr int kMaxDepth = 64;
// Record types that one stream direction may define.
inline constexpr size_t kMaxRecordTypes = 4096;
// List and map types that one stream direction may refer to.
inline constexpr size_t kMaxTypeNodes = 65536;
// The buffered writer's size, and the reader's starting buffer.
inline constexpr size_t kBufferBytes = 4096;

enum Tag : uint8_t { kDefineRecord = 0x00, kValueTag = 0x01 };
enum WireKind : uint8_t {
  kNone = 0,
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kText = 5,
  kBytes = 6,
  kList = 7,
  kMap = 8,
  kRecord = 9,
};

// A growable byte buffer for encoding; appends never fail.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void Truncate(size_t n) { size_ = n; }

  void Reserve(size_t n) {
    if (cap_ - size_ < n) Grow(n);
  }
  void PutByte(uint8_t b) {
    Reserve(1);
    data_[size_++] = b;
  }
  void PutUvarint(uint64_t v) {
    Reserve(10);
    uint8_t* p = data_.get() + size_;
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    size_ = static_cast<size_t>(p - data_.get());
  }
  void PutBytes(const void* p, size_t n) {
    Reserve(n);
    if (n) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  // Fills in the length of the message whose one-byte placeholder sits at `at` and whose body
  // follows it up to the end.
  void FinishLength(size_t at);

 private:
  void Grow(size_t n);

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The unread bytes of one message body.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  size_t Left() const { return static_cast<size_t>(end - p); }
};

// A node of a wire type: a predeclared kind, a list, a map or a defined record.
struct WireNode {
  WireKind kind;
  uint8_t depth;  // 1 for a leaf
  uint32_t a;     // list: element node; map: key node; record: record id
  uint32_t b;     // map: value node
};

class Decoder;

// ---- encoding templates ----

namespace detail {

template <class P>
using MemberOf = typename platform::detail::MemberType<std::remove_cv_t<P>>::type;

template <class T>
constexpr bool Encodable();

template <class L>
struct AllFieldsEncodable;
template <template <class...> class L, class... D>
struct AllFieldsEncodable<L<D...>> {
  static constexpr bool value = (Encodable<MemberOf<decltype(D::pointer)>>() && ...);
};

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

// Whether values of T can travel: predeclared kinds, lists, maps and records of such.
template <class T>
constexpr bool Encodable() {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, long double> && !std::is_same_v<T, char8_t> &&
                !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return true;
  } else if constexpr (platform::detail::IsVector<T>::value) {
    return Encodable<typename T::value_type>();
  } else if constexpr (platform::detail::IsMap<T>::value) {
    return Encodable<typename T::key_type>() && Encodable<typename T::mapped_type>();
  } else if constexpr (platform::detail::DeclaredRecord<T>) {
    return AllFieldsEncodable<Members<T>>::value;
  } else {
    return false;
  }
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::bit_cast<uint64_t>(static_cast<double>(v)) == 0;  // -0.0 travels
  } else if constexpr (std::is_same_v<T, std::string> || platform::detail::IsVector<T>::value ||
                       platform::detail::IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records always travel; their own zero fields are left out
  }
}

template <class T>
void PutValue(Sink& s, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    s.PutByte(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    const auto x = static_cast<int64_t>(v);
    s.PutUvarint((static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63));
  } else if constexpr (std::is_integral_v<T>) {
    s.PutUvarint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    const uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(v));
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
    s.PutBytes(b, 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    s.PutUvarint(v.size());
    s.PutBytes(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    s.PutUvarint(v.size());
    s.PutBytes(v.data(), v.size());
  } else if constexpr (platform::detail::IsVector<T>::value) {
    using E = typename T::value_type;
    s.PutUvarint(v.size());
    for (const auto& e : v) PutValue<E>(s, static_cast<const E&>(e));
  } else if constexpr (platform::detail::IsMap<T>::value) {
    s.PutUvarint(v.size());
    for (const auto& [key, value] : v) {
      PutValue(s, key);
      PutValue(s, value);
    }
  } else {
    static_assert(platform::detail::DeclaredRecord<T>, "not a type that the serialisation can carry");
    int64_t previous = -1;
    int64_t index = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      const auto& field = v.*d.pointer;
      if (!IsZero(field)) {
        s.PutUvarint(static_cast<uint64_t>(index - previous));
        PutValue(s, field);
        previous = index;
      }
      ++index;
    });
    s.PutByte(0);
  }
}

}  // namespace detail

// Writes messages into its own buffer; the stream layer takes the bytes from there. Remembers which
// record types it has defined, so each is defined once.
class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends the value message of `v`, after the definitions of record types not yet defined. On an
  // error nothing is appended and no type counts as defined.
  platform::Error Encode(const Value& v);
  template <class T>
  platform::Error Encode(const T& v) {
    static_assert(detail::Encodable<T>(), "not a type that the serialisation can carry");
    return EncodeMessage(platform::TypeOf<T>(), [](Sink& s, const void* p) { detail::PutValue(s, *static_cast<const T*>(p)); }, &v);
  }

  // A point to return to: what was appended after it, messages and definitions, can be dropped.
  struct Mark {
    size_t bytes;
    size_t types;
  };
  Mark Position() const { return {sink_.size(), defined_.size()}; }
  void Rollback(Mark m);

  const uint8_t* data() const { return sink_.data(); }
  size_t size() const { return sink_.size(); }
  // Drops the appended bytes (the definitions stay defined: they have been sent).
  void Clear() { sink_.Truncate(0); }

  using PutFn = void (*)(Sink&, const void*);
  platform::Error EncodeMessage(const platform::TypeInfo& type, PutFn put, const void* value);

 private:
  void Define(const platform::TypeInfo& type);
  uint32_t RecordId(const platform::TypeInfo& type) const;
  void PutTypeRef(const platform::TypeInfo& type);

  Sink sink_;
  std::vector<const platform::TypeInfo*> defined_;  // record id - 1 -> local record type
};

// ---- decoding templates ----

namespace detail {

template <class T>
platform::Error GetValue(Decoder& d, Cursor& c, uint32_t node, T& out, int depth);

}  // namespace detail

// Reads messages from a stream (or from bytes handed to it) and decodes values into local types.
class Decoder {
 public:
  // Reads from `conn`, which must outlive the decoder; nullptr: reads only what Append gives.
  explicit Decoder(platform::Conn* conn = nullptr) : conn_(conn) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Adds bytes to read, as if they had arrived from the stream. With no stream, the end of these
  // bytes is the end of the stream. This is the entry point for decoding byte buffers.
  void Append(const void* data, size_t size);

  // Reads the next value (with the record definitions ahead of it) into `v`, or discards it whole
  // when `v` is none. Returns ErrEOF() when the stream ended before the next message, and
  // ErrUnexpectedEOF() when it ended inside one (or between a definition and its value). After a
  // decoding error the stream stands at the next message.
  platform::Error Decode(const Value& v);
  template <class T>
  platform::Error Decode(T* out);

  // ---- for the decoding templates ----
  struct RecordPlan {
    const platform::TypeInfo* local;
    std::vector<int32_t> target;  // wire field number -> local field index, or -1: skip
    std::string mismatch;         // not empty: the local type does not fit
  };
  const WireNode& Node(uint32_t i) const { return nodes_[i]; }
  uint32_t FieldNode(uint32_t record, size_t field) const { return records_[record - 1].fields[field].node; }
  size_t FieldCount(uint32_t record) const { return records_[record - 1].fields.size(); }
  // The matching of wire record `record` onto `local`, made and checked on first use.
  const RecordPlan& Plan(uint32_t record, const platform::TypeInfo& local) {
    const auto& plans = records_[record - 1].plans;
    if (!plans.empty() && plans.front()->local == &local) return *plans.front();
    return PlanSlow(record, local);
  }
  // Empty when wire type `node` can be decoded into `local`, else why not.
  std::string Fits(uint32_t node, const platform::TypeInfo& local);
  std::string WireName(uint32_t node) const;
  platform::Error Skip(Cursor& c, uint32_t node, int depth);
  platform::Error GetUvarint(Cursor& c, uint64_t& v) {
    if (c.p < c.end && *c.p < 0x80) {
      v = *c.p++;
      return {};
    }
    return GetUvarintSlow(c, v);
  }
  static platform::Error Truncated();
  static platform::Error Malformed(std::string what);
  template <class T>
  static platform::Error Top(Decoder& d, Cursor& c, uint32_t node, void* out);

 private:
  struct WireField {
    std::string name;
    uint32_t node;
  };
  struct WireRecord {
    std::string name;
    std::vector<WireField> fields;
    uint32_t node;
    std::vector<std::unique_ptr<RecordPlan>> plans;
  };

  const RecordPlan& PlanSlow(uint32_t record, const platform::TypeInfo& local);
  platform::Error ReadMessage(Cursor& body, bool inside);
  platform::Error More(size_t want);
  platform::Error DefineRecord(Cursor& c);
  platform::Error ParseTypeRef(Cursor& c, uint32_t& node, int level);
  platform::Error GetUvarintSlow(Cursor& c, uint64_t& v);
  platform::Error Intern(WireKind kind, uint32_t a, uint32_t b, uint32_t& node);

  platform::Conn* const conn_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of the bytes read

  std::vector<WireNode> nodes_{{kNone, 1, 0, 0}, {kBool, 1, 0, 0}, {kInt, 1, 0, 0}, {kUint, 1, 0, 0},
                               {kFloat, 1, 0, 0}, {kText, 1, 0, 0}, {kBytes, 1, 0, 0}};
  std::unordered_map<uint64_t, uint32_t> interned_;  // (kind, a, b) of list and map nodes -> node
  std::vector<WireRecord> records_;                  // record id - 1 -> definition
};

namespace detail {

platform::Error Mismatch(const Decoder& d, uint32_t node, const platform::TypeInfo& local);
platform::Error Overflow(int64_t v, const platform::TypeInfo& local);
platform::Error OverflowU(uint64_t v, const platform::TypeInfo& local);
platform::Error BadBool(uint8_t b);
platform::Error TooDeep();

// The fields of one record value of wire record `record`, matched by `plan`.
template <class T>
platform::Error GetRecord(Decoder& d, Cursor& c, uint32_t record, const Decoder::RecordPlan& plan, T& out, int depth) {
  constexpr size_t kFields = boost::mp11::mp_size<Members<T>>::value;
  const size_t count = plan.target.size();
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (auto err = d.GetUvarint(c, delta)) return err;
    if (delta == 0) return {};
    if (delta > count || static_cast<uint64_t>(field) + delta >= count) {
      return Decoder::Malformed("field number out of range");
    }
    field += static_cast<int64_t>(delta);
    const int32_t target = plan.target[static_cast<size_t>(field)];
    const uint32_t fieldNode = d.FieldNode(record, static_cast<size_t>(field));
    if (target < 0) {
      if (auto err = d.Skip(c, fieldNode, depth + 1)) return err;
      continue;
    }
    if constexpr (kFields > 0) {
      // A switch over the local fields, each decoder inlined.
      auto err = boost::mp11::mp_with_index<kFields>(static_cast<size_t>(target), [&](auto I) {
        using D = boost::mp11::mp_at_c<Members<T>, decltype(I)::value>;
        return GetValue(d, c, fieldNode, out.*D::pointer, depth + 1);
      });
      if (err) return err;
    }
  }
}

template <class T>
platform::Error GetValue(Decoder& d, Cursor& c, uint32_t node, T& out, int depth) {
  const WireNode& n = d.Node(node);
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != kBool) return Mismatch(d, node, platform::TypeOf<T>());
    if (c.p == c.end) return Decoder::Truncated();
    const uint8_t b = *c.p++;
    if (b > 1) return BadBool(b);
    out = b == 1;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (n.kind != kInt) return Mismatch(d, node, platform::TypeOf<T>());
    uint64_t u;
    if (auto err = d.GetUvarint(c, u)) return err;
    const auto v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    if constexpr (sizeof(T) < 8) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return Overflow(v, platform::TypeOf<T>());
    }
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind != kUint) return Mismatch(d, node, platform::TypeOf<T>());
    uint64_t u;
    if (auto err = d.GetUvarint(c, u)) return err;
    if constexpr (sizeof(T) < 8) {
      if (u > std::numeric_limits<T>::max()) return OverflowU(u, platform::TypeOf<T>());
    }
    out = static_cast<T>(u);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind != kFloat) return Mismatch(d, node, platform::TypeOf<T>());
    if (c.Left() < 8) return Decoder::Truncated();
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(c.p[i]) << (8 * i);
    c.p += 8;
    out = static_cast<T>(std::bit_cast<double>(bits));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
    if (n.kind != (std::is_same_v<T, std::string> ? kText : kBytes)) return Mismatch(d, node, platform::TypeOf<T>());
    uint64_t len;
    if (auto err = d.GetUvarint(c, len)) return err;
    if (len > c.Left()) return Decoder::Truncated();
    out.assign(reinterpret_cast<const typename T::value_type*>(c.p), reinterpret_cast<const typename T::value_type*>(c.p) + len);
    c.p += len;
  } else if constexpr (platform::detail::IsVector<T>::value) {
    using E = typename T::value_type;
    if (n.kind != kList) return Mismatch(d, node, platform::TypeOf<T>());
    if (depth >= kMaxDepth) return TooDeep();
    uint64_t count;
    if (auto err = d.GetUvarint(c, count)) return err;
    if (count > c.Left()) return Decoder::Truncated();  // every value takes at least one byte
    out.clear();
    out.reserve(std::min<uint64_t>(count, 1024));
    const uint32_t elem = n.a;
    for (uint64_t i = 0; i < count; ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        if (auto err = GetValue(d, c, elem, b, depth + 1)) return err;
        out.push_back(b);
      } else {
        out.emplace_back();
        if (auto err = GetValue(d, c, elem, out.back(), depth + 1)) return err;
      }
    }
  } else if constexpr (platform::detail::IsMap<T>::value) {
    if (n.kind != kMap) return Mismatch(d, node, platform::TypeOf<T>());
    if (depth >= kMaxDepth) return TooDeep();
    uint64_t count;
    if (auto err = d.GetUvarint(c, count)) return err;
    if (count > c.Left() / 2) return Decoder::Truncated();
    out.clear();
    const uint32_t keyNode = n.a;
    const uint32_t valueNode = n.b;
    for (uint64_t i = 0; i < count; ++i) {
      typename T::key_type key{};
      typename T::mapped_type value{};
      if (auto err = GetValue(d, c, keyNode, key, depth + 1)) return err;
      if (auto err = GetValue(d, c, valueNode, value, depth + 1)) return err;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  } else {
    static_assert(platform::detail::DeclaredRecord<T>, "not a type that the serialisation can carry");
    if (n.kind != kRecord) return Mismatch(d, node, platform::TypeOf<T>());
    if (depth >= kMaxDepth) return TooDeep();
    const Decoder::RecordPlan& plan = d.Plan(n.a, platform::TypeOf<T>());
    if (!plan.mismatch.empty()) return Decoder::Malformed(plan.mismatch);
    return GetRecord(d, c, n.a, plan, out, depth);
  }
  return {};
}

}  // namespace detail

template <class T>
platform::Error Decoder::Top(Decoder& d, Cursor& c, uint32_t node, void* out) {
  const platform::TypeInfo& local = platform::TypeOf<T>();
  T& value = *static_cast<T*>(out);
  if constexpr (platform::detail::DeclaredRecord<T>) {
    if (d.Node(node).kind == kRecord) {  // the common case: one plan lookup, no type walk
      const RecordPlan& plan = d.Plan(d.Node(node).a, local);
      if (!plan.mismatch.empty()) return Malformed(plan.mismatch);
      value = T{};
      if (auto err = detail::GetRecord(d, c, d.Node(node).a, plan, value, 0)) return err;
      if (c.p != c.end) return Malformed(std::to_string(c.Left()) + " bytes left over after the value");
      return {};
    }
  }
  std::string why = d.Fits(node, local);
  if (!why.empty()) return Malformed(std::move(why));
  value = T{};
  if (auto err = detail::GetValue(d, c, node, value, 0)) return err;
  if (c.p != c.end) return Malformed(std::to_string(c.Left()) + " bytes left over after the value");
  return {};
}

}  // namespace rpc::wire
