// A test-only program on the bootstrap: setup_probe NodeId=N run|early
// It offers the services Alpha (id 1), Beta (id 2) and a second Alpha (id 3), prints what each hears
// through OnSetupService and what the service manager registered, then either runs the node until
// a signal ("run") or sends itself SIGTERM before Init ("early").

#include "platform/console.hpp"
#include "server/server.hpp"
#include "service/service.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class Probe : public service::BaseService {
 public:
  platform::Error OnInit() override { return {}; }
  platform::Error OnRun() override { return {}; }
  platform::Error OnDestory() override { return {}; }
  void OnSetupService(service::IService* other) override {
    platform::Printf("%s#%d hears %s#%d\n", GetServiceName(), GetServiceId(), other->GetServiceName(),
                     other->GetServiceId());
  }
  BOOST_DESCRIBE_CLASS(Probe, (service::BaseService), (OnInit, OnRun, OnDestory, OnSetupService), (), ())
};

class Alpha : public Probe {
 public:
  static constexpr std::string_view kTypeText = "*main.Alpha";
  Alpha() { (void)Init(this, 0); }
  BOOST_DESCRIBE_CLASS(Alpha, (Probe), (), (), ())
};

class Beta : public Probe {
 public:
  static constexpr std::string_view kTypeText = "*main.Beta";
  Beta() { (void)Init(this, 0); }
  BOOST_DESCRIBE_CLASS(Beta, (Probe), (), (), ())
};

std::string Registered(std::string_view name) {
  service::IService* s = service::InstanceServiceMgr().FindService(name);
  return s == nullptr ? "none" : std::to_string(s->GetServiceId());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "run";
  auto node = server::NewServer();
  if (!node) return 0;
  static Alpha first;
  static Beta beta;
  static Alpha second;
  node->SetupService({&first, &beta, &second});
  platform::Printf("registry Alpha:%s Beta:%s\n", Registered("Alpha"), Registered("Beta"));
  if (mode == "early") {
    std::raise(SIGTERM);  // not caught yet: ends the process
    platform::Print("survived\n");
    return 3;
  }
  node->Init();
  node->Start();
  std::quick_exit(0);
}
