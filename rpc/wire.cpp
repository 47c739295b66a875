/*
 * Turns values into length-prefixed, tagged messages and reads such messages back into local
 * objects. The encoder writes a definition message for each record type the stream has not yet
 * described, then a value message made of a type reference and the encoded value. The decoder
 * mirrors this: it gathers a whole message, adds definitions to its type tables and carries on
 * until a value arrives. Both ends number records from 1 in order of definition, so messages must
 * be decoded in the order they were encoded. Wire types are matched to local ones by field name,
 * and the matching is kept as a plan for each pair.
 */
#include "rpc/wire.hpp"

#include <new>
#include <string_view>

#include "rpc/value.hpp"

namespace rpc::wire {
namespace {

using platform::Error;
using platform::Kind;
using platform::TypeInfo;

// Seven bits go into each byte, so 0 to 127 take one byte and 300 takes two. Zero still takes one,
// which is why the count starts at 1.
size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

bool IsSigned(Kind k) { return k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 || k == Kind::Int64; }
bool IsUnsigned(Kind k) { return k == Kind::Uint8 || k == Kind::Uint16 || k == Kind::Uint32 || k == Kind::Uint64; }
// A slice of uint8 travels as one run of bytes and not as a list. The encoder and Fits both rely
// on this test, so the two sides must keep agreeing on it.
bool IsBytes(const TypeInfo& t) { return t.Kind() == Kind::Slice && t.Elem()->Kind() == Kind::Uint8; }

// What a list or map type costs in the tables: its node and its entry in the interning map.
constexpr size_t kTypeNodeBytes = sizeof(WireNode) + 48;

}  // namespace

// ---- Sink ----

void Sink::Grow(size_t n) {
  // Doubles until n bytes are free behind the contents: with a capacity of 256, 200 bytes used and
  // 100 wanted, 56 free bytes are too few, so the capacity becomes 512. Pointers into the old
  // buffer are dead afterwards.
  size_t cap = cap_ ? cap_ : 256;
  while (cap - size_ < n) cap *= 2;
  auto bigger = std::make_unique<uint8_t[]>(cap);
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  cap_ = cap;
}

// Leaves size_ alone, so it must be 0 by now: a later Grow would copy size_ bytes out of a buffer
// that is gone.
void Sink::Release() {
  data_.reset();
  cap_ = 0;
}

// Handles a body whose length needs more than the single byte reserved at `at`. The body moves up
// to make room and the length is written in front of it: 300 bytes need one extra byte, and the
// length becomes 0xAC 0x02. Offsets into the body taken before this call no longer hold.
void Sink::FinishLongLength(size_t at) {
  const size_t len = size_ - at - 1;
  const size_t extra = UvarintSize(len) - 1;
  // Must come before any pointer is taken from data_, since it may replace the buffer. The regions
  // overlap, hence memmove below.
  Reserve(extra);
  std::memmove(data_.get() + at + 1 + extra, data_.get() + at + 1, len);
  size_ += extra;
  uint8_t* p = data_.get() + at;
  uint64_t v = len;
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p = static_cast<uint8_t>(v);
}

// ---- Encoder ----

Error Encoder::Encode(const Value& v) {
  if (v.IsNone()) return Error::New("codec: no value to encode");
  return EncodeMessage(v.Ops()->type(), v.Ops()->put, v.Ptr());
}

// Writes any definitions that are needed, then the value message. The length is known only once
// the value is written, so one byte is held for it and put right at the end. On an oversized value
// the sink and the list of defined types return to where they were on entry.
Error Encoder::EncodeMessage(const TypeInfo& type, PutFn put, const void* value) {
  const HotType* hot = nullptr;
  for (const HotType& h : hot_) {
    // Types are told apart by the address of their TypeInfo. A hit means the type was encoded
    // earlier on this stream, so its records are already defined and its reference can be copied
    // without walking the type.
    if (h.type == &type) {
      hot = &h;
      break;
    }
  }
  // Taken before Define, so that a rollback also removes the definitions written for this value.
  // The peer never sees them, and they must be written again next time.
  const Mark mark = Position();
  size_t at;
  size_t refAt;
  if (hot) {
    at = sink_.size();
    uint8_t* p = sink_.Ensure(2 + hot->refSize);
    p[0] = 0;  // length, filled in below
    p[1] = kValueTag;
    std::memcpy(p + 2, hot->ref, hot->refSize);
    sink_.Commit(p + 2 + hot->refSize);
    refAt = 0;
  } else {
    // Has to finish before the value message is begun: definitions are messages of their own and
    // cannot sit inside another, and PutTypeRef needs the ids they assign.
    Define(type);
    at = sink_.size();
    sink_.PutByte(0);  // length, filled in below
    sink_.PutByte(kValueTag);
    refAt = sink_.size();
    PutTypeRef(type);
  }
  const size_t refEnd = sink_.size();
  put(sink_, value);
  // Counts the tag, the type reference and the value, but not the length byte itself.
  const uint64_t len = sink_.size() - at - 1;
  if (len > kMaxMessageBytes) {
    Rollback(mark);
    return Error::New("codec: message of " + std::to_string(len) + " bytes exceeds the limit of " +
                      std::to_string(kMaxMessageBytes) + " bytes");
  }
  // Remembers the reference for the next value of this type, replacing the entries in turn; one
  // too long for the slot is simply built anew each time. The copy is made before FinishLength,
  // which can shift the body and leave refAt pointing at the wrong bytes.
  if (!hot && refEnd - refAt <= sizeof(HotType::ref)) {
    HotType& h = hot_[nextHot_];
    nextHot_ = static_cast<uint8_t>((nextHot_ + 1) % hot_.size());
    h.type = &type;
    h.refSize = static_cast<uint8_t>(refEnd - refAt);
    std::memcpy(h.ref, sink_.data() + refAt, h.refSize);
  }
  sink_.FinishLength(at);
  return {};
}

// The bytes and the list of defined types must shrink together. If a type stayed in defined_ after
// its definition was cut, later values would use an id that the peer has never been given.
void Encoder::Rollback(Mark m) {
  sink_.Truncate(m.bytes);
  if (m.types < defined_.size()) {
    defined_.resize(m.types);
    hot_ = {};  // their types may need the definitions just dropped
  }
}

// The id is the position in defined_ plus one, which leaves 0 to mean "not defined yet". Define
// tests for that 0.
uint32_t Encoder::RecordId(const TypeInfo& type) const {
  for (size_t i = 0; i < defined_.size(); ++i) {
    if (defined_[i] == &type) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

// Defines the record types that `type` needs and that this stream has not seen yet, each after
// the records that its fields need, so that definitions refer only to earlier ids.
void Encoder::Define(const TypeInfo& type) {
  switch (type.Kind()) {
    case Kind::Slice:
      if (!IsBytes(type)) Define(*type.Elem());
      return;
    case Kind::Map:
      Define(*type.Key());
      Define(*type.Elem());
      return;
    case Kind::Struct:
      break;
    default:
      return;
  }
  if (RecordId(type) != 0) return;
  // The fields go first because the record's id is its place in defined_. If a new record A has a
  // field of new record B, B is written as id 1 and A as id 2, and A's definition can name B.
  for (const platform::FieldInfo& f : type.Fields()) Define(*f.type);
  defined_.push_back(&type);
  const size_t at = sink_.size();
  sink_.PutByte(0);
  sink_.PutByte(kDefineRecord);
  // The type was pushed just above, so the size of the list is its own id.
  sink_.PutUvarint(defined_.size());
  sink_.PutUvarint(type.String().size());
  sink_.PutBytes(type.String().data(), type.String().size());
  sink_.PutUvarint(type.Fields().size());
  for (const platform::FieldInfo& f : type.Fields()) {
    sink_.PutUvarint(f.name.size());
    sink_.PutBytes(f.name.data(), f.name.size());
    PutTypeRef(*f.type);
  }
  sink_.FinishLength(at);
}

// Writes kinds in prefix order: a map of string to list of int becomes kMap, kText, kList, kInt.
// Integer and float widths are not sent. A record is named by its id, so Define must have run for
// the type first, or the id written would be 0.
void Encoder::PutTypeRef(const TypeInfo& type) {
  const Kind k = type.Kind();
  if (k == Kind::Bool) {
    sink_.PutByte(kBool);
  } else if (IsSigned(k)) {
    sink_.PutByte(kInt);
  } else if (IsUnsigned(k)) {
    sink_.PutByte(kUint);
  } else if (k == Kind::Float32 || k == Kind::Float64) {
    sink_.PutByte(kFloat);
  } else if (k == Kind::String) {
    sink_.PutByte(kText);
  } else if (IsBytes(type)) {
    sink_.PutByte(kBytes);
  } else if (k == Kind::Slice) {
    sink_.PutByte(kList);
    PutTypeRef(*type.Elem());
  } else if (k == Kind::Map) {
    sink_.PutByte(kMap);
    PutTypeRef(*type.Key());
    PutTypeRef(*type.Elem());
  } else {
    sink_.PutByte(kRecord);
    sink_.PutUvarint(RecordId(type));
  }
}

// ---- Decoder: errors ----

Error Decoder::Truncated() { return Error::New("codec: value runs past the end of its message"); }

Error Decoder::Malformed(std::string what) { return Error::New("codec: " + what); }

Error Decoder::LeftOver(const Cursor& c) { return Malformed(std::to_string(c.Left()) + " bytes left over after the value"); }

// Keeps the error in err_ and returns false, so that decoding steps can end with `return
// Fail(...)`. A caller that has to return an Error then collects it with TakeError().
bool Decoder::Fail(Error err) {
  err_ = std::move(err);
  return false;
}

bool Decoder::FailTruncated() { return Fail(Truncated()); }

bool Decoder::FailMismatch(uint32_t node, const TypeInfo& local) {
  return Fail(Malformed("cannot decode " + WireName(node) + " into " + local.String()));
}

// The budget is set anew for each value message from its size, so the text names both figures.
bool Decoder::FailBudget() {
  return Fail(Malformed("decoding a message of " + std::to_string(messageBytes_) + " bytes needs more than " +
                        std::to_string(budget_) + " bytes of memory"));
}

std::string Decoder::TablesFullText() {
  return "the types of one stream take more than " + std::to_string(kMaxTypeTableBytes) + " bytes";
}

Error Decoder::TablesFull() { return Malformed(TablesFullText()); }

// The charge is compared with what remains and not added first, so a huge `bytes` cannot wrap
// around. This relies on tableBytes_ never passing the limit, which holds because a refused charge
// changes nothing.
Error Decoder::ChargeTables(uint64_t bytes) {
  if (bytes > kMaxTypeTableBytes - tableBytes_) return TablesFull();
  tableBytes_ += static_cast<size_t>(bytes);
  return {};
}

namespace detail {

namespace {

Error TooDeep() { return Decoder::Malformed("types nest deeper than " + std::to_string(kMaxDepth) + " levels"); }

}  // namespace

bool FailOverflow(Decoder& d, int64_t v, const TypeInfo& local) {
  return d.Fail(Decoder::Malformed("value " + std::to_string(v) + " overflows " + local.String()));
}

bool FailOverflowU(Decoder& d, uint64_t v, const TypeInfo& local) {
  return d.Fail(Decoder::Malformed("value " + std::to_string(v) + " overflows " + local.String()));
}

bool FailBadBool(Decoder& d, uint8_t b) { return d.Fail(Decoder::Malformed("invalid bool byte " + std::to_string(b))); }

bool FailTooDeep(Decoder& d) { return d.Fail(TooDeep()); }

bool FailFieldNumber(Decoder& d) { return d.Fail(Decoder::Malformed("field number out of range")); }

}  // namespace detail

// ---- Decoder: bytes ----

void Decoder::Append(const void* data, size_t size) {
  if (size == 0) return;
  if (pos_ == end_) pos_ = end_ = 0;
  // Without room at the tail, the unread bytes move to the front of a new buffer, even if the
  // consumed space before pos_ would have been enough.
  if (cap_ - end_ < size) {
    const size_t have = end_ - pos_;
    size_t cap = cap_ ? cap_ : kBufferBytes;
    while (cap < have + size) cap *= 2;
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[cap]);
    if (!bigger) {
      // There is no return value to carry the error, so it is stored and the next Decode reports
      // it.
      broken_ = Malformed("out of memory for " + std::to_string(have + size) + " bytes of the stream");
      return;
    }
    if (have) std::memcpy(bigger.get(), buf_.get() + pos_, have);
    buf_ = std::move(bigger);
    cap_ = cap;
    pos_ = 0;
    end_ = have;
  }
  std::memcpy(buf_.get() + end_, data, size);
  end_ += size;
}

// Reads at least one more byte from the stream; `want` is how many bytes from pos_ the caller
// needs in all. The buffer grows only when it is full of bytes that have arrived, so it is never
// more than twice what the peer has actually sent.
Error Decoder::More(size_t want) {
  // Without a connection only appended bytes exist, so running out of them is the end of the
  // stream.
  if (!conn_) return platform::ErrEOF();
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (end_ == cap_ && pos_ > 0) {
    // Reuses the space of consumed messages before any growth is considered. This moves the unread
    // bytes, so callers must index from pos_ and not hold pointers across a call.
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == cap_) {
    size_t cap = cap_ ? cap_ * 2 : kBufferBytes;
    // Doubles, but not past what the message needs: a full buffer of 1000 with 1500 wanted grows
    // to 1500 and not 2000. At least one byte is added, so that the read below has room.
    if (cap_ && want < cap) cap = std::max(want, cap_ + 1);
    // Out of memory here leaves the stream inside a message, so nothing can be read after it.
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[cap]);
    if (!bigger) {
      broken_ = Malformed("out of memory for " + std::to_string(cap) + " bytes of the stream");
      return broken_;
    }
    if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  const platform::ReadResult r = conn_->Read(buf_.get() + end_, cap_ - end_);
  if (r.err) return r.err;
  end_ += r.n;
  return {};
}

// Reads the length, waits until the whole message is buffered and points body at its contents.
// pos_ moves only on success. `inside` says that a definition has already been read for the
// current value, so that an end of stream here counts as unexpected.
Error Decoder::ReadMessage(Cursor& body, bool inside) {
  if (pos_ == end_ && cap_ > kKeepBufferBytes) {  // give back what one big message needed
    buf_.reset();
    cap_ = pos_ = end_ = 0;
  }
  uint64_t len = 0;
  size_t i = 0;
  for (;;) {
    if (pos_ + i == end_) {
      if (Error err = More(i + 1)) {
        // Only an end before the first byte, with no definition read ahead of it, is a clean end
        // of stream. One byte into a length is already a cut message.
        if (err == platform::ErrEOF()) return i == 0 && !inside ? platform::ErrEOF() : platform::ErrUnexpectedEOF();
        return err;
      }
      continue;
    }
    const uint8_t b = buf_[pos_ + i];
    // Nine bytes carry 63 bits, so the tenth may hold just the top one: 0 or 1.
    if (i == 9 && b > 1) return Malformed("varint overflows 64 bits");
    len |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    ++i;
    if (b < 0x80) break;
  }
  // A body holds at least its tag byte. DecodeMessages reads that tag without a bounds check
  // because of this.
  if (len == 0) return Malformed("empty message");
  if (len > kMaxMessageBytes) {
    return Malformed("message of " + std::to_string(len) + " bytes exceeds the limit of " +
                     std::to_string(kMaxMessageBytes) + " bytes");
  }
  const size_t need = i + static_cast<size_t>(len);
  while (end_ - pos_ < need) {
    if (Error err = More(need)) return err == platform::ErrEOF() ? platform::ErrUnexpectedEOF() : err;
  }
  // Set only now, since each More above may have moved the buffer. The cursor is good until the
  // buffer is next filled or replaced.
  body = Cursor{buf_.get() + pos_ + i, buf_.get() + pos_ + need};
  pos_ += need;
  return {};
}

bool Decoder::GetUvarintSlow(Cursor& c, uint64_t& v) {
  // The longest varint is ten bytes, so with that many left no read can pass the end. Near the end
  // of a message the loop below checks each byte instead.
  if (c.Left() >= 10) {  // no bounds check per byte
    const uint8_t* p = c.p;
    uint64_t x = 0;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      const uint64_t b = p[i];
      x |= (b & 0x7f) << (7 * i);
      if (b < 0x80) {
        c.p = p + i + 1;
        v = x;
        return true;
      }
    }
    if (p[9] > 1) return Fail(Malformed("varint overflows 64 bits"));
    c.p = p + 10;
    // After nine bytes x holds bits 0 to 62, and the last byte supplies bit 63.
    v = x | (static_cast<uint64_t>(p[9]) << 63);
    return true;
  }
  uint64_t x = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.p == c.end) return FailTruncated();
    const uint8_t b = *c.p++;
    if (i == 9 && b > 1) return Fail(Malformed("varint overflows 64 bits"));
    x |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      v = x;
      return true;
    }
  }
  return Fail(Malformed("varint overflows 64 bits"));
}

