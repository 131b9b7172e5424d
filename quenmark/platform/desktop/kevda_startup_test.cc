#include "quenmark/platform/desktop/kevda_startup.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/net/dns/dns_request.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/dns_test_util.h"
#include "base/net/http_connection_pool.h"
#include "base/net/internal/net_threads.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/lorvid/lorvid_biz_service.h"
#include "kevda/util/desktop_platform_config.h"
#include "kevda/util/domain/static_domains.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "quenmark/platform/desktop/single_instance.h"
#include "util/scoped_env_for_test.h"

namespace tv {
namespace {

using ScopedEnv = util::ScopedEnvForTest;

void OnSecondInstance(const char*, uint32_t) {}

bool RuntimeUp() {
  return kevda::Runtime::PrepareConfig().log_prefix == "tavelin";
}

// The shell's start: a private XDG tree and home, and the data strings the
// shell writes before it calls InitKevda.
class KevdaStartupTest : public ::testing::Test {
 protected:
  KevdaStartupTest() : KevdaStartupTest(/*start_logger=*/true) {}
  explicit KevdaStartupTest(bool start_logger)
      : log_(start_logger),
        home_("HOME", Dir("home")),
        data_home_("XDG_DATA_HOME", Dir("data")),
        config_home_("XDG_CONFIG_HOME", Dir("config")),
        cache_home_("XDG_CACHE_HOME", Dir("cache")),
        runtime_dir_("XDG_RUNTIME_DIR", Dir("run")) {}

  ~KevdaStartupTest() override {
    // Only a test that failed half-way leaves the stack running.
    if (RuntimeUp())
      UnInitKevda();
    // The shell's store (its data strings, the signed-in user) and the
    // stack's other process-wide objects start afresh for the next case;
    // the account service would tell the next listener of this case's user.
    base::DestroyScopeSingletons();
    kevda::SetPlatformAccountListener(nullptr);
    kevda::PlatformLogout();
  }

  void SetUp() override {
    // The guard must live in this test's folder: a shared one could find
    // another test's instance and end the process.
    ASSERT_EQ(SingleInstanceDir(), log_.temp().Path("run"));
  }

