/*
 * Loads the login policy once in OnInit and answers lookups by name from the resulting map. The
 * machine's file is read first, because a switch in it decides whether the user's file is tried.
 * If the user's file cannot be read, the machine's policy stands whole; if it can, its values
 * replace the machine's instead of merging with them. After OnInit the map is not written again,
 * which is what lets GetLoginConfig run on any thread without a lock.
 */
#include "kevda/services/account/login_config_biz_service_impl.h"

#include <unistd.h>

#include <atomic>
#include <optional>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/account/login_policy_file.h"
#include "kevda/services/common/common_config.h"

namespace kevda {

// No looper check: the policy is read once in OnInit, before the service is
// handed out, and only read after.

namespace {

using base::variant::Variant;

constexpr char kSupportCurrentUser[] = "support_current_user";

// The file's policy map; null when the file is absent, refused or holds no
// policy. A refused file is logged and counts as absent.
Variant ReadPolicy(const std::string& path,
                   const LoginPolicyFileRule& rule,
                   const char* which) {
  std::string why;
  std::optional<std::string> text = ReadLoginPolicyFile(path, rule, &why);
  if (!text) {
    // The reader reports a missing file with exactly this word. Absence is an ordinary state and
    // is logged apart from a refusal; changing the word in one place would make missing files look
    // refused.
    if (why == "absent") {
      KLOG(6) << "open tavelin login " << which << " policy failed: absent";
    } else {
      KLOG(3) << "refused tavelin login " << which << " policy file " << path
              << ": " << why;
    }
    return {};
  }
  Variant map = ParseLoginPolicy(*text);
  if (map.IsNull()) {
    KLOG(1) << "read login " << which << " policy values failed: no value";
  }
  return map;
}

}  // namespace

void RegisterLoginConfigServices() {
  RegisterService<LoginConfigBizService, LoginConfigBizServiceImpl>();
}

// Uid 0 is root. It is a process-wide value rather than a constant so that the test peer can
// replace it, and atomic because it may be read and set on different threads.
std::atomic<uid_t>& LoginConfigBizServiceImpl::MachineOwner() {
  static std::atomic<uid_t> owner{0};
  return owner;
}

Variant LoginConfigBizServiceImpl::ReadMachinePolicy() {
  LoginPolicyFileRule rule;
  rule.owner = MachineOwner().load();
  // Stricter than the rule for the user's file, which tolerates a group-writable one. Files
  // writable by others are refused under both rules.
  rule.refuse_group_writable = true;
  return ReadPolicy(
      Config::Instance()->GetStringConfig(kLoginPolicyMachineFileKey), rule,
      "machine");
}

bool LoginConfigBizServiceImpl::IsUseCurrentUserConfig(const Variant& machine,
                                                       Variant* user) {
  // The parser turns integers into booleans: 1 becomes true, 2 or 7 false. The text "1" stays a
  // string, so it ends here as if the key were missing. A null policy ends here too.
  if (!machine.IsMap() || !machine.Has(kSupportCurrentUser) ||
      !machine[kSupportCurrentUser].IsBoolean()) {
    KLOG(6) << "support_current_user key not exist, use machine tavelin "
               "login config ";
    return false;
  }
  const bool support = machine[kSupportCurrentUser].AsBoolean();
  KLOG(6) << "support_current_user: " << (support ? "1" : "0");
  if (!support) {
    KLOG(6) << "not support current users, use machine tavelin login config ";
    return false;
  }
  LoginPolicyFileRule rule;
  // The user's file must belong to the effective user of this process, not to root.
  rule.owner = ::geteuid();
  rule.refuse_group_writable = false;
  const std::string path =
      Config::Instance()->GetStringConfig(kLoginPolicyUserFileKey);
  std::string why;
  std::optional<std::string> text = ReadLoginPolicyFile(path, rule, &why);
  if (!text) {
    if (why != "absent") {
      KLOG(3) << "refused tavelin login user policy file " << path << ": "
              << why;
    }
    KLOG(6) << "open user policy failed, use machine tavelin login config:"
            << why;
    return false;
  }
  KLOG(6) << "use the user's tavelin login config";
  *user = ParseLoginPolicy(*text);
  if (user->IsNull()) {
    KLOG(1) << "read login user policy values failed: no value";
  }
  // True even if the text held no policy: `user` is then null, and the machine's values are still
  // not used.
  return true;
}

void LoginConfigBizServiceImpl::OnInit() {
  Variant machine = ReadMachinePolicy();
  Variant user;
  if (!IsUseCurrentUserConfig(machine, &user)) {
    login_config_ = std::move(machine);
    return;
  }
  // The machine's choice stays beside the user's values unless the user's
  // file names its own.
  Variant config(base::variant::kVariantTypeMap);
  // Set before the loop so that an entry of the same name in the user's file overwrites it. With a
  // null `user` this is the only entry left.
  config[kSupportCurrentUser] = true;
  if (user.IsMap()) {
    for (const auto& [name, value] : user.AsMap())
      config[name] = value;
  }
  login_config_ = std::move(config);
}

void LoginConfigBizServiceImpl::OnUnInit() {}

std::string LoginConfigBizServiceImpl::GetLoginConfig(std::string key) {
  // A null or empty policy answers without the log line below, so a machine with no policy does
  // not log at every lookup.
  if (!login_config_.IsMap() || login_config_.AsMap().empty())
    return {};
  if (!login_config_.Has(key)) {
    KLOG(6) << "key not exist:" << key;
    return {};
  }
  return login_config_.GetString(key, "");
}

}  // namespace kevda