// ---- Decoder: messages ----

Error Decoder::Decode(const Value& v) {
  // Once set, this fails every later call: bytes of the stream have been lost, so message
  // boundaries can no longer be found.
  if (broken_) return broken_;
  // Whatever a message makes the decoder allocate is bounded, but the process may still run out;
  // that fails the one message (which has been consumed whole), not the reader.
  try {
    return DecodeMessages(v);
  } catch (const std::bad_alloc&) {
    return Malformed("out of memory decoding a message of " + std::to_string(messageBytes_) + " bytes");
  }
}

// Consumes definition messages until one value message has been handled. pos_ is past each message
// before its contents are parsed, so an error in the contents leaves the decoder at the start of
// the next message.
Error Decoder::DecodeMessages(const Value& v) {
  bool inside = false;
  for (;;) {
    Cursor body{};
    const size_t have = end_ - pos_;
    // The strict comparison leaves room for the length byte: a length of 5 needs at least 6
    // buffered bytes. Lengths of 0 or of several bytes go to ReadMessage, which also words the
    // errors.
    if (have >= 2 && buf_[pos_] < 0x80 && buf_[pos_] != 0 && buf_[pos_] < have) {
      // The whole message has arrived and its length takes one byte.
      body = Cursor{buf_.get() + pos_ + 1, buf_.get() + pos_ + 1 + buf_[pos_]};
      pos_ += 1 + buf_[pos_];
    } else if (Error err = ReadMessage(body, inside)) {
      return err;
    }
    inside = true;
    messageBytes_ = body.Left();
    const uint8_t tag = *body.p++;
    if (tag == kDefineRecord) {
      if (Error err = DefineRecord(body)) return err;
      continue;
    }
    if (tag != kValueTag) return Malformed("unknown message tag " + std::to_string(tag));
    // Returns only after any definitions in front of the value have been recorded, because later
    // values may refer to them.
    if (v.IsNone()) return {};  // discarded whole
    uint32_t node = 0;
    // Id 0, unknown ids and longer ids fail this test and go to ParseTypeRef, which gives the
    // error or reads the id in full.
    if (body.Left() >= 2 && body.p[0] == kRecord && body.p[1] != 0 && body.p[1] < 0x80 &&
        body.p[1] <= records_.size()) {
      node = records_[body.p[1] - 1].node;  // a record defined earlier, its id in one byte
      body.p += 2;
    } else if (Error err = ParseTypeRef(body, node, 0)) {
      return err;
    }
    // MutablePtr() is null for a const object, so this must be refused before decode is called.
    if (v.IsReadOnly()) return Malformed("cannot decode into a read-only value");
    budget_ = DecodeBudget(messageBytes_);
    charged_ = 0;
    return v.Ops()->decode(*this, body, node, v.MutablePtr());
  }
}

