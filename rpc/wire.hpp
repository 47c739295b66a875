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
// An encoding or reading buffer this large or larger is given back once its message is through, so
// an idle stream does not keep what its largest message needed.
inline constexpr size_t kKeepBufferBytes = 64 * 1024;
// What decoding one value may allocate: this many bytes per byte of its message, plus a fixed
// allowance, and never more than the message limit. A list costs a byte per element on the wire but
// the element's size in memory, so the receiving types, not the sender, set the ratio.
inline constexpr uint64_t kDecodeBytesPerMessageByte = 32;
inline constexpr uint64_t kDecodeAllowanceBytes = 64 * 1024;
// What the type tables of one stream direction (record definitions, list and map types, and the
// matchings onto local types) may take in memory.
inline constexpr size_t kMaxTypeTableBytes = 4 * 1024 * 1024;
// A wire type's printed name in an error text is cut after this many bytes.
inline constexpr size_t kMaxTypeNameBytes = 256;

// The most that decoding the value of a message of `messageBytes` bytes may allocate.
constexpr uint64_t DecodeBudget(uint64_t messageBytes) {
  return std::min(kMaxMessageBytes, kDecodeBytesPerMessageByte * messageBytes + kDecodeAllowanceBytes);
}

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
  size_t capacity() const { return cap_; }
  // Drops the bytes after the first `n`; emptied, a large buffer is given back.
  void Truncate(size_t n) {
    size_ = n;
    if (n == 0 && cap_ > kKeepBufferBytes) Release();
  }

  void Reserve(size_t n) {
    if (cap_ - size_ < n) Grow(n);
  }
  void PutByte(uint8_t b) {
    Reserve(1);
    data_[size_++] = b;
  }
  void PutUvarint(uint64_t v) { Commit(WriteUvarint(Ensure(10), v)); }
  void PutBytes(const void* p, size_t n) {
    Reserve(n);
    if (n) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  // Room for `n` more bytes, written through the returned pointer and then committed with the
  // pointer past the last byte written; one capacity check for a run of small writes.
  uint8_t* Ensure(size_t n) {
    Reserve(n);
    return data_.get() + size_;
  }
  void Commit(uint8_t* end) { size_ = static_cast<size_t>(end - data_.get()); }
  static uint8_t* WriteUvarint(uint8_t* p, uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
  }
  // Fills in the length of the message whose one-byte placeholder sits at `at` and whose body
  // follows it up to the end.
  void FinishLength(size_t at) {
    const size_t len = size_ - at - 1;
    if (len < 0x80) {
      data_[at] = static_cast<uint8_t>(len);
    } else {
      FinishLongLength(at);
    }
  }

 private:
  void Grow(size_t n);
  void Release();
  void FinishLongLength(size_t at);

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

inline constexpr size_t kMaxUvarintBytes = 10;

// Kinds whose encoding has a size known before it is written: scalars, text and bytes.
template <class T>
constexpr bool IsFlat() {
  return std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>;
}
template <class L>
struct AllFieldsFlat;
template <template <class...> class L, class... D>
struct AllFieldsFlat<L<D...>> {
  static constexpr bool value = (IsFlat<MemberOf<decltype(D::pointer)>>() && ...);
};

// The most bytes that a flat value takes.
template <class T>
size_t FlatBound(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
    return kMaxUvarintBytes + v.size();
  } else {
    return kMaxUvarintBytes;
  }
}

// Writes a flat value at `p`, which has room for FlatBound(v) bytes; returns the end.
template <class T>
uint8_t* WriteFlat(uint8_t* p, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    *p++ = v ? 1 : 0;
    return p;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    const auto x = static_cast<int64_t>(v);
    return Sink::WriteUvarint(p, (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63));
  } else if constexpr (std::is_integral_v<T>) {
    return Sink::WriteUvarint(p, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    const uint64_t bits = std::bit_cast<uint64_t>(static_cast<double>(v));
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
    return p + 8;
  } else {
    p = Sink::WriteUvarint(p, v.size());
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return p + v.size();
  }
}

