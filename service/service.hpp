#pragma once
// Public. The service model: the service contract IService and its reusable base BaseService, the
// module contract, the process-wide service manager with one run loop per service and the watchdog,
// and the log file "log.log" that the watchdog writes to.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>

#include "platform/chan.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/wait_group.hpp"
#include "rpc/rpc.hpp"

namespace service {

class IService;
class IBaseModule;

// An object passed together with the qualified type text of its concrete type: "*" (the object is
// passed by reference), the short package name, "." and the type's own name, as in "*main.CTest".
// Services and modules are named after it. The concrete type declares its text:
//   static constexpr std::string_view kTypeText = "*main.CTest";
// and a pointer to it converts implicitly, so a constructor writes just `Init(this, 0)`.
// A service is also passed with the callable operations of its concrete type, which the type
// declares with Boost.Describe; the cluster registers them with the call server, so a hosted
// service is callable with nothing more than its declaration.
// A value; it does not own the object. A null object has an empty text.
template <class I>
class Typed {
 public:
  Typed() = default;
  Typed(std::nullptr_t) {}  // NOLINT: implicit, like a null pointer
  template <class T>
    requires std::convertible_to<T*, I*> && requires {
      { T::kTypeText } -> std::convertible_to<std::string_view>;
    }
  Typed(T* object)  // NOLINT: implicit on purpose, see above
      : object_(object), typeText_(object != nullptr ? std::string_view(T::kTypeText) : std::string_view()) {
    if constexpr (std::is_same_v<I, IService>) {
      static_assert(boost::describe::has_describe_members<T>::value,
                    "a service type declares its public operations, those of BaseService included, with "
                    "BOOST_DESCRIBE_CLASS(Type, (BaseService), (Operation, ...), (), ())");
      operations_ = rpc::Operations::Of(object);
    }
  }

  I* Object() const { return object_; }
  std::string_view TypeText() const { return typeText_; }
  // The object's callable operations, as its concrete type declares them; empty for a module.
  const rpc::Operations& CallableOperations() const { return operations_; }

 private:
  I* object_ = nullptr;
  std::string_view typeText_;  // points at the type's constant text
  rpc::Operations operations_;
};

using ServiceObject = Typed<IService>;
using ModuleObject = Typed<IBaseModule>;

// A module that a service can hold (AddModule). An interface: no data.
class IBaseModule {
 public:
  IBaseModule() = default;
  IBaseModule(const IBaseModule&) = delete;
  IBaseModule& operator=(const IBaseModule&) = delete;
  virtual ~IBaseModule() = default;

  virtual std::string GetModuleName() = 0;
  virtual platform::Error OnInit() = 0;
  virtual platform::Error OnRun() = 0;
  virtual bool SetModuleName(std::string moduleName) = 0;
};

// The service contract: what the manager, the run loops, the watchdog, the bootstrap and the
// cluster call. A concrete service derives from BaseService, which supplies every operation but
// OnInit, OnRun and OnDestory; it may replace any other, and calls through IService reach its
// version. An interface: no data.
class IService {
 public:
  IService() = default;
  IService(const IService&) = delete;
  IService& operator=(const IService&) = delete;
  virtual ~IService() = default;

  virtual bool AddModule(ModuleObject module, bool autorun) = 0;
  virtual IBaseModule* GetModule(std::string_view module) = 0;
  virtual int64_t GetServiceId() const = 0;
  virtual std::string GetServiceName() const = 0;
  virtual int64_t GetServiceType() const = 0;
  virtual int64_t GetStatus() const = 0;
  virtual platform::Error Init(ServiceObject Iservice, int64_t servicetype) = 0;
  virtual bool IsTimeOutTick(int64_t microSecond) const = 0;
  virtual platform::Error OnDestory() = 0;
  virtual platform::Error OnEndInit() = 0;
  virtual platform::Error OnFetchService(IService* iservice) = 0;
  virtual platform::Error OnInit() = 0;
  virtual void OnRemoveService(IService* iservice) = 0;
  virtual platform::Error OnRun() = 0;
  virtual platform::Error OnRunLoop() = 0;
  virtual void OnSetupService(IService* iservice) = 0;
  virtual platform::Error Run(IService* service, platform::Chan<bool>* exit, platform::WaitGroup* pwaitGroup) = 0;
  virtual bool SetServiceName(std::string serviceName) = 0;

