// The one place where update states are made: a table keyed by state id,
// so that tests can put scripted states into chosen rows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace UPDATE_CORE {

class UpdateStateBase;

using UpdateStateMaker =
    std::function<std::shared_ptr<UpdateStateBase>(unsigned id,
                                                   const std::string& name)>;

// A new state for `id` with its name; null for an id with no row.
std::shared_ptr<UpdateStateBase> CreateUpdateState(unsigned id);

// The maker of each state id's state. Main looper.
class UpdateStateRows {
 private:
  friend std::shared_ptr<UpdateStateBase> CreateUpdateState(unsigned id);
  friend class UpdateStateRowsTestPeer;
  static std::map<unsigned, UpdateStateMaker> Defaults();
  static std::map<unsigned, UpdateStateMaker>& Rows();
};

}  // namespace UPDATE_CORE
