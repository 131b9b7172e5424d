#include "quenmark/platform/desktop/kevda_startup.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json/json_convert.h"
#include "base/location.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/platform_channel.h"
#include "kevda/framework/mvvm/resources/resources.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/dynamic_resource/quarne_kestrand.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/lorvid/lorvid_biz_service.h"
#include "kevda/services/zkv/zkv_biz_service.h"
#include "kevda/util/net_settings.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/platform/desktop/application.h"
#include "quenmark/platform/desktop/crash_agent.h"
#include "quenmark/platform/desktop/devicechange/audio_device_monitor.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_application.h"
#include "quenmark/platform/desktop/platform_channels/platform_channel_factories.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "quenmark/platform/desktop/server_base_addresses.h"
#include "quenmark/platform/desktop/sessionchange/platform_sessionchange.h"
#include "quenmark/platform/desktop/single_instance.h"
#include "quenmark/platform/desktop/start_refusal_window.h"
#include "quenmark/platform/desktop/user_idle_source.h"
#include "quenmark/platform/desktop/user_tones.h"

namespace tv {

namespace {

using base::variant::Variant;

constexpr char kLoginListenerName[] = "login_status_update";
constexpr uint64_t kLogFlushPeriodMs = 5000;
// The status of a start ended by settings that cannot be used (the
// system's "configuration error").
constexpr int kRefusedSettingsExitStatus = 78;

enum class StackState { kNotStarted, kStarted };

// Touched only by the start and stop, which run on the shell's main thread.
StackState g_state = StackState::kNotStarted;

// Developer builds flush the log every few seconds so that a crash loses
// little. The base library hands timers out shared, hence a slot of our own.
std::shared_ptr<base::threading::Timer>& LogFlushTimer() {
  static auto* timer = new std::shared_ptr<base::threading::Timer>();
  return *timer;
}

Variant ParseJson(const char* text) {
  return base::json::JsonStrToVariant(text != nullptr ? text : "");
}

void StartLogFlushTimer() {
  auto task = [] { base::log::Flush(); };
  // A timer of the calling thread's looper; a thread without one would never
  // fire it, so the worker looper takes over there.
  std::shared_ptr<base::threading::Timer> timer =
      base::threading::LooperThread::CurrentLooper() != nullptr
          ? base::threading::CreateTimer(task, FROM_HERE)
          : base::threading::CreateTimer(
                base::threading::LooperThread::WorkerLooper(), task, FROM_HERE);
  LogFlushTimer() = timer;  // destroys a timer already there
  if (timer == nullptr || !timer->Start(kLogFlushPeriodMs, true)) {
    KLOG(4) << "log flush timer not started";
  }
}

void StopLogFlushTimer() {
  std::shared_ptr<base::threading::Timer> timer = std::move(LogFlushTimer());
  LogFlushTimer().reset();
  if (timer != nullptr)
    timer->Stop();
}

}  // namespace

std::string ExtractResources(const std::string& temp_dir) {
  // The string table ships as a file beside the library, not embedded in
  // it, so there is nothing to write out: the answer is the library's own
  // folder when the file is there.
  (void)temp_dir;
  const std::string dir = LibraryDirectory();
  if (dir.empty() ||
      !std::filesystem::is_regular_file(std::filesystem::path(dir) /
                                        kevda::Resources::kResourcesFbFile)) {
    KLOG(4) << "no string-table resource beside the library; res_dir stays "
               "empty";
    return std::string();
  }
  return dir;
}

std::string LibraryDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) == 0 ||
      !info.dli_fname || !*info.dli_fname)
    return std::string();
  std::error_code ec;
  std::filesystem::path file =
      std::filesystem::weakly_canonical(info.dli_fname, ec);
  if (ec)
    file = info.dli_fname;
  return file.parent_path().string();
}

bool HasLogFlushTimer() {
  return LogFlushTimer() != nullptr;
}

void PrepareKevda(const char* prepare_json) {
  kevda::PlatformChannelProvider::GetInstance()->Init(
      kevda::PlatformChannelProvider::FactoryMap(PlatformChannelFactories()));
  Application().Prepare(ParseJson(prepare_json));
}

void StartupKevda(const char* startup_json) {
  Application().Startup(ParseJson(startup_json));
}

void ShutdownKevda() {
  base::log::Flush();
  KEVDASessionChangeShutdown();
  KEVDADeviceChangeShutdown();
  Application().Shutdown();
  // The remote configuration's client outlives the runtime (its holder is
  // the process's); its schedule thread ends with the library.
  kevda::dynamic_resource::QuarneKestrandHolder::Release();
}

