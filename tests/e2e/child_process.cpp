/*
 * Starts a program with fork and execve, and drains its two output pipes in one thread each. Both
 * threads append to strings guarded by mutex_ and signal changed_, on which the text waits and the
 * final wait for stream end sleep. Exit is found by polling waitpid, and reaped_ records that the
 * pid is no longer ours to signal. TempDir and FreePort supply the directories and ports such
 * programs need.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

// Everything the child needs is built before fork, because in a process with other threads the
// child may use only async-signal-safe calls until execve, and allocating memory is not one of
// them.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir, const std::vector<std::string>& extraEnv) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other children; a stray copy of a write end would
  // delay end of file for the reader.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvStore, which must not grow or be destroyed before execve.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  // Extra entries are appended, not merged: a name that is already inherited then occurs twice.
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off on the new descriptor, so the standard streams survive execve
    // while the original pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // The test runner may block signals in its threads; the child starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(workDir.c_str()) != 0) _exit(127);
    // The directory has already changed, so a relative program path is resolved against workDir.
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test runner. Status 127
    // is how a failed chdir or execve shows up in Wait.
    _exit(127);
  }
  // The parent must drop its write ends, or the readers would never see end of file.
  close(out[1]);
  close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { Collect(fd, &stdout_); });
  errReader_ = std::thread([this, fd = err[0]] { Collect(fd, &stderr_); });
}

// Killing comes before joining: the readers end only when the pipes' write ends close.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Runs in a reader thread until end of file or a read error. The lock is taken only after read
// returns, so a silent child does not block those who look at the collected text.
void ChildProcess::Collect(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::scoped_lock lock(mutex_);
    out->append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::scoped_lock lock(mutex_);
  // Counts down from 2; at 0 Wait knows that both streams are complete.
  --openStreams_;
  changed_.notify_all();
}

std::string ChildProcess::Stdout() const {
  std::scoped_lock lock(mutex_);
  return stdout_;
}

std::string ChildProcess::Stderr() const {
  std::scoped_lock lock(mutex_);
  return stderr_;
}

// The search covers everything collected so far, so text that arrived before the call succeeds at
// once, and text split over two reads is still found.
bool ChildProcess::WaitFor(const std::string* stream, const std::string& text,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return stream->find(text) != std::string::npos; });
}

bool ChildProcess::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor(&stdout_, text, timeout);
}

bool ChildProcess::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor(&stderr_, text, timeout);
}

void ChildProcess::Signal(int signo) const {
  // After reaping, the system may give the pid to an unrelated process, so nothing is sent.
  if (!reaped_) kill(pid_, signo);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The killed child is reaped here too, so the destructor does not signal or wait for it
      // again.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a pid has no wait with deadline
  }
  reaped_ = true;
  // Grandchildren may hold the pipes; wait a bounded time for the streams to end.
  std::unique_lock lock(mutex_);
  // Exit can be noticed before the readers have taken the last output; this wait lets callers
  // compare the full text right after Wait.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return openStreams_ == 0; });
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Negative values keep signals apart from exit codes: death by SIGKILL gives -9, while exit(9)
  // gives 9.
  return -WTERMSIG(status);
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "e2e-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& relative, const std::string& content) const {
  const auto full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
}

std::optional<std::string> TempDir::Read(const std::string& relative) const {
  std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binding to port 0 makes the system choose a port, and getsockname tells which. The socket is
// closed before returning, so the port is not reserved for the caller.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace e2e
