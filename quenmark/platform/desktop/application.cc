#include "quenmark/platform/desktop/application.h"

#include <map>
#include <memory>
#include <string>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/mvvm/module_runtime.h"
#include "kevda/framework/mvvm/type_model.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_config.h"

namespace tv {

namespace {

using base::variant::Variant;

constexpr float kDnsCacheRefreshRatio = 0.75f;
constexpr int32_t kDefaultDnsMode = 3;

// Server environments: 1 and 2 are the test hosts, 3 the pre-release hosts,
// 0 and every other value production.
bool IsDevEnv(int32_t env) {
  return env == 1 || env == 2;
}
bool IsPreProdEnv(int32_t env) {
  return env == 3;
}
bool IsProdEnv(int32_t env) {
  return !IsDevEnv(env) && !IsPreProdEnv(env);
}

std::shared_ptr<base::net::DnsResolver> HttpDnsResolver() {
  auto make = kevda::GetRuntimeHooks().http_dns_resolver;
  return make != nullptr ? make() : nullptr;
}

std::shared_ptr<base::net::DnsResolver> LocalStaticCached() {
  return base::net::CreateCachedDnsResolver(
      base::net::CreateStaticDnsResolver(base::net::DnsResolver::GetLocal()),
      kDnsCacheRefreshRatio);
}

// The resolver of `mode`; null when the mode needs the HTTP DNS resolver and
// kevda has none.
std::shared_ptr<base::net::DnsResolver> ResolverOfMode(int32_t mode) {
  std::shared_ptr<base::net::DnsResolver> local =
      base::net::DnsResolver::GetLocal();
  switch (mode) {
    case 1:
    case 2:
    case 4: {
      std::shared_ptr<base::net::DnsResolver> http = HttpDnsResolver();
      if (http == nullptr)
        return nullptr;
      if (mode == 1) {
        return base::net::CreateCachedDnsResolver(
            base::net::CreateStaticDnsResolver(
                base::net::CreateDnsScheduler(http, local)),
            kDnsCacheRefreshRatio);
      }
      if (mode == 2) {
        return base::net::CreateCachedDnsResolver(
            base::net::CreateDnsScheduler(local, http), kDnsCacheRefreshRatio);
      }
      auto combine = kevda::GetRuntimeHooks().create_multiple_dns_resolver;
      if (combine == nullptr)
        return nullptr;
      return combine({{1, local}, {2, http}});
    }
    default:
      return LocalStaticCached();
  }
}

void LookUpBizModel(kevda::ModuleRuntime* runtime, const char* name) {
  kevda::ModelProvider* provider = runtime->GetBizModelProvider();
  kevda::Model* model = provider != nullptr ? provider->ModelOf(name) : nullptr;
  if (dynamic_cast<kevda::BaseModel*>(model) == nullptr) {
    KLOG(4) << "business model not available at start-up: " << name;
  }
}

void LookUpTypeModel(kevda::ModuleRuntime* runtime, const char* name) {
  kevda::ModelProvider* provider = runtime->GetTypeModelProvider();
  kevda::Model* model = provider != nullptr ? provider->ModelOf(name) : nullptr;
  if (dynamic_cast<kevda::TypeModel*>(model) == nullptr) {
    KLOG(4) << "type model not available at start-up: " << name;
  }
}

DesktopConfigImpl* Store() {
  return dynamic_cast<DesktopConfigImpl*>(DesktopConfig::GetInstance());
}

}  // namespace

Application::Application(AppModuleRuntime* module_runtime)
    : module_runtime_(module_runtime) {}

AppModuleRuntime* Application::module_runtime() {
  // A test host's runtime stands in for the process-wide one.
  return module_runtime_ != nullptr ? module_runtime_
                                    : CurrentAppModuleRuntime();
}

kevda::RuntimePrepareConfig Application::MakePrepareConfig(
    const Variant& prepare) {
  kevda::RuntimePrepareConfig config;
  config.log_debug_enable = false;
  config.log_level = 0;
  const Variant& log = prepare.Get("log_config");
  config.log_debug_enable = log.GetBoolean("log_debug_enable");
  config.log_level = log.GetInt32("log_level");
  config.log_dir = log.GetString("log_dir");
  config.log_prefix = log.GetString("log_prefix");
  const Variant& build = prepare.Get("build_config");
  if (!build.IsNull()) {
    config.build_config.package_type = build.GetString("package_type");
    config.build_config.branch = build.GetString("branch");
    config.build_config.commit_id = build.GetString("commit_id");
    config.build_config.build_job_id = build.GetString("build_job_id", "");
    config.build_config.build_id = build.GetString("build_id", "");
    config.build_config.build_no = build.GetString("build_no", "");
  }
  return config;
}

kevda::RuntimeStartupConfig Application::MakeStartupConfig(
    const Variant& startup) {
  kevda::RuntimeStartupConfig config;
  const Variant& app = startup.Get("app_config");
  config.app_version = app.GetString("app_version");
  config.channel = app.GetString("channel");
  config.app_bundle_id = app.GetString("app_bundle_id");
  // A record that does not say otherwise is a release build: developer
  // facilities stay off.
  config.is_release_version = app.GetBoolean("is_release_version", true);
  config.is_baseline = app.GetBoolean("is_baseline");
  const Variant& dir = startup.Get("dir_config");
  config.app_directory = dir.GetString("app_directory");
  config.temp_directory = dir.GetString("temp_directory");
  config.server_env = startup.Get("net_config").GetInt32("server_env");
  config.has_server_env = config.server_env != 0;
  return config;
}

void Application::Prepare(const Variant& prepare) {
  kevda::Runtime::PrepareRuntime(MakePrepareConfig(prepare));
  KLOG(6) << "application prepare end: " << prepare.ToString();
}

void Application::Startup(const Variant& startup) {
  KLOG(6) << "application startup begin: " << startup.ToString();
  // The services made here register with each other's listener tables and
  // send their first requests; those tables and replies belong to kevda's
  // main looper, which already runs. So does the module runtime, and the
  // store's business reads with it.
  const kevda::RuntimeStartupConfig config = MakeStartupConfig(startup);
  const Variant& app_module_config = startup.Get("app_module_config");
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    kevda::Runtime::StartupRuntime(config);
    PrintEnv();
    SetHttpDnsMode(4);
    kevda::InitConfig();
    InitAppModuleRuntime(app_module_config);
  });
  KLOG(6) << "application startup end";
}