// Checks a whole definition before it touches the record table, so a bad one leaves no half-made
// record. Ids have to arrive without gaps, since they serve as indexes into records_.
Error Decoder::DefineRecord(Cursor& c) {
  uint64_t id;
  if (!GetUvarint(c, id)) return TakeError();
  if (id != records_.size() + 1) {
    return Malformed("record type id " + std::to_string(id) + " defined out of order (expected " +
                     std::to_string(records_.size() + 1) + ")");
  }
  if (records_.size() >= kMaxRecordTypes) {
    return Malformed("more than " + std::to_string(kMaxRecordTypes) + " record types on one stream");
  }
  if (nodes_.size() >= kMaxTypeNodes) return Malformed("too many types on one stream");
  WireRecord rec;
  uint64_t len;
  if (!GetUvarint(c, len)) return TakeError();
  if (len > c.Left()) return Truncated();
  uint64_t count;
  // Looks past the record's name to the field count, so that the memory needed for both can be
  // tested before either is stored.
  Cursor after{c.p + len, c.end};
  if (!GetUvarint(after, count)) return TakeError();
  // Those are the length of its name and its type kind. With 10 bytes left, a count of 6 cannot be
  // true, and nothing is reserved for it.
  if (count > after.Left() / 2) return Truncated();  // a field takes two bytes at least
  // Afforded before anything is sized by it; charged once the definition is good.
  const uint64_t fixed = sizeof(WireRecord) + sizeof(WireNode) + len + count * sizeof(WireField);
  if (fixed > kMaxTypeTableBytes - tableBytes_) return TablesFull();
  rec.name.assign(reinterpret_cast<const char*>(c.p), len);
  c = after;
  rec.fields.reserve(count);
  // Field names must differ: checked on sorted views of them into the message, so the check
  // takes O(n log n) whatever the names are (a hash set could be flooded with colliding names).
  std::vector<std::pair<std::string_view, uint32_t>> sorted;
  sorted.reserve(count);
  // A name given twice is reported ahead of anything wrong after its second use, as a reader
  // going field by field would meet it.
  const auto twice = [&]() -> Error {
    std::sort(sorted.begin(), sorted.end());
    const std::pair<std::string_view, uint32_t>* first = nullptr;  // the earliest second use
    for (size_t i = 1; i < sorted.size(); ++i) {
      // Matches exactly the second use in a run of equal names. For fields a, b, b, a the sorted
      // pairs are a0, a3, b1, b2; the second uses are a3 and b2, and b is reported because 2 comes
      // before 3.
      if (sorted[i].first == sorted[i - 1].first && (i < 2 || sorted[i - 2].first != sorted[i].first) &&
          (!first || sorted[i].second < first->second)) {
        first = &sorted[i];
      }
    }
    if (!first) return {};
    return Malformed("record " + rec.name + " defines field " + std::string(first->first) + " twice");
  };
  const auto fail = [&](Error err) {
    if (Error dup = twice()) return dup;
    return err;
  };
  int depth = 1;
  for (uint64_t i = 0; i < count; ++i) {
    if (!GetUvarint(c, len)) return fail(TakeError());
    if (len > c.Left()) return fail(Truncated());
    sorted.emplace_back(std::string_view(reinterpret_cast<const char*>(c.p), len), static_cast<uint32_t>(i));
    c.p += len;
    WireField f{static_cast<uint32_t>(rec.names.size()), static_cast<uint32_t>(len), 0};
    rec.names.append(reinterpret_cast<const char*>(c.p) - len, len);
    // The record being defined is not yet in records_, so a field can name only earlier records.
    // Wire types therefore cannot contain themselves.
    if (Error err = ParseTypeRef(c, f.node, 1)) return fail(std::move(err));
    depth = std::max(depth, nodes_[f.node].depth + 1);
    rec.fields.push_back(f);
  }
  if (Error dup = twice()) return dup;
  if (c.p != c.end) return Malformed(std::to_string(c.Left()) + " bytes left over after a record definition");
  if (depth > kMaxDepth) return detail::TooDeep();
  rec.names.shrink_to_fit();
  if (Error err = ChargeTables(fixed + rec.names.size())) return err;
  // Room first, so that the two tables are extended together or not at all.
  const auto room = [](auto& table) {
    if (table.size() == table.capacity()) table.reserve(table.size() * 2 + 8);
  };
  room(records_);
  room(nodes_);
  rec.node = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(WireNode{kRecord, static_cast<uint8_t>(depth), static_cast<uint32_t>(id), 0});
  records_.push_back(std::move(rec));
  return {};
}

