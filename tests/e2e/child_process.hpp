#pragma once
// A child process for whole-program tests: started in a working directory of its own, with its
// standard output and standard error collected by reader threads, so a test can wait for a line
// with a deadline instead of sleeping.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// One started program. Not copyable; the destructor kills the process if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
               const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Everything the process has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or error) contains `text`; false when the deadline passes first.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  void Signal(int signo) const;
  // Waits for the exit and both streams' end; the exit status, or -(signal) when killed by one.
  // nullopt when the deadline passes first (the process is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void Collect(int fd, std::string* out);
  bool WaitFor(const std::string* stream, const std::string& text, std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  int openStreams_ = 2;
  std::thread outReader_;
  std::thread errReader_;
};

// A new empty directory under the system's temporary directory; removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes `content` to `relative` (directories made as needed).
  void Write(const std::string& relative, const std::string& content) const;
  std::optional<std::string> Read(const std::string& relative) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace e2e