void KEVDALoginSucceed(const char* user_json) {
  if (user_json == nullptr)
    return;
  Variant user = base::json::JsonStrToVariant(user_json);
  if (user.IsNull()) {
    // The record names the user; only its size goes to the log.
    KLOG(1) << "invalid login info: (" << std::string(user_json).size()
            << " bytes)";
    return;
  }
  kevda::PlatformLoginSucceeded(user);
  KEVDASessionChangeStartup();
  KEVDADeviceChangeStartup();
}

void OnLoginStatusUpdate(LoginStatus status, std::string_view /*name*/) {
  switch (status) {
    case LoginStatus::kLoggedIn: {
      // The host may have set the device identity itself: only an identity
      // that the device-identity service knows replaces it.
      kevda::LorvidBizService* identity_service =
          kevda::QueryLorvidBizService();
      const std::string lorvid =
          identity_service ? identity_service->GetLorvid36() : std::string();
      if (!lorvid.empty()) {
        KEVDASetPlatformConfig("lorvid", lorvid.c_str());
      } else {
        KLOG(4) << (identity_service ? "device identity not known yet"
                                     : "device-identity service not available")
                << "; the device identity stays as it is";
      }
      Variant user = DesktopConfig::GetInstance()->GetUserInfo();
      std::string json = base::json::VariantToJsonStr(user);
      KEVDALoginSucceed(json.c_str());
      UserTones::GetInstance();
      break;
    }
    case LoginStatus::kUnauthenticated:
      kevda::PlatformUnauthenticated();
      break;
    default:
      kevda::PlatformLogout();
      break;
  }
}

void LogInterfaceLanguage() {
  // The language saved in the key-value store "common" is applied first.
  RunOnMainLooperAndWait(FROM_HERE, [] {
    if (kevda::ZkvBizService* zkv = kevda::QueryZkvBizService())
      zkv->InitZqvConfig();
    else
      KLOG(4) << "key-value store service not available at start-up";
  });
  kevda::LocalizationService* localization = kevda::QueryLocalizationService();
  if (!localization) {
    KLOG(4) << "localization service not available at start-up";
    return;
  }
  KLOG(6) << "interface language: " << localization->GetCurrentLanguageTag();
}

void PrintKevdaBuildInfo() {
  const BuildInfo& build = GetBuildInfo();
  KLOG(6) << "vorn_branch:" << build.branch
          << ", vorn_build_id:" << build.build_id
          << ", vorn_job_id:" << build.job_id << ", vorn_repo_commit"
          << build.commit << ", vorn_build_time" << build.build_time
          << ", vorn_build_number" << build.build_number << ", vorn_build_url"
          << build.build_page;
}

void InitKEVDALibrary() {
  DesktopConfig* config = DesktopConfig::GetInstance();
  const bool devtools = config->GetDataString("dkey_has_devtools") == "true";

  const std::string route_env = config->GetDataString("dkey_x_route_env");
  if (!route_env.empty())
    KEVDASetPlatformConfig("env", route_env.c_str());

  InstallUserIdleSource();
  PrepareKevda(
      base::json::VariantToJsonStr(MakePrepareRecord(*config)).c_str());

  const std::string res_dir =
      ExtractResources(config->GetDataString("dkey_temp_dir"));
  const std::string startup =
      base::json::VariantToJsonStr(MakeStartupRecord(*config, res_dir));
  KLOG(6) << "kevda startup: " << startup;
  StartupKevda(startup.c_str());

  LogInterfaceLanguage();

  config->SubscribeLoginStatusUpdate(kLoginListenerName, &OnLoginStatusUpdate);
  UserTones::SetLoginSubscriber(
      [](std::string_view name, UserTones::LoginListener listener) {
        DesktopConfig::GetInstance()->SubscribeLoginStatusUpdate(
            name, [listener = std::move(listener)](LoginStatus status,
                                                   std::string_view user_id) {
              listener(static_cast<int>(status), user_id);
            });
      });

  if (devtools)
    StartLogFlushTimer();
}