  // Described without operations: the operations to export are those of BaseService and of the
  // concrete service.
  BOOST_DESCRIBE_CLASS(IService, (), (), (), ())
};

// The reusable state and default operations of a service. A concrete service derives from it,
// declares its kTypeText, supplies OnInit, OnRun and OnDestory, and calls Init(this, type) in its
// constructor. An entity, owned by whoever made it and kept for the life of the process.
// Threads: name, type and id are written at creation, before other threads see the service;
// tickTime is written by the run loop and read by the watchdog (atomic); modules are added and
// looked up from one thread at a time.
class BaseService : public IService {
 public:
  bool AddModule(ModuleObject module, bool autorun) override;
  IBaseModule* GetModule(std::string_view module) override;
  int64_t GetServiceId() const override;
  std::string GetServiceName() const override;
  int64_t GetServiceType() const override;
  int64_t GetStatus() const override;
  // Names the service after its type text (the part after its one "."), sets its type number and
  // takes the next id from the service manager. A text without exactly one "." gives
  // "BaseService.Init: service name is error: <quoted text>"; the name is then the whole text, and
  // type, id and the manager's counter are left as they were.
  platform::Error Init(ServiceObject Iservice, int64_t servicetype) override;
  // True when the clock in milliseconds minus tickTime is at least `microSecond` (milliseconds,
  // whatever the name says); true while tickTime is still 0. Thread-safe.
  bool IsTimeOutTick(int64_t microSecond) const override;
  platform::Error OnEndInit() override;
  platform::Error OnFetchService(IService* iservice) override;
  void OnRemoveService(IService* iservice) override;
  platform::Error OnRunLoop() override;
  void OnSetupService(IService* iservice) override;
  // The run loop: service->OnRun() once, then service->OnRunLoop() again and again with no pause,
  // tickTime stored just before and just after each call, until a take from `exit` succeeds (it is
  // closed); then prints "stopping..." and returns no error. Lowers `pwaitGroup` as its last act.
  // Blocks for as long as the loop runs.
  platform::Error Run(IService* service, platform::Chan<bool>* exit, platform::WaitGroup* pwaitGroup) override;
  bool SetServiceName(std::string serviceName) override;

  // The operations of the concrete type that Init was given, for the call server. Empty before Init.
  const rpc::Operations& CallableOperations() const { return operations_; }

  // Writes the watchdog's line to Log() when this base's own IsTimeOutTick(microSecond) is true.
  // Always returns no error.
  platform::Error RPC_CheckServiceTickTimeOut(int64_t microSecond);

  // The service's state as GetStatus returns it and the watchdog prints it; the concrete service
  // may set it. Relaxed: only the value matters.
  std::atomic<int64_t> Status{0};

 protected:
  int64_t serviceid = 0;
  std::string servicename;
  int64_t servicetype = 0;
  // Milliseconds since the Unix epoch, stored by the run loop around each OnRunLoop; 0 before.
  // Relaxed: the watchdog needs only the value, nothing is handed over through it.
  std::atomic<int64_t> tickTime{0};
  int64_t statTm = 0;
  std::vector<IBaseModule*> modulelist;  // in the order added; not owned

 private:
  rpc::Operations operations_;  // set by Init, read by the cluster when it registers the service

