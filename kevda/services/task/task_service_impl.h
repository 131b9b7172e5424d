// The implementation of the task service. It is itself a TaskListener: a
// task handed to its OnTaskShouldExcute goes to the listener of the task's
// name, one task at a time.
//
// Meant for kevda's main looper. Not checked: the long connection's state
// manager registers its listener when the long connection starts, on the
// thread that starts the runtime.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kevda/services/task/task_service.h"

namespace kevda {

class TaskServiceImpl : public TaskService, public TaskListener {
 public:
  TaskServiceImpl() = default;
  ~TaskServiceImpl() override = default;

  void OnInit() override {}
  void OnUnInit() override {}

  void AddTaskListener(const std::string& name,
                       TaskListener* listener) override;
  void RemoveTaskListener(const std::string& name) override;

  // Delivers a sealed copy of `task` to the listener of its name; a task
  // without a listener is dropped. A task handed in from inside a listener's
  // call is refused (logged) and the task being delivered stays untouched.
  void OnTaskShouldExcute(const TaskInfo& task) override;

 private:
  void NotifyTaskListener(const std::string& name);

  std::optional<TaskInfo> current_task_;
  bool notifying_ = false;
  bool erase_pending_ = false;
  // A null listener marks a removal made during a delivery.
  std::map<std::string, TaskListener*> listeners_;
};

}  // namespace kevda