// Gives equal list and map types one shared node, so a type repeated on the stream is stored and
// charged once, and plans can refer to it by number.
Error Decoder::Intern(WireKind kind, uint32_t a, uint32_t b, uint32_t& node) {
  // The fields of the key stay apart only while node numbers are below 2^28; a higher limit on
  // nodes would need a wider key.
  const uint64_t key = (static_cast<uint64_t>(kind) << 56) | (static_cast<uint64_t>(a) << 28) | b;
  auto it = interned_.find(key);
  if (it != interned_.end()) {
    node = it->second;
    return {};
  }
  // b is a node number only for maps. Lists pass 0 there, which must not count towards the depth.
  const int depth = 1 + std::max(nodes_[a].depth, kind == kMap ? nodes_[b].depth : uint8_t{0});
  if (depth > kMaxDepth) return detail::TooDeep();
  if (nodes_.size() >= kMaxTypeNodes) return Malformed("too many types on one stream");
  if (Error err = ChargeTables(kTypeNodeBytes)) return err;
  node = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(WireNode{kind, static_cast<uint8_t>(depth), a, b});
  interned_.emplace(key, node);
  return {};
}

Error Decoder::ParseTypeRef(Cursor& c, uint32_t& node, int level) {
  // Bounds the recursion itself, before any node exists. Depth gained through records does not
  // show in `level`; Intern and DefineRecord check that from the stored depths.
  if (level >= kMaxDepth) return detail::TooDeep();
  if (c.p == c.end) return Truncated();
  const uint8_t kind = *c.p++;
  switch (kind) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
    case kText:
    case kBytes:
      node = kind;  // the predeclared nodes sit at their kind's number
      return {};
    case kList: {
      uint32_t elem;
      if (Error err = ParseTypeRef(c, elem, level + 1)) return err;
      return Intern(kList, elem, 0, node);
    }
    case kMap: {
      uint32_t key;
      uint32_t value;
      if (Error err = ParseTypeRef(c, key, level + 1)) return err;
      if (Error err = ParseTypeRef(c, value, level + 1)) return err;
      return Intern(kMap, key, value, node);
    }
    case kRecord: {
      uint64_t id;
      if (!GetUvarint(c, id)) return TakeError();
      if (id == 0 || id > records_.size()) return Malformed("unknown type id " + std::to_string(id));
      node = records_[id - 1].node;
      return {};
    }
    default:
      return Malformed("unknown type kind " + std::to_string(kind));
  }
}