// A network settings document the user named and that cannot be used ends
// the start here, before anything connects, with the reason on the terminal
// and, where there is a display, in a window: going on with other servers
// would talk to a deployment the user did not choose.
void EndOnRefusedNetSettings() {
  const std::string refusal = kevda::utils::NetSettingsRefusal();
  if (refusal.empty())
    return;
  const std::string text =
      "tavelin: the network settings named by TAVELIN_NET_SETTINGS are "
      "refused: " +
      refusal + "\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
  KLOG(1) << "start ended: network settings refused: " << refusal;
  base::log::Flush();
  // While the window waits for the user, this start holds neither the data
  // folder nor the hand-over socket: a later start handed to a process that
  // is ending would be dropped (the shell has no window to take it yet) and
  // end as if it had been heard; now it is a start of its own.
  ReleaseSingleInstance();
  ShowStartRefusal(
      "The network settings named by TAVELIN_NET_SETTINGS are refused: " +
      refusal);
  std::exit(kRefusedSettingsExitStatus);
}

void UnInitKEVDALibrary() {
  KLOG(6) << "kevda uninit";
  base::log::Flush();
  StopLogFlushTimer();
  DesktopConfig::GetInstance()->UnSubscribeLoginStatusUpdate(
      kLoginListenerName);
  ShutdownKevda();
}

}  // namespace tv

extern "C" {

void InitKevda(KEVDASecondInstanceCallback second_instance_callback) {
  try {
    if (tv::g_state == tv::StackState::kStarted) {
      KLOG(1) << "InitKevda refused: the library is already started";
      return;
    }
    const std::string data_dir =
        tv::DesktopConfig::GetInstance()->GetRootDataDir();
    switch (tv::CheckSingleInstanceFor(data_dir, second_instance_callback)) {
      case tv::InstanceStart::kOnly:
        break;
      case tv::InstanceStart::kHandedOver:
        // The running instance has this start's hand-over; nothing of the
        // library exists yet.
        std::exit(0);
      case tv::InstanceStart::kDataInUse: {
        // Two instances on one data folder would write the same databases
        // and logs; the one that has it keeps it.
        const std::string message =
            "another session uses the data in " + data_dir +
            "; this start ends (close tavelin there first)";
        std::fprintf(stderr, "tavelin: %s\n", message.c_str());
        // The library (which starts the log writer) never starts here; the
        // writer runs just for this line, beside the other instance's.
        base::log::InitializeLogger();
        KLOG(3) << message;
        base::log::UnInitializeLogger();
        std::exit(1);
      }
    }
    tv::EndOnRefusedNetSettings();
    tv::g_state = tv::StackState::kStarted;
    tv::DesktopConfig::GetInstance()->Init();
    if (!tv::InitQuorvin()) {
      KLOG(4) << "crash agent not running; start-up goes on";
    }
    tv::InitKEVDALibrary();
    tv::PublishServerBaseAddresses(*tv::DesktopConfig::GetInstance());
    tv::PrintKevdaBuildInfo();
    tv::RunOnMainLooperAndWait(FROM_HERE, [] { tv::BizModelOf("kLorvid"); });
    KEVDABizModelCall("kAnalytics", 1, nullptr, nullptr);
    tv::RunOnMainLooperAndWait(FROM_HERE,
                               [] { tv::BizModelOf("kPerformance"); });
    kevda::QueryDataCollectionBizService();
    KLOG(6) << "library init";
  } catch (const std::exception& e) {
    KLOG(3) << "InitKevda failed: " << e.what();
  } catch (...) {
    KLOG(3) << "InitKevda failed";
  }
}

size_t SafeGlobalSize(void* /*handle*/) {
  // A handle here is never a global memory block (the desktop has none), so
  // it is not read: whatever the host passes, the size is 0.
  return 0;
}

void UnInitKevda() {
  try {
    if (tv::g_state != tv::StackState::kStarted) {
      KLOG(1) << "UnInitKevda refused: the library is not started";
      return;
    }
    KLOG(6) << "library uninit";
    KEVDABizModelCall("kAnalytics", 2, nullptr, nullptr);
    tv::UnInitKEVDALibrary();
    tv::DesktopConfig::GetInstance()->SetLogHandler(nullptr);
    tv::ReleaseSingleInstance();
    tv::g_state = tv::StackState::kNotStarted;
    // The writer thread goes last, with every line above in the file; lines
    // after this wait in memory for the next start.
    base::log::UnInitializeLogger();
  } catch (const std::exception& e) {
    KLOG(3) << "UnInitKevda failed: " << e.what();
  } catch (...) {
    KLOG(3) << "UnInitKevda failed";
  }
}

}  // extern "C"
