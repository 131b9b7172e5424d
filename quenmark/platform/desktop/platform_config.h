// The platform configuration store of the library: the data strings
// ("dkey_*") that the shell writes before it starts the library stack and
// that the library adds itself (device and build facts), the directory
// layout below the data root, the signed-in user's record with the listeners
// of login changes, listeners of single data strings, and the entry through
// which the shell's log lines reach the library log.
//
// Every data string written here is also handed to kevda
// (kevda::SetPlatformConfig); a read first asks the business layer (the
// "kCommon" business model, method 4), so that once the stack runs its value
// wins and is copied into the store.
//
// Threads: the shell reads and writes the store from several threads. Every
// member is guarded by a lock, every getter returns a copy, and listeners
// are called after the locks are released (so a listener may read the store, or
// register and remove listeners). The business layer's models are not
// thread-safe: only the thread bound with BindBusinessLayerToCurrentThread
// (the one that started the stack) asks them; reads on other threads answer
// from the store's own copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/variant/variant.h"
#include "kevda/util/named_listeners.h"

namespace tv {

enum class LoginStatus : int32_t {
  kLoggedIn = 1,
  kLoggedOut = 2,
  kUnauthenticated = 3,
};

class DesktopConfig {
 public:
  using LoginStatusListener =
      std::function<void(LoginStatus status, std::string_view user_id)>;
  using StringConfigListener = std::function<void(std::string_view value)>;

  // The process-wide store, made on first use and released with the base
  // library's scope singletons.
  static DesktopConfig* GetInstance();

  virtual ~DesktopConfig() = default;

  // Writes the device and build data strings (through SetDataString).
  virtual void Init() = 0;
  // Directories end with '/'; empty until "dkey_root_data_dir" (or
  // "dkey_temp_dir" for GetTempDir) has been written with a non-empty value.
  virtual std::string GetRootDataDir() = 0;
  virtual std::string GetLogDir() = 0;       // <root>/Global/Logs/
  virtual std::string GetDatabaseDir() = 0;  // <root>/Global/Database/
  virtual std::string GetCacheDir() = 0;     // <root>/Global/Caches/
  virtual void* GetLogHandler() = 0;
  virtual void SetLogHandler(void* handler) = 0;
  // The signed-in user's "user_id"; empty when nobody is signed in.
  virtual std::string GetUserId() = 0;
  virtual void SetDataString(std::string_view key, std::string_view value) = 0;
  // The business layer's non-empty value (copied into the store), else the
  // store's own, else empty.
  virtual std::string GetDataString(std::string_view key) = 0;
  // One line of the shell's log in the library log (no level filter of the
  // store's own; the logger keeps its). Shell levels 1..5 map to 7, 7, 6, 4,
  // 3; others to 6.
  virtual void Log(uint16_t level,
                   const char* file,
                   uint32_t line,
                   std::string_view message) = 0;
  virtual int GetInstanceId() = 0;  // always 1
  // Listeners are kept by name (a second one of a name replaces the first)
  // and called in the order of their names.
  virtual void SubscribeLoginStatusUpdate(std::string_view name,
                                          LoginStatusListener listener) = 0;
  virtual void UnSubscribeLoginStatusUpdate(std::string_view name) = 0;
  virtual void SubscribeStringConfigUpdate(std::string_view key,
                                           std::string_view name,
                                           StringConfigListener listener) = 0;
  virtual void UnSubscribeStringConfigUpdate(std::string_view key,
                                             std::string_view name) = 0;
  virtual std::string
  GetDynamicResourceDir() = 0;  // <root>/Global/DynamicResource/
  virtual std::string
  GetDynamicConfigDir() = 0;  // <root>/Global/DynamicConfig/
  virtual std::string GetTempDir() = 0;
  // A copy of the signed-in user's record; null when nobody is signed in.
  virtual base::variant::Variant GetUserInfo() = 0;
};

class DesktopConfigImpl : public DesktopConfig {
 public:
  // Tests make their own; the library uses GetInstance.
  DesktopConfigImpl();
  ~DesktopConfigImpl() override;
  DesktopConfigImpl(const DesktopConfigImpl&) = delete;
  DesktopConfigImpl& operator=(const DesktopConfigImpl&) = delete;