  BOOST_DESCRIBE_CLASS(BaseService, (IService),
                       (AddModule, GetModule, GetServiceId, GetServiceName, GetServiceType, GetStatus, Init,
                        IsTimeOutTick, OnEndInit, OnFetchService, OnRemoveService, OnRunLoop, OnSetupService,
                        Run, SetServiceName, RPC_CheckServiceTickTimeOut, Status),
                       (serviceid, servicename, servicetype, tickTime, statTm, modulelist), ())
};

// The callback that CServiceManager::FetchService applies to every registered service.
using FetchService = std::function<platform::Error(IService*)>;

// A contract that nothing implements; only the type of an unset field of the bootstrap.
class IServiceManager {
 public:
  IServiceManager() = default;
  IServiceManager(const IServiceManager&) = delete;
  IServiceManager& operator=(const IServiceManager&) = delete;
  virtual ~IServiceManager() = default;

  virtual int64_t CreateServiceID() = 0;
  virtual bool Init() = 0;
  virtual bool Setup(IService* s) = 0;
  virtual bool Start() = 0;
};

// The registry of the services a node hosts, by service name, and the source of service ids.
// The program uses the one InstanceServiceMgr() returns; tests may make their own.
// Threads: GenServiceID is thread-safe. The registry has no lock: Setup runs on one thread before
// Start, and from then on the registry is only read (Init, Start, FetchService, the watchdog).
// Services are not owned: they live as long as the process.
class CServiceManager {
 public:
  CServiceManager() = default;
  CServiceManager(const CServiceManager&) = delete;
  CServiceManager& operator=(const CServiceManager&) = delete;

  // Adds one to the counter and returns the new value: 1, 2, ... Thread-safe.
  int64_t GenServiceID();
  // Registers `s` under s->GetServiceName(), replacing any service of that name; true. A null
  // service is not registered (false).
  bool Setup(IService* s);
  // The service registered under `serviceName`, or nullptr.
  IService* FindService(std::string_view serviceName) const;
  // Calls `s` once with every registered service, in no defined order, ignoring its errors;
  // returns nullptr in every case.
  IService* FetchService(::service::FetchService s);
  // OnInit on every service, then OnEndInit on every one; false at the first error, which ends
  // the pass at once (after a failed OnInit no service gets OnEndInit). Error texts are dropped.
  bool Init();
  // Starts one run loop per registered service, each on a thread "run:<name>", and the watchdog on
  // a thread "watchdog", raising `pwaitGroup` by one before each. They end when `exit` is closed.
  // True; false (nothing started) when either pointer is null.
  bool Start(platform::Chan<bool>* exit, platform::WaitGroup* pwaitGroup);
  // The watchdog: every 2 seconds, logs "service:%s is timeout,state:%d" through Log() for each
  // service whose IsTimeOutTick(20000) is true, until a take from `exit` succeeds; then prints
  // "CheckServiceTimeTimeout stopping..." and lowers `pwaitGroup` as its last act. Start runs it.
  void CheckServiceTimeTimeout(platform::Chan<bool>* exit, platform::WaitGroup* pwaitGroup);
  // Starts OnRun of every registered service on a thread of its own, results ignored and nothing
  // waiting for them; true.
  bool Get();

 private:
  std::atomic<int64_t> genserviceid{0};  // the last id handed out; fetch_add is the indivisible step
  std::unordered_map<std::string, IService*> localserviceMap;
};

// The process-wide manager, made on first use (thread-safe) and never destroyed.
CServiceManager& InstanceServiceMgr();

// Test seam: makes BaseService::Init take its ids from `mgr` instead of InstanceServiceMgr()
// (nullptr restores it). Not for the program; set it before the services are made.
void SetServiceMgrForTest(CServiceManager* mgr);

// Creates "log.log" in the working directory (emptied when it exists) and makes Log() write to it.
// When the file cannot be created, writes "open file error" through the standard logger and ends
// the process at once with exit status 1. Called once by the bootstrap, before the manager's Init.
void InitLog();

// The log file's line logger ("YYYY/MM/DD HH:MM:SS message"). Thread-safe. Before InitLog its
// lines are dropped.
platform::Logger& Log();

}  // namespace service
