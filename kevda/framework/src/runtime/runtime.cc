#include "kevda/framework/src/runtime/runtime.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/analytics/analyser.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/net/http_connection_pool.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/data_dirs.h"
#include "kevda/framework/src/runtime/runtime_hooks.h"
#include "kevda/framework/src/runtime/runtime_impl.h"
#include "kevda/framework/src/runtime/service_accessors.h"
#include "kevda/framework/src/runtime/service_factory.h"
#include "kevda/utils/log_mask.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

// The heap cell that holds the runtime pointer. Made once under a spin flag
// and handed to the base library, which frees it when its singleton scope
// ends; the runtime never frees it.
struct RuntimeInstanceSlot {
  std::atomic<RuntimeImpl*> runtime{nullptr};
};

std::atomic<RuntimeInstanceSlot*> g_slot{nullptr};
std::atomic<bool> g_slot_flag{false};

void ReleaseSlot(RuntimeInstanceSlot* slot) {
  g_slot.store(nullptr, std::memory_order_release);
  delete slot;
}

RuntimeInstanceSlot* Slot() {
  RuntimeInstanceSlot* slot = g_slot.load(std::memory_order_acquire);
  if (slot)
    return slot;
  while (g_slot_flag.exchange(true, std::memory_order_acquire)) {
  }
  slot = g_slot.load(std::memory_order_acquire);
  if (!slot) {
    slot = new RuntimeInstanceSlot;
    base::RegisterScopeSingleton(slot, &ReleaseSlot);
    g_slot.store(slot, std::memory_order_release);
  }
  g_slot_flag.store(false, std::memory_order_release);
  return slot;
}

template <typename Hook, typename... Args>
void CallHook(Hook hook, const char* name, Args... args) {
  if (hook) {
    hook(args...);
  } else {
    KLOG(7) << "no " << name << " registered, step skipped";
  }
}

// Returns once the main looper has finished what it was running and what
// was queued before, or after a bound: shut-down must not hang on a looper
// that itself waits for the caller.
void WaitForMainLooperTurn() {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main || main->IsCurrent())
    return;
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> turn = reached->get_future();
  // A looper that is already stopping drops the task, which breaks the
  // promise: the wait ends at once.
  main->PostTask(FROM_HERE, [reached] { reached->set_value(); });
  if (turn.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    KLOG(2) << "main looper busy at shut-down; services released anyway";
  }
}

}  // namespace

RuntimeImpl* CurrentRuntime() {
  return Slot()->runtime.load(std::memory_order_acquire);
}

int ThreadPoolSizeFor(int logical_cpus) {
  return std::clamp(logical_cpus + 1, 6, 15);
}

// ---- static entry points ----

void Runtime::PrepareRuntime(const RuntimePrepareConfig& config) {
  RuntimeInstanceSlot* slot = Slot();
  if (!slot->runtime.load(std::memory_order_acquire))
    slot->runtime.store(new RuntimeImpl, std::memory_order_release);
  if (Runtime* runtime = SharedInstance())
    runtime->Prepare(config);
}

void Runtime::StartupRuntime(const RuntimeStartupConfig& config) {
  if (Runtime* runtime = SharedInstance())
    runtime->Startup(config);
}

void Runtime::ShutdownRuntime() {
  if (Runtime* runtime = SharedInstance())
    runtime->Shutdown();
  // Forget first, destroy second: a lookup during destruction finds nothing.
  RuntimeImpl* runtime =
      Slot()->runtime.exchange(nullptr, std::memory_order_acq_rel);
  delete runtime;
}

Runtime* Runtime::SharedInstance() {
  Runtime* runtime = CurrentRuntime();
  if (!runtime) {
    KLOG(1) << "null runtime, DO NOT access runtime before Prepare or after "
               "Shutdown";
  }
  return runtime;
}

const RuntimePrepareConfig& Runtime::PrepareConfig() {
  static const RuntimePrepareConfig kDefault;
  RuntimeImpl* runtime = CurrentRuntime();
  return runtime ? runtime->prepare_config() : kDefault;
}

const RuntimeStartupConfig& Runtime::StartupConfig() {
  static const RuntimeStartupConfig kDefault;
  RuntimeImpl* runtime = CurrentRuntime();
  return runtime ? runtime->startup_config() : kDefault;
}

void InitConfig() {
  CoreConfigService* service = QueryCoreConfigService();
  if (service && GetRuntimeHooks().start_core_config_request)
    GetRuntimeHooks().start_core_config_request(service);
}

std::shared_ptr<Service> QueryService(int32_t category, int32_t id) {
  RuntimeImpl* runtime = CurrentRuntime();
  return runtime ? runtime->registry().GetService({category, id}) : nullptr;
}

