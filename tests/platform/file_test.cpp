#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// A directory of its own with one file of two bytes, removed with the object.
class FileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fileXXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/two";
    std::ofstream(path_, std::ios::binary) << "{}";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(FileDir, ErrorsNameTheOperationThePathAndTheReason) {
  auto [text, err] = platform::ReadWholeFile(dir_ + "/none");
  EXPECT_EQ(platform::ToString(err), "open " + dir_ + "/none: No such file or directory");
  auto [dirText, dirErr] = platform::ReadWholeFile(dir_);
  EXPECT_EQ(platform::ToString(dirErr), "read " + dir_ + ": Is a directory");
}

TEST_F(FileDir, TheCapCountsTheBytesRead) {
  // A file exactly at the cap is whole; one byte more is refused.
  auto [whole, wholeErr] = platform::ReadWholeFile(path_, 2);
  EXPECT_FALSE(wholeErr);
  EXPECT_EQ(whole, "{}");
  auto [over, overErr] = platform::ReadWholeFile(path_, 1);
  EXPECT_EQ(platform::ToString(overErr), "read " + path_ + ": file larger than 1 bytes");
  // A file that never ends stops at the cap.
  auto [zeros, zerosErr] = platform::ReadWholeFile("/dev/zero", 1 << 20);
  EXPECT_EQ(platform::ToString(zerosErr), "read /dev/zero: file larger than 1048576 bytes");
}

}  // namespace