  std::string Dir(const char* name) {
    std::string path = log_.temp().Path(name);
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  void WriteDataStrings(const char* devtools) {
    SetDataString("dkey_root_data_dir", (Dir("data") + "/tavelin").c_str());
    SetDataString("dkey_temp_dir", Dir("tmp").c_str());
    SetDataString("dkey_has_devtools", devtools);
    SetDataString("dkey_app_full_version", "2.1.0.7");
    SetDataString("dkey_channel_id", "web");
    SetDataString("dkey_env_type", "2");
    SetDataString("dkey_baseline", "1");
    SetDataString("dkey_vorn_branch", "release/2.1");
  }

  std::string StackLogs() {
    return kevda::test::ReadLogText(DesktopConfig::GetInstance()->GetLogDir());
  }

  kevda::test::LogCaptureForTest log_;
  ScopedEnv home_;
  ScopedEnv data_home_;
  ScopedEnv config_home_;
  ScopedEnv cache_home_;
  ScopedEnv runtime_dir_;
};

TEST_F(KevdaStartupTest, StartsAndStopsTheStackInOrder) {
  struct Case {
    const char* devtools;
    bool timer;
  };
  // Only the exact text "true" turns developer tools on.
  const Case cases[] = {{"true", true}, {"True", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devtools);
    WriteDataStrings(c.devtools);
    InitKevda(&OnSecondInstance);
    EXPECT_TRUE(RuntimeUp());
    EXPECT_EQ(kevda::Runtime::StartupConfig().app_version, "2.1.0.7");
    EXPECT_EQ(kevda::Runtime::PrepareConfig().log_dir,
              DesktopConfig::GetInstance()->GetLogDir());
    EXPECT_EQ(HasLogFlushTimer(), c.timer);
    // The shell's own API requests reach the host the library chose.
    EXPECT_EQ(DesktopConfig::GetInstance()->GetDataString("dkey_env"),
              "https://" + kevda::utils::domain::GetApiHost());

    UnInitKevda();
    EXPECT_FALSE(RuntimeUp());
    EXPECT_FALSE(HasLogFlushTimer());

    // The guard was released: this process may take it again.
    EXPECT_TRUE(CheckSingleInstance(&OnSecondInstance));
    ReleaseSingleInstance();
  }

  const std::string text = StackLogs();
  std::vector<size_t> at;
  for (const char* step : {"kevda startup: ", "vorn_branch:", "library init",
                           "library uninit", "kevda uninit"}) {
    at.push_back(text.find(step));
    EXPECT_NE(at.back(), std::string::npos) << step;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_NE(text.find("\"is_release_version\":false"), std::string::npos);
  EXPECT_NE(text.find("\"is_release_version\":true"), std::string::npos);
  EXPECT_NE(text.find("\"is_baseline\":true"), std::string::npos);
  EXPECT_NE(text.find("\"server_env\":2"), std::string::npos);
}

// The start creates the application-common models: analytics starts (its
// start event reaches the reporter's slot) and stops again at the end, and
// the network model exists from the module runtime's start.
TEST_F(KevdaStartupTest, StartAndStopRunAnalyticsAndTheNetworkModel) {
  static std::atomic<int> starts{0};
  starts = 0;
  // The hooks are filled once per process, at the first runtime start: a
  // table saved before that and put back would leave every later start
  // without them.
  kevda::RegisterBuiltinServices();
  kevda::RuntimeHooks saved = kevda::GetRuntimeHooks();
  kevda::MutableRuntimeHooks().report_event =
      [](int32_t type, const std::string& code,
         std::unordered_map<std::string, std::string>&&) {
        if (type == 1 && code == "tavelin_init")
          ++starts;
      };
  WriteDataStrings("false");
  InitKevda(&OnSecondInstance);
  EXPECT_TRUE(
      base::threading::test::WaitUntil([] { return starts > 0; }, 10000));
  UnInitKevda();
  kevda::MutableRuntimeHooks() = saved;
  EXPECT_EQ(starts, 1);
  const std::string text = StackLogs();
  EXPECT_NE(text.find("InitAnalyticsService"), std::string::npos);
  EXPECT_NE(text.find("UnInitAnalyticsService"), std::string::npos);
  for (const char* model :
       {"kAnalytics", "kLorvid", "kPerformance", "kNetworkDetect"}) {
    EXPECT_EQ(text.find(std::string("business model not built yet: ") + model),
              std::string::npos)
        << model;
  }
}

TEST_F(KevdaStartupTest, RefusesASecondInitAndAStopWithoutAStart) {
  UnInitKevda();
  EXPECT_EQ(log_.Count("UnInitKevda refused: the library is not started"), 1u);

  WriteDataStrings("false");
  InitKevda(&OnSecondInstance);
  ASSERT_TRUE(RuntimeUp());
  InitKevda(&OnSecondInstance);
  EXPECT_TRUE(RuntimeUp());
  UnInitKevda();
  EXPECT_FALSE(RuntimeUp());

  const std::string text = StackLogs();
  EXPECT_NE(text.find("InitKevda refused: the library is already started"),
            std::string::npos);
  size_t starts = 0;
  for (size_t pos = text.find("library init"); pos != std::string::npos;
       pos = text.find("library init", pos + 1))
    ++starts;
  EXPECT_EQ(starts, 1u);
}

// What reached kevda's account hooks, and whether each came on kevda's main
// looper, where the services that listen to them live.
class AccountRecorder : public kevda::PlatformAccountListener {
 public:
  void OnLoginSucceeded(const kevda::AccountInfo& info) override {
    Record("login " + info.user_id());
  }
  void OnLogout() override { Record("logout"); }
  void OnUnauthenticated() override { Record("unauthenticated"); }

  std::vector<std::string> events;

 private:
  void Record(std::string event) {
    auto main = base::threading::LooperThread::MainLooper();
    if (!main || !main->IsCurrent())
      event += " (off the main looper)";
    events.push_back(std::move(event));
  }
};

TEST_F(KevdaStartupTest, LoginStatusOfTheStoreReachesKevdaWhileStarted) {
  WriteDataStrings("false");
  InitKevda(&OnSecondInstance);
  ASSERT_TRUE(RuntimeUp());
  AccountRecorder recorder;
  kevda::SetPlatformAccountListener(&recorder);

  // From the host's own thread, and from one more, as a shell's worker may:
  // each call returns once the library has applied it on its main looper.
  OnUserLogin(R"({"user_id":"u-17","token":"t"})");
  std::thread([] {
    OnUserUnauthenticated();
    OnUserLogin(R"({"user_id":"u-18","token":"t"})");
  }).join();
  OnUserLogout();
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"login u-17", "unauthenticated",
                                      "login u-18", "logout"}));

