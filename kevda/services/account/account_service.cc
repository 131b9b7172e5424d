#include "kevda/services/account/account_service.h"

#include <algorithm>
#include <atomic>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

namespace {
std::atomic<void (*)()> g_request_canceller{nullptr};
}  // namespace

void SetAccountChangeRequestCanceller(void (*cancel)()) {
  g_request_canceller.store(cancel, std::memory_order_release);
}

void RegisterAccountServices() {
  RegisterService<AccountService, AccountServiceImpl>();
}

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
  account_listeners_.push_back({listener, next_serial_++});
}

uint64_t AccountServiceImpl::ListenersSoFar() const {
  std::lock_guard lock(mutex_);
  return next_serial_;
}

void AccountServiceImpl::RemoveAccountListener(AccountListener* listener) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(
      account_listeners_.begin(), account_listeners_.end(),
      [listener](const Registration& r) { return r.listener == listener; });
  if (it == account_listeners_.end())
    return;
  if (iterating_) {
    it->listener = nullptr;
    needs_compaction_ = true;
  } else {
    account_listeners_.erase(it);
  }
}

void AccountServiceImpl::OnLoginSucceeded(const AccountInfo& info) {
  {
    std::lock_guard lock(mutex_);
    current_account_info_.emplace(info);  // a copy never carries a seal
    current_account_info_->Seal(this);
    account_info_state_->SetAuthState(kAuthStateSignedIn);
  }
  // Listeners get a copy that lives through the whole walk, so a nested
  // event that replaces the record cannot pull it from under them, and the
  // state as this event left it, not as a later one did.
  DeliverOnMainLooper([this, delivered = info, heard_by = ListenersSoFar()] {
    const AccountInfoStateImpl state(kAuthStateSignedIn, delivered);
    ForEachAccountListener(heard_by, [&](AccountListener* listener) {
      listener->OnLoginSucceeded(delivered);
      listener->OnAuthStateChanged(&state);
    });
  });
}

void AccountServiceImpl::OnLogout() {
  {
    std::lock_guard lock(mutex_);
    current_account_info_.reset();
    account_info_state_->SetAuthState(kAuthStateSignedOut);
  }
  DeliverOnMainLooper([this, heard_by = ListenersSoFar()] {
    // The requests run on the main looper: cancelled there, none of them
    // is half started when its client goes.
    if (auto cancel = g_request_canceller.load(std::memory_order_acquire)) {
      KLOG(5) << "cancel all cgi requests";
      cancel();
    }
    const AccountInfoStateImpl state(kAuthStateSignedOut, std::nullopt);
    ForEachAccountListener(heard_by, [&](AccountListener* listener) {
      listener->OnLogout();
      listener->OnAuthStateChanged(&state);
    });
  });
}

void AccountServiceImpl::OnUnauthenticated() {
  KLOG(6) << "on unauthenticated";
  account_info_state_->SetAuthState(kAuthStateSignedOut);
  // The record stays (a later sign-in replaces it).
  DeliverOnMainLooper(
      [this, kept = GetAccountInfo(), heard_by = ListenersSoFar()] {
        const AccountInfoStateImpl state(kAuthStateSignedOut, kept);
        ForEachAccountListener(heard_by, [&](AccountListener* listener) {
          listener->OnAuthStateChanged(&state);
        });
      });
}

void AccountServiceImpl::DeliverOnMainLooper(std::function<void()> deliver) {
  auto main = base::threading::LooperThread::MainLooper();
  bool walking = false;
  {
    std::lock_guard lock(mutex_);
    walking = iterating_;
  }
  // An event raised by a listener during a walk on the main looper waits
  // for the walk to end; without a main looper it is refused (and said so).
  if (!main ||
      (main->IsCurrent() && !walking && deliveries_on_their_way_.load() == 0)) {
    deliver();
    return;
  }
  ++deliveries_on_their_way_;
  std::weak_ptr<AccountServiceImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, deliver = std::move(deliver)] {
    auto self = weak.lock();
    if (!self)
      return;
    deliver();
    --self->deliveries_on_their_way_;
  });
}

void AccountServiceImpl::ForEachAccountListener(
    uint64_t heard_by,
    const std::function<void(AccountListener*)>& function) {
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (iterating_) {
      KLOG(1) << "Iterating account listeners is not allowed!";
      return;
    }
    iterating_ = true;
    needs_compaction_ = false;
    count = account_listeners_.size();
  }
  // By position over the places that existed when the walk began, and of
  // those only the listeners that were there when the event happened: one
  // added later (while the event was on its way, or during the walk) waits
  // for the next event; a removed one leaves a null place.
  for (size_t i = 0; i < count; ++i) {
    AccountListener* listener = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (account_listeners_[i].serial >= heard_by)
        break;
      listener = account_listeners_[i].listener;
    }
    if (listener)
      function(listener);
  }
  std::lock_guard lock(mutex_);
  iterating_ = false;
  if (needs_compaction_) {
    account_listeners_.erase(
        std::remove_if(account_listeners_.begin(), account_listeners_.end(),
                       [](const Registration& r) { return !r.listener; }),
        account_listeners_.end());
    needs_compaction_ = false;
  }
}

}  // namespace kevda