template <class T>
void PutValue(Sink& s, const T& v) {
  if constexpr (IsFlat<T>()) {
    s.Commit(WriteFlat(s.Ensure(FlatBound(v)), v));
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
    if constexpr (AllFieldsFlat<Members<T>>::value) {
      // One capacity check for the whole record, then plain stores.
      size_t bound = 1;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) { bound += kMaxUvarintBytes + FlatBound(v.*d.pointer); });
      uint8_t* p = s.Ensure(bound);
      uint64_t previous = 0;  // field number + 1 of the last field written
      uint64_t index = 1;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) {
        const auto& field = v.*d.pointer;
        if (!IsZero(field)) {
          p = Sink::WriteUvarint(p, index - previous);
          p = WriteFlat(p, field);
          previous = index;
        }
        ++index;
      });
      *p++ = 0;
      s.Commit(p);
    } else {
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
  // What the buffer holds room for.
  size_t capacity() const { return sink_.capacity(); }
  // Drops the appended bytes (the definitions stay defined: they have been sent); a large buffer
  // is given back.
  void Clear() { sink_.Truncate(0); }

  using PutFn = void (*)(Sink&, const void*);
  platform::Error EncodeMessage(const platform::TypeInfo& type, PutFn put, const void* value);

 private:
  // A type recently encoded at the top: its records are defined and its type reference is known,
  // so the next value of it skips the walk over its description.
  struct HotType {
    const platform::TypeInfo* type = nullptr;
    uint8_t refSize = 0;
    uint8_t ref[15] = {};
  };

  void Define(const platform::TypeInfo& type);
  uint32_t RecordId(const platform::TypeInfo& type) const;
  void PutTypeRef(const platform::TypeInfo& type);

  Sink sink_;
  std::vector<const platform::TypeInfo*> defined_;  // record id - 1 -> local record type
  std::array<HotType, 4> hot_{};                    // emptied when definitions are rolled back
  uint8_t nextHot_ = 0;                             // the entry replaced next
};

// ---- decoding templates ----

namespace detail {

template <class T>
bool GetValue(Decoder& d, Cursor& c, uint32_t node, T& out, int depth);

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
  // They return false on failure, after Fail has kept the error; the error object is built only
  // there, so the loop over fields carries a bool, not an Error.
  struct FieldSlot {
    int32_t target;  // local field index, or -1: skip
    uint32_t node;   // the wire type of the field
  };
  struct RecordPlan {
    const platform::TypeInfo* local;
    std::vector<FieldSlot> slots;  // by wire field number
    std::string mismatch;          // not empty: the local type does not fit
  };
  const WireNode& Node(uint32_t i) const { return nodes_[i]; }
  // Counts `bytes` that decoding the current value allocates against its message's budget.
  bool Charge(uint64_t bytes) {
    if (bytes > budget_ - charged_) return FailBudget();
    charged_ += bytes;
    return true;
  }
  // What decoding the last value was charged, and what its type tables hold now (for tests).
  uint64_t Charged() const { return charged_; }
  size_t TableBytes() const { return tableBytes_; }
  size_t BufferCapacity() const { return cap_; }
  // The matching of wire record `record` onto `local`, made and checked on first use.
  const RecordPlan& Plan(uint32_t record, const platform::TypeInfo& local) {
    const WireRecord& r = records_[record - 1];
    if (r.hotLocal == &local) return *r.hotPlan;
    return PlanSlow(record, local);
  }
  // Empty when wire type `node` can be decoded into `local`, else why not.
  std::string Fits(uint32_t node, const platform::TypeInfo& local);
  std::string WireName(uint32_t node) const;
  bool Skip(Cursor& c, uint32_t node, int depth);
  bool GetUvarint(Cursor& c, uint64_t& v) {
    if (c.p < c.end && *c.p < 0x80) {
      v = *c.p++;
      return true;
    }
    return GetUvarintSlow(c, v);
  }
  // Keeps `err` as the result of the value being decoded; returns false.
  [[gnu::cold, gnu::noinline]] bool Fail(platform::Error err);
  [[gnu::cold, gnu::noinline]] bool FailTruncated();
  [[gnu::cold, gnu::noinline]] bool FailMismatch(uint32_t node, const platform::TypeInfo& local);
  [[gnu::cold, gnu::noinline]] bool FailBudget();
  // The error kept by Fail, handed over once.
  platform::Error TakeError() { return std::move(err_); }
  static platform::Error Truncated();
  static platform::Error Malformed(std::string what);
  static platform::Error LeftOver(const Cursor& c);
  template <class T>
  static platform::Error Top(Decoder& d, Cursor& c, uint32_t node, void* out);

