#include "cluster/cluster.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <new>
#include <vector>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/task_pool.hpp"

namespace cluster {
namespace {

// The pause after a passing accept failure: it doubles from the first to the last, so a shortage
// that lasts costs about one retry a second and one that passes is over within milliseconds.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};

// Lets the cluster keep a handle on a connection whose ownership the call server or client takes,
// so that Stop can close it while it is being served.
class SharedConn final : public platform::Conn {
 public:
  explicit SharedConn(std::shared_ptr<platform::Conn> inner) : inner_(std::move(inner)) {}
  platform::ReadResult Read(void* data, size_t size) override { return inner_->Read(data, size); }
  platform::Error Write(const void* data, size_t size) override { return inner_->Write(data, size); }
  platform::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  const std::shared_ptr<platform::Conn> inner_;
};

}  // namespace

// The connections being served, so that Stop can close them and wait for their threads.
struct CCluster::Served {
  platform::Mutex mutex;
  std::condition_variable ended;
  std::unordered_map<uint64_t, std::shared_ptr<platform::Conn>> conns GUARDED_BY(mutex);
  uint64_t nextId GUARDED_BY(mutex) = 0;
  size_t running GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;  // Stop has run: nothing new is served
};

CCluster::CCluster() : CCluster(ClusterOptions{}) {}
CCluster::CCluster(ClusterOptions options) : options_(std::move(options)), served_(std::make_shared<Served>()) {}
CCluster::~CCluster() { Stop(); }

platform::Error CPing::Ping(CPing* ping, CPong* pong) {
  pong->TimeStamp = ping->TimeStamp;
  return {};
}

rpc::Server& CCluster::CallServer() const {
  return options_.server != nullptr ? *options_.server : rpc::DefaultServer();
}

platform::Error CCluster::StartOwnThread(std::string name, std::function<void()> body) {
  threads_.Add(1);
  platform::Error err = platform::StartThread(std::move(name), [this, body = std::move(body)] {
    // Counted out however the body ends, so that Stop never waits for a thread that is gone.
    struct Out {
      platform::WaitGroup& wg;
      ~Out() { wg.Done(); }
    } out{threads_};
    body();
  });
  if (err) threads_.Done();
  return err;
}

platform::Error CCluster::Start() {
  (void)service::InstanceServiceMgr().FetchService(
      [this](service::IService* iservice) { return OnFetchService(iservice); });
  // Start goes on without its listener, as calls to this node then fail; the line says why, so
  // that the failure does not pass for a node that serves.
  if (const platform::Error err = ListenService()) {
    platform::StdLogger().Printf("cluster: no call listener on ServerAddr %s: %s",
                                 platform::Quote(GetBindUrl().first), err.Text());
  }
  if (const platform::Error err = StartOwnThread("peer-links", [this] { (void)ConnService(); })) {
    platform::StdLogger().Printf("cluster: no peer links: %s", err.Text());
  }
  return {};
}

platform::Error CCluster::OnFetchService(service::IService* iservice) {
  // A service registers with the operations its concrete type declared when it was initialised;
  // one that is no BaseService offers only its interface. The result is ignored: a service without
  // callable operations is refused.
  const auto* base = dynamic_cast<const service::BaseService*>(iservice);
  if (base != nullptr && !base->CallableOperations().Empty()) {
    (void)CallServer().RegisterName(iservice->GetServiceName(), base->CallableOperations());
  } else {
    (void)CallServer().RegisterName(iservice->GetServiceName(), iservice);
  }
  return {};
}

std::pair<std::string, platform::Error> CCluster::GetBindUrl() const { return {cfg->currentNode.ServerAddr, {}}; }

platform::Error CCluster::ListenService() {
  auto [url, urlErr] = GetBindUrl();
  if (urlErr) return urlErr;
  // IPv4 only; an empty address means every interface and a port that the system chooses.
  auto [listening, listenErr] = platform::Listen("tcp4", url.empty() ? std::string_view(":0") : url);
  if (listenErr) return listenErr;
  std::shared_ptr<platform::Listener> listener = std::move(listening);
  {
    platform::MutexLock lock(threadsMutex_);
    listener_ = listener;
  }
  platform::Error err = StartOwnThread("accept", [this, listener] { (void)AcceptRpc(listener); });
  if (!err) return {};
  {
    platform::MutexLock lock(threadsMutex_);
    listener_.reset();
  }
  (void)listener->Close();
  return err;
}

std::string CCluster::ListenAddr() const {
  platform::MutexLock lock(threadsMutex_);
  return listener_ ? listener_->Addr() : std::string();
}

platform::Error CCluster::ServeInBackground(std::shared_ptr<platform::Conn> conn) {
  uint64_t id;
  {
    platform::MutexLock lock(served_->mutex);
    if (served_->closed) {
      (void)conn->Close();
      return platform::Error::New("cluster: stopped");
    }
    id = served_->nextId++;
    served_->conns.emplace(id, conn);
    ++served_->running;
  }
  // Takes the connection off the table however its serving ends (also by an exception, which the
  // thread's entry logs): closed, so that its peer learns it is over, and no longer waited for.
  struct Ended {
    std::shared_ptr<Served> served;
    std::shared_ptr<platform::Conn> conn;
    uint64_t id;
    void operator()() const {
      (void)conn->Close();
      platform::MutexLock lock(served->mutex);
      served->conns.erase(id);
      --served->running;
      served->ended.notify_all();
    }
  };
  const Ended ended{served_, conn, id};
  // Detached: the thread ends with its connection, and Stop waits on the count instead of joining,
  // so a node that serves many short connections keeps no finished threads.
  platform::Error err;
  try {
    err = platform::StartThread("rpc-serve", [ended, server = &CallServer()] {
      struct Guard {
        const Ended& ended;
        ~Guard() { ended(); }
      } guard{ended};
      server->ServeConn(std::make_unique<SharedConn>(ended.conn));
    });
  } catch (...) {  // no memory for the thread's task
    err = platform::Error::New("cluster: " + platform::CurrentExceptionText());
  }
  if (err) ended();  // the connection is refused, not the listener
  return err;
}

platform::Error CCluster::AcceptRpc(std::shared_ptr<platform::Listener> tpcListen) {
  platform::Pipe pipe = platform::NewPipe();
  reader = std::move(pipe.first);
  writer = std::move(pipe.second);
  if (const platform::Error err = ServeInBackground(reader)) {
    // Nothing would answer on the link: calls to this node fail as when it cannot listen.
    if (!stop_.IsClosed()) platform::StdLogger().Printf("cluster: no in-memory link: %s", err.Text());
  } else {
    auto local = rpc::NewClient(std::make_unique<SharedConn>(writer));
    platform::MutexLock lock(clientMutex);
    LocalRpcClient = std::move(local);
  }

  std::chrono::milliseconds pause{0};  // 0: the last accept worked
  bool refusing = false;               // the last connection got no thread
  // After a passing failure: one line at the start of a shortage, then a pause that Stop cuts short.
  const auto pauseAfter = [&](const std::string& text) {
    if (pause.count() == 0) {
      platform::StdLogger().Printf("cluster: %s; accepting again after a pause", text);
      pause = kFirstAcceptPause;
    } else {
      pause = std::min(pause * 2, kLastAcceptPause);
    }
    return !stop_.RecvFor(pause).Ready();
  };
  for (;;) {
    try {
      platform::ConnResult accepted = tpcListen->Accept();
      if (accepted.err) {
        if (stop_.IsClosed()) return accepted.err;
        if (!platform::IsTemporaryAcceptError(accepted.code)) {
          platform::Printf("%s", accepted.err.Text());
          return accepted.err;
        }
        if (!pauseAfter(accepted.err.Text())) return accepted.err;
        continue;
      }
      pause = std::chrono::milliseconds(0);
      if (const platform::Error err = ServeInBackground(std::shared_ptr<platform::Conn>(std::move(accepted.conn)))) {
        if (stop_.IsClosed()) return err;
        // One line per run of refusals: a peer that keeps connecting must not fill the log.
        if (!refusing) platform::StdLogger().Printf("cluster: connection closed unserved: %s", err.Text());
        refusing = true;
      } else {
        refusing = false;
      }
    } catch (...) {
      // Memory for one connection ran out (its stream, its table entry): like a shortage of
      // descriptors, it passes, and the listener stays.
      if (!pauseAfter("accept: " + platform::CurrentExceptionText())) return {};
    }
  }
}

bool CCluster::PingOnce(rpc::Client& client, CPing& ping, CPong& pong) {
  ping.TimeStamp = 0;
  auto done = std::make_shared<rpc::DoneQueue>(1);
  const std::shared_ptr<rpc::Call> call = client.Go("CPing.Ping", rpc::Value(&ping), rpc::Value(&pong), done);
  if (done->RecvFor(options_.pingTimeout).status == rpc::DoneQueue::Status::Value) return !call->Error;
  // No answer in time. Closing the client fails the pending call, and waiting for that completion
  // keeps a late reply from landing in `pong` during a later ping.
  (void)client.Close();
  (void)done->Recv();
  return false;
}

platform::Error CCluster::ConnService() {
  platform::Printf("%s\n", platform::ToString(CallServer().RegisterName("CPing", &ping_)));

  std::vector<std::shared_ptr<RpcClient>> links;
  {
    platform::MutexLock lock(clientMutex);
    for (const auto& [name, nodes] : cfg->mapClusterNodeService) {
      for (const auto& node : nodes) {
        nodeclient[node.NodeID] =
            std::make_shared<RpcClient>(RpcClient{node.NodeID, nullptr, node.ServerAddr, false});
      }
    }
    for (const auto& [id, link] : nodeclient) links.push_back(link);
  }

  for (;;) {
    for (const auto& link : links) {
      if (stop_.IsClosed()) return {};
      try {
        PassOver(*link, ping_, pong_);
      } catch (...) {
        // Memory ran out on this link's turn; the others, and the next pass, go on.
        platform::StdLogger().Printf("cluster: link to node %d: %s", link->nodeid,
                                     platform::CurrentExceptionText());
      }
    }
    if (stop_.RecvFor(options_.pingPeriod).Ready()) return {};
  }
}

void CCluster::PassOver(RpcClient& link, CPing& ping, CPong& pong) {
  std::shared_ptr<rpc::Client> client;
  bool up;
  {
    platform::MutexLock lock(clientMutex);
    client = link.pclient;
    up = link.isConnect;
  }
  if (up) {
    if (PingOnce(*client, ping, pong)) return;
    (void)client->Close();
    platform::MutexLock lock(clientMutex);
    link.pclient.reset();
    link.isConnect = false;
    return;
  }
  auto [dialled, err] = rpc::Dial("tcp", link.serverAddr);
  if (err) {
    platform::StdLogger().Print(err.Text());
    return;
  }
  platform::MutexLock lock(clientMutex);
  link.pclient = std::move(dialled);
  link.isConnect = true;
}

void CCluster::Stop() {
  stop_.Close();
  std::shared_ptr<platform::Listener> listener;
  {
    platform::MutexLock lock(threadsMutex_);
    listener = listener_;
  }
  if (listener) (void)listener->Close();
  threads_.Wait();

  std::vector<std::shared_ptr<platform::Conn>> conns;
  {
    platform::MutexLock lock(served_->mutex);
    served_->closed = true;
    for (const auto& [id, conn] : served_->conns) conns.push_back(conn);
  }
  for (const auto& conn : conns) (void)conn->Close();
  {
    platform::UniqueLock lock(served_->mutex);
    lock.Wait(served_->ended, [this] {
      served_->mutex.AssertHeld();
      return served_->running == 0;
    });
  }

  std::vector<std::shared_ptr<rpc::Client>> clients;
  {
    platform::MutexLock lock(clientMutex);
    for (auto& [id, link] : nodeclient) {
      if (link->pclient) clients.push_back(std::move(link->pclient));
      link->isConnect = false;
    }
    if (LocalRpcClient) clients.push_back(std::move(LocalRpcClient));
  }
  for (const auto& client : clients) (void)client->Close();
  // A client's reader thread holds a reference until its read has failed; waiting for those to go
  // keeps the readers from outliving the object that stopped them. Bounded: Close makes the read
  // fail at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& client : clients) {
    while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace cluster