  void Init() override;
  std::string GetRootDataDir() override;
  std::string GetLogDir() override;
  std::string GetDatabaseDir() override;
  std::string GetCacheDir() override;
  void* GetLogHandler() override;
  void SetLogHandler(void* handler) override;
  std::string GetUserId() override;
  void SetDataString(std::string_view key, std::string_view value) override;
  // SetDataString's two halves: the value kept (readers see it from then
  // on, any thread), then applied to the library's settings and told to the
  // key's listeners (kevda's main looper once it runs).
  void StoreDataString(std::string_view key, std::string_view value);
  void ApplyDataString(std::string_view key, std::string_view value);
  std::string GetDataString(std::string_view key) override;
  void Log(uint16_t level,
           const char* file,
           uint32_t line,
           std::string_view message) override;
  int GetInstanceId() override;
  void SubscribeLoginStatusUpdate(std::string_view name,
                                  LoginStatusListener listener) override;
  void UnSubscribeLoginStatusUpdate(std::string_view name) override;
  void SubscribeStringConfigUpdate(std::string_view key,
                                   std::string_view name,
                                   StringConfigListener listener) override;
  void UnSubscribeStringConfigUpdate(std::string_view key,
                                     std::string_view name) override;
  std::string GetDynamicResourceDir() override;
  std::string GetDynamicConfigDir() override;
  std::string GetTempDir() override;
  base::variant::Variant GetUserInfo() override;

  // The user record becomes the parsed text (null when it is not JSON); the
  // listeners hear 1 and the user id.
  void OnUserLogin(std::string_view user_json);
  // The listeners hear 2 and the leaving user's id; then the record is
  // emptied (unless another login replaced it meanwhile).
  void OnUserLogout();
  // The listeners hear 3 and the user id; the record stays.
  void OnUserUnauthenticated();

  // Makes the calling thread the one that asks the business layer for data
  // strings; Unbind stops all asking.
  void BindBusinessLayerToCurrentThread();
  void UnbindBusinessLayer();

  // The business layer's value of `key` (empty when it has none or cannot be
  // asked); the tests' peer (platform_config_for_test.h) gives another.
  using CommonDataStringReader =
      std::function<bool(std::string_view key, std::string* value)>;

 private:
  friend class DesktopConfigTestPeer;
  static CommonDataStringReader ModelCommonDataStringReader();
  struct Dirs {
    std::string root;
    std::string temp;
    std::string log;
    std::string database;
    std::string cache;
    std::string dynamic_resource;
    std::string dynamic_config;
  };
  void InitChildDirs(const std::string& root);
  // False when the business layer could not be asked.
  bool GetCommonDataString(std::string_view key, std::string* value);
  std::string DirOf(std::string Dirs::*member);

  std::mutex lock_;
  Dirs dirs_;
  std::map<std::string, std::string, std::less<>> data_strings_;
  kevda::KeyedListeners<StringConfigListener> string_listeners_;
  std::atomic<void*> log_handler_{nullptr};
  kevda::SignedInUser<LoginStatus> user_;
  bool business_bound_ = false;
  std::thread::id business_thread_;
  // The "kCommon" business model's, unless the tests' peer gave another.
  CommonDataStringReader common_reader_;
};

// "dkey_kevda_build_time": decimal Unix seconds as local "%Y-%m-%d
// %H:%M:%S"; a text that is not such a number stays as it is.
std::string FormatBuildTime(const std::string& unix_seconds);

// Installs the crash agent's view of the process-wide store (idempotent).
void InstallCrashAgentConfig();

}  // namespace tv

// The exports of the store. Texts are NUL-terminated UTF-8; null keys are
// ignored, null values read as empty text. No exception leaves them.
extern "C" {

struct LogEventRecord {
  const char* key;
  const char* value;
};

__attribute__((visibility("default"))) void SetDataString(const char* key,
                                                          const char* value);
// Never null. The text belongs to the calling thread and stays valid until
// the same thread reads the same key again (or ends); copy it.
__attribute__((visibility("default"))) const char* GetDataString(
    const char* key);
__attribute__((visibility("default"))) void KEVDASetPlatformConfig(
    const char* key,
    const char* value);
// Also tell kevda's common business service, when it runs (not for
// unauthenticated).
__attribute__((visibility("default"))) void OnUserLogin(const char* user_json);
__attribute__((visibility("default"))) void OnUserLogout();
__attribute__((visibility("default"))) void OnUserUnauthenticated();
__attribute__((visibility("default"))) void RegisterLogHandler(void* handler);
__attribute__((visibility("default"))) void WriteLog(uint16_t level,
                                                     const char* file,
                                                     uint32_t line,
                                                     const char* message);
// Records nothing.
__attribute__((visibility("default"))) void LogEvent(
    const void* reserved1,
    const void* reserved2,
    const LogEventRecord* records,
    uint32_t count);

}  // extern "C"