 private:
  // Compact: a definition of one-byte field names costs three bytes a field on the wire.
  struct WireField {
    uint32_t nameAt;  // in WireRecord::names
    uint32_t nameSize;
    uint32_t node;
  };
  struct WireRecord {
    std::string name;
    std::string names;  // the field names, one after another
    std::vector<WireField> fields;
    uint32_t node;
    std::vector<std::unique_ptr<RecordPlan>> plans;
    // The plan used last, checked first: a stream mostly decodes a record into one local type.
    const platform::TypeInfo* hotLocal = nullptr;
    const RecordPlan* hotPlan = nullptr;
  };

  static std::string_view FieldName(const WireRecord& r, const WireField& f) {
    return std::string_view(r.names).substr(f.nameAt, f.nameSize);
  }
  const RecordPlan& PlanSlow(uint32_t record, const platform::TypeInfo& local);
  platform::Error DecodeMessages(const Value& v);
  // Counts `bytes` more of type tables, or says why they cannot be had.
  platform::Error ChargeTables(uint64_t bytes);
  static platform::Error TablesFull();
  static std::string TablesFullText();
  void AppendWireName(std::string& out, uint32_t node) const;
  platform::Error ReadMessage(Cursor& body, bool inside);
  platform::Error More(size_t want);
  platform::Error DefineRecord(Cursor& c);
  platform::Error ParseTypeRef(Cursor& c, uint32_t& node, int level);
  bool GetUvarintSlow(Cursor& c, uint64_t& v);
  platform::Error Intern(WireKind kind, uint32_t a, uint32_t b, uint32_t& node);

  platform::Conn* const conn_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;  // next unread byte
  size_t end_ = 0;  // end of the bytes read
  platform::Error err_;  // set by Fail, taken by TakeError
  platform::Error broken_;  // the stream cannot be read on (a buffer could not be had)
  uint64_t messageBytes_ = 0;  // of the message being decoded
  uint64_t budget_ = 0;        // what decoding its value may allocate
  uint64_t charged_ = 0;       // what it has allocated so far
  size_t tableBytes_ = 0;      // what the type tables below take
  RecordPlan tablesFull_{nullptr, {}, {}};  // handed out when a plan cannot be afforded

  std::vector<WireNode> nodes_{{kNone, 1, 0, 0}, {kBool, 1, 0, 0}, {kInt, 1, 0, 0}, {kUint, 1, 0, 0},
                               {kFloat, 1, 0, 0}, {kText, 1, 0, 0}, {kBytes, 1, 0, 0}};
  std::unordered_map<uint64_t, uint32_t> interned_;  // (kind, a, b) of list and map nodes -> node
  std::vector<WireRecord> records_;                  // record id - 1 -> definition
};

