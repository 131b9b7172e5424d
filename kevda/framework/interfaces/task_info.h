// A named task as the task service hands it to a listener. The service seals
// its copy before delivery, so a listener cannot rename the task it is given.
#pragma once

#include <string>

namespace kevda {

class TaskInfo {
 public:
  TaskInfo() = default;
  explicit TaskInfo(std::string name) : name_(std::move(name)) {}
  // A copy is the copier's own: it carries the name, never the seal.
  TaskInfo(const TaskInfo& other) : name_(other.name_) {}
  // Copies the name only, and only into an unsealed record (a sealed one is
  // left as it is, with the refusal logged).
  TaskInfo& operator=(const TaskInfo& other);

  const std::string& name() const { return name_; }
  void set_name(std::string name);

  // True when the record may be changed; otherwise logs the refusal.
  bool EnsureNotSealed() const;
  // Makes the record read-only for everyone but `owner`. A record is sealed
  // once: sealing again, even by the same owner, is logged and ignored.
  void Seal(const void* owner);
  bool sealed() const { return owner_ != nullptr; }

 private:
  const void* owner_ = nullptr;
  std::string name_;
};

}  // namespace kevda