  kevda::SetPlatformAccountListener(nullptr);
  UnInitKevda();
  // The bridge is gone with the stack.
  kevda::SetPlatformAccountListener(&recorder);
  recorder.events.clear();
  OnUserLogout();
  EXPECT_EQ(recorder.events, std::vector<std::string>{});
  kevda::SetPlatformAccountListener(nullptr);
}

// The shell sets data strings from its window thread while the library
// runs: each is kept at once and applied (its listeners told) on the main
// looper, in the order it was set, without the caller waiting for it.
TEST_F(KevdaStartupTest, DataStringsAreKeptAtOnceAndAppliedOnTheMainLooper) {
  WriteDataStrings("false");
  InitKevda(&OnSecondInstance);
  ASSERT_TRUE(RuntimeUp());
  const auto main = base::threading::LooperThread::MainLooper();
  ASSERT_TRUE(main);
  std::vector<std::string> heard;  // main looper only
  DesktopConfig* config = DesktopConfig::GetInstance();
  config->SubscribeStringConfigUpdate(
      "dkey_probe", "test", [&heard, main](std::string_view value) {
        heard.push_back(std::string(value) +
                        (main->IsCurrent() ? "" : " (off the main looper)"));
      });

  SetDataString("dkey_probe", "one");
  EXPECT_EQ(config->GetDataString("dkey_probe"), "one");
  std::thread([config] {
    SetDataString("dkey_probe", "two");
    EXPECT_EQ(config->GetDataString("dkey_probe"), "two");
  }).join();
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(main));
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));

  config->UnSubscribeStringConfigUpdate("dkey_probe", "test");
  UnInitKevda();
}

// A device-identity service that knows `Identity` (empty: none yet).
template <const char* Identity>
class FixedDeviceIdentity : public kevda::LorvidBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void SetLorvidInfoCallback(LorvidInfoCallback) override {}
  void UnInitLorvidService() override {}
  std::string GetLorvid36() override { return Identity; }
  void GetUSKeyInfo(USKeyCallback) override {}
  kevda::USKeyInfo QueryUSKeyInfo(std::string) override { return {}; }
  kevda::USKeyInfo GetCurrentUSKeyInfo() override { return {}; }
};
constexpr char kNoIdentity[] = "";
constexpr char kKnownIdentity[] = "5f0c2a9e-0000-4000-8000-00000000aa36";
using UnknownDeviceIdentity = FixedDeviceIdentity<kNoIdentity>;
struct KnownDeviceIdentity : FixedDeviceIdentity<kKnownIdentity> {
  static constexpr const char* kIdentity = kKnownIdentity;
};

