/*
 * Sends one record through an encoder and a separate decoder, then expects the end of the stream.
 * The reported type name follows the RECORD arguments, main.CTestData, not the C++ namespace demo.
 */
#include "rpc/rpc.hpp"

#include <gtest/gtest.h>

namespace demo {
struct CTestData {
  int64_t Bbbb = 0;
  int64_t Cccc = 0;
  std::string Ddd;
};
RECORD(main, CTestData, (Bbbb, Cccc, Ddd))
}  // namespace demo

TEST(Smoke, RoundTrip) {
  rpc::wire::Encoder enc;
  demo::CTestData in{1, -2, "hi"};
  ASSERT_FALSE(enc.Encode(in));
  rpc::wire::Decoder dec;
  dec.Append(enc.data(), enc.size());
  demo::CTestData out;
  ASSERT_FALSE(dec.Decode(&out));
  EXPECT_EQ(out.Bbbb, 1);
  EXPECT_EQ(out.Cccc, -2);
  EXPECT_EQ(out.Ddd, "hi");
  EXPECT_EQ(dec.Decode(&out), platform::ErrEOF());
  EXPECT_EQ(platform::TypeOf<demo::CTestData*>().String(), "*main.CTestData");
}
