// Who is signed in, kept across starts.
//
// The login information (the server's JSON object; "mv_user" is the user
// id, "mv_token" the session token) is stored under "auth" in the store
// GlobalDatabase/tv_au_inf, sealed: Base64 of the version byte 1, a fresh
// 12-byte nonce, the AES-256-GCM cipher text of the compact JSON and its
// tag, under a key derived (HKDF-SHA-256) from this user's device key. A
// value that does not open reads as nobody signed in. Without a device key
// nothing is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "content/web_db.h"
#include "util/poisoned_lock.h"

namespace tavelin::user_info {

using InfoStore = util::PoisonedLock<content::KVStorage>;

struct UserInfo {
  // Absent while nobody is signed in.
  std::optional<std::string> user_id;
  std::shared_ptr<InfoStore> store;
};

// Opens the store and reads the signed-in user's id from it.
ShellResult<UserInfo> open_user_info();
// Seals and stores the login information and takes its user id.
// InvalidParam (nothing stored) when it is not an object with a text
// "mv_user"; Io when it could not be sealed or stored. The user id stays
// cleared on any failure.
ShellResult<void> save_login_user_info(UserInfo& info,
                                       const base::json::JsonValue& login);
// Removes the stored login and the id; "code" 1 in `args` reports a
// refused session, anything else an ordinary logout.
ShellResult<void> remove_user_auth(UserInfo& info,
                                   const base::json::JsonValue& args);
// The stored login information; none when nothing readable is stored.
std::optional<base::json::JsonValue> load_user_info(const UserInfo& info);

// The process's user information, the application state's `user_info`:
// empty until the application state puts the opened one in.
util::PoisonedLock<std::optional<UserInfo>>& app_user_info();

// The id whose per-user web store should be open: "0" while the web store
// slot is empty, nobody is signed in or the id is empty.
std::string get_now_state_user_id();

// {"code": code, "data": data, "message": ""}.
base::json::JsonValue build_web_kv_result(int32_t code,
                                          base::json::JsonValue data);

}  // namespace tavelin::user_info
