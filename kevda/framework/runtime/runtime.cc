#include "kevda/framework/runtime/runtime.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/analytics/analyser.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/net/http_connection_pool.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/runtime_impl.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/framework/runtime/service_factory.h"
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

// How long shut-down waits for the main looper to take a step before the
// caller runs it itself: shut-down must end even when a task holds the
// looper for good (which no task should).
constexpr std::chrono::seconds kMainLooperStepBound{10};

// Runs `work` on the main looper and returns when it has run there: services
// live on that looper, and its tasks (replies being dispatched, timers) must
// not run while a service is torn down. Inline on the main looper itself, or
// when there is none. A looper that drops the task unrun (it is stopping), or
// that does not take it within the bound, leaves the work to the caller;
// whichever side claims the work first runs it, the other does not.
void RunShutdownStepOnMainLooper(const char* step,
                                 const std::function<void()>& work) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main || main->IsCurrent()) {
    work();
    return;
  }
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  // Held by the task alone: a task dropped unrun breaks the promise, which
  // ends the wait at once.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  main->PostTask(FROM_HERE, [claimed, finished, &work] {
    // `work` is only touched after the claim, and the caller waits for
    // every claimed run.
    if (!claimed->exchange(true))
      work();
    finished->set_value();
  });
  if (done.wait_for(kMainLooperStepBound) != std::future_status::ready) {
    KLOG(2) << "main looper busy at shut-down; " << step << " on the caller";
  }
  if (!claimed->exchange(true)) {
    work();
    return;
  }
  done.wait();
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

std::shared_ptr<Service> QueryLiveService(int32_t category, int32_t id) {
  RuntimeImpl* runtime = CurrentRuntime();
  return runtime ? runtime->registry().FindLiveService({category, id})
                 : nullptr;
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
  base::analytics::InitializeOstrelLogEventReport(
      hooks.make_log_event_analyser());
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
  // On this thread, where waiting for a service being made elsewhere cannot
  // block the main looper that such an OnInit may wait for.
  registry_.BeginShutdown();
  // Services are torn down on the main looper, between its tasks, so that no
  // reply or timer of theirs runs meanwhile. The API request service comes
  // first in the registry's order: its OnUnInit withdraws every request in
  // flight before any service that waits for a reply is torn down.
  std::vector<std::shared_ptr<Service>> retired;
  RunShutdownStepOnMainLooper("services uninitialised",
                              [&] { retired = registry_.UnInitAllServices(); });
  // Released one main-looper turn later, still on that looper: a task queued
  // meanwhile by code that looked a service up before shut-down began holds
  // only its pointer.
  RunShutdownStepOnMainLooper("services released", [&] { retired.clear(); });
  // A service may have looked a name up as it was torn down, starting a
  // resolver thread that would idle past the stop: stopped now, none will.
  if (auto resolver = base::net::DnsResolver::GetGlobal())
    resolver->Uninit();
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
