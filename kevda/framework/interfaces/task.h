// What the folders below the services use of the task service: registering
// the listener of a task name (TaskRouter, which the task service
// implements). Everything runs on the main looper.
#pragma once

#include <string>

#include "kevda/framework/interfaces/task_info.h"

namespace kevda {

class TaskListener {
 public:
  // `task` is sealed and valid only during the call.
  virtual void OnTaskShouldExcute(const TaskInfo& task) = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~TaskListener() = default;
};

class TaskRouter {
 public:
  // Registers `listener` for `name`, replacing an earlier one; allowed during
  // a delivery. A null listener is refused (logged) and the earlier one stays.
  virtual void AddTaskListener(const std::string& name,
                               TaskListener* listener) = 0;
  // Unregisters the listener of `name`. During a delivery it is not called
  // any more from that moment; its entry goes when the delivery ends.
  virtual void RemoveTaskListener(const std::string& name) = 0;

 protected:
  // The service owns itself; nobody deletes it through this interface.
  ~TaskRouter() = default;
};

}  // namespace kevda