TEST_F(KevdaStartupTest,
       SignInKeepsTheHostsDeviceIdentityUnlessTheServiceKnowsOne) {
  WriteDataStrings("false");
  // Without a stored language the session's locale decides: fix it, so that
  // the language reported below does not depend on the machine.
  const char* const locale = ::getenv("LC_ALL");
  const std::string saved_locale = locale ? locale : "";
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  // In place of the built-in service, which would learn this machine's.
  kevda::RegisterBuiltinServices();
  kevda::RegisterService<kevda::LorvidBizService, UnknownDeviceIdentity>();
  InitKevda(&OnSecondInstance);
  ASSERT_TRUE(RuntimeUp());
  KEVDASetPlatformConfig("lorvid", "host-device-identity");
  OnUserLogin(R"({"user_id":"u-1"})");
  EXPECT_EQ(kevda::GetPlatformLorvidInfo().lorvid36, "host-device-identity");
  UnInitKevda();
  const std::string logs = log_.Text() + StackLogs();
  EXPECT_NE(logs.find("device identity not known yet; the device "
                      "identity stays as it is"),
            std::string::npos);
  // The stored-language step reports what the localization service holds.
  EXPECT_NE(logs.find("interface language: zh-CN"), std::string::npos) << logs;
  if (locale)
    ::setenv("LC_ALL", saved_locale.c_str(), 1);
  else
    ::unsetenv("LC_ALL");

  kevda::RegisterService<kevda::LorvidBizService, KnownDeviceIdentity>();
  InitKevda(&OnSecondInstance);
  ASSERT_TRUE(RuntimeUp());
  KEVDASetPlatformConfig("lorvid", "host-device-identity");
  OnUserLogin(R"({"user_id":"u-1"})");
  EXPECT_EQ(kevda::GetPlatformLorvidInfo().lorvid36,
            KnownDeviceIdentity::kIdentity);
  UnInitKevda();
  kevda::RegisterLorvidServices();
}

// The threads of this process, by kernel id, with their names.
std::map<std::string, std::string> ThreadsOfThisProcess() {
  std::map<std::string, std::string> threads;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[entry.path().filename().string()] = name;
  }
  return threads;
}

// The threads that run now and did not before `before`, as "tid:name ...".
std::string NewThreads(const std::map<std::string, std::string>& before) {
  std::string names;
  for (const auto& [tid, name] : ThreadsOfThisProcess()) {
    if (before.count(tid) == 0)
      names += tid + ":" + name + " ";
  }
  return names;
}

// A name lookup through the stack's resolver, answered.
void LookUpLocalhost() {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto request = base::net::CreateDnsRequest(
      "localhost", 0, 5000, base::threading::LooperThread::WorkerLooper(),
      "threads-test",
      /*use_cache=*/false, /*update_cache=*/false, /*allow_report=*/false);
  request->SetCallback([answered](base::net::DnsResult&) { *answered = true; });
  ASSERT_TRUE(base::net::DnsResolver::GetGlobal()->Lookup(request));
  ASSERT_TRUE(
      base::threading::test::WaitUntil([&] { return answered->load(); }, 5000));
}

// A service that looks a name up as it is torn down, as one reconnecting
// then does; the resolver was stopped before the services were.
struct LookingUpAtUnInit : KnownDeviceIdentity {
  void OnUnInit() override { LookUpLocalhost(); }
};

// The logger is the stack's own here, as in the shell: the test runs no
// thread of the base library before the library starts.
class KevdaStackThreadsTest : public KevdaStartupTest {
 protected:
  KevdaStackThreadsTest() : KevdaStartupTest(/*start_logger=*/false) {}

  // What a session does to the network layer: a name lookup and the thread
  // of a request (the pool's looper, which also serves the sockets).
  static void UseTheNetwork() {
    LookUpLocalhost();
    base::net::internal::NetIoContext();
    base::net::internal::PoolLooper();
  }

