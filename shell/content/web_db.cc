#include "content/web_db.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "bridge/zkv.h"
#include "log/shell_log.h"
#include "path/path.h"
#include "user_info/user_info.h"

namespace tavelin::content {

namespace web_db_internal {
namespace {

constexpr char kLogFile[] = "content/web_db";

// Opens `file` in the folder of `kind`, creating the folder first.
ShellResult<KVStorage> OpenStoreFile(path::AppDirKind kind,
                                     const std::string& user_id,
                                     const char* file) {
  ShellResult<std::string> folder = path::resolve_app_dir(kind, user_id);
  if (!folder)
    return ShellError::InvalidParam();
  const std::filesystem::path store =
      std::filesystem::path(folder.value()) / file;
  const std::filesystem::path parent = store.parent_path();
  if (parent.empty()) {
    if (kind == path::AppDirKind::kGlobalDatabase)
      return ShellError::InvalidParam();
    return ShellError::InvalidParamWithNameValue("db_path", store.string());
  }
  std::error_code error;
  if (!std::filesystem::exists(parent, error)) {
    std::filesystem::create_directories(parent, error);
    if (error && !std::filesystem::is_directory(parent)) {
      return ShellError::InitFailed("Failed to create directory " +
                                    parent.string() + ": " + error.message());
    }
  }
  ShellResult<uint64_t> handle = bridge::zkv_create(store.string());
  if (!handle)
    return handle.error();
  return KVStorage(handle.value());
}

StoreCell& CommonCell() {
  static StoreCell cell;
  return cell;
}

// The user whose store the per-user cell holds ("0" at first).
util::PoisonedLock<std::string>& UserIdCell() {
  static util::PoisonedLock<std::string> cell("0");
  return cell;
}

StoreCell& UserStoreCell() {
  static StoreCell cell;
  return cell;
}

StoreCell& GlobalWebCell() {
  static StoreCell cell;
  return cell;
}

ShellResult<LockedStore> LockOpen(StoreCell& cell) {
  std::optional<LockedStore> guard = cell.lock();
  if (!guard || !**guard)
    return ShellError::InvalidParam();
  return std::move(*guard);
}

}  // namespace
}  // namespace web_db_internal

KVStorage::KVStorage(KVStorage&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)) {}

KVStorage& KVStorage::operator=(KVStorage&& other) noexcept {
  if (this != &other) {
    if (handle_)
      (void)bridge::zkv_close(*handle_);
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

KVStorage::~KVStorage() {
  if (handle_)
    (void)bridge::zkv_close(*handle_);
}

ShellResult<std::string> KVStorage::get(std::string_view key) const {
  return bridge::zkv_get_value(handle(), key);
}

ShellResult<void> KVStorage::set(std::string_view key,
                                 std::string_view value) const {
  return bridge::zkv_set_value(handle(), key, value);
}

bool KVStorage::contains(std::string_view key) const {
  return bridge::zkv_contains(handle(), key);
}

ShellResult<void> KVStorage::remove(std::string_view key) const {
  return bridge::zkv_remove(handle(), key);
}

ShellResult<void> init_common_db() {
  // Checked before opening: the library answers a second open of one file
  // with the same handle, so closing a second store would close the first.
  // A poisoned cell holds a store all the same: it is never replaced.
  LockedStore guard = web_db_internal::CommonCell().lock_ignoring_poison();
  if (*guard)
    return ShellError::InitFailed("common db init failed");
  ShellResult<KVStorage> store = web_db_internal::OpenStoreFile(
      path::AppDirKind::kGlobalDatabase, {}, "common");
  if (!store)
    return store.error();
  *guard = std::move(store).value();
  return {};
}

ShellResult<LockedStore> lock_global_kv_store() {
  return web_db_internal::LockOpen(web_db_internal::CommonCell());
}

ShellResult<std::string> global_kv_get(std::string_view key) {
  ShellResult<LockedStore> store = lock_global_kv_store();
  if (!store)
    return store.error();
  return (*store.value())->get(key);
}

ShellResult<void> global_kv_set(std::string_view key, std::string_view value) {
  ShellResult<LockedStore> store = lock_global_kv_store();
  if (!store)
    return store.error();
  return (*store.value())->set(key, value);
}

ShellResult<bool> global_kv_contains(std::string_view key) {
  ShellResult<LockedStore> store = lock_global_kv_store();
  if (!store)
    return store.error();
  return (*store.value())->contains(key);
}

ShellResult<KVStorage> open_user_db(const std::string& user_id) {
  return web_db_internal::OpenStoreFile(path::AppDirKind::kUserDatabase,
                                        user_id, "web_db");
}

ShellResult<LockedStore> lock_user_db() {
  std::optional<std::string> stored;
  {
    std::optional<util::PoisonedLock<std::string>::Guard> id =
        web_db_internal::UserIdCell().lock();
    if (id)
      stored = **id;
  }
  const std::string now = user_info::get_now_state_user_id();
  if (stored) {
    log::shell_log(
        log::kDebug, web_db_internal::kLogFile,
        "check_user now_user_id:" + now + ", stored_user_id:" + *stored);
    if (*stored == now) {
      std::optional<LockedStore> guard =
          web_db_internal::UserStoreCell().lock();
      if (!guard)
        return ShellError::InvalidParam();
      if (**guard)
        return std::move(*guard);
      // The store of this user never opened: try again below.
    }
  }
  ShellResult<KVStorage> opened = open_user_db(now);
  if (!opened) {
    log::shell_log(log::kError, web_db_internal::kLogFile,
                   "Failed to initialize KVStorage with userid " + now + ": " +
                       opened.error().Display());
    return opened.error();
  }
  {
    std::optional<util::PoisonedLock<std::string>::Guard> id =
        web_db_internal::UserIdCell().lock();
    if (!id)
      return ShellError::InitFailed("user db lock failed");
    **id = now;
  }
  {
    std::optional<LockedStore> guard = web_db_internal::UserStoreCell().lock();
    if (!guard)
      return ShellError::InitFailed("db lock failed");
    **guard = std::move(opened).value();  // the previous store closes
  }
  log::shell_log(log::kInfo, web_db_internal::kLogFile,
                 "Initialized new DB for user: " + now);
  return web_db_internal::LockOpen(web_db_internal::UserStoreCell());
}

ShellResult<std::string> user_kv_get(std::string_view key) {
  ShellResult<LockedStore> store = lock_user_db();
  if (!store)
    return store.error();
  return (*store.value())->get(key);
}

ShellResult<void> user_kv_set(std::string_view key, std::string_view value) {
  ShellResult<LockedStore> store = lock_user_db();
  if (!store)
    return store.error();
  return (*store.value())->set(key, value);
}

ShellResult<LockedStore> lock_global_web_db() {
  std::optional<LockedStore> guard = web_db_internal::GlobalWebCell().lock();
  if (!guard)
    return ShellError::InvalidParam();
  if (!**guard) {
    ShellResult<KVStorage> opened = web_db_internal::OpenStoreFile(
        path::AppDirKind::kGlobalDatabase, {}, "web_db");
    if (!opened) {
      log::shell_log(
          log::kError, web_db_internal::kLogFile,
          "Failed to open the global web store: " + opened.error().Display());
      return opened.error();
    }
    **guard = std::move(opened).value();
  }
  return std::move(*guard);
}

}  // namespace tavelin::content
