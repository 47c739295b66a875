#pragma once
// Test support: a runner for the Node.js client script (tests/ws-client/client.js), which shows that
// a common client interoperates with the WebSocket server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace wstest {

inline constexpr auto kNodeDeadline = std::chrono::seconds(30);

// The directory of the Node.js client scripts and their packages.
inline std::string ClientDir() { return WS_CLIENT_DIR; }

// The path of node, or empty when it is not installed.
inline std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// Why a test that needs node and the ws package cannot run here; empty when it can.
inline std::string NodeMissing() {
  if (FindNode().empty()) return "node is not installed";
  if (::access((ClientDir() + "/node_modules/ws").c_str(), R_OK) != 0) {
    return "the ws package is missing from " + ClientDir() + "/node_modules: run scripts/test-deps";
  }
  return {};
}

#define SKIP_WITHOUT_NODE()                                                                     \
  do {                                                                                          \
    if (const std::string why = ::wstest::NodeMissing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// One run of client.js: its stdout gives lines.
class NodeClient {
 public:
  NodeClient(const std::string& scenario, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string node = FindNode();
    const std::string script = ClientDir() + "/client.js";
    std::vector<std::string> argv = {node, script, scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, cargv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << node;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~NodeClient() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // The next line of output, without its line feed; nullopt at the end or the deadline.
  std::optional<std::string> Line() {
    const auto until = std::chrono::steady_clock::now() + kNodeDeadline;
    for (;;) {
      const size_t nl = out_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads lines until one equals `want`; collects the others into `skipped`.
  bool Expect(std::string_view want, std::vector<std::string>* skipped = nullptr) {
    while (auto line = Line()) {
      if (*line == want) return true;
      if (skipped != nullptr) skipped->push_back(*line);
      if (line->rfind("FAIL", 0) == 0) {
        ADD_FAILURE() << "client: " << *line;
        return false;
      }
    }
    ADD_FAILURE() << "client never said " << want;
    return false;
  }

  // Waits for the process to end (its output ends first); its exit status, or -1 at the deadline.
  int Wait() {
    while (Line()) {
    }
    if (!eof_) {
      ADD_FAILURE() << "client did not end";
      return -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool reaped_ = false;
  bool eof_ = false;  // the child's output has ended
  std::string out_;
};

}  // namespace wstest
