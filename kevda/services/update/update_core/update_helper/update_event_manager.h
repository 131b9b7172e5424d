// The one channel from the update component to the application layer: each
// event goes to the update delegate of the entry object's configuration,
// looked up at every call; questions carry a callback that brings the
// user's answer back to every registered update state. Main looper only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kevda/services/update/update.h"

namespace UPDATE_CORE {

// Implemented by every update state while it is current.
class IUpdateConfirmationObserver {
 public:
  virtual void OnUpdateConfirmation(bool accepted) = 0;
  // Sends the state's progress to the listeners again.
  virtual void NotifyStateStatus() = 0;

 protected:
  ~IUpdateConfirmationObserver() = default;
};

class UpdateEventManager {
 public:
  static UpdateEventManager* GetInstance();

  virtual void AddConfirmationObserver(
      std::weak_ptr<IUpdateConfirmationObserver> observer) = 0;
  virtual void RemoveConfirmationObserver(
      std::weak_ptr<IUpdateConfirmationObserver> observer) = 0;
  virtual void NotifyCheckComplete(Update::UpdateInfo info,
                                   bool need_confirmation) = 0;
  virtual void NotifyUpdateComplete(Update::UpdatePolicy policy,
                                    Update::UpdateResult result,
                                    bool need_confirmation) = 0;
  virtual void NotifyUpdateProgress(Update::ProgressType type,
                                    int progress,
                                    Update::ProgressStatus status) = 0;
  virtual void NotifyBeforeAutoRestart(int seconds, bool need_confirmation) = 0;
  virtual void NotifyDownloadComplete(bool success,
                                      const std::string& package_path) = 0;
  virtual void NotifyNewVersionFeature(
      const Update::NewVersionFeature& feature) = 0;
  virtual void NotifyStateStatus() = 0;
  virtual ~UpdateEventManager() = default;

  // The target of the confirmation callbacks: the fan-out to the observers.
  virtual void OnUpdateConfirmation(bool accepted) = 0;

 protected:
  // The registered entries, expired ones included.
  std::vector<std::weak_ptr<IUpdateConfirmationObserver>> observers_;

 private:
  friend class UpdateEventManagerTestPeer;
};

}  // namespace UPDATE_CORE
