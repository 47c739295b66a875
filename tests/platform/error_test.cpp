/*
 * Pins down how platform::Error compares, prints and marks server errors.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, ComparesByIdentityNotText) {
  // Sharing a text doesn't make two errors equal, but a copy keeps the identity of its source, and
  // two empty errors are equal.
  const platform::Error a = platform::Error::New("EOF");
  EXPECT_FALSE(a == platform::ErrEOF());
  EXPECT_TRUE(platform::ErrEOF() == platform::ErrEOF());
  const platform::Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(platform::Error() == platform::Error());
}

TEST(Error, PrintsNilForNoError) {
  EXPECT_EQ(platform::ToString(platform::Error()), "<nil>");
  EXPECT_EQ(platform::ToString(platform::ErrUnexpectedEOF()), "unexpected EOF");
}

TEST(Error, MarksServerErrors) {
  // The mark is separate from the text: both errors say "boom", and Text adds nothing to it.
  EXPECT_TRUE(platform::Error::Server("boom").IsServerError());
  EXPECT_FALSE(platform::Error::New("boom").IsServerError());
  EXPECT_EQ(platform::Error::Server("boom").Text(), "boom");
}

}  // namespace
