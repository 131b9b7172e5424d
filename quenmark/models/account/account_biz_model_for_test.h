// Tests of the account model give it their clock and read its limits.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "quenmark/models/account/account_biz_model.h"

namespace tv {

class AccountBizModelTestPeer {
 public:
  // The clock in seconds.
  static void SetClock(AccountBizModel& model, std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(model.mu_);
    model.clock_ = std::move(clock);
  }
  static int64_t AccountListLimitSec(AccountBizModel& model) {
    std::lock_guard<std::mutex> lock(model.mu_);
    return model.request_account_list_frequency_limit_sec_;
  }
  static int64_t TeamManagerUrlLimitSec(AccountBizModel& model) {
    std::lock_guard<std::mutex> lock(model.mu_);
    return model.request_team_manager_url_frequency_limit_sec_;
  }
};

}  // namespace tv
