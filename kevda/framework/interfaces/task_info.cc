#include "kevda/framework/interfaces/task_info.h"

#include "base/log/log_writer.h"

namespace kevda {

TaskInfo& TaskInfo::operator=(const TaskInfo& other) {
  if (this != &other && EnsureNotSealed())
    name_ = other.name_;
  return *this;
}

void TaskInfo::set_name(std::string name) {
  if (EnsureNotSealed())
    name_ = std::move(name);
}

bool TaskInfo::EnsureNotSealed() const {
  if (!owner_)
    return true;
  KLOG(1) << "TaskInfo is sealed and cannot be modified!";
  return false;
}

void TaskInfo::Seal(const void* owner) {
  if (owner_) {
    KLOG(1) << "TaskInfo has been sealed by another owner!";
    return;
  }
  owner_ = owner;
}

}  // namespace kevda