// ---- Decoder: matching wire types onto local types ----

// Bounded however the sender nested its types: the walk stops once the text is long enough to be
// cut, so a type that names one record many times (maps of maps of it) costs no more than a short one.
std::string Decoder::WireName(uint32_t node) const {
  std::string out;
  AppendWireName(out, node);
  if (out.size() > kMaxTypeNameBytes) {
    out.resize(kMaxTypeNameBytes);
    out += "...";
  }
  return out;
}

void Decoder::AppendWireName(std::string& out, uint32_t node) const {
  if (out.size() > kMaxTypeNameBytes) return;  // cut there anyway
  const WireNode& n = nodes_[node];
  switch (n.kind) {
    case kBool: out += "bool"; return;
    case kInt: out += "int"; return;
    case kUint: out += "uint"; return;
    case kFloat: out += "float"; return;
    case kText: out += "string"; return;
    case kBytes: out += "bytes"; return;
    case kList:
      out += "[]";
      AppendWireName(out, n.a);
      return;
    case kMap:
      out += "map[";
      AppendWireName(out, n.a);
      out += "]";
      AppendWireName(out, n.b);
      return;
    case kRecord: {
      out += "record ";
      const std::string& name = records_[n.a - 1].name;
      // Copies at most enough to reach one byte past the limit. That extra byte is what tells
      // WireName to cut the text and add the dots.
      out.append(name, 0, std::min(name.size(), kMaxTypeNameBytes + 1 - std::min(out.size(), kMaxTypeNameBytes)));
      return;
    }
    case kNone: break;
  }
  out += "nothing";
}

