/*
 * Exercises the stream encoder and decoder against each other and against messages assembled byte
 * by byte. Bytes come from an Encoder or from the small builders below, and reach a Decoder either
 * through Append or through a ChunkConn that hands them over in chosen pieces. Both ends of a
 * stream carry state: a record type is defined once, under an id counted up from 1, and later
 * values refer to that id. Bytes therefore have to reach a decoder in the order they were encoded,
 * starting from the first definition. Errors are mostly compared by their full text, so rewording
 * a codec message means changing the expectation here.
 */
#include "rpc/wire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "rpc/value.hpp"
#include "test_util.hpp"

namespace wiretest {

// A receiving record whose member initialisers are not zero.
struct Defaults {
  // The names match the fields of CTestData, so a CTestData message decodes into this record. A
  // reader that merely default-constructs its target would leave 7, 8 and "default" behind.
  int64_t Bbbb = 7;
  int64_t Cccc = 8;
  std::string Ddd = "default";
};
RECORD(main, Defaults, (Bbbb, Cccc, Ddd))

struct Holder {
  // The same record as a list element, a map value and a nested field, so that zeroing is checked
  // in all three places.
  std::vector<Defaults> List;
  std::map<std::string, Defaults> ByName;
  Defaults One;
};
RECORD(wiretest, Holder, (List, ByName, One))

// A record whose making fails with std::bad_alloc while `failMaking` is set, as an allocation
// would when the process runs out of memory.
inline bool failMaking = false;
// Serves as a member initialiser, which makes the throw come from constructing the record rather
// than from reading its bytes.
inline int32_t MakeOrFail() {
  if (failMaking) throw std::bad_alloc();
  return 0;
}
struct Fragile {
  // Runs whenever a Fragile is made without a value for X, including the elements a decoder adds
  // to a vector.
  int32_t X = MakeOrFail();
};
RECORD(wiretest, Fragile, (X))

}  // namespace wiretest

