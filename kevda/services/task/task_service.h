// The task service (core service 13): routes named tasks to the one listener
// registered for each name. The long connection's state manager registers
// under "disconnect".
//
// Everything runs on the main looper; the service takes no lock. Listeners
// are not owned: a registrant removes its name before its listener is
// destroyed.
#pragma once

#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/task/task_info.h"

namespace kevda {

class TaskListener {
 public:
  // `task` is sealed and valid only during the call.
  virtual void OnTaskShouldExcute(const TaskInfo& task) = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~TaskListener() = default;
};

class TaskService : public CoreService {
 public:
  // Registers `listener` for `name`, replacing an earlier one; allowed during
  // a delivery. A null listener is refused (logged) and the earlier one stays.
  virtual void AddTaskListener(const std::string& name,
                               TaskListener* listener) = 0;
  // Unregisters the listener of `name`. During a delivery it is not called
  // any more from that moment; its entry goes when the delivery ends.
  virtual void RemoveTaskListener(const std::string& name) = 0;
};

// Puts the task service into the registry's factory table.
void RegisterTaskServices();

}  // namespace kevda