namespace detail {

[[gnu::cold, gnu::noinline]] bool FailOverflow(Decoder& d, int64_t v, const platform::TypeInfo& local);
[[gnu::cold, gnu::noinline]] bool FailOverflowU(Decoder& d, uint64_t v, const platform::TypeInfo& local);
[[gnu::cold, gnu::noinline]] bool FailBadBool(Decoder& d, uint8_t b);
[[gnu::cold, gnu::noinline]] bool FailTooDeep(Decoder& d);
[[gnu::cold, gnu::noinline]] bool FailFieldNumber(Decoder& d);

// What a map entry takes besides its key and value: the tree or hash node's links, and the
// allocator's own header.
inline constexpr uint64_t kMapNodeBytes = 48;

// Sets every declared field to zero or empty in place, so text and list buffers are reused; what a
// message leaves out then reads as zero, whatever the type's member initialisers say.
template <class T>
void Clear(T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    v = T{};
  } else if constexpr (std::is_same_v<T, std::string> || platform::detail::IsVector<T>::value ||
                       platform::detail::IsMap<T>::value) {
    v.clear();
  } else {
    static_assert(platform::detail::DeclaredRecord<T>, "not a type that the serialisation can carry");
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { Clear(v.*d.pointer); });
  }
}

// The fields of one record value, matched by `plan`; `out` has been cleared.
template <class T>
bool GetRecord(Decoder& d, Cursor& c, const Decoder::RecordPlan& plan, T& out, int depth) {
  constexpr size_t kFields = boost::mp11::mp_size<Members<T>>::value;
  const Decoder::FieldSlot* const slots = plan.slots.data();
  const uint64_t count = plan.slots.size();
  uint64_t next = 0;  // the lowest field number allowed next
  for (;;) {
    uint64_t delta;
    if (!d.GetUvarint(c, delta)) return false;
    if (delta == 0) return true;
    if (delta > count - next) return FailFieldNumber(d);
    const Decoder::FieldSlot slot = slots[next + delta - 1];
    next += delta;
    if (slot.target < 0) {
      if (!d.Skip(c, slot.node, depth + 1)) return false;
      continue;
    }
    if constexpr (kFields > 0) {
      // A switch over the local fields, each decoder inlined.
      const bool ok = boost::mp11::mp_with_index<kFields>(static_cast<size_t>(slot.target), [&](auto I) {
        using D = boost::mp11::mp_at_c<Members<T>, decltype(I)::value>;
        return GetValue(d, c, slot.node, out.*D::pointer, depth + 1);
      });
      if (!ok) return false;
    }
  }
}

