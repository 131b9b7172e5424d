#include "kevda/services/update/update_core/update_helper/update_event_manager.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "base/location.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/services/update/update_log.h"
#include "kevda/util/scope_singleton_cell.h"

namespace UPDATE_CORE {

namespace {

using Observer = std::weak_ptr<IUpdateConfirmationObserver>;

// The identity of the object a weak reference points at, without locking.
bool SameObject(const Observer& a, const Observer& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Null once the entry object has been released at the end of the scope.
Update::IUpdateDelegate* CurrentDelegate() {
  Update* entry = Update::GetInstance();
  return entry ? entry->GetUpdateConfig().update_delegate : nullptr;
}

// The user's answer may come from any thread; the states and the observer
// list live on the main looper, so the fan-out runs there.
void AnswerOnUpdateLooper(bool accepted) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    main->PostTask(FROM_HERE, [accepted] {
      if (UpdateEventManager* manager = UpdateEventManager::GetInstance())
        manager->OnUpdateConfirmation(accepted);
    });
    return;
  }
  if (UpdateEventManager* manager = UpdateEventManager::GetInstance())
    manager->OnUpdateConfirmation(accepted);
}

class UpdateEventManagerImpl : public UpdateEventManager {
 public:
  void AddConfirmationObserver(Observer observer) override {
    AssertOnUpdateLooper("AddConfirmationObserver");
    if (observer.expired())
      return;
    for (const Observer& held : observers_) {
      if (SameObject(held, observer))
        return;
    }
    observers_.push_back(std::move(observer));
  }

  void RemoveConfirmationObserver(Observer observer) override {
    AssertOnUpdateLooper("RemoveConfirmationObserver");
    auto it = std::find_if(
        observers_.begin(), observers_.end(),
        [&](const Observer& held) { return SameObject(held, observer); });
    if (it != observers_.end())
      observers_.erase(it);
  }

  void NotifyCheckComplete(Update::UpdateInfo info,
                           bool need_confirmation) override {
    NotifyDelegate(need_confirmation, [&](Update::IUpdateDelegate* delegate,
                                          std::function<void(bool)>&& done) {
      delegate->OnCheckComplete(info, std::move(done));
    });
  }

  void NotifyUpdateComplete(Update::UpdatePolicy policy,
                            Update::UpdateResult result,
                            bool need_confirmation) override {
    NotifyDelegate(need_confirmation, [&](Update::IUpdateDelegate* delegate,
                                          std::function<void(bool)>&& done) {
      delegate->OnUpdateComplete(policy, result, std::move(done));
    });
  }

  void NotifyBeforeAutoRestart(int seconds, bool need_confirmation) override {
    NotifyDelegate(need_confirmation, [&](Update::IUpdateDelegate* delegate,
                                          std::function<void(bool)>&& done) {
      delegate->OnBeforeAutoRestart(seconds, std::move(done));
    });
  }

  void NotifyUpdateProgress(Update::ProgressType type,
                            int progress,
                            Update::ProgressStatus status) override {
    if (Update::IUpdateDelegate* delegate = CurrentDelegate())
      delegate->OnUpdateProgress(type, progress, status);
    else
      UDC_LOG(1) << "update_delegate_ is null";
  }

  void NotifyDownloadComplete(bool success,
                              const std::string& package_path) override {
    if (Update::IUpdateDelegate* delegate = CurrentDelegate())
      delegate->OnDownloadComplete(success ? 1 : 0, package_path);
    else
      UDC_LOG(1) << "update_delegate_ is null";
  }

  void NotifyNewVersionFeature(
      const Update::NewVersionFeature& feature) override {
    if (Update::IUpdateDelegate* delegate = CurrentDelegate())
      delegate->OnNewVersionFeature(feature);
    else
      UDC_LOG(1) << "update_delegate_ is null";
  }

  void NotifyStateStatus() override {
    FanOut([](IUpdateConfirmationObserver& o) { o.NotifyStateStatus(); });
  }

  void OnUpdateConfirmation(bool accepted) override {
    FanOut([accepted](IUpdateConfirmationObserver& o) {
      o.OnUpdateConfirmation(accepted);
    });
  }

 private:
  void NotifyDelegate(
      bool need_confirmation,
      const std::function<void(Update::IUpdateDelegate*,
                               std::function<void(bool)>&&)>& call) {
    Update::IUpdateDelegate* delegate = CurrentDelegate();
    if (!delegate) {
      UDC_LOG(1) << "update_delegate_ is null";
      return;
    }
    std::function<void(bool)> done;
    if (need_confirmation)
      done = &AnswerOnUpdateLooper;
    call(delegate, std::move(done));
  }

  // Over a copy: the observers add and remove themselves during the calls.
  void FanOut(const std::function<void(IUpdateConfirmationObserver&)>& call) {
    AssertOnUpdateLooper("UpdateEventManager fan-out");
    const std::vector<Observer> copy = observers_;
    for (const Observer& weak : copy) {
      // Shared ownership of a state: the lock keeps it alive for the call.
      if (std::shared_ptr<IUpdateConfirmationObserver> observer = weak.lock())
        call(*observer);
    }
  }
};

base::ScopeSingletonContext g_cell;

void ReleaseManager(void* cell) {
  delete kevda::TakeScopeSingleton<UpdateEventManager>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

}  // namespace

UpdateEventManager* UpdateEventManager::GetInstance() {
  // Made again after the singleton scope ended, so that a later init finds
  // an entry instead of the freed one.
  return kevda::ScopeSingletonOf<UpdateEventManager>(
      g_cell, &ReleaseManager, [] {
        return static_cast<UpdateEventManager*>(new UpdateEventManagerImpl());
      });
}

}  // namespace UPDATE_CORE
