// The fail-over service (business service 53): polls the fail-over server
// and follows its two instructions, fixed addresses for hosts instead of DNS
// (fail-over) and replacement hosts with their anycast addresses (backup
// hosts). Whenever the fixed addresses change, what was learned over the old
// paths is dropped: DNS rankings, pooled connections and the long connection.
// Main looper only.
#pragma once

#include <string>
#include <unordered_map>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

using BackupHostMap = std::unordered_map<std::string, std::string>;

class IFailOverDelegate {
 public:
  // The backup hosts after a change; empty once they are given up.
  virtual void OnBackupHostsChanged(const BackupHostMap& hosts) = 0;
  virtual void OnFailOverChanged(bool in_fail_over) = 0;

 protected:
  ~IFailOverDelegate() = default;
};

class FailOverService : public BizService {
 public:
  ~FailOverService() override = default;

  // Delegates are not owned; they are told in registration order and are not
  // told the current state when they register.
  virtual void AddFailOverDelegate(IFailOverDelegate* delegate) = 0;
  virtual void RemoveFailOverDelegate(IFailOverDelegate* delegate) = 0;
  // Starts polling once the account state is known.
  virtual void StartWatchFailOver() = 0;
  virtual BackupHostMap GetBackupHosts() = 0;
  virtual bool IsInFailOver() = 0;
};

// Puts the fail-over service into the registry's factory table.
void RegisterFailOverServices();

}  // namespace kevda