namespace internal {
void* QueryServiceInterface(int32_t category, int32_t id) {
  RuntimeImpl* runtime = CurrentRuntime();
  return runtime ? runtime->registry().GetServiceInterface({category, id})
                 : nullptr;
}
}  // namespace internal

// ---- RuntimeImpl ----

RuntimeImpl::RuntimeImpl() {
  RegisterBuiltinServices();
}

RuntimeImpl::~RuntimeImpl() {
  KLOG(5) << "runtime destroyed, bye, bye!";
  registry_.DropAll();
  util::networkinfo::RemoveNetworkListener(this);
  util::networkinfo::UninitializeNetworkAdapter();
  base::threading::LooperThread::UnInitializeLoopers();
  // Last, since tasks of the loopers above may still have used the network.
  base::net::StopNetworkThreads();
}

void RuntimeImpl::Prepare(const RuntimePrepareConfig& config) {
  prepare_config_ = config;
  SetUpLooperThreads();
  SetUpLogger(config);
  InitNet();
}

void RuntimeImpl::SetUpLooperThreads() {
  int size = ThreadPoolSizeFor(util::deviceinfo::GetLogicalCpuCount());
  // Read by the event loops of the base library when they start.
  ::setenv("UV_THREADPOOL_SIZE", std::to_string(size).c_str(), 1);
  base::threading::LooperThread::InitializeLoopers(
      "kevda",
      base::threading::LooperOptions{true, true, true, true, false, true, 2});
  base::QXThreadChecker::Instance();
}

void RuntimeImpl::SetUpLogger(const RuntimePrepareConfig& config) {
  util::file::EnsureDirExist(config.log_dir);
  base::log::SetLogLevel(config.log_level);
  if (config.log_debug_enable) {
    base::log::SetLogPrintf(true);
    base::log::SetEncrytCompress(false);
  } else {
    base::log::SetLogPrintf(false);
  }
  base::log::SetLogPrefix(config.log_prefix);
  base::log::SetLogSuffix(".dwelp");
  base::log::SetLogDir(config.log_dir);
  base::log::InitializeLogger();
}

bool RuntimeImpl::InitNet() {
  util::networkinfo::InitializeNetworkAdapter();
  KLOG(6) << "add network listener: "
          << static_cast<const void*>(
                 static_cast<util::networkinfo::INetworkListener*>(this));
  return util::networkinfo::AddNetworkListener(this);
}

void RuntimeImpl::Startup(const RuntimeStartupConfig& config) {
  KLOG(6) << "";
  startup_config_ = config;
  util::applifecycle::InitializeAppLifecycleManager();
  InitEnvironmentDirs(config.app_directory, config.temp_directory);

  const RuntimeHooks& hooks = GetRuntimeHooks();
  CallHook(hooks.init_domain_interceptors, "domain interceptors",
           config.server_env);
  if (hooks.make_log_event_analyser) {
    base::analytics::InitializeOstrelLogEventReport(
        hooks.make_log_event_analyser());
  } else {
    KLOG(7) << "no log event analyser registered, step skipped";
  }
  CallHook(hooks.touch_event_reporter, "event reporter");
  CallHook(hooks.init_ip_sort_manager, "IP sort manager");
  CallHook(hooks.install_http_connection_policies, "HTTP connection policies");
  // The first lookup makes the long connection and starts it.
  signal::QuerySignalService();
  CallHook(hooks.create_mock_service, "mock service");
}

void RuntimeImpl::Shutdown() {
  CallHook(GetRuntimeHooks().uninit_ip_sort_manager, "IP sort manager");
  if (auto resolver = base::net::DnsResolver::GetGlobal())
    resolver->Uninit();
  base::net::HttpConnectionPool::GetInstance()->UpdatePoolEpoch();
  base::net::HttpConnectionPool::GetInstance()->ReleaseAll();
  // Services' tasks run on the main looper: one that looked a service up
  // just before shut-down began must end before the service is freed.
  registry_.UnInitAllServices([] { WaitForMainLooperTurn(); });
}

void RuntimeImpl::OnConnectivityChanged(util::networkinfo::INetworkInfo* info) {
  KLOG(5) << "type: "
          << (info ? static_cast<int32_t>(info->GetNetworkType()) : 0) << ": "
          << ((info && info->IsConnected()) ? "1" : "0");
  base::net::InetAddressCache::GetInstance()->Clear();
}

void RuntimeImpl::OnWifiStatusChanged(const std::string& ssid, bool connected) {
  // A network name can tell where the user is; the log keeps it masked.
  KLOG(5) << "ssid: " << MaskIdentifyingValue(ssid) << ": "
          << (connected ? "1" : "0");
}

}  // namespace kevda
