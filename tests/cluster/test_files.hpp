/*
 * Writes the given bytes to cluster.json while constructing, so Path() can be handed to a loader
 * at once. Destruction deletes the whole directory, including anything a test added beside the
 * file, so both paths are useful only while the object lives.
 */
#pragma once
// Test helper: a cluster file in a fresh temporary directory, removed with the object.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace cluster_test {

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "clusterXXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "cluster.json").string();
    // The unnamed stream closes at the end of this statement, which flushes the content before
    // anyone reads the file.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(dir_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  std::string Dir() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace cluster_test