  // The threads running before the stack starts. GLib's and
  // ThreadSanitizer's, which live for the rest of the process once started,
  // are started first; the threads of the network layer an earlier case of
  // this process (they run shuffled in one) left running are stopped, else
  // they would not count as the round's own.
  static std::map<std::string, std::string> ThreadsBeforeTheStack() {
    // ThreadSanitizer starts a background thread of its own at a process's
    // first thread creation.
    std::thread([] {}).join();
    // GLib's worker thread ("gmain") lives for the rest of the process once
    // anything uses GIO, as the performance service's monitors do (started
    // with kPerformance); in the shell GTK has started it long before. A
    // directory monitor is served by that thread.
    GFile* dir = g_file_new_for_path(g_get_tmp_dir());
    if (GFileMonitor* monitor = g_file_monitor_directory(
            dir, G_FILE_MONITOR_NONE, nullptr, nullptr)) {
      g_object_unref(monitor);
    }
    g_object_unref(dir);
    // The pool thread starts on first use and only a stop of the network
    // ends it; an idle name-lookup thread ends when its resolver stops.
    base::net::StopNetworkThreads();
    EXPECT_EQ(base::net::internal::PoolLooperIfRunning(), nullptr);
    EXPECT_TRUE(base::threading::test::WaitUntil([] {
      base::net::DnsResolver::GetLocal()->Uninit();
      return base::net::test::ResolverThreads() == 0;
    }));
    return ThreadsOfThisProcess();
  }
};

TEST_F(KevdaStackThreadsTest, StopLeavesNoThreadOfTheStackRunning) {
  WriteDataStrings("true");
  const std::map<std::string, std::string> before = ThreadsBeforeTheStack();
  // A second round finds the threads the first one stopped startable again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    InitKevda(&OnSecondInstance);
    ASSERT_TRUE(RuntimeUp());
    UseTheNetwork();
    const std::string running = NewThreads(before);
    for (const char* name : {"ostrel.log", "kevda-main", "kevda-async1",
                             "net-pool", "dns-resolver"}) {
      EXPECT_NE(running.find(std::string(":") + name + " "), std::string::npos)
          << name << " in " << running;
    }
    UnInitKevda();
    ASSERT_FALSE(RuntimeUp());
    // A thread's entry can outlast its end by a moment.
    base::threading::test::WaitUntil([&] { return NewThreads(before).empty(); },
                                     5000);
    EXPECT_EQ(NewThreads(before), "");
  }
}

// A lookup made after the resolver stopped, while the services are torn
// down, starts a thread of its own: the stop ends that one too.
TEST_F(KevdaStackThreadsTest, ALookupDuringTheServicesStopLeavesNoThread) {
  WriteDataStrings("true");
  const std::map<std::string, std::string> before = ThreadsBeforeTheStack();
  kevda::RegisterService<kevda::LorvidBizService, LookingUpAtUnInit>();
  InitKevda(&OnSecondInstance);
  ASSERT_TRUE(RuntimeUp());
  UnInitKevda();
  kevda::RegisterLorvidServices();
  ASSERT_FALSE(RuntimeUp());
  base::threading::test::WaitUntil([&] { return NewThreads(before).empty(); },
                                   5000);
  EXPECT_EQ(NewThreads(before), "");
}

TEST_F(KevdaStartupTest, LoginTextThatIsNotJsonChangesNothingAndIsNotLogged) {
  KEVDALoginSucceed(nullptr);
  KEVDALoginSucceed("user:secret-name");
  const std::string text = log_.Text();
  EXPECT_EQ(log_.Count("invalid login info: "), 1u);
  EXPECT_EQ(text.find("secret-name"), std::string::npos);
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// Whatever the host hands over, the answer is 0 and the handle is never
// read: a page that faults on any access proves it.
TEST(SafeGlobalSizeTest, EveryHandleAnswersZeroUntouched) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* fenced =
      mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(fenced, MAP_FAILED);
  int plain = 42;
  void* const handles[] = {nullptr, &plain, fenced,
                           reinterpret_cast<void*>(uintptr_t{1})};
  for (void* handle : handles)
    EXPECT_EQ(SafeGlobalSize(handle), 0u) << handle;
  munmap(fenced, page);
}

}  // namespace
}  // namespace tv