// Returns an empty string if the wire type can be decoded into the local one, else the reason.
// Integer and float widths are ignored here, so an int fits an Int8 field, and a value out of
// range is left to fail when it is decoded. Signed and unsigned never match each other.
std::string Decoder::Fits(uint32_t node, const TypeInfo& local) {
  const WireNode& n = nodes_[node];
  const Kind k = local.Kind();
  bool fits = false;
  switch (n.kind) {
    case kBool: fits = k == Kind::Bool; break;
    case kInt: fits = IsSigned(k); break;
    case kUint: fits = IsUnsigned(k); break;
    case kFloat: fits = k == Kind::Float32 || k == Kind::Float64; break;
    case kText: fits = k == Kind::String; break;
    case kBytes: fits = IsBytes(local); break;
    case kList:
      // The inner reason is dropped, so a mismatch in an element is reported with the full list or
      // map types.
      fits = k == Kind::Slice && !IsBytes(local) && Fits(n.a, *local.Elem()).empty();
      break;
    case kMap:
      fits = k == Kind::Map && Fits(n.a, *local.Key()).empty() && Fits(n.b, *local.Elem()).empty();
      break;
    case kRecord:
      if (local.IsRecord()) return Plan(n.a, local).mismatch;
      break;
    case kNone: break;
  }
  if (fits) return {};
  return "cannot decode " + WireName(node) + " into " + local.String();
}

