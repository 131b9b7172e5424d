#include "kevda/services/task/task_service_impl.h"

#include <iterator>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

// No looper check: the long connection registers its listener on the thread
// that starts the runtime.

void RegisterTaskServices() {
  RegisterService<TaskService, TaskServiceImpl>();
}

void TaskServiceImpl::AddTaskListener(const std::string& name,
                                      TaskListener* listener) {
  // Null in the table means "removed during a delivery"; storing it here
  // would drop the name's listener at the next sweep without anyone asking.
  if (!listener) {
    KLOG(1) << "null task listener refused: " << name;
    return;
  }
  listeners_[name] = listener;
}

void TaskServiceImpl::RemoveTaskListener(const std::string& name) {
  if (notifying_) {
    erase_pending_ = true;
    listeners_[name] = nullptr;
    return;
  }
  listeners_.erase(name);
}

void TaskServiceImpl::OnTaskShouldExcute(const TaskInfo& task) {
  // Refused before the record is touched: the listener of the outer delivery
  // may still be reading it (and `task` may even be that very record).
  if (notifying_) {
    KLOG(1) << "Iterating task listeners is not allowed!";
    return;
  }
  // Copied before the old record goes: `task` may be a reference to it.
  TaskInfo copy(task);
  current_task_.reset();
  current_task_.emplace(copy);
  current_task_->Seal(this);
  NotifyTaskListener(current_task_->name());
}

void TaskServiceImpl::NotifyTaskListener(const std::string& name) {
  if (notifying_) {
    KLOG(1) << "Iterating task listeners is not allowed!";
    return;
  }
  notifying_ = true;
  erase_pending_ = false;
  auto it = listeners_.find(name);
  if (it != listeners_.end() && it->second)
    it->second->OnTaskShouldExcute(*current_task_);
  notifying_ = false;
  if (erase_pending_) {
    for (auto entry = listeners_.begin(); entry != listeners_.end();)
      entry = entry->second ? std::next(entry) : listeners_.erase(entry);
    erase_pending_ = false;
  }
}

}  // namespace kevda