template <class T>
bool GetValue(Decoder& d, Cursor& c, uint32_t node, T& out, int depth) {
  const WireNode& n = d.Node(node);
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != kBool) return d.FailMismatch(node, platform::TypeOf<T>());
    if (c.p == c.end) return d.FailTruncated();
    const uint8_t b = *c.p++;
    if (b > 1) return FailBadBool(d, b);
    out = b == 1;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (n.kind != kInt) return d.FailMismatch(node, platform::TypeOf<T>());
    uint64_t u;
    if (!d.GetUvarint(c, u)) return false;
    const auto v = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    if constexpr (sizeof(T) < 8) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return FailOverflow(d, v, platform::TypeOf<T>());
    }
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    if (n.kind != kUint) return d.FailMismatch(node, platform::TypeOf<T>());
    uint64_t u;
    if (!d.GetUvarint(c, u)) return false;
    if constexpr (sizeof(T) < 8) {
      if (u > std::numeric_limits<T>::max()) return FailOverflowU(d, u, platform::TypeOf<T>());
    }
    out = static_cast<T>(u);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind != kFloat) return d.FailMismatch(node, platform::TypeOf<T>());
    if (c.Left() < 8) return d.FailTruncated();
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(c.p[i]) << (8 * i);
    c.p += 8;
    out = static_cast<T>(std::bit_cast<double>(bits));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
    if (n.kind != (std::is_same_v<T, std::string> ? kText : kBytes)) return d.FailMismatch(node, platform::TypeOf<T>());
    uint64_t len;
    if (!d.GetUvarint(c, len)) return false;
    if (len > c.Left()) return d.FailTruncated();
    if (!d.Charge(len)) return false;
    const auto* first = reinterpret_cast<const typename T::value_type*>(c.p);
    if constexpr (std::is_same_v<T, std::string>) {
      out.clear();
      out.append(first, len);  // cheaper than assign: no overlap to handle, the buffer is kept
    } else {
      out.assign(first, first + len);
    }
    c.p += len;
  } else if constexpr (platform::detail::IsVector<T>::value) {
    using E = typename T::value_type;
    if (n.kind != kList) return d.FailMismatch(node, platform::TypeOf<T>());
    if (depth >= kMaxDepth) return FailTooDeep(d);
    uint64_t count;
    if (!d.GetUvarint(c, count)) return false;
    if (count > c.Left()) return d.FailTruncated();  // every value takes at least one byte
    if constexpr (std::is_same_v<E, bool>) {
      if (!d.Charge((count + 7) / 8)) return false;
    } else {
      if (!d.Charge(count * sizeof(E))) return false;
    }
    out.clear();
    out.reserve(count);  // afforded: exact, so the buffer does not grow by doubling
    const uint32_t elem = n.a;
    for (uint64_t i = 0; i < count; ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        if (!GetValue(d, c, elem, b, depth + 1)) return false;
        out.push_back(b);
      } else {
        out.emplace_back();
        if constexpr (platform::detail::DeclaredRecord<E>) Clear(out.back());
        if (!GetValue(d, c, elem, out.back(), depth + 1)) return false;
      }
    }
  } else if constexpr (platform::detail::IsMap<T>::value) {
    if (n.kind != kMap) return d.FailMismatch(node, platform::TypeOf<T>());
    if (depth >= kMaxDepth) return FailTooDeep(d);
    uint64_t count;
    if (!d.GetUvarint(c, count)) return false;
    if (count > c.Left() / 2) return d.FailTruncated();
    if (!d.Charge(count * (sizeof(typename T::value_type) + kMapNodeBytes))) return false;
    out.clear();
    const uint32_t keyNode = n.a;
    const uint32_t valueNode = n.b;
    for (uint64_t i = 0; i < count; ++i) {
      typename T::key_type key{};
      typename T::mapped_type value{};
      if constexpr (platform::detail::DeclaredRecord<typename T::mapped_type>) Clear(value);
      if (!GetValue(d, c, keyNode, key, depth + 1)) return false;
      if (!GetValue(d, c, valueNode, value, depth + 1)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  } else {
    static_assert(platform::detail::DeclaredRecord<T>, "not a type that the serialisation can carry");
    if (n.kind != kRecord) return d.FailMismatch(node, platform::TypeOf<T>());
    if (depth >= kMaxDepth) return FailTooDeep(d);
    const Decoder::RecordPlan& plan = d.Plan(n.a, platform::TypeOf<T>());
    if (!plan.mismatch.empty()) return d.Fail(Decoder::Malformed(plan.mismatch));
    return GetRecord(d, c, plan, out, depth);
  }
  return true;
}

}  // namespace detail

template <class T>
platform::Error Decoder::Top(Decoder& d, Cursor& c, uint32_t node, void* out) {
  const platform::TypeInfo& local = platform::TypeOf<T>();
  T& value = *static_cast<T*>(out);
  if constexpr (platform::detail::DeclaredRecord<T>) {
    const WireNode& n = d.Node(node);
    if (n.kind == kRecord) {  // the common case: one plan lookup, no type walk
      const RecordPlan& plan = d.Plan(n.a, local);
      if (!plan.mismatch.empty()) return Malformed(plan.mismatch);
      detail::Clear(value);
      if (!detail::GetRecord(d, c, plan, value, 0)) return d.TakeError();
      if (c.p != c.end) return LeftOver(c);
      return {};
    }
  }
  std::string why = d.Fits(node, local);
  if (!why.empty()) return Malformed(std::move(why));
  detail::Clear(value);
  if (!detail::GetValue(d, c, node, value, 0)) return d.TakeError();
  if (c.p != c.end) return LeftOver(c);
  return {};
}

}  // namespace rpc::wire