// Finds or builds the plan for a wire record and a local type, and makes it the record's hot plan.
// A plan that found a mismatch is kept as well, so the same pair fails again without being
// compared anew.
const Decoder::RecordPlan& Decoder::PlanSlow(uint32_t record, const TypeInfo& local) {
  for (const auto& p : records_[record - 1].plans) {
    if (p->local == &local) {
      records_[record - 1].hotLocal = &local;
      records_[record - 1].hotPlan = p.get();
      return *p;
    }
  }
  // A plan per pair of wire record and local type: the tables pay for it, or the value fails.
  const size_t count = records_[record - 1].fields.size();
  if (ChargeTables(sizeof(RecordPlan) + sizeof(void*) + count * sizeof(FieldSlot))) {
    if (tablesFull_.mismatch.empty()) tablesFull_.mismatch = TablesFullText();
    // One shared plan stands for this failure. It is not stored with the record, since there is no
    // allowance left to pay for it.
    return tablesFull_;
  }
  auto plan = std::make_unique<RecordPlan>();
  plan->local = &local;
  // Local record types cannot contain themselves, so this recursion ends with the local type.
  plan->slots.reserve(count);
  // A target of -1 means that the local type has no field of that name. Slots follow the order of
  // the wire fields, and each keeps its wire node.
  for (const WireField& wf : records_[record - 1].fields) plan->slots.push_back(FieldSlot{-1, wf.node});
  const std::vector<platform::FieldInfo>& fields = local.Fields();
  for (size_t i = 0; i < count && plan->mismatch.empty(); ++i) {
    const WireField wf = records_[record - 1].fields[i];
    const std::string_view name = FieldName(records_[record - 1], wf);
    for (size_t j = 0; j < fields.size(); ++j) {
      if (fields[j].name != name) continue;
      std::string why = Fits(wf.node, *fields[j].type);
      if (!why.empty()) {
        plan->mismatch = "field " + local.String() + "." + fields[j].name + ": " + why;
      } else {
        plan->slots[i].target = static_cast<int32_t>(j);
      }
      break;
    }
  }
  WireRecord& r = records_[record - 1];
  r.plans.push_back(std::move(plan));
  r.hotLocal = &local;
  r.hotPlan = r.plans.back().get();
  return *r.hotPlan;
}

