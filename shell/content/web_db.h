// The shell's key-value stores, files of the library's key-value model:
//   common store      GlobalDatabase/common, opened once at start-up
//                     (init_common_db) and kept for the process;
//   per-user store    UserDatabase(<user>)/web_db, which follows the
//                     signed-in user: the first per-user call after the user
//                     changed opens the new user's store and closes the old;
//   global web store  GlobalDatabase/web_db, the pages' store that is not
//                     per user, opened at its first use.
// Keys and values are texts; a value may not hold a NUL. Reading a missing
// key gives the empty text. Any thread; each store's lock is held for one
// model call, or for the caller's short sequence on a locked store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/shell_error.h"
#include "util/poisoned_lock.h"

namespace tavelin::content {

// One open store; closing it (a failure is ignored) when destroyed.
class KVStorage {
 public:
  explicit KVStorage(uint64_t handle) : handle_(handle) {}
  KVStorage(KVStorage&& other) noexcept;
  KVStorage& operator=(KVStorage&& other) noexcept;
  KVStorage(const KVStorage&) = delete;
  KVStorage& operator=(const KVStorage&) = delete;
  ~KVStorage();

  uint64_t handle() const { return handle_.value_or(0); }

  ShellResult<std::string> get(std::string_view key) const;
  // InvalidParam (nothing written) for a value with a NUL or not UTF-8.
  ShellResult<void> set(std::string_view key, std::string_view value) const;
  bool contains(std::string_view key) const;
  ShellResult<void> remove(std::string_view key) const;

 private:
  std::optional<uint64_t> handle_;
};

// A cell of a store that may not be open yet.
using StoreCell = util::PoisonedLock<std::optional<KVStorage>>;
using LockedStore = StoreCell::Guard;

// Opens the common store. InitFailed "common db init failed" when it is
// open already (the first store stays); otherwise the opening's error.
ShellResult<void> init_common_db();
// InvalidParam while it is not open or its lock is poisoned.
ShellResult<LockedStore> lock_global_kv_store();
ShellResult<std::string> global_kv_get(std::string_view key);
ShellResult<void> global_kv_set(std::string_view key, std::string_view value);
ShellResult<bool> global_kv_contains(std::string_view key);

// Opens UserDatabase(user_id)/web_db, making its folder.
ShellResult<KVStorage> open_user_db(const std::string& user_id);
// The per-user store of the user signed in now (user_info's
// get_now_state_user_id), switched when the user changed. When the store
// cannot be opened the call fails with the logged error, and the next call
// tries again.
ShellResult<LockedStore> lock_user_db();
ShellResult<std::string> user_kv_get(std::string_view key);
ShellResult<void> user_kv_set(std::string_view key, std::string_view value);

// The pages' global web store, opened at first use (tried again after a
// failure).
ShellResult<LockedStore> lock_global_web_db();

}  // namespace tavelin::content
