// A test-only caller node for the fault tests: two cluster objects of its own (NodeId=10 and
// NodeId=11 of the given cluster file), driven by one command per line on standard input. Each
// answer is one line "@ok ..." or "@fail ..." on standard output, after a line feed, so that it
// starts a line of its own among the cluster's table prints.
//
//   links <A|B> <up|down> <id,id,...> <timeout_ms>   wait until every listed link is up (down)
//   call <A|B> <address> <count> [error text...]      count calls, one after another: every reply
//                                                     equals its argument, or, with an error text,
//                                                     every call fails with exactly it at once
//   load-start <A|B> <threads> <address,address,...>  callers in the background until load-stop
//   load-stop                                         their totals; fails on any mixed-up reply
//   quit
//
// Every argument is unique (caller, thread, count), so a reply that belongs to another call shows.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster/cluster.hpp"
#include "platform/console.hpp"
#include "platform/error.hpp"
#include "rpc/rpc.hpp"
#include "tests/support/call_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using callrec::CTestData;

constexpr auto kAtOnce = std::chrono::milliseconds(1000);

std::atomic<int64_t> g_nextTag{1};

void Answer(const std::string& line) { platform::Printf("\n@%s\n", line); }

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

CTestData UniqueArgs(int64_t thread) {
  const int64_t tag = g_nextTag.fetch_add(1, std::memory_order_relaxed);  // only uniqueness matters
  return CTestData{tag, thread, fmt::format("call {} of thread {}", tag, thread)};
}

struct Outcome {
  platform::Error err;
  bool mismatch = false;
  int64_t millis = 0;
};

Outcome CallOnce(cluster::CCluster& c, const std::string& address, int64_t thread) {
  const CTestData args = UniqueArgs(thread);
  CTestData reply;
  const auto start = Clock::now();
  Outcome out;
  out.err = c.Call(address, args, &reply);
  out.millis = MillisSince(start);
  out.mismatch = !out.err && !(reply == args);
  return out;
}

class Load {
 public:
  void Start(cluster::CCluster* c, int threads, std::vector<std::string> addresses) {
    stop_ = false;
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, c, t, addresses] {
        for (size_t i = static_cast<size_t>(t); !stop_.load(std::memory_order_relaxed); ++i) {
          const Outcome out = CallOnce(*c, addresses[i % addresses.size()], t);
          std::scoped_lock lock(mutex_);
          maxMillis_ = std::max(maxMillis_, out.millis);
          if (out.mismatch) {
            ++mismatches_;
          } else if (out.err) {
            ++errors_[out.err.Text()];
          } else {
            ++ok_;
          }
          if (out.err) {
            // A failing target must not spin the loop: the errors come back at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
    }
  }

  std::string Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::scoped_lock lock(mutex_);
    std::string text = fmt::format("ok={} mismatch={} maxms={}", ok_, mismatches_, maxMillis_);
    for (const auto& [what, n] : errors_) text += fmt::format(" |{}|={}", what, n);
    const bool clean = mismatches_ == 0 && ok_ > 0;
    ok_ = mismatches_ = maxMillis_ = 0;
    errors_.clear();
    return (clean ? "ok " : "fail ") + text;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  int64_t ok_ = 0;
  int64_t mismatches_ = 0;
  int64_t maxMillis_ = 0;
  std::map<std::string, int64_t> errors_;
};

std::string Links(cluster::CCluster& c, bool up, const std::string& ids, int64_t timeoutMs) {
  const auto start = Clock::now();
  const std::vector<std::string> list = Split(ids, ',');
  for (;;) {
    std::string pending;
    for (const auto& id : list) {
      if ((c.GetClusterClient(std::stoll(id)) != nullptr) != up) pending += id + " ";
    }
    if (pending.empty()) return fmt::format("ok {}ms", MillisSince(start));
    if (MillisSince(start) > timeoutMs) {
      return fmt::format("fail links {}not {} after {}ms", pending, up ? "up" : "down", MillisSince(start));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Calls(cluster::CCluster& c, const std::string& address, int64_t count, const std::string& expect) {
  int64_t maxMillis = 0;
  for (int64_t i = 0; i < count; ++i) {
    const Outcome out = CallOnce(c, address, -1);
    maxMillis = std::max(maxMillis, out.millis);
    if (out.mismatch) return fmt::format("fail call {} of {}: the reply is another call's", i, address);
    if (expect.empty() && out.err) return fmt::format("fail call {} of {}: {}", i, address, out.err.Text());
    if (!expect.empty()) {
      if (!out.err) return fmt::format("fail call {} of {} worked, wanted: {}", i, address, expect);
      if (out.err.Text() != expect) return fmt::format("fail call {} of {}: {}, wanted: {}", i, address, out.err.Text(), expect);
      if (out.millis > kAtOnce.count()) return fmt::format("fail call {} of {} took {}ms to fail", i, address, out.millis);
    }
  }
  return fmt::format("ok {} maxms={}", count, maxMillis);
}

std::unique_ptr<cluster::CCluster> MakeCluster(const std::string& config, int64_t id, rpc::Server* server) {
  cluster::ClusterOptions options;
  options.args = std::vector<std::string>{"netcaller", fmt::format("NodeId={}", id)};
  options.configPath = config;
  options.server = server;
  auto c = std::make_unique<cluster::CCluster>(std::move(options));
  if (auto err = c->Init(); err) {
    Answer("fail init " + err.Text());
    return nullptr;
  }
  (void)c->Start();
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: netcaller <cluster file>\n";
    return 2;
  }
  static rpc::Server serverA;  // kept until exit: the clusters' served connections use them
  static rpc::Server serverB;
  std::unique_ptr<cluster::CCluster> a = MakeCluster(argv[1], 10, &serverA);
  std::unique_ptr<cluster::CCluster> b = MakeCluster(argv[1], 11, &serverB);
  if (!a || !b) return 1;
  Answer("ok ready");

  Load load;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, which;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "load-stop") {
      Answer(load.Stop());
      continue;
    }
    in >> which;
    cluster::CCluster* c = which == "A" ? a.get() : which == "B" ? b.get() : nullptr;
    if (c == nullptr) {
      Answer("fail bad command: " + line);
      continue;
    }
    if (cmd == "links") {
      std::string state, ids;
      int64_t timeoutMs = 0;
      in >> state >> ids >> timeoutMs;
      Answer(Links(*c, state == "up", ids, timeoutMs));
    } else if (cmd == "call") {
      std::string address;
      int64_t count = 0;
      in >> address >> count;
      std::string expect;
      std::getline(in >> std::ws, expect);
      Answer(Calls(*c, address, count, expect));
    } else if (cmd == "load-start") {
      int threads = 0;
      std::string addresses;
      in >> threads >> addresses;
      load.Start(c, threads, Split(addresses, ','));
      Answer("ok started");
    } else {
      Answer("fail bad command: " + line);
    }
  }
  (void)load.Stop();
  // The clusters' links and served connections end with the process.
  std::_Exit(0);
}
