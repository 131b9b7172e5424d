/*
 * Keeps configuration strings in a mutex-guarded map and lets two of them, the data root and the
 * temp directory, also drive the directory layout and the log setup. A write has two halves,
 * storing and applying: the C++ entry runs them back to back, while the exported one stores on the
 * caller's thread and posts the other to the main looper. A read asks the business model first
 * when made on the bound thread and otherwise answers from the map. Login state lives in a
 * separate member with its own listeners. The C exports at the end wrap the process-wide instance
 * and turn exceptions into log lines.
 */
#include "quenmark/platform/desktop/platform_config.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/util/desktop_platform_config.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/platform/desktop/crash_agent.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"
#include "util/system/system.h"

namespace tv {

namespace {

constexpr char kRootDataDirKey[] = "dkey_root_data_dir";
constexpr char kTempDirKey[] = "dkey_temp_dir";
constexpr char kHasDevtoolsKey[] = "dkey_has_devtools";
constexpr char kBuildTimePlaceholder[] = "{VORN_JOB_TIME}";
// A commit text shorter than this is kept whole, because substr from position 0 clamps the length.
constexpr size_t kShortCommitLength = 9;

// What may be shown of a data string in a log line.
std::string Shown(std::string_view key, std::string_view value) {
  // Masking affects the log text alone; the caller of GetDataString still gets the full value.
  return kevda::IsIdentifyingKey(key) ? kevda::MaskIdentifyingValue(value)
                                      : std::string(value);
}

// Asks the "kCommon" business model (method 4) for the data string; false
// when the model cannot be found or refuses.
bool ReadCommonModelDataString(std::string_view key, std::string* value) {
  kevda::ModelProvider* provider = GetAppModuleRuntime()->GetBizModelProvider();
  if (provider == nullptr)
    return false;
  // The cast yields null both for a missing model and for one that is not a BaseModel, so a single
  // test covers both.
  auto* model = dynamic_cast<kevda::BaseModel*>(provider->ModelOf("kCommon"));
  if (model == nullptr)
    return false;
  kevda::Variant args;
  args.Set("key", kevda::Variant(std::string(key)));
  kevda::Variant result;
  if (!model->Call(4, &args, &result))
    return false;
  *value = result.GetString("value");
  // True means the model answered, even with an empty text; GetDataString treats such an answer as
  // no value and falls back to the map.
  return true;
}

}  // namespace

// ---- Process-wide instance.

namespace {

// The slot's flag serves as a spin lock for making and releasing the store, and its instance
// pointer is read without that lock on the fast path.
base::ScopeSingletonContext g_config_slot;

// Detaches the pointer under the flag and deletes after letting go of it, so the destructor does
// not run while other threads spin. A GetInstance call that comes later finds null and makes a new
// store. Pointers handed out earlier dangle from here on, which is why the crash agent's adapter
// fetches the instance anew on each call.
void ReleaseConfig(base::ScopeSingletonContext* slot) {
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* config = static_cast<DesktopConfig*>(
      std::atomic_ref<void*>(slot->instance)
          .exchange(nullptr, std::memory_order_acq_rel));
  slot->flag.store(0, std::memory_order_release);
  delete config;
}

}  // namespace

// Double-checked creation: the acquire load pairs with the release store below, so a thread that
// sees the pointer also sees the finished object. Threads that find null compete for the flag and
// look again, because another one may have made the store while they were spinning.
DesktopConfig* DesktopConfig::GetInstance() {
  base::ScopeSingletonContext* slot = &g_config_slot;
  if (auto* made =
          static_cast<DesktopConfig*>(std::atomic_ref<void*>(slot->instance)
                                          .load(std::memory_order_acquire)))
    return made;
  bool made_now = false;
  while (slot->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  // Relaxed is enough here: the pointer changes only under the flag, and taking the flag with
  // acquire already makes the previous holder's write visible.
  auto* config = static_cast<DesktopConfig*>(
      std::atomic_ref<void*>(slot->instance).load(std::memory_order_relaxed));
  if (config == nullptr) {
    config = new DesktopConfigImpl();
    std::atomic_ref<void*>(slot->instance)
        .store(config, std::memory_order_release);
    base::RegisterScopeSingleton(slot, &ReleaseConfig);
    made_now = true;
  }
  slot->flag.store(0, std::memory_order_release);
  // Runs after the flag is released. The slot is already filled by then, so a nested GetInstance
  // call would return on the fast path instead of making a second store.
  if (made_now)
    InstallCrashAgentConfig();
  return config;
}

// ---- DesktopConfigImpl.

DesktopConfigImpl::DesktopConfigImpl()
    : common_reader_(&ReadCommonModelDataString) {}

// Gives class members and friends outside this source file the same reader the constructor
// installs; the function itself sits in an unnamed namespace.
DesktopConfigImpl::CommonDataStringReader
DesktopConfigImpl::ModelCommonDataStringReader() {
  return &ReadCommonModelDataString;
}
DesktopConfigImpl::~DesktopConfigImpl() = default;

// None of these keys is one of the two directory keys, so Init changes no directory. Each pair
// takes the full SetDataString path and so reaches kevda and the key's listeners too.
void DesktopConfigImpl::Init() {
  const BuildInfo& build = GetBuildInfo();
  const std::pair<const char*, std::string> strings[] = {
      {"dkey_instance_id", std::to_string(GetInstanceId())},
      {"dkey_manufacture", util::deviceinfo::GetManufacture()},
      {"dkey_device_model", util::deviceinfo::GetDeviceModel()},
      {"dkey_os_version", util::deviceinfo::GetOSVersion()},
      {"dkey_device_name", util::deviceinfo::GetDeviceName()},
      {"dkey_device_id", util::deviceinfo::GetUniqueDeviceId()},
      {"dkey_sys_current_language", util::system::GetSystemLanguage()},
      {"dkey_kevda_vorn_repo_branch", build.branch},
      {"dkey_kevda_commit", build.commit.substr(0, kShortCommitLength)},
      {"dkey_kevda_build_time", FormatBuildTime(build.build_time)},
      {"dkey_kevda_vorn_build_id", build.build_id},
      {"dkey_kevda_vorn_build_number", build.build_number},
      {"dkey_kevda_vorn_job_id", build.job_id},
      {"dkey_kevda_vorn_build_url", build.build_page},
  };
  for (const auto& [key, value] : strings)
    SetDataString(key, value);
}

// The member pointer picks the field, so all directory getters share one locked copy. The copy
// matters because InitChildDirs may replace the whole struct at any moment.
std::string DesktopConfigImpl::DirOf(std::string Dirs::*member) {
  std::lock_guard hold(lock_);
  return dirs_.*member;
}

std::string DesktopConfigImpl::GetRootDataDir() {
  return DirOf(&Dirs::root);
}
std::string DesktopConfigImpl::GetLogDir() {
  return DirOf(&Dirs::log);
}
std::string DesktopConfigImpl::GetDatabaseDir() {
  return DirOf(&Dirs::database);
}
std::string DesktopConfigImpl::GetCacheDir() {
  return DirOf(&Dirs::cache);
}
std::string DesktopConfigImpl::GetDynamicResourceDir() {
  return DirOf(&Dirs::dynamic_resource);
}
std::string DesktopConfigImpl::GetDynamicConfigDir() {
  return DirOf(&Dirs::dynamic_config);
}
std::string DesktopConfigImpl::GetTempDir() {
  return DirOf(&Dirs::temp);
}

void* DesktopConfigImpl::GetLogHandler() {
  return log_handler_.load(std::memory_order_acquire);
}

// The earlier pointer is dropped without being freed; whoever registered it keeps ownership.
void DesktopConfigImpl::SetLogHandler(void* handler) {
  log_handler_.exchange(handler, std::memory_order_acq_rel);
}

int DesktopConfigImpl::GetInstanceId() {
  return 1;
}

std::string DesktopConfigImpl::GetUserId() {
  return user_.UserId();
}

base::variant::Variant DesktopConfigImpl::GetUserInfo() {
  return user_.Info();
}

// Storing comes first so that a listener reading the map during the second half already finds the
// new value.
void DesktopConfigImpl::SetDataString(std::string_view key,
                                      std::string_view value) {
  StoreDataString(key, value);
  ApplyDataString(key, value);
}

// The lock is held just for the map update. It must be free again before InitChildDirs, which
// takes it both through GetDataString and directly; std::mutex is not recursive, so holding it
// across that call would deadlock.
void DesktopConfigImpl::StoreDataString(std::string_view key,
                                        std::string_view value) {
  {
    std::lock_guard hold(lock_);
    auto it = data_strings_.find(key);
    if (it == data_strings_.end())
      data_strings_.emplace(std::string(key), std::string(value));
    else
      it->second.assign(value);
  }
  // An empty value is stored like any other but leaves the current directories as they are.
  if (key == kRootDataDirKey && !value.empty()) {
    InitChildDirs(util::file::EnsureDirPathWithSlash(std::string(value)));
  } else if (key == kTempDirKey && !value.empty()) {
    std::string temp = util::file::EnsureDirPathWithSlash(std::string(value));
    {
      std::lock_guard hold(lock_);
      dirs_.temp = temp;
    }
    // Disk work is done outside the lock, so GetTempDir can briefly return a path that has not
    // been created yet.
    util::file::EnsureDirExist(temp);
  }
}

// There is no comparison with the earlier value: setting the same text twice goes to kevda and to
// the listeners twice.
void DesktopConfigImpl::ApplyDataString(std::string_view key,
                                        std::string_view value) {
  kevda::SetPlatformConfig(key, value);
  string_listeners_.Notify(key, value);
}

// Expects a root ending in a slash and must be called without lock_ held. With root "/data/" the
// log directory becomes "/data/Global/Logs/". Writing the root key again rebuilds the layout and
// points the log at the new place.
void DesktopConfigImpl::InitChildDirs(const std::string& root) {
  std::string global = util::file::MakeChildDirPath(root, "Global");
  // Read once, at this moment, and compared exactly with "true". The devtools string therefore has
  // to be written before the root directory; setting it afterwards does not change the log setup
  // until the root is written again.
  bool devtools = GetDataString(kHasDevtoolsKey) == "true";
  Dirs dirs;
  dirs.root = root;
  dirs.cache = util::file::MakeChildDirPath(global, "Caches");
  dirs.database = util::file::MakeChildDirPath(global, "Database");
  dirs.log = util::file::MakeChildDirPath(global, "Logs");
  dirs.dynamic_resource =
      util::file::MakeChildDirPath(global, "DynamicResource");
  dirs.dynamic_config = util::file::MakeChildDirPath(global, "DynamicConfig");
  {
    std::lock_guard hold(lock_);
    // The struct is replaced as a whole, so the temp path is carried over first. Without this,
    // writing the root after the temp directory would blank the latter.
    dirs.temp = dirs_.temp;
    dirs_ = dirs;
  }
  for (const std::string* dir :
       {&dirs.cache, &dirs.database, &dirs.log, &dirs.dynamic_resource,
        &dirs.dynamic_config}) {
    // The directories are created before SetLogDir below, so the logger is pointed at a path that
    // was prepared first.
    util::file::EnsureDirExist(*dir);
  }
  if (devtools) {
    base::log::SetLogPrintf(true);
    base::log::SetEncrytCompress(false);
  } else {
    base::log::SetLogPrintf(false);
  }
  base::log::SetLogPrefix("tavelin");
  base::log::SetLogSuffix(".dwelp");
  base::log::SetLogDir(dirs.log);
  KLOG(6) << "Pre initialization of logs completed";
}

// Suppose the map holds "a" and the model answers "b": the bound thread gets "b" and the map is
// updated, so other threads read "b" from then on. A key stored with empty text returns empty
// without the "not exist" log line, which is reserved for keys absent from the map.
std::string DesktopConfigImpl::GetDataString(std::string_view key) {
  std::string common;
  GetCommonDataString(key, &common);
  // Emptiness decides, not the returned bool, so an empty model answer never wipes a stored value.
  if (!common.empty()) {
    {
      std::lock_guard hold(lock_);
      auto it = data_strings_.find(key);
      // Written straight into the map rather than through StoreDataString: a value from the model
      // neither moves directories nor notifies listeners.
      if (it == data_strings_.end())
        data_strings_.emplace(std::string(key), common);
      else
        it->second = common;
    }
    KLOG(6) << "GetDataString, key:" << key << ",value:" << Shown(key, common);
    return common;
  }
  {
    std::lock_guard hold(lock_);
    auto it = data_strings_.find(key);
    if (it != data_strings_.end())
      return it->second;
  }
  KLOG(6) << "GetDataString, key:" << key << ",value is not exist";
  return std::string();
}

bool DesktopConfigImpl::GetCommonDataString(std::string_view key,
                                            std::string* value) {
  value->clear();
  CommonDataStringReader reader;
  bool bound;
  bool on_bound_thread;
  {
    std::lock_guard hold(lock_);
    // Copied under the lock and called after it is released, so a slow model call does not block
    // other threads and the reader may itself use the store.
    reader = common_reader_;
    bound = business_bound_;
    on_bound_thread = bound && business_thread_ == std::this_thread::get_id();
  }
  // While the business layer runs, other threads read the store's copy,
  // which the bound thread's reads keep current.
  if (bound && !on_bound_thread)
    return false;
  bool ok = false;
  // Before any thread is bound, and after unbinding, the reader is skipped and the read takes the
  // failure path below.
  if (on_bound_thread) {
    ok = reader(key, value);
  }
  if (!ok) {
    // The reader may have written something before it failed. GetDataString looks only at the
    // text, so leftovers would pass for a real value.
    value->clear();
    KLOG(4) << "set failed,maybe service init failed, use temp cache";
  }
  return ok;
}

void DesktopConfigImpl::Log(uint16_t level,
                            const char* file,
                            uint32_t line,
                            std::string_view message) {
  int32_t logger_level;
  switch (level) {
    case 1:
    case 2:
      logger_level = 7;
      break;
    case 3:
      logger_level = 6;
      break;
    case 4:
      logger_level = 4;
      break;
    case 5:
      logger_level = 3;
      break;
    default:
      // An unknown level such as 0 or 9 gives two lines: this notice, then the message itself at
      // level 6.
      KLOG(1) << "unrecognized log level.";
      logger_level = 6;
      break;
  }
  // The shell has filtered already: no level test here.
  __logwriter(logger_level, std::string(file != nullptr ? file : ""),
              static_cast<int32_t>(line), std::string("function"),
              base::log::PrintLog, 1024)
      << message;
}

void DesktopConfigImpl::SubscribeLoginStatusUpdate(
    std::string_view name,
    LoginStatusListener listener) {
  user_.Subscribe(name, std::move(listener));
}

void DesktopConfigImpl::UnSubscribeLoginStatusUpdate(std::string_view name) {
  user_.Unsubscribe(name);
}

void DesktopConfigImpl::SubscribeStringConfigUpdate(
    std::string_view key,
    std::string_view name,
    StringConfigListener listener) {
  KLOG(6) << "subscribe string config update: " << key;
  string_listeners_.Add(key, name, std::move(listener));
}

void DesktopConfigImpl::UnSubscribeStringConfigUpdate(std::string_view key,
                                                      std::string_view name) {
  KLOG(6) << "unsubscribe string config update: " << key;
  string_listeners_.Remove(key, name);
}

void DesktopConfigImpl::OnUserLogin(std::string_view user_json) {
  user_.Login(user_json);
}

void DesktopConfigImpl::OnUserLogout() {
  user_.Logout();
}

void DesktopConfigImpl::OnUserUnauthenticated() {
  KLOG(6) << "user unauthenticated";
  user_.Notify(LoginStatus::kUnauthenticated, user_.UserId());
}

// A later call from another thread takes the binding over. Flag and id change under one lock, so a
// reader never sees the flag paired with an older id.
void DesktopConfigImpl::BindBusinessLayerToCurrentThread() {
  std::lock_guard hold(lock_);
  business_bound_ = true;
  business_thread_ = std::this_thread::get_id();
}

// A read that has already passed its check still finishes its model call. Unbinding on the bound
// thread itself avoids overlapping with one, since the model is asked on that thread alone.
void DesktopConfigImpl::UnbindBusinessLayer() {
  std::lock_guard hold(lock_);
  business_bound_ = false;
  business_thread_ = std::thread::id();
}

// ---- Free functions.

std::string FormatBuildTime(const std::string& unix_seconds) {
  // The empty text needs this test: the digit loop would let it through and strtoll would turn it
  // into 0, showing the 1970 epoch as the build time.
  if (unix_seconds == kBuildTimePlaceholder || unix_seconds.empty())
    return unix_seconds;
  // Stricter than strtoll, which accepts leading blanks and signs: " 12", "-5" and "12a" come back
  // unchanged. It also means that the end pointer needs no check afterwards.
  for (char c : unix_seconds) {
    if (c < '0' || c > '9')
      return unix_seconds;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a failed parse. A run of 20 nines ends up here with ERANGE and is returned
  // as text.
  errno = 0;
  char* end = nullptr;
  long long seconds = std::strtoll(unix_seconds.c_str(), &end, 10);
  if (errno != 0)
    return unix_seconds;
  std::time_t time = static_cast<std::time_t>(seconds);
  // The result depends on the machine's time zone: "86400" gives "1970-01-02 00:00:00" in UTC and
  // another hour elsewhere. Conversion fails when the year does not fit an int, and the input is
  // then kept.
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr)
    return unix_seconds;
  // A four-digit year needs 19 characters plus the terminator, and even a ten-digit year fits.
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return n == 0 ? unix_seconds : std::string(buffer, n);
}

namespace {

// The crash agent's view of the store. Holds nothing: every call goes to the
// process-wide store, so it can never outlive what it reads.
class StoreCrashAgentConfig : public CrashAgentConfig {
 public:
  // Uses the normal read path, so a call on the bound thread asks the business model too and may
  // refresh the map.
  std::string GetDataString(const std::string& key) override {
    return DesktopConfig::GetInstance()->GetDataString(key);
  }
  std::string GetLogDir() override {
    return DesktopConfig::GetInstance()->GetLogDir();
  }
  // The agent's interface takes the status as a plain int, so it hears 1 for login, 2 for logout
  // and 3 for unauthenticated. Changing the enum's values changes what it receives.
  void SubscribeLoginStatusUpdate(const std::string& name,
                                  LoginListener listener) override {
    DesktopConfig::GetInstance()->SubscribeLoginStatusUpdate(
        name, [listener = std::move(listener)](LoginStatus status,
                                               std::string_view user_id) {
          listener(static_cast<int>(status), user_id);
        });
  }
  void SubscribeStringConfigUpdate(const std::string& key,
                                   const std::string& name,
                                   StringListener listener) override {
    DesktopConfig::GetInstance()->SubscribeStringConfigUpdate(
        key, name, std::move(listener));
  }
};

}  // namespace

// The static is initialized once even with concurrent callers, and later calls pass the same
// pointer again. Making the adapter does not touch the store.
void InstallCrashAgentConfig() {
  // Never destroyed: the agent may read through it until the process ends.
  static StoreCrashAgentConfig* const adapter = new StoreCrashAgentConfig();
  SetCrashAgentConfig(adapter);
}

}  // namespace tv

// ---- Exports.

namespace {

// The downcast holds because GetInstance creates nothing but DesktopConfigImpl. The exports need
// it for members that the interface lacks, such as StoreDataString and OnUserLogin.
tv::DesktopConfigImpl* Store() {
  return static_cast<tv::DesktopConfigImpl*>(tv::DesktopConfig::GetInstance());
}

// Constructing a string_view from a null pointer is undefined, hence the test.
std::string_view TextOf(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Runs `body`; an exception stops at the export.
template <typename F>
void Guarded(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    KLOG(3) << what << " failed: " << e.what();
  } catch (...) {
    KLOG(3) << what << " failed";
  }
}

// Runs `body` on kevda's main looper and returns once it has run there:
// what it changes is the services' state, which lives on that looper, and
// the caller's next call must find the change applied.
template <typename F>
void GuardedOnMainLooper(const char* what, F&& body) {
  // Capturing by reference works because the caller stays blocked until the task has run. The
  // guard sits inside the task, so an exception is caught on the looper's thread. A thread the
  // main looper is itself waiting on must not come through here, or both would wait forever.
  tv::RunOnMainLooperAndWait(FROM_HERE, [what, &body] { Guarded(what, body); });
}

}  // namespace

extern "C" {

void SetDataString(const char* key, const char* value) {
  if (key == nullptr)
    return;
  // Kept at once, so that the caller's next read finds it. The library's
  // side is applied on its main looper, in the order the values were set,
  // and the caller does not wait for it: the shell sets values from its
  // window thread, which the main looper may be waiting on.
  std::string name(key);
  // Both texts are copied because the posted task runs after this call may have returned, when the
  // caller's buffers can be gone.
  std::string text(TextOf(value));
  Guarded("SetDataString", [&] { Store()->StoreDataString(name, text); });
  // The strings are moved into the task, so this has to follow the storing step that still reads
  // them. The task carries its own guard, as the one above no longer covers it, and it is posted
  // even when storing failed.
  tv::PostToMainLooper(
      FROM_HERE, [name = std::move(name), text = std::move(text)] {
        Guarded("SetDataString", [&] { Store()->ApplyDataString(name, text); });
      });
}

const char* GetDataString(const char* key) {
  // One text per key and thread: another thread's write cannot free it.
  thread_local std::map<std::string, std::string, std::less<>> texts;
  static const char kEmpty[] = "";
  if (key == nullptr)
    return kEmpty;
  const char* answer = kEmpty;
  Guarded("GetDataString", [&] {
    // Read into a local first: if this throws, the thread's earlier text for the key stays intact
    // and the caller gets the empty constant.
    std::string value = Store()->GetDataString(key);
    auto it = texts.find(std::string_view(key));
    if (it == texts.end())
      it = texts.emplace(std::string(key), std::string()).first;
    it->second = std::move(value);
    // Map nodes do not move on insertion, so pointers returned for other keys survive; only the
    // text of this key was replaced.
    answer = it->second.c_str();
  });
  return answer;
}

// Goes past the store: the value reaches kevda's settings, but GetDataString does not find it in
// the map and string listeners are not told. The key needs no copy because the caller waits.
void KEVDASetPlatformConfig(const char* key, const char* value) {
  if (key == nullptr)
    return;
  GuardedOnMainLooper("KEVDASetPlatformConfig",
                      [&] { kevda::SetPlatformConfig(key, TextOf(value)); });
}

void OnUserLogin(const char* user_json) {
  GuardedOnMainLooper("OnUserLogin", [&] {
    std::string text(TextOf(user_json));
    // The store is updated before the hook runs, so a service that asks for the user from its
    // login hook meets the new record. Both share one guard: if the store throws, the hook is
    // skipped.
    Store()->OnUserLogin(text);
    if (auto login = kevda::GetRuntimeHooks().common_user_login)
      login(text);
  });
}

void OnUserLogout() {
  GuardedOnMainLooper("OnUserLogout", [&] {
    // Listeners are told through the store first and the service's hook follows; an unset hook is
    // simply passed over.
    Store()->OnUserLogout();
    if (auto logout = kevda::GetRuntimeHooks().common_user_logout)
      logout();
  });
}

void OnUserUnauthenticated() {
  GuardedOnMainLooper("OnUserUnauthenticated",
                      [&] { Store()->OnUserUnauthenticated(); });
}

// Needs no trip to the main looper, as the pointer is atomic and stands apart from the services'
// state.
void RegisterLogHandler(void* handler) {
  Guarded("RegisterLogHandler", [&] { Store()->SetLogHandler(handler); });
}

void WriteLog(uint16_t level,
              const char* file,
              uint32_t line,
              const char* message) {
  // Runs on the calling thread, so a log line does not wait for the main looper. Log reads none of
  // the store's fields and takes no store lock.
  Guarded("WriteLog",
          [&] { Store()->Log(level, file, line, TextOf(message)); });
}

void LogEvent(const void* reserved1,
              const void* reserved2,
              const LogEventRecord* records,
              uint32_t count) {
  // Events are not recorded here.
  (void)reserved1;
  (void)reserved2;
  (void)records;
  (void)count;
}

}  // extern "C"
