#pragma once
// Test support for the service model: services with a chosen type text, a fresh manager that
// BaseService::Init takes ids from, and a private working directory for "log.log".

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>

#include "service/service.hpp"

namespace testsupport {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = 20s;

// A type text as a template argument, so that each test service type gets its own constant.
template <size_t N>
struct FixedText {
  constexpr FixedText(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// A service that does nothing on its own; tests derive from it to watch or steer a step.
class QuietService : public service::BaseService {
 public:
  platform::Error OnInit() override { return {}; }
  platform::Error OnRun() override { return {}; }
  platform::Error OnDestory() override { return {}; }

  int64_t Tick() const { return tickTime.load(std::memory_order_relaxed); }
  void SetTick(int64_t ms) { tickTime.store(ms, std::memory_order_relaxed); }

  BOOST_DESCRIBE_CLASS(QuietService, (service::BaseService), (), (), ())
};

// A QuietService whose qualified type text is `Text`; made unnamed, named by Name(type).
template <FixedText Text, class Base = QuietService>
class Named : public Base {
 public:
  static constexpr std::string_view kTypeText{Text.text, sizeof(Text.text) - 1};
  platform::Error Name(int64_t servicetype = 0) { return this->Init(this, servicetype); }

  BOOST_DESCRIBE_CLASS(Named, (Base), (), (), ())
};

// The two services of the node, made the way their constructors make them.
class WSServerService : public QuietService {
 public:
  static constexpr std::string_view kTypeText = "*sysservice.WSServerService";
  WSServerService() { (void)Init(this, 0); }
  BOOST_DESCRIBE_CLASS(WSServerService, (QuietService), (), (), ())
};

class CTest : public QuietService {
 public:
  static constexpr std::string_view kTypeText = "*main.CTest";
  CTest() { (void)Init(this, 0); }
  BOOST_DESCRIBE_CLASS(CTest, (QuietService), (), (), ())
};

// Points BaseService::Init at a fresh manager for the life of a test.
class FreshManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { service::SetServiceMgrForTest(&mgr); }
  void TearDown() override { service::SetServiceMgrForTest(nullptr); }
  service::CServiceManager mgr;
};

// Runs the test in an empty temporary working directory of its own, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/service_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~TempDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the counter to reach 0. Past the deadline a loop is stuck: the test process stops
// (waiting on would hang the suite, and the loops still use the test's objects).
inline void WaitFor(platform::WaitGroup& wg) {
  auto waited = std::async(std::launch::async, [&wg] { wg.Wait(); });
  if (waited.wait_for(kDeadline) == std::future_status::ready) return;
  std::fprintf(stderr, "the counter of running loops did not reach 0, still %lld\n",
               static_cast<long long>(wg.Count()));
  std::abort();
}

// Takes one value from `ch` within the deadline.
template <class T>
bool Await(platform::Chan<T>& ch) {
  return ch.RecvFor(kDeadline).status == platform::Chan<T>::Status::Value;
}

}  // namespace testsupport