// Moves past a value by its wire type alone, storing nothing. It returns false with the error set
// if the value is malformed.
bool Decoder::Skip(Cursor& c, uint32_t node, int depth) {
  if (depth > kMaxDepth) return detail::FailTooDeep(*this);
  const WireNode n = nodes_[node];
  uint64_t v;
  switch (n.kind) {
    case kBool:
      if (c.p == c.end) return FailTruncated();
      ++c.p;
      return true;
    case kInt:
    case kUint:
      return GetUvarint(c, v);
    case kFloat:
      if (c.Left() < 8) return FailTruncated();
      c.p += 8;
      return true;
    case kText:
    case kBytes:
      if (!GetUvarint(c, v)) return false;
      if (v > c.Left()) return FailTruncated();
      c.p += v;
      return true;
    case kList:
    case kMap: {
      if (!GetUvarint(c, v)) return false;
      // Each element takes at least one byte, so a larger count cannot be true. The check also
      // keeps the loop within the size of the message.
      if (v > c.Left()) return FailTruncated();
      for (uint64_t i = 0; i < v; ++i) {
        if (!Skip(c, n.a, depth + 1)) return false;
        if (n.kind == kMap && !Skip(c, n.b, depth + 1)) return false;
      }
      return true;
    }
    case kRecord: {
      const std::vector<WireField>& fields = records_[n.a - 1].fields;
      const uint64_t count = fields.size();
      uint64_t next = 0;  // the lowest field number allowed next
      for (;;) {
        if (!GetUvarint(c, v)) return false;
        if (v == 0) return true;
        // Field numbers are sent as steps from the previous one, and 0 ends the record: 1, 2, 0
        // means fields 1 and 3. With three fields and next at 1, a step of 3 is refused.
        // Subtracting, where next + v could wrap, keeps huge steps out.
        if (v > count - next) return detail::FailFieldNumber(*this);
        next += v;
        if (!Skip(c, fields[next - 1].node, depth + 1)) return false;
      }
    }
    case kNone: break;
  }
  return Fail(Malformed("unknown type"));
}

}  // namespace rpc::wire
