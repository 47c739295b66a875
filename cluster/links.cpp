#include "cluster/cluster.hpp"

#include <condition_variable>
#include <vector>

#include "platform/log.hpp"

namespace cluster {
namespace {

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

struct Exporters {
  std::mutex mutex;
  std::unordered_map<std::type_index, ServiceExporter> byType GUARDED_BY(mutex);
};

Exporters& TheExporters() {
  static Exporters exporters;
  return exporters;
}

}  // namespace

void AddServiceExporter(std::type_index type, ServiceExporter exporter) {
  Exporters& e = TheExporters();
  std::scoped_lock lock(e.mutex);
  e.byType.insert_or_assign(type, std::move(exporter));
}

// The connections being served, so that Stop can close them and wait for their threads.
struct CCluster::Served {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<uint64_t, std::shared_ptr<platform::Conn>> conns GUARDED_BY(mutex);
  uint64_t nextId GUARDED_BY(mutex) = 0;
  size_t running GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;  // Stop has run: nothing new is served
};

CCluster::CCluster() : CCluster(ClusterOptions{}) {}
CCluster::CCluster(ClusterOptions options) : options_(std::move(options)), served_(std::make_shared<Served>()) {}
CCluster::~CCluster() { Stop(); }

platform::Error CPing::Ping(CPing ping, CPong* pong) {
  pong->TimeStamp = ping.TimeStamp;
  return {};
}

rpc::Server& CCluster::CallServer() const {
  return options_.server != nullptr ? *options_.server : rpc::DefaultServer();
}

platform::Error CCluster::Start() {
  (void)service::InstanceServiceMgr().FetchService(
      [this](service::IService* iservice) { return OnFetchService(iservice); });
  (void)ListenService();
  std::scoped_lock lock(threadsMutex_);
  peerThread_ = std::thread([this] {
    platform::SetThreadName("peer-links");
    (void)ConnService();
  });
  return {};
}

platform::Error CCluster::OnFetchService(service::IService* iservice) {
  ServiceExporter exporter;
  {
    Exporters& e = TheExporters();
    std::scoped_lock lock(e.mutex);
    if (const auto it = e.byType.find(typeid(*iservice)); it != e.byType.end()) exporter = it->second;
  }
  // The registration's result is ignored: a service without callable operations is refused.
  if (exporter) {
    (void)exporter(iservice, CallServer(), iservice->GetServiceName());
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
  std::scoped_lock lock(threadsMutex_);
  listener_ = listener;
  acceptThread_ = std::thread([this, listener] {
    platform::SetThreadName("accept");
    (void)AcceptRpc(listener);
  });
  return {};
}

std::string CCluster::ListenAddr() const {
  std::scoped_lock lock(threadsMutex_);
  return listener_ ? listener_->Addr() : std::string();
}

void CCluster::ServeInBackground(std::shared_ptr<platform::Conn> conn) {
  uint64_t id;
  {
    std::scoped_lock lock(served_->mutex);
    if (served_->closed) {
      (void)conn->Close();
      return;
    }
    id = served_->nextId++;
    served_->conns.emplace(id, conn);
    ++served_->running;
  }
  // Detached: the thread ends with its connection, and Stop waits on the count instead of joining,
  // so a node that serves many short connections keeps no finished threads.
  std::thread([served = served_, server = &CallServer(), conn = std::move(conn), id] {
    platform::SetThreadName("rpc-serve");
    server->ServeConn(std::make_unique<SharedConn>(conn));
    std::scoped_lock lock(served->mutex);
    served->conns.erase(id);
    --served->running;
    served->ended.notify_all();
  }).detach();
}

platform::Error CCluster::AcceptRpc(std::shared_ptr<platform::Listener> tpcListen) {
  platform::Pipe pipe = platform::NewPipe();
  reader = std::move(pipe.first);
  writer = std::move(pipe.second);
  ServeInBackground(reader);
  auto local = rpc::NewClient(std::make_unique<SharedConn>(writer));
  {
    std::scoped_lock lock(clientMutex);
    LocalRpcClient = std::move(local);
  }
  for (;;) {
    auto [conn, err] = tpcListen->Accept();
    if (err) {
      if (!stop_.IsClosed()) platform::Printf("%s", err.Text());
      return err;
    }
    ServeInBackground(std::shared_ptr<platform::Conn>(std::move(conn)));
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
  CPing ping;
  CPong pong;
  platform::Printf("%s\n", platform::ToString(CallServer().RegisterName("CPing", &ping)));

  std::vector<std::shared_ptr<RpcClient>> links;
  {
    std::scoped_lock lock(clientMutex);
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
      std::shared_ptr<rpc::Client> client;
      bool up;
      {
        std::scoped_lock lock(clientMutex);
        client = link->pclient;
        up = link->isConnect;
      }
      if (up) {
        if (PingOnce(*client, ping, pong)) continue;
        (void)client->Close();
        std::scoped_lock lock(clientMutex);
        link->pclient.reset();
        link->isConnect = false;
        continue;
      }
      auto [dialled, err] = rpc::Dial("tcp", link->serverAddr);
      if (err) {
        platform::StdLogger().Print(err.Text());
        continue;
      }
      std::scoped_lock lock(clientMutex);
      link->pclient = std::move(dialled);
      link->isConnect = true;
    }
    if (stop_.RecvFor(options_.pingPeriod).Ready()) return {};
  }
}

void CCluster::Stop() {
  stop_.Close();
  std::thread acceptThread;
  std::thread peerThread;
  std::shared_ptr<platform::Listener> listener;
  {
    std::scoped_lock lock(threadsMutex_);
    acceptThread = std::move(acceptThread_);
    peerThread = std::move(peerThread_);
    listener = listener_;
  }
  if (listener) (void)listener->Close();
  if (acceptThread.joinable()) acceptThread.join();
  if (peerThread.joinable()) peerThread.join();

  std::vector<std::shared_ptr<platform::Conn>> conns;
  {
    std::scoped_lock lock(served_->mutex);
    served_->closed = true;
    for (const auto& [id, conn] : served_->conns) conns.push_back(conn);
  }
  for (const auto& conn : conns) (void)conn->Close();
  {
    std::unique_lock lock(served_->mutex);
    served_->ended.wait(lock, [this] { return served_->running == 0; });
  }

  std::vector<std::shared_ptr<rpc::Client>> clients;
  {
    std::scoped_lock lock(clientMutex);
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