namespace {

using platform::ErrEOF;
using platform::ErrUnexpectedEOF;
using rpc::wire::Decoder;
using rpc::wire::Encoder;
using testutil::Bytes;
using testutil::ChunkConn;
using testutil::Concat;
using testutil::EncodeToBytes;
using namespace testrec;

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02: its low seven bits are 0x2C, or-ed with 0x80, and 300 >> 7 is 2. Zero still
// takes one byte, 0x00.
void PutUvarint(Bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

// Two values on one stream.
template <class A, class B>
Bytes EncodeBoth(const A& a, const B& b) {
  // One encoder for both values keeps them on one stream: a record defined for `a` is not defined
  // again for `b`. Encoding them separately and joining the bytes would define id 1 twice whenever
  // both contain records.
  Encoder enc;
  // A failure yields no bytes at all, so the caller's decode then fails at once instead of running
  // on half a stream.
  if (enc.Encode(a) || enc.Encode(b)) return {};
  return Bytes(enc.data(), enc.data() + enc.size());
}

// A message of the stream: its length, then `body`.
Bytes Message(const Bytes& body) {
  Bytes out;
  PutUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Length in bytes, then the bytes themselves with no terminator, so a name may contain NUL.
void PutText(Bytes& b, std::string_view text) {
  PutUvarint(b, text.size());
  b.insert(b.end(), text.begin(), text.end());
}

// The message defining record `id` with the given fields (name, type reference).
Bytes Definition(uint64_t id, std::string_view name, const std::vector<std::pair<std::string, Bytes>>& fields) {
  // The order is fixed: tag, id, name, field count, then each field's name and type. The type
  // bytes go in as they are, without a length, because a type reference shows its own end.
  Bytes body = {rpc::wire::kDefineRecord};
  PutUvarint(body, id);
  PutText(body, name);
  PutUvarint(body, fields.size());
  for (const auto& [field, type] : fields) {
    PutText(body, field);
    body.insert(body.end(), type.begin(), type.end());
  }
  return Message(body);
}

// Holds the edges of the kinds: the smallest signed and largest unsigned numbers, empty and nested
// containers, and a text of 200 bytes, whose length no longer fits one varint byte.
Everything Full() {
  Everything e;
  e.B = true;
  e.I8 = -128;
  e.I64 = INT64_MIN;
  e.U16 = 65535;
  e.U64 = UINT64_MAX;
  e.F32 = 1.5f;
  e.F64 = -0.0;
  // The explicit length keeps the embedded NUL; built from the bare literal, the string would end
  // after "h".
  e.S = std::string("h\0llo", 5);
  e.Raw = {0, 1, 255};
  e.List = {"", "a", std::string(200, 'x')};
  e.Map = {{"", 0}, {"k", -7}};
  e.Nested = {42, "in"};
  e.Inners = {{}, {1, "one"}};
  e.Deep = {{-1, {{2, "two"}}}, {5, {}}};
  e.Flags = {true, false, true};
  return e;
}

// Decodes one T from `chunks` and expects the end of the stream after it.
template <class T>
void ExpectDecodes(std::vector<Bytes> chunks, const T& want) {
  ChunkConn conn(std::move(chunks));
  Decoder dec(&conn);
  T got{};
  // Comparing the text rather than testing for an error makes a failure print what the decoder
  // said. A failed ASSERT leaves this helper but not its caller, so the loops in CheckRoundTrip go
  // on to the next split.
  ASSERT_EQ(platform::ToString(dec.Decode(&got)), "<nil>");
  EXPECT_TRUE(got == want);
  EXPECT_EQ(dec.Decode(&got), ErrEOF());
}

// Every valid input: whole, split at every byte position, and cut at every byte position.
template <class T>
void CheckRoundTrip(const T& v) {
  const Bytes bytes = EncodeToBytes(v);
  ASSERT_FALSE(bytes.empty());
  ExpectDecodes<T>({bytes}, v);
  // Splits start at 1 and stop before size(), so both pieces hold at least one byte. This puts a
  // boundary inside every length, tag and text.
  for (size_t k = 1; k < bytes.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    ExpectDecodes<T>({Bytes(bytes.begin(), bytes.begin() + k), Bytes(bytes.begin() + k, bytes.end())}, v);
  }
  for (size_t k = 0; k < bytes.size(); ++k) {
    SCOPED_TRACE("cut at " + std::to_string(k));
    ChunkConn conn({Bytes(bytes.begin(), bytes.begin() + k)});
    Decoder dec(&conn);
    T got{};
    // An end before the first byte is a clean end of stream; any later one is a cut. That includes
    // a cut exactly between a record's definition and its value, since a definition alone does not
    // complete a Decode.
    EXPECT_EQ(dec.Decode(&got), k == 0 ? ErrEOF() : ErrUnexpectedEOF());
  }
}

TEST(Wire, RoundTripsEveryKindWholeSplitAndCut) {
  {
    SCOPED_TRACE("CTestData");
    CheckRoundTrip(CTestData{7, -9, "ticker"});
  }
  {
    SCOPED_TRACE("zero CTestData");
    CheckRoundTrip(CTestData{});
  }
  {
    SCOPED_TRACE("everything");
    CheckRoundTrip(Full());
  }
  {
    SCOPED_TRACE("empty record");
    CheckRoundTrip(Empty{});
  }
  {
    SCOPED_TRACE("int64");
    CheckRoundTrip(int64_t{-1234567890123});
  }
  {
    SCOPED_TRACE("list of records");
    CheckRoundTrip(std::vector<CTestData>{{1, 2, "a"}, {}, {3, 4, "b"}});
  }
  {
    SCOPED_TRACE("map");
    CheckRoundTrip(std::map<std::string, std::vector<int32_t>>{{"a", {1, -2}}, {"b", {}}});
  }
  {
    SCOPED_TRACE("large text");
    CheckRoundTrip(std::string(4500, 'z'));  // longer than the reader's first buffer
  }
}

TEST(Wire, KeepsFloatBitsAndNaN) {
  const Bytes bytes = EncodeToBytes(std::vector<double>{NAN, -0.0, 1e300, -INFINITY});
  Decoder dec;
  dec.Append(bytes.data(), bytes.size());
  std::vector<double> got;
  ASSERT_FALSE(dec.Decode(&got));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::isnan(got[0]));
  // signbit is needed because -0.0 == 0.0 holds, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(got[1]));
  EXPECT_EQ(got[2], 1e300);
  EXPECT_EQ(got[3], -INFINITY);
}

TEST(Wire, DescribesEachRecordTypeOncePerStream) {
  Encoder enc;
  Decoder dec;  // reads everything that enc writes
  CTestData got;
  ASSERT_FALSE(enc.Encode(CTestData{1, 2, "x"}));
  // Byte 0 is the message length, which fits one byte for a definition this small, so the tag is
  // at index 1.
  const size_t first = enc.size();
  ASSERT_GE(first, 2u);
  EXPECT_EQ(enc.data()[1], rpc::wire::kDefineRecord);  // the definition leads
  dec.Append(enc.data(), enc.size());
  ASSERT_FALSE(dec.Decode(&got));
  // Clear drops the bytes but not the memory of which records were defined. The decoder must
  // therefore stay the same one too: a fresh decoder could not resolve the id in the next message.
  enc.Clear();
  ASSERT_FALSE(enc.Encode(CTestData{3, 4, "y"}));
  EXPECT_EQ(enc.data()[1], rpc::wire::kValueTag);  // the value alone
  EXPECT_LT(enc.size(), first);
  dec.Append(enc.data(), enc.size());
  ASSERT_FALSE(dec.Decode(&got));
  EXPECT_EQ(got, (CTestData{3, 4, "y"}));

  // Records inside lists and maps are defined too, each before the records that contain it.
  enc.Clear();
  ASSERT_FALSE(enc.Encode(Full()));
  dec.Append(enc.data(), enc.size());
  Everything all;
  ASSERT_FALSE(dec.Decode(&all));
  EXPECT_EQ(all, Full());
}

TEST(Wire, LeavesOutZeroFieldsAndClearsTheRecordBeforeDecoding) {
  EXPECT_LT(EncodeToBytes(CTestData{}).size(), EncodeToBytes(CTestData{1, 0, ""}).size());
  Encoder enc;
  ASSERT_FALSE(enc.Encode(CTestData{0, 5, ""}));
  Decoder dec;
  dec.Append(enc.data(), enc.size());
  // Every field starts out non-zero, so one that the decoder failed to reset would show up as 9 or
  // "stale".
  CTestData stale{9, 9, "stale"};
  ASSERT_FALSE(dec.Decode(&stale));
  EXPECT_EQ(stale, (CTestData{0, 5, ""}));
}

TEST(Wire, FieldsLeftOutReadAsZeroWhateverTheMemberInitialisersSay) {
  // CTestData{0, 5, ""} leaves Bbbb and Ddd out: the wire says zero, so zero they read, at the top
  // level and inside lists, maps and nested records.
  Encoder enc;
  ASSERT_FALSE(enc.Encode(CTestData{0, 5, ""}));
  Decoder dec;
  dec.Append(enc.data(), enc.size());
  wiretest::Defaults got;
  ASSERT_FALSE(dec.Decode(&got));
  EXPECT_EQ(got.Bbbb, 0);
  EXPECT_EQ(got.Cccc, 5);
  EXPECT_EQ(got.Ddd, "");

  // The zeros are spelled out because Defaults{} would hold 7, 8 and "default".
  const wiretest::Defaults zero{0, 0, ""};
  wiretest::Holder sent{{zero, {0, 3, ""}}, {{"k", {1, 0, ""}}}, zero};
  Decoder holderDec;
  const Bytes bytes = EncodeToBytes(sent);
  holderDec.Append(bytes.data(), bytes.size());
  wiretest::Holder back;
  ASSERT_FALSE(holderDec.Decode(&back));
  ASSERT_EQ(back.List.size(), 2u);
  EXPECT_EQ(back.List[0].Bbbb, 0);
  EXPECT_EQ(back.List[0].Cccc, 0);
  EXPECT_EQ(back.List[1].Cccc, 3);
  EXPECT_EQ(back.List[1].Ddd, "");
  EXPECT_EQ(back.ByName["k"].Bbbb, 1);
  EXPECT_EQ(back.ByName["k"].Cccc, 0);
  EXPECT_EQ(back.ByName["k"].Ddd, "");
  EXPECT_EQ(back.One.Bbbb, 0);
  EXPECT_EQ(back.One.Ddd, "");
}

TEST(Wire, ReusesTheReceivingTextBuffer) {
  // 100 characters are beyond the inline storage of the usual std::string implementations, so
  // data() points to a heap buffer that can be recognised later.
  const std::string longText(100, 'x');
  Encoder enc;
  ASSERT_FALSE(enc.Encode(CTestData{1, 2, longText}));
  ASSERT_FALSE(enc.Encode(CTestData{3, 4, ""}));
  ASSERT_FALSE(enc.Encode(CTestData{5, 6, std::string(90, 'y')}));
  Decoder dec;
  dec.Append(enc.data(), enc.size());
  CTestData got;
  ASSERT_FALSE(dec.Decode(&got));
  EXPECT_EQ(got.Ddd, longText);
  const char* buffer = got.Ddd.data();
  ASSERT_FALSE(dec.Decode(&got));
  EXPECT_EQ(got, (CTestData{3, 4, ""}));
  ASSERT_FALSE(dec.Decode(&got));
  EXPECT_EQ(got, (CTestData{5, 6, std::string(90, 'y')}));
  // The empty text in between must clear the string without giving up its storage; the 90
  // characters then fit the capacity left from the first 100. Assigning a new string on reset
  // would lose the buffer.
  EXPECT_EQ(got.Ddd.data(), buffer);
}

TEST(Wire, InterleavesMoreTypesThanTheEncoderKeepsAtHand) {
  // Six top-level types in turn on one stream, then again after a rollback that drops
  // definitions: each value still carries the right type reference.
  Encoder enc;
  Decoder dec;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Encoder::Mark mark = enc.Position();
    ASSERT_FALSE(enc.Encode(CTestData{round, 1, "a"}));
    ASSERT_FALSE(enc.Encode(Inner{round, "b"}));
    ASSERT_FALSE(enc.Encode(Reordered{"c", {round}, 2}));
    ASSERT_FALSE(enc.Encode(std::string("d")));
    ASSERT_FALSE(enc.Encode(std::vector<Inner>{{round, "e"}}));
    ASSERT_FALSE(enc.Encode(Empty{}));
    // The bytes of round 1 never reach `dec`. Round 2 decodes only if the rollback leaves the
    // encoder with exactly the definitions that `dec` received in round 0.
    if (round == 1) {
      enc.Rollback(mark);
      continue;
    }
    dec.Append(enc.data(), enc.size());
    enc.Clear();
    CTestData a;
    Inner b;
    Reordered c;
    std::string d;
    std::vector<Inner> e;
    Empty f;
    ASSERT_FALSE(dec.Decode(&a));
    EXPECT_EQ(a, (CTestData{round, 1, "a"}));
    ASSERT_FALSE(dec.Decode(&b));
    EXPECT_EQ(b, (Inner{round, "b"}));
    ASSERT_FALSE(dec.Decode(&c));
    EXPECT_EQ(c, (Reordered{"c", {round}, 2}));
    ASSERT_FALSE(dec.Decode(&d));
    EXPECT_EQ(d, "d");
    ASSERT_FALSE(dec.Decode(&e));
    EXPECT_EQ(e, (std::vector<Inner>{{round, "e"}}));
    ASSERT_FALSE(dec.Decode(&f));
    EXPECT_EQ(dec.Decode(&f), ErrEOF());
  }
}

TEST(Wire, ReadsRecordIdsOfMoreThanOneByte) {
  // 129 empty record definitions, then a value of record 129 (id 0x81 0x01) and one of record 1.
  Bytes bytes;
  // Ids have to arrive in order from 1, so reaching a two-byte id takes all the earlier
  // definitions. For 129 the low seven bits give 0x80 | 1 = 0x81 and the rest gives 129 >> 7 = 1.
  for (int id = 1; id <= 129; ++id) {
    Bytes def = {0x00};
    if (id < 0x80) {
      def.push_back(static_cast<uint8_t>(id));
    } else {
      def.push_back(static_cast<uint8_t>(0x80 | (id & 0x7f)));
      def.push_back(static_cast<uint8_t>(id >> 7));
    }
    def.insert(def.end(), {0x01, 'E', 0x00});
    bytes.push_back(static_cast<uint8_t>(def.size()));
    bytes.insert(bytes.end(), def.begin(), def.end());
  }
  // Each value is its length, the value tag, the record kind 0x09, the id and a 0x00 for no fields
  // sent. The last one names id 0x82 0x01, which is 130, one more than was defined.
  bytes = Concat({bytes, {0x05, 0x01, 0x09, 0x81, 0x01, 0x00}, {0x04, 0x01, 0x09, 0x01, 0x00},
                  {0x05, 0x01, 0x09, 0x82, 0x01, 0x00}});
  Decoder dec;
  dec.Append(bytes.data(), bytes.size());
  Empty e;
  EXPECT_EQ(platform::ToString(dec.Decode(&e)), "<nil>");
  EXPECT_EQ(platform::ToString(dec.Decode(&e)), "<nil>");
  EXPECT_EQ(dec.Decode(&e).Text(), "codec: unknown type id 130");
}

TEST(Wire, DiscardsAValueWholeAndReadsTheNextOne) {
  Encoder enc;
  ASSERT_FALSE(enc.Encode(Full()));
  ASSERT_FALSE(enc.Encode(CTestData{1, 2, "after"}));
  // The ends are included here, so the first and last rounds pass an empty piece to the
  // connection.
  for (size_t k = 0; k <= enc.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    ChunkConn conn({Bytes(enc.data(), enc.data() + k), Bytes(enc.data() + k, enc.data() + enc.size())});
    Decoder dec(&conn);
    // An empty Value makes the decoder read past the value without storing it. The record
    // definitions ahead of it must still be taken in, or the id of the CTestData definition that
    // follows would be out of order.
    ASSERT_FALSE(dec.Decode(rpc::Value()));
    CTestData got;
    ASSERT_FALSE(dec.Decode(&got));
    EXPECT_EQ(got, (CTestData{1, 2, "after"}));
    EXPECT_EQ(dec.Decode(rpc::Value()), ErrEOF());
  }
}

TEST(Wire, MatchesFieldsByNameAndSkipsUnknownOnes) {
  Decoder dec;
  const Bytes bytes = EncodeToBytes(CTestData{11, 22, "d"});
  dec.Append(bytes.data(), bytes.size());
  // Filled beforehand to show both effects: Extra, which the sender does not have, ends up empty,
  // and the sender's Cccc of 22 is dropped.
  Reordered got{"old", {1}, 5};
  ASSERT_FALSE(dec.Decode(&got));
  EXPECT_EQ(got, (Reordered{"d", {}, 11}));

  // And the other way round: Reordered's Extra is unknown to CTestData and skipped.
  Decoder back;
  const Bytes again = EncodeToBytes(Reordered{"e", {1, 2, 3}, -4});
  back.Append(again.data(), again.size());
  CTestData data;
  ASSERT_FALSE(back.Decode(&data));
  EXPECT_EQ(data, (CTestData{-4, 0, "e"}));
}

TEST(Wire, RejectsAFieldOfAnotherKindNamingTheFieldAndBothKinds) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  // The second case sends no field value at all, since an empty text is left out, and is still
  // refused: kinds are compared using the definition, not the values that happen to be present.
  const Case cases[] = {
      {"text into int64", EncodeToBytes(WrongKind{"x"}),
       "codec: field main.CTestData.Bbbb: cannot decode string into int64"},
      {"empty text into int64", EncodeToBytes(WrongKind{}),
       "codec: field main.CTestData.Bbbb: cannot decode string into int64"},
      {"int into record", EncodeToBytes(int64_t{3}), "codec: cannot decode int into main.CTestData"},
      {"list into record", EncodeToBytes(std::vector<std::string>{"a"}),
       "codec: cannot decode []string into main.CTestData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder dec;
    dec.Append(c.bytes.data(), c.bytes.size());
    CTestData got;
    EXPECT_EQ(dec.Decode(&got).Text(), c.want);
    EXPECT_EQ(dec.Decode(&got), ErrEOF());  // the bad value was consumed whole
  }
  Decoder dec;
  const Bytes bytes = EncodeToBytes(Inner{1, "n"});
  dec.Append(bytes.data(), bytes.size());
  std::map<std::string, int64_t> m;
  EXPECT_EQ(dec.Decode(&m).Text(), "codec: cannot decode record testrec.Inner into map[string]int64");
}

TEST(Wire, RejectsValuesThatDoNotFitANarrowerInteger) {
  Decoder dec;
  // Three separate streams can be joined here because plain integers need no definitions. 300 is
  // over the int8 limit of 127 and 70000 over the uint16 limit of 65535, while the signed value is
  // refused for an unsigned target by its kind.
  const Bytes bytes = Concat({EncodeToBytes(int64_t{300}), EncodeToBytes(uint64_t{70000}), EncodeToBytes(int64_t{-5})});
  dec.Append(bytes.data(), bytes.size());
  int8_t small;
  EXPECT_EQ(dec.Decode(&small).Text(), "codec: value 300 overflows int8");
  uint16_t u;
  EXPECT_EQ(dec.Decode(&u).Text(), "codec: value 70000 overflows uint16");
  uint64_t unsignedTarget;
  EXPECT_EQ(dec.Decode(&unsignedTarget).Text(), "codec: cannot decode int into uint64");
}

TEST(Wire, RejectsMalformedInputWithClearTexts) {
  std::vector<uint8_t> deep = {0x00, 0x01};
  // 70 list kinds around a text exceed the limit of 64 levels. The length is filled in afterwards:
  // 73 bytes in all, less the length byte itself, gives 72, which still fits one varint byte.
  for (int i = 0; i < 70; ++i) deep.push_back(rpc::wire::kList);
  deep.push_back(rpc::wire::kText);
  deep[0] = static_cast<uint8_t>(deep.size() - 1);
  // The cases below are given the addresses of these variables, so they must be declared first and
  // outlive the table.
  std::string text;
  int64_t number;
  std::vector<int64_t> numbers;
  Inner inner;
  struct Case {
    const char* name;
    Bytes bytes;
    rpc::Value target;
    std::string want;
  };
  // Some of the numbers: 0x81 0x80 0x80 0x80 0x04 is 4 << 28 plus 1, one byte over 1 GiB. Nine
  // varint bytes carry 63 bits, so a tenth byte may add only one more, and 0x02 or 0x7f there
  // overflows. The overlong list claims 0x64 = 100 elements with a single byte left.
  const Case cases[] = {
      {"empty message", {0x00}, &text, "codec: empty message"},
      {"over the limit", {0x81, 0x80, 0x80, 0x80, 0x04}, &text,
       "codec: message of 1073741825 bytes exceeds the limit of 1073741824 bytes"},
      {"length varint overflows", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, &text,
       "codec: varint overflows 64 bits"},
      {"unknown tag", {0x01, 0x07}, &text, "codec: unknown message tag 7"},
      {"unknown type id", {0x03, 0x01, 0x09, 0x05}, &inner, "codec: unknown type id 5"},
      {"type id zero", {0x03, 0x01, 0x09, 0x00}, &inner, "codec: unknown type id 0"},
      {"type id of two bytes", {0x04, 0x01, 0x09, 0x80, 0x01}, &inner, "codec: unknown type id 128"},
      {"definition cut before its field count", {0x04, 0x00, 0x01, 0x01, 'R'}, &inner,
       "codec: value runs past the end of its message"},
      {"unknown type kind", {0x02, 0x01, 0x0a}, &text, "codec: unknown type kind 10"},
      {"type nests too deep", deep, &text, "codec: types nest deeper than 64 levels"},
      {"record out of order", {0x04, 0x00, 0x02, 0x00, 0x00}, &inner,
       "codec: record type id 2 defined out of order (expected 1)"},
      {"field defined twice", {0x0a, 0x00, 0x01, 0x01, 'R', 0x02, 0x01, 'a', 0x02, 0x01, 'a', 0x02}, &inner,
       "codec: record R defines field a twice"},
      {"definition with trailing bytes", {0x05, 0x00, 0x01, 0x00, 0x00, 0x09}, &inner,
       "codec: 1 bytes left over after a record definition"},
      {"value with trailing bytes", {0x04, 0x01, 0x02, 0x02, 0x00}, &number, "codec: 1 bytes left over after the value"},
      {"text runs past the message", {0x05, 0x01, 0x05, 0x05, 'a', 'b'}, &text,
       "codec: value runs past the end of its message"},
      {"value varint overflows", {0x0c, 0x01, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
       &number, "codec: varint overflows 64 bits"},
      {"list longer than its message", {0x05, 0x01, 0x07, 0x02, 0x64, 0x00}, &numbers,
       "codec: value runs past the end of its message"},
      {"field number out of range",
       Concat({{0x08, 0x00, 0x01, 0x01, 'R', 0x01, 0x01, 'X', 0x02}, {0x05, 0x01, 0x09, 0x01, 0x02, 0x00}}), &inner,
       "codec: field number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection and decoder for each case, so that no definition or leftover byte carries
    // over to the next.
    ChunkConn conn({c.bytes});
    Decoder dec(&conn);
    EXPECT_EQ(dec.Decode(c.target).Text(), c.want);
  }
  Decoder dec;
  const Bytes badBool = {0x03, 0x01, 0x01, 0x02};
  dec.Append(badBool.data(), badBool.size());
  bool b;
  EXPECT_EQ(dec.Decode(&b).Text(), "codec: invalid bool byte 2");
}

TEST(Wire, NeverAllocatesAheadOfTheBytesThatArrived) {
  // A message that claims 1 GiB, then ends: the reader asks for small pieces only.
  ChunkConn conn({{0x80, 0x80, 0x80, 0x80, 0x04, 0x01, 0x05}});
  Decoder dec(&conn);
  std::string got;
  EXPECT_EQ(dec.Decode(&got), ErrUnexpectedEOF());
  EXPECT_LE(conn.largestRead, rpc::wire::kBufferBytes);

  // A list that claims more elements than its message holds is refused before it is sized.
  Decoder list;
  // The count 0xff 0xff 0xff 0x0f is 2^25 - 1, about 33 million strings, with no byte left in the
  // message to hold even one.
  const Bytes bytes = {0x07, 0x01, 0x07, 0x05, 0xff, 0xff, 0xff, 0x0f};
  list.Append(bytes.data(), bytes.size());
  std::vector<std::string> strings;
  EXPECT_EQ(list.Decode(&strings).Text(), "codec: value runs past the end of its message");
}

TEST(Wire, RefusesToEncodeNothingAndToDecodeIntoReadOnlyValues) {
  Encoder enc;
  EXPECT_EQ(enc.Encode(rpc::Value()).Text(), "codec: no value to encode");
  EXPECT_EQ(enc.size(), 0u);
  const CTestData data{1, 2, "x"};
  // The same read-only value is a valid source; it is refused only as a target further down.
  ASSERT_FALSE(enc.Encode(rpc::Value(&data)));
  Decoder dec;
  dec.Append(enc.data(), enc.size());
  EXPECT_EQ(dec.Decode(rpc::Value(&data)).Text(), "codec: cannot decode into a read-only value");
}

TEST(Wire, RollbackForgetsDefinitionsMadeAfterTheMark) {
  Encoder enc;
  const Encoder::Mark mark = enc.Position();
  ASSERT_FALSE(enc.Encode(CTestData{1, 2, "x"}));
  enc.Rollback(mark);
  EXPECT_EQ(enc.size(), 0u);
  ASSERT_FALSE(enc.Encode(CTestData{1, 2, "x"}));
  Decoder dec;
  // A new decoder knows no types, so the second encoding has to carry the definition again. Had
  // the encoder kept its record of it, this decoder would meet an unknown type id.
  dec.Append(enc.data(), enc.size());
  CTestData got;
  ASSERT_FALSE(dec.Decode(&got));  // the definition went out again
  EXPECT_EQ(got, (CTestData{1, 2, "x"}));
}

}  // namespace

namespace {

TEST(Wire, ChargesWhatAValueAllocatesAndRefusesPastItsMessagesBudget) {
  // Every element costs its size in memory, whatever it took on the wire.
  std::vector<CTestData> list;
  for (int i = 0; i < 1000; ++i) list.push_back({i, -i, "name " + std::to_string(i)});
  // The expected charge is the size of all elements in memory plus the bytes of their texts,
  // without counting spare capacity.
  uint64_t want = list.size() * sizeof(CTestData);
  for (const CTestData& d : list) want += d.Ddd.size();
  const Bytes good = EncodeToBytes(list);
  Decoder dec;
  dec.Append(good.data(), good.size());
  std::vector<CTestData> got;
  ASSERT_EQ(platform::ToString(dec.Decode(&got)), "<nil>");
  EXPECT_EQ(got, list);
  EXPECT_EQ(dec.Charged(), want);

  // Empty records are one byte each on the wire, a whole Everything each in memory.
  const Bytes bytes = EncodeBoth(std::vector<Empty>(20000), CTestData{1, 2, "next"});
  // That is 20007. The type reference is a list, a record and its id, one byte each, and a count
  // of 20000 needs three varint bytes because two reach only 16383.
  const uint64_t messageBytes = 1 + 3 + 3 + 20000;  // tag, type reference, count, elements
  ChunkConn conn({bytes});
  Decoder wide(&conn);
  std::vector<Everything> everything;
  EXPECT_EQ(wide.Decode(&everything).Text(),
            "codec: decoding a message of " + std::to_string(messageBytes) + " bytes needs more than " +
                std::to_string(rpc::wire::DecodeBudget(messageBytes)) + " bytes of memory");
  // Checks capacity rather than size, so memory reserved while the vector was growing counts
  // against the budget too.
  EXPECT_LE(everything.capacity() * sizeof(Everything), rpc::wire::DecodeBudget(messageBytes));
  CTestData next;
  ASSERT_EQ(platform::ToString(wide.Decode(&next)), "<nil>");  // the refused value was consumed whole
  EXPECT_EQ(next, (CTestData{1, 2, "next"}));
}

TEST(Wire, AnAllocationFailureFailsTheOneMessageNotTheReader) {
  // Encoded before the flag is set, because making these three elements runs the same initialiser.
  // The value message has 8 bytes: the tag, three for the type, the count, and one for each
  // element whose X of 0 is left out.
  const Bytes bytes = EncodeBoth(std::vector<wiretest::Fragile>(3), CTestData{1, 2, "x"});
  Decoder dec;
  dec.Append(bytes.data(), bytes.size());
  std::vector<wiretest::Fragile> fragile;
  wiretest::failMaking = true;
  const platform::Error err = dec.Decode(&fragile);
  // Reset ahead of the checks, so that a failing one cannot leave the flag set for later tests.
  wiretest::failMaking = false;
  EXPECT_EQ(err.Text(), "codec: out of memory decoding a message of 8 bytes");
  CTestData next;
  ASSERT_EQ(platform::ToString(dec.Decode(&next)), "<nil>");
  EXPECT_EQ(next, (CTestData{1, 2, "x"}));
}

TEST(Wire, BoundsTheTypeTablesOfAStreamInBytes) {
  // Records of 256 one-byte field names, three bytes a field on the wire, for as long as the
  // reader takes them.
  std::vector<std::pair<std::string, Bytes>> fields;
  // All 256 byte values serve as names, NUL included, so the names within a record are distinct.
  for (int c = 0; c < 256; ++c) fields.emplace_back(std::string(1, static_cast<char>(c)), Bytes{rpc::wire::kInt});
  Bytes bytes;
  for (uint64_t id = 1; id <= rpc::wire::kMaxRecordTypes; ++id) {
    const Bytes def = Definition(id, "R", fields);
    bytes.insert(bytes.end(), def.begin(), def.end());
  }
  const size_t definitionBytes = bytes.size() / rpc::wire::kMaxRecordTypes;
  Decoder dec;
  dec.Append(bytes.data(), bytes.size());
  EXPECT_EQ(dec.Decode(rpc::Value()).Text(), "codec: the types of one stream take more than " +
                                                  std::to_string(rpc::wire::kMaxTypeTableBytes) + " bytes");
  size_t refused = 1;  // each refused definition fails one read
  // An accepted definition does not return from Decode by itself; the call goes on to the next
  // message. That is why refusals are counted and the accepted number is derived by subtraction.
  // Either kind of end stops the loop, as the stream holds no value.
  for (platform::Error err; (err = dec.Decode(rpc::Value())) != ErrEOF() && err != ErrUnexpectedEOF();) ++refused;
  const size_t taken = rpc::wire::kMaxRecordTypes - refused;
  EXPECT_LE(dec.TableBytes(), rpc::wire::kMaxTypeTableBytes);
  EXPECT_LE(dec.TableBytes(), 6 * taken * definitionBytes);  // a small multiple of what was sent
  EXPECT_GE(taken, 1000u);  // a stream of many large records still gets far
}

// Field names that differ, three bytes each.
std::vector<std::pair<std::string, Bytes>> ManyFields(size_t n) {
  std::vector<std::pair<std::string, Bytes>> fields;
  // One place more than asked for, so the repeated field that a caller appends does not move a
  // quarter of a million entries.
  fields.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    // The name is the index in three bytes, highest first, so names are distinct up to 2^24
    // fields. Index 1 gives "\0\0\1".
    fields.emplace_back(std::string{static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i)},
                        Bytes{rpc::wire::kInt});
  }
  return fields;
}

TEST(Wire, ChecksTheFieldNamesOfAHugeDefinitionInLittleMoreThanLinearTime) {
  // A quarter of a million fields: comparing each name with every other one would take minutes.
  struct Run {
    std::string clean;
    std::string twice;
  };
  // Shared between the test and the thread: if the deadline passes, the test returns while the
  // thread is still running, and the results it writes to must outlive the test's frame. For the
  // same reason the task captures nothing by reference.
  auto run = std::make_shared<Run>();
  std::packaged_task<void()> task([run] {
    std::vector<std::pair<std::string, Bytes>> fields = ManyFields(250000);
    const Bytes value = {0x04, rpc::wire::kValueTag, rpc::wire::kRecord, 0x01, 0x00};
    {
      const Bytes bytes = Concat({Definition(1, "R", fields), value});
      Decoder dec;
      dec.Append(bytes.data(), bytes.size());
      run->clean = platform::ToString(dec.Decode(rpc::Value()));
    }
    // Repeats the second name at the very end, so the check has to get through the whole
    // definition before it finds the repetition.
    fields.push_back(fields[1]);
    const Bytes bytes = Definition(1, "R", fields);
    Decoder dec;
    dec.Append(bytes.data(), bytes.size());
    run->twice = platform::ToString(dec.Decode(rpc::Value()));
  });
  // The future of a packaged_task does not wait in its destructor, unlike one from std::async, so
  // a missed deadline really ends the test.
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();  // left behind only if the deadline passes
  // The results may be read only once the future is ready, which also makes the thread's writes
  // visible here.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(run->clean, "<nil>");
  EXPECT_EQ(run->twice, std::string("codec: record R defines field ") + std::string("\0\0\1", 3) + " twice");
}

TEST(Wire, NamesAFieldGivenTwiceAtItsFirstRepetition) {
  const Bytes in = {rpc::wire::kInt};
  // The second "a" comes before the second "b", so "a" is reported although "b" was defined first.
  const Bytes bytes = Definition(1, "R", {{"b", in}, {"a", in}, {"c", in}, {"a", in}, {"b", in}});
  Decoder dec;
  dec.Append(bytes.data(), bytes.size());
  EXPECT_EQ(dec.Decode(rpc::Value()).Text(), "codec: record R defines field a twice");
}

TEST(Wire, CutsTheSentTypesNameInAMismatchError) {
  // Maps nested eight deep over a record with a name of 1 KiB: written out in full, the type's
  // name would be 256 copies of the record's.
  const std::string name(1024, 'N');
  Bytes type = {rpc::wire::kRecord, 0x01};
  // Each level uses the type so far as both key and value, so its length goes from n to 2n + 1
  // bytes: 2, 5, 11 and so on up to 767 after eight levels.
  for (int level = 0; level < 8; ++level) type = Concat({{rpc::wire::kMap}, type, type});
  Bytes value = {rpc::wire::kValueTag};
  value.insert(value.end(), type.begin(), type.end());
  value.push_back(0x00);  // an empty map
  const Bytes top = Concat({Definition(1, name, {}), Message(value)});
  const Bytes field = Concat({Definition(1, name, {}), Definition(2, "main.CTestData", {{"Bbbb", type}}),
                              Message({rpc::wire::kValueTag, rpc::wire::kRecord, 0x02, 0x00})});
  // The sent type's name is cut to 256 characters before the dots. Eight times "map[" is 32 and
  // "record " is 7, which leaves 256 - 39 = 217 characters of the record's name.
  const std::string cut = "map[map[map[map[map[map[map[map[record " + name.substr(0, 256 - 39) + "...";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  const Case cases[] = {
      {"at the top", top, "codec: cannot decode " + cut + " into main.CTestData"},
      {"in a field", field, "codec: field main.CTestData.Bbbb: cannot decode " + cut + " into int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder dec;
    dec.Append(c.bytes.data(), c.bytes.size());
    CTestData got;
    EXPECT_EQ(dec.Decode(&got).Text(), c.want);
  }
}

TEST(Wire, GivesBackALargeBufferOnceItsMessageIsThrough) {
  Encoder enc;
  ASSERT_FALSE(enc.Encode(CTestData{1, 2, "small"}));
  enc.Clear();
  const size_t small = enc.capacity();
  EXPECT_GT(small, 0u);  // kept for the next message
  ASSERT_FALSE(enc.Encode(std::string(1 << 20, 'x')));
  EXPECT_GE(enc.capacity(), size_t{1} << 20);
  enc.Clear();
  // Clear may keep storage up to this bound for reuse, so the 1 MiB buffer has to be released
  // while a small one can stay.
  EXPECT_LE(enc.capacity(), rpc::wire::kKeepBufferBytes);

  // The reading side: a large message, then a small one read after it.
  ChunkConn conn({EncodeBoth(std::string(1 << 20, 'y'), CTestData{1, 2, "x"})});
  Decoder dec(&conn);
  std::string big;
  ASSERT_FALSE(dec.Decode(&big));
  CTestData got;
  ASSERT_FALSE(dec.Decode(&got));
  // Measured after the small message, so the decoder may shrink its buffer either when the large
  // value is done or when it starts on the next one.
  EXPECT_LE(dec.BufferCapacity(), rpc::wire::kKeepBufferBytes);
}

}  // namespace
