#include "kevda/services/update/update_core/update_core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <random>
#include <regex>
#include <utility>

#include "base/json/json_value.h"
#include "base/threading/timer.h"
#include "base/variant/variant.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_helper/update_report.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_core/upgrade_request_operation.h"
#include "kevda/services/update/update_log.h"
#include "kevda/util/kevda_utils.h"
#include "util/time/time_util.h"

namespace UPDATE_CORE {

namespace {

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Now() {
  return util::time::GetTimestamp();
}

// A stored time further ahead than any delay the core arms cannot come from
// its own writes: the store is damaged, and the time holds nothing back.
int64_t Plausible(int64_t stored, int64_t now, const char* key) {
  if (stored > now && static_cast<uint64_t>(stored - now) > kMaxCheckDelayS) {
    UDC_LOG(3) << "stored time too far ahead, ignored: " << key << " "
               << stored;
    return 0;
  }
  return stored;
}

int64_t ReadStoredInt64(const char* key) {
  return ReadZkvInt64(key, 0);
}

}  // namespace

std::atomic<uint64_t>& UpdateCore::DelayDivisor() {
  static std::atomic<uint64_t> divisor{1};
  return divisor;
}

bool UpgradeQueue::TryPush(Update::CheckUpdateFrom from) {
  const int64_t now = MonotonicNs();
  if (entries_.size() >= kMaxWaitingChecks)
    return false;
  auto taken = taken_.find(from);
  if (taken != taken_.end() && now - taken->second < kQueueThrottleNs)
    return false;
  entries_.push_back({now, from});
  return true;
}

int32_t UpgradeQueue::Front() const {
  return entries_.empty() ? INT32_MIN
                          : static_cast<int32_t>(entries_.front().from);
}

void UpgradeQueue::Pop() {
  if (entries_.empty())
    return;
  taken_[entries_.front().from] = MonotonicNs();
  entries_.pop_front();
}

UpdateCore::UpdateCore() = default;

UpdateCore::~UpdateCore() = default;

void UpdateCore::CheckUpdate(Update::CheckUpdateFrom from) {
  UDC_LOG(6) << "check update";
  if (from == Update::kCheckFromSwitch) {
    UDC_LOG(6) << "start auto update";
    StartAutoCheck();
    return;
  }
  if (from == Update::kCheckFromTimer)
    StartAutoCheck();
  UPDATE_REPORT::ReportCheckUpdate(from);
  if (running_check_) {
    UDC_LOG(4) << "in checking return";
    if (queue_.TryPush(from)) {
      UDC_LOG(6) << "add request from where:" << static_cast<int32_t>(from);
    } else {
      UDC_LOG(6) << "no need add request" << static_cast<int32_t>(from);
    }
    return;
  }
  StartCheckUpgrade(from);
}

void UpdateCore::StopUpdate() {
  if (running_check_) {
    running_check_->Cancel();
    running_check_.reset();
  }
  if (upgrade_policy_) {
    upgrade_policy_->Abort();
    upgrade_policy_.reset();
  }
  queue_.ClearTakenTimes();
  if (check_timer_) {
    check_timer_->Stop();
    check_timer_.reset();
  }
}

void UpdateCore::StartAutoCheck() {
  std::weak_ptr<UpdateCore> weak = weak_from_this();
  auto_check_callback_ = [weak] {
    if (auto core = weak.lock())
      core->ExecuteUpgrade();
  };
  const int64_t now = Now();
  const int64_t next =
      Plausible(ReadStoredInt64(zkv_keys::kNextTime), now, zkv_keys::kNextTime);
  uint64_t delay_ms = kFirstCheckDelayMs;
  if (now < next) {
    // 64-bit seconds, bounded before the multiplication.
    const uint64_t ahead_s =
        std::min<uint64_t>(static_cast<uint64_t>(next - now), kMaxCheckDelayS);
    delay_ms = std::max(ahead_s * 1000, kFirstCheckDelayMs);
  }
  StartUpdateCheckTimer(delay_ms);
  UDC_LOG(6) << "first time upgrade = " << delay_ms;
}

void UpdateCore::StartUpdateCheckTimer(uint64_t delay_ms) {
  delay_ms = std::min(delay_ms, kMaxCheckDelayMs);
  std::function<void()> callback = auto_check_callback_;
  auto timer = base::threading::CreateTimer(
      [callback] {
        if (callback)
          callback();
      },
      FROM_HERE);
  if (check_timer_)
    check_timer_->Stop();
  check_timer_ = std::move(timer);
  check_timer_->Start(std::max<uint64_t>(delay_ms / DelayDivisor().load(), 1),
                      false);
}

void UpdateCore::ExecuteUpgrade() {
  UDC_LOG(6) << "package_update_timer_ InvokeCallCheckUpgrade";
  const int64_t now = Now();
  const int64_t try_later = Plausible(ReadStoredInt64(zkv_keys::kTryLaterTime),
                                      now, zkv_keys::kTryLaterTime);
  const int64_t next =
      Plausible(ReadStoredInt64(zkv_keys::kNextTime), now, zkv_keys::kNextTime);
  if (now < next) {
    UDC_LOG(6) << "cur_time < upgrade_next_time, cur_time " << now
               << " upgrade_next_time " << next;
  } else if (!upgrade_policy_ || !upgrade_policy_->IsRunning() ||
             upgrade_policy_->current_state() != kPolicyStateWaitingRelaunch) {
    CheckUpdate(Update::kCheckFromTimer);
  } else if (now < try_later) {
    UDC_LOG(6) << "cur_time " << now << " < upgrade_try_later_time "
               << try_later;
  } else {
    CheckUpdate(Update::kCheckFromTimer);
  }
  RestartUpdateCheckTimer();
}

void UpdateCore::RestartUpdateCheckTimer() {
  const int64_t stored = ReadStoredInt64(zkv_keys::kNextAge);
  // Read as the 32-bit value it was meant to be; anything out of range is
  // bounded by the timer's limit.
  UDC_LOG(6) << "PACKAGE_UPGRADE_NEXT_AGE_NEW:" << stored;
  uint64_t period_s =
      stored <= 0 ? kDefaultCheckPeriodS : static_cast<uint64_t>(stored);
  period_s = std::min(period_s, kMaxCheckDelayS);
  StartUpdateCheckTimer(period_s * 1000);
  UDC_LOG(6) << "update package check timer " << period_s;
}

void UpdateCore::RefreshUpgradeTimer(Update::CheckUpdateFrom from) {
  if (from == Update::kCheckFromPage)
    RestartUpdateCheckTimer();
}

void UpdateCore::StartCheckUpgrade(Update::CheckUpdateFrom from) {
  Update* entry = Update::GetInstance();
  const std::string base_url = entry ? entry->GetUpdateConfig().cgi_url : "";
  if (base_url.empty()) {
    UDC_LOG(3) << "check update cgi base url empty";
    return;
  }
  const std::string url = MakeCheckUrl(
      base_url, kevda::utils::account::GetUserId(), GenerateNonce());
  UDC_LOG(6) << "cgi url " << url;
  const auto& make = entry->GetUpdateConfig().make_check_request;
  std::shared_ptr<IUpgradeRequestOperation> operation =
      make ? make() : std::make_shared<UpgradeRequestOperation>();
  // The check it replaces is released, which cancels its request.
  running_check_ = operation;
  UpgradeRequestParam param;
  param.url = url;
  param.from_where = from;
  std::weak_ptr<UpdateCore> weak = weak_from_this();
  std::weak_ptr<IUpgradeRequestOperation> weak_operation = operation;
  const bool sent = operation->Request(
      param, [weak, weak_operation, from](const UpgradeResponse& response) {
        auto core = weak.lock();
        // Only the running check's answer counts.
        if (!core || core->running_check_ != weak_operation.lock())
          return;
        core->OnCheckAnswer(response, from);
      });
  if (sent) {
    UDC_LOG(6) << "check update successfully";
  }
}

void UpdateCore::OnCheckAnswer(const UpgradeResponse& response,
                               Update::CheckUpdateFrom from) {
  UDC_LOG(6) << "request response, code:" << response.code
             << ", data:" << response.data;
  // The operation goes after this task: its own callback is running.
  std::shared_ptr<IUpgradeRequestOperation> done = std::move(running_check_);
  HandleUpgradeResponse(response, from);
  if (queue_.Size() == 0) {
    UDC_LOG(6) << "upgrade queue is empty";
    return;
  }
  while (queue_.Size() > 0) {
    const auto next = static_cast<Update::CheckUpdateFrom>(queue_.Front());
    UDC_LOG(6) << "start by dequeue, from_where:" << static_cast<int32_t>(next);
    queue_.Pop();
    StartCheckUpgrade(next);
    RefreshUpgradeTimer(next);
  }
}

void UpdateCore::HandleUpgradeResponse(const UpgradeResponse& response,
                                       Update::CheckUpdateFrom from) {
  if (response.code != 200 || response.data.empty()) {
    UDC_LOG(3) << "check response unexpected";
    UPDATE_REPORT::ReportCheckUpdateResult(from, 0, false);
    // The pages show why the check ended without an answer.
    Update::UpdateInfo failed;
    if (response.code <= 0) {
      failed.error_message = "the update service did not answer";
    } else if (response.code != 200) {
      failed.error_message = "the update service answered with HTTP status " +
                             std::to_string(response.code);
    } else {
      failed.error_message = "the update service sent an empty answer";
    }
    if (UpdateEventManager* events = UpdateEventManager::GetInstance())
      events->NotifyCheckComplete(failed, true);
    return;
  }
  base::json::JsonValue json;
  const int parsed = json.ParseFromJson(response.data, response.data.size());
  if (parsed != 0) {
    UPDATE_REPORT::ReportCheckUpdateResult(from, 0, false);
    UDC_LOG(3) << "json parse error:" << parsed;
    return;
  }
  UpdateInfo info(json);
  UPDATE_REPORT::ReportCheckUpdateResult(from, info.GetUpgradePolicy(), true);
  if (!UpdateInfo::CheckUpdateInfoValid(info)) {
    UDC_LOG(3) << "upgrade_info unexpected";
    return;
  }
  info.Set("from_where", base::variant::Variant(static_cast<uint32_t>(from)));
  bool create = true;
  if (upgrade_policy_) {
    if (upgrade_policy_->NeedReplaceNewPolicy(&info)) {
      UDC_LOG(6) << "old policy : " << upgrade_policy_->GetPolicyType();
      UDC_LOG(6) << "init replace policy with " << info.GetUpgradePolicy();
      upgrade_policy_->Abort();
    } else {
      create = false;
    }
  } else {
    UDC_LOG(6) << "init upgrade_policy_, policy:" << info.GetUpgradePolicy();
  }
  if (create) {
    upgrade_policy_.reset();
    upgrade_policy_ = UpdatePolicy::Create(info);
    upgrade_policy_->Start();
  }
  UPDATE_REPORT::RecordUpdateInfoTime(info.GetVersion());
  UpdateCheckInfoInDBAndRestartTimer(info, from);
  if (UpdateEventManager* events = UpdateEventManager::GetInstance())
    events->NotifyStateStatus();
}

void UpdateCore::UpdateCheckInfoInDBAndRestartTimer(
    const UpdateInfo& info,
    Update::CheckUpdateFrom /*from*/) {
  uint64_t try_later_age = info.GetUpgradeTryLaterAge();
  uint64_t next_age = info.GetUpgradeNextAge();
  if (try_later_age < kMinAnswerAgeS) {
    UDC_LOG(1) << "upgrade_try_later_age is too small, upgrade_try_later_age="
               << try_later_age;
    try_later_age = kMinAnswerAgeS;
  }
  if (next_age < kMinAnswerAgeS)
    next_age = kMinAnswerAgeS;
  // A huge (or negative, read unsigned) age would push the stored times past
  // any bound and wrap the sum: at most the timer's limit.
  try_later_age = std::min(try_later_age, kMaxCheckDelayS);
  next_age = std::min(next_age, kMaxCheckDelayS);
  const uint64_t now = static_cast<uint64_t>(Now());
  WriteZkvValue(zkv_keys::kNextTime, base::variant::Variant(next_age + now));
  WriteZkvValue(zkv_keys::kNextAge, base::variant::Variant(next_age));
  WriteZkvValue(zkv_keys::kTryLaterAge, base::variant::Variant(try_later_age));
  RestartUpdateCheckTimer();
}

std::string GenerateNonce() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> pick(0, 51);
  std::string nonce;
  for (int i = 0; i < 12; ++i)
    nonce.push_back(kLetters[pick(engine)]);
  return nonce;
}

std::string MakeCheckUrl(const std::string& base,
                         const std::string& user_id,
                         const std::string& nonce) {
  static const std::regex kUserId("(user_id=)[^&]*");
  static const std::regex kNonce("(nonce=)[^&]*");
  std::string url;
  // The replacement texts go in literally: "$" in a user id is no group.
  auto literal = [](const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (c == '$')
        escaped += "$$";
      else
        escaped.push_back(c);
    }
    return escaped;
  };
  if (std::regex_search(base, kUserId)) {
    url = std::regex_replace(base, kUserId, "user_id=" + literal(user_id));
  } else {
    url = base + (base.find('?') == std::string::npos ? "?" : "&") +
          "user_id=" + user_id;
  }
  return std::regex_replace(url, kNonce, "nonce=" + literal(nonce));
}

std::shared_ptr<UpdateCore> CreateUpdateCore() {
  return std::make_shared<UpdateCore>();
}

}  // namespace UPDATE_CORE
