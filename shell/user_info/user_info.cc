/*
 * Keeps the sign-in record encrypted in a key-value store and the signed-in user's id in memory.
 * Saving runs from JSON through Seal to Base64 text under one key; loading goes back through Open,
 * a UTF-8 check and the JSON parser. The store is used under its own lock, and the process-wide
 * UserInfo sits in a separate locked cell. A store that cannot be opened at start leaves the user
 * signed out, and the next save tries to open it again.
 */
#include "user_info/user_info.h"

#include <glib.h>

#include <filesystem>
#include <utility>

#include "bridge/biz_model.h"
#include "bridge/zkv.h"
#include "log/shell_log.h"
#include "path/path.h"
#include "util/app_handle.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"

namespace tavelin::user_info {

namespace {

using base::json::JsonValue;

constexpr char kLogFile[] = "user_info";
constexpr char kAuthKey[] = "auth";
// First byte of every sealed record. Open refuses any other value, so changing it makes the
// records already stored unreadable.
constexpr char kSealVersion = 1;
constexpr size_t kNonceSize = 12;
// Binds a sealed value to its place: a value copied from another store
// does not open here.
constexpr char kSealAad[] = "tv_au_inf/auth";

// The sealing key of this user on this machine; empty without a device key.
std::string SealKey() {
  // The key is derived afresh at each use and not kept here. Both label strings feed the
  // derivation: altering either one yields another key, and stored records no longer open. The 32
  // bytes are the length AES-256 needs.
  const std::string device_key = ::util::deviceinfo::GetSystemEncryptKey();
  if (device_key.empty())
    return {};
  return ::util::crypto::HkdfSha256(device_key, "tavelin",
                                    "tavelin user information v1", 32);
}

std::string RandomNonce() {
  // Random() is 32 hex digits from the system's generator: 16 bytes.
  const std::string hex = ::util::crypto::Random();
  std::string nonce;
  // Takes the first 24 hex digits, two per byte: "0aff..." gives the bytes 10, 255 and so on, 12
  // in all. GCM must not see a nonce twice under one key, so each Seal draws a new one.
  for (size_t i = 0; i < kNonceSize * 2; i += 2)
    nonce.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return nonce;
}

// Base64 of version, nonce, cipher text and tag; empty on failure.
std::string Seal(const std::string& plain) {
  const std::string key = SealKey();
  if (key.empty())
    return {};
  const std::string nonce = RandomNonce();
  const std::string sealed =
      ::util::crypto::Aes256GcmSeal(key, nonce, plain, kSealAad);
  // Success is not empty even for an empty plain text, because the tag is part of the output;
  // empty can therefore stand for failure.
  if (sealed.empty())
    return {};
  return ::util::crypto::Encode64(std::string(1, kSealVersion) + nonce +
                                  sealed);
}

bool Open(const std::string& decoded, std::string* plain) {
  // The size test comes first, so the version byte and the nonce exist before they are read. Byte
  // 0 is the version, bytes 1 to 12 are the nonce, and the cipher text with its tag starts at 13.
  if (decoded.size() < 1 + kNonceSize || decoded[0] != kSealVersion)
    return false;
  const std::string key = SealKey();
  if (key.empty())
    return false;
  return ::util::crypto::Aes256GcmOpen(key, decoded.substr(1, kNonceSize),
                                       decoded.substr(1 + kNonceSize), plain,
                                       kSealAad);
}

// The id must be a JSON string; a number counts as missing. An empty string passes here, and
// get_now_state_user_id later turns it into "0".
std::optional<std::string> UserIdOf(const JsonValue& login) {
  if (!login.IsObject() || !login["mv_user"].IsString())
    return std::nullopt;
  return login["mv_user"].AsString();
}

// The caller holds the store's lock for the whole call. No record, a damaged one and one sealed
// with another key all come back as nullopt; the log tells most of these cases apart.
std::optional<JsonValue> LoadInfoInternal(const content::KVStorage& store) {
  ShellResult<std::string> text =
      bridge::zkv_get_value(store.handle(), kAuthKey);
  if (!text) {
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : load_info_internal: auth not found");
    return std::nullopt;
  }
  if (text.value().empty())
    return std::nullopt;  // nobody signed in
  const std::string decoded = ::util::crypto::Decode64(text.value());
  if (decoded.empty()) {
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : load_info_internal: decode base64 failed");
    return std::nullopt;
  }
  std::string plain;
  if (!Open(decoded, &plain)) {
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : load_info_internal: auth open failed");
    return std::nullopt;
  }
  // The length is passed explicitly, so a NUL byte inside the text fails the check as well.
  if (!g_utf8_validate(plain.data(), static_cast<gssize>(plain.size()),
                       nullptr)) {
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : load_info_internal: auth from_utf8 failed");
    return std::nullopt;
  }
  log::shell_log(log::kInfo, kLogFile,
                 "UserInfo : load_info_internal: authlen: " +
                     std::to_string(plain.size()));
  JsonValue json;
  // Zero means parsed. The value need not be an object, so open_user_info tests for that itself.
  if (json.ParseFromJson(plain, plain.size()) != 0)
    return std::nullopt;
  return json;
}

// The sign-in record's store, opened (and made when missing).
ShellResult<std::shared_ptr<InfoStore>> OpenInfoStore() {
  ShellResult<std::string> folder =
      path::resolve_app_dir(path::AppDirKind::kGlobalDatabase);
  if (!folder)
    return folder.error();
  const std::string file =
      (std::filesystem::path(folder.value()) / "tv_au_inf").string();
  if (!g_utf8_validate(file.data(), static_cast<gssize>(file.size()),
                       nullptr)) {
    return ShellError::UnknownPath();
  }
  ShellResult<uint64_t> handle = bridge::zkv_create(file);
  if (!handle) {
    // Logs the file name without its folder, which may contain the user's name.
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : open storage failed, path:" +
                       std::filesystem::path(file).filename().string() +
                       ", err:" + handle.error().Display());
    return handle.error();
  }
  return std::make_shared<InfoStore>(handle.value());
}

}  // namespace

