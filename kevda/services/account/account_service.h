// The account service (core service 3): who is signed in, the
// authentication state, and the listeners told of every change.
//
// The record is read from any thread (tokens for requests, user directories)
// while sign-in events replace it, so readers get copies taken under the
// service's lock, never pointers into the live record. A platform event may
// come from any thread: the record changes at once, and the listeners hear
// of it on the main looper, in the order the events came.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kevda/framework/interfaces/account.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/platform/desktop/desktop_account_service.h"

namespace kevda {

class AccountService : public CoreService, public AccountReader {};

class AccountInfoStateImpl : public AccountInfoState {
 public:
  explicit AccountInfoStateImpl(
      std::function<std::optional<AccountInfo>()> info_getter)
      : info_getter_(std::move(info_getter)) {}
  // A state that stays as it was made: what one event left.
  AccountInfoStateImpl(int32_t state, std::optional<AccountInfo> info)
      : auth_state_(state),
        info_getter_([info = std::move(info)] { return info; }) {}

  int32_t GetAuthState() const override {
    return auth_state_.load(std::memory_order_acquire);
  }
  std::optional<AccountInfo> GetAccountInfo() const override {
    return info_getter_ ? info_getter_() : std::nullopt;
  }
  void SetAuthState(int32_t state) {
    auth_state_.store(state, std::memory_order_release);
  }

 private:
  std::atomic<int32_t> auth_state_{kAuthStateUnknown};
  std::function<std::optional<AccountInfo>()> info_getter_;
};

class AccountServiceImpl
    : public AccountService,
      public PlatformAccountListener,
      public std::enable_shared_from_this<AccountServiceImpl> {
 public:
  AccountServiceImpl();
  ~AccountServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  std::optional<AccountInfo> GetAccountInfo() const override;
  int32_t GetAccountInfoState() const override;
  void AddAccountListener(AccountListener* listener) override;
  void RemoveAccountListener(AccountListener* listener) override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  void OnUnauthenticated() override;

 private:
  struct Registration {
    AccountListener* listener;  // null once removed during a walk
    uint64_t serial;            // in the order of registration
  };
  // The serial the next listener gets: an event heard by those before it.
  uint64_t ListenersSoFar() const;
  void ForEachAccountListener(
      uint64_t heard_by,
      const std::function<void(AccountListener*)>& function);
  // Runs `deliver` on the main looper: at once when called there, outside
  // a walk, and no earlier event is still on its way; else after those.
  void DeliverOnMainLooper(std::function<void()> deliver);

  mutable std::mutex mutex_;
  std::optional<AccountInfo> current_account_info_;  // sealed by this service
  bool iterating_ = false;
  bool needs_compaction_ = false;
  std::vector<Registration> account_listeners_;
  uint64_t next_serial_ = 0;
  std::unique_ptr<AccountInfoStateImpl> account_info_state_;
  std::atomic<int> deliveries_on_their_way_{0};
};

// Puts the account service into the registry's factory table.
void RegisterAccountServices();

}  // namespace kevda
