/*
 * Holds the current account record and passes sign-in, sign-out and lost authentication on to the
 * listeners. Platform events arrive through the listener that OnInit sets, change the record or
 * the state first and only then walk the list, so a listener that asks back sees the new state.
 * The mutex guards the record and the list but is released around each listener call, so a
 * callback can query, add or remove.
 */
#include "kevda/services/core/account/account_service.h"

#include <algorithm>
#include <atomic>

#include "base/log/log_writer.h"
#include "kevda/framework/src/runtime/service_factory.h"

namespace kevda {

namespace {
// Null until a canceller is set; OnLogout then skips the cancelling step.
std::atomic<void (*)()> g_request_canceller{nullptr};
}  // namespace

void SetAccountChangeRequestCanceller(void (*cancel)()) {
  g_request_canceller.store(cancel, std::memory_order_release);
}

void RegisterAccountServices() {
  RegisterService<AccountService, AccountServiceImpl>();
}

// The state object reads the record through this callback, so it must not be used once the service
// is gone.
AccountServiceImpl::AccountServiceImpl()
    : account_info_state_(std::make_unique<AccountInfoStateImpl>(
          [this] { return GetAccountInfo(); })) {}

AccountServiceImpl::~AccountServiceImpl() = default;

void AccountServiceImpl::OnInit() {
  SetPlatformAccountListener(this);
}

void AccountServiceImpl::OnUnInit() {
  SetPlatformAccountListener(nullptr);
}

std::optional<AccountInfo> AccountServiceImpl::GetAccountInfo() const {
  std::lock_guard lock(mutex_);
  return current_account_info_;
}

int32_t AccountServiceImpl::GetAccountInfoState() const {
  return account_info_state_->GetAuthState();
}

void AccountServiceImpl::AddAccountListener(AccountListener* listener) {
  std::lock_guard lock(mutex_);
  account_listeners_.push_back(listener);
}

void AccountServiceImpl::RemoveAccountListener(AccountListener* listener) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find(account_listeners_.begin(), account_listeners_.end(), listener);
  // An unknown listener is ignored. One that was added twice loses its earliest entry only.
  if (it == account_listeners_.end())
    return;
  // Erasing during a walk would shift the later entries. With three listeners, the first removing
  // itself at i = 0 would make the walk skip the second and read past the end at i = 2.
  if (iterating_) {
    *it = nullptr;
    needs_compaction_ = true;
  } else {
    account_listeners_.erase(it);
  }
}

void AccountServiceImpl::OnLoginSucceeded(const AccountInfo& info) {
  AccountInfo delivered = info;
  {
    std::lock_guard lock(mutex_);
    current_account_info_.emplace(info);  // a copy never carries a seal
    current_account_info_->Seal(this);
    account_info_state_->SetAuthState(kAuthStateSignedIn);
  }
  // Listeners get a copy that lives through the whole walk, so a nested
  // event that replaces the record cannot pull it from under them.
  ForEachAccountListener([&](AccountListener* listener) {
    listener->OnLoginSucceeded(delivered);
    listener->OnAuthStateChanged(account_info_state_.get());
  });
}

void AccountServiceImpl::OnLogout() {
  // Requests are cancelled while the record still exists, and outside the lock, so the canceller
  // can call back into this service.
  if (auto cancel = g_request_canceller.load(std::memory_order_acquire)) {
    KLOG(5) << "cancel all cgi requests";
    cancel();
  }
  {
    std::lock_guard lock(mutex_);
    current_account_info_.reset();
    account_info_state_->SetAuthState(kAuthStateSignedOut);
  }
  ForEachAccountListener([&](AccountListener* listener) {
    listener->OnLogout();
    listener->OnAuthStateChanged(account_info_state_.get());
  });
}

void AccountServiceImpl::OnUnauthenticated() {
  KLOG(6) << "on unauthenticated";
  // Only the state changes here; GetAccountInfo still answers the last record.
  account_info_state_->SetAuthState(kAuthStateSignedOut);
  ForEachAccountListener([&](AccountListener* listener) {
    listener->OnAuthStateChanged(account_info_state_.get());
  });
}

void AccountServiceImpl::ForEachAccountListener(
    const std::function<void(AccountListener*)>& function) {
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // An event raised from inside a listener has already changed the state, but its own walk ends
    // here.
    if (iterating_) {
      KLOG(1) << "Iterating account listeners is not allowed!";
      return;
    }
    iterating_ = true;
    needs_compaction_ = false;
    count = account_listeners_.size();
  }
  // By position over the places that existed when the walk began: listeners
  // added meanwhile wait for the next event, removed ones leave a null place.
  for (size_t i = 0; i < count; ++i) {
    AccountListener* listener = nullptr;
    {
      std::lock_guard lock(mutex_);
      listener = account_listeners_[i];
    }
    if (listener)
      function(listener);
  }
  std::lock_guard lock(mutex_);
  iterating_ = false;
  if (needs_compaction_) {
    account_listeners_.erase(std::remove(account_listeners_.begin(),
                                         account_listeners_.end(), nullptr),
                             account_listeners_.end());
    needs_compaction_ = false;
  }
}

}  // namespace kevda