void Application::Shutdown() {
  KLOG(6) << "application shutdown";
  RunOnMainLooperAndWait(FROM_HERE, [this] {
    if (DesktopConfigImpl* store = Store())
      store->UnbindBusinessLayer();
    module_runtime()->UnInit();
  });
  kevda::Runtime::ShutdownRuntime();
}

void Application::PrintEnv() {
  const kevda::RuntimeStartupConfig& config = kevda::Runtime::StartupConfig();
  bool publish_release = config.is_release_version;
  bool prod = IsProdEnv(config.server_env);
  bool pre = IsPreProdEnv(config.server_env);
  bool dev = IsDevEnv(config.server_env);
  KLOG(6) << "is_publish_release[" << publish_release << "] is_prod_env["
          << prod << "] is_pre_env[" << pre << "] is_dev_env[" << dev << "]";
}

void Application::SetHttpDnsMode(int32_t mode) {
  KLOG(6) << "mode = " << mode;
  if (mode == http_dns_mode_)
    return;
  if (mode < 1 || mode > 4) {
    KLOG(1) << "unexpected mode: " << mode;
  }
  std::shared_ptr<base::net::DnsResolver> resolver = ResolverOfMode(mode);
  if (resolver == nullptr) {
    KLOG(4) << "no HTTP DNS resolver, mode " << mode
            << " uses the local resolver";
    resolver = ResolverOfMode(kDefaultDnsMode);
  }
  base::net::DnsResolver::SetGlobal(std::move(resolver));
  http_dns_mode_ = mode;
}

void Application::InitAppModuleRuntime(const Variant& app_module_config) {
  kevda::ModuleRuntime* runtime = module_runtime();
  runtime->Init(app_module_config.GetString("res_dir"));
  // The store may now ask the business layer for data strings, on this
  // thread (kevda's main looper) only.
  if (DesktopConfigImpl* store = Store())
    store->BindBusinessLayerToCurrentThread();
  LookUpBizModel(runtime, "kNetworkDetect");
  LookUpBizModel(runtime, "kDataCollector");
  LookUpTypeModel(runtime, "kLog");
  LookUpBizModel(runtime, "kCommonNotification");
  LookUpTypeModel(runtime, "kFailOver");
  LookUpTypeModel(runtime, "kMemory");
}

}  // namespace tv