// Both returns carry a UserInfo and no error; a caller learns of a failed store from an empty
// `store`.
ShellResult<UserInfo> open_user_info() {
  ShellResult<std::shared_ptr<InfoStore>> store = OpenInfoStore();
  UserInfo info;
  if (!store) {
    // A record that cannot be made (a full disk) must not stop the start:
    // nobody is signed in, and a sign-in tries the store again.
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : no sign-in record, going on signed out");
    return info;
  }
  info.store = std::move(store).value();
  // The temporary guard lives until the end of this statement, so the store stays locked
  // throughout the read.
  std::optional<JsonValue> login =
      LoadInfoInternal(*info.store->lock_ignoring_poison());
  if (login && login->IsObject()) {
    info.user_id = UserIdOf(*login);
    if (info.user_id) {
      log::shell_log(log::kInfo, kLogFile,
                     "UserInfo : read user_id:" + *info.user_id);
    } else {
      log::shell_log(log::kInfo, kLogFile, "UserInfo : read user_id failed");
    }
  }
  return info;
}

ShellResult<void> save_login_user_info(UserInfo& info, const JsonValue& login) {
  // Cleared first, so every failure below leaves nobody signed in in memory; the id is set again
  // only after the record is stored.
  info.user_id.reset();
  // Any member may be a secret: only their names reach the log.
  std::string names;
  for (const auto& member : login) {
    if (!names.empty())
      names += ", ";
    names += member.first;
  }
  log::shell_log(log::kTrace, kLogFile,
                 "UserInfo : login info: members: [" + names + "]");
  const std::optional<std::string> id = UserIdOf(login);
  if (!id)
    return ShellError::InvalidParam();
  log::shell_log(log::kInfo, kLogFile,
                 "UserInfo : save login info for user:" + *id);
  const std::string json = login.ToCompactString();
  // A failure of this notice is logged and does not stop the save.
  ShellResult<void> notified = bridge::notify_user_login(json);
  if (!notified) {
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : call cpp ext on user login failed,err:" +
                       notified.error().Display());
  }
  bool stored = false;
  const std::string sealed = Seal(json);
  // Makes up for a store that could not be opened at start; a second failure ends in the Io error
  // below.
  if (!info.store) {
    ShellResult<std::shared_ptr<InfoStore>> store = OpenInfoStore();
    if (store)
      info.store = std::move(store).value();
  }
  // Needs both a sealed text and a store: without a device key `sealed` is empty and nothing is
  // written in the clear.
  if (!sealed.empty() && info.store) {
    auto store = info.store->lock_ignoring_poison();
    stored = bridge::zkv_set_value(store->handle(), kAuthKey, sealed).ok();
  }
  if (!stored) {
    log::shell_log(log::kError, kLogFile,
                   "UserInfo : save auth failed, user_id: " + *id);
    return ShellError::Io();
  }
  log::shell_log(log::kInfo, kLogFile,
                 "UserInfo : save auth ok, user_id: " + *id);
  info.user_id = id;
  return {};
}

ShellResult<void> remove_user_auth(UserInfo& info, const JsonValue& args) {
  // Without a store there is no record to delete, but the id is still cleared and the notice still
  // sent.
  if (info.store) {
    auto store = info.store->lock_ignoring_poison();
    (void)bridge::zkv_remove(store->handle(), kAuthKey);
  }
  log::shell_log(log::kInfo, kLogFile,
                 "UserInfo : logout user_id: " + info.user_id.value_or(""));
  info.user_id.reset();
  const JsonValue& code = args["code"];
  // Only the integer 1 reports a lost authentication; any other value, even the string "1", is an
  // ordinary logout.
  if (code.IsInteger() && code.AsInteger() == 1)
    bridge::notify_user_unauthenticated();
  else
    bridge::notify_user_logout();
  return {};
}

// Reads and decrypts the stored record at each call, so it can return nullopt while `user_id` is
// set.
std::optional<JsonValue> load_user_info(const UserInfo& info) {
  if (!info.store)
    return std::nullopt;
  auto store = info.store->lock_ignoring_poison();
  return LoadInfoInternal(*store);
}

util::PoisonedLock<std::optional<UserInfo>>& app_user_info() {
  // Starts out empty: until a UserInfo is put in, get_now_state_user_id answers "0".
  static util::PoisonedLock<std::optional<UserInfo>> cell;
  return cell;
}

std::string get_now_state_user_id() {
  if (util::get_web_db_app_handle() == nullptr)
    return "0";
  std::optional<util::PoisonedLock<std::optional<UserInfo>>::Guard> info =
      app_user_info().lock();
  // Three conditions in order: the lock was obtained, the cell is filled, and a user id is known.
  // Each later test dereferences what the earlier one checked.
  if (!info || !**info || !(**info)->user_id)
    return "0";
  // Refers into the locked cell, so it is valid only while `info` holds the guard; the return
  // below copies it first.
  const std::string& id = *(**info)->user_id;
  log::shell_log(log::kTrace, kLogFile, "get_now_state_user_id " + id);
  return id.empty() ? "0" : id;
}

JsonValue build_web_kv_result(int32_t code, JsonValue data) {
  return build_result_json(code, "", std::move(data));
}

}  // namespace tavelin::user_info
