// Tests only: update states that finish with the result a script gives for
// their id (and rest where it gives none), put into every row of the state
// factory but those of the states under test for as long as the object
// lives.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kevda/services/biz/update/update_core/update_policy/update_state/update_state_base.h"
#include "kevda/services/biz/update/update_core/update_policy/update_state_factory.h"
#include "kevda/services/biz/update/update_core/update_policy/update_state_ids.h"

namespace kevda::test {

class ScriptedUpdateState : public UPDATE_CORE::UpdateStateBase {
 public:
  ScriptedUpdateState(unsigned id,
                      const std::string& name,
                      const std::map<unsigned, unsigned>* script)
      : UpdateStateBase(id, name), script_(script) {}
  void StartWork(std::shared_ptr<void>&& data) override {
    auto it = script_->find(id());
    if (it != script_->end())
      FinishUpdateWork(it->second,
                       std::static_pointer_cast<base::variant::Variant>(data));
  }

 private:
  const std::map<unsigned, unsigned>* script_;
};

class ScopedScriptedUpdateStates {
 public:
  // The rows of `built` keep their real states.
  explicit ScopedScriptedUpdateStates(std::set<unsigned> built = {})
      : built_(std::move(built)) {
    for (const UPDATE_CORE::UpdateStateRow& row : UPDATE_CORE::kUpdateStates) {
      if (built_.count(row.id))
        continue;
      UPDATE_CORE::SetUpdateStateMakerForTest(
          row.id, [this](unsigned id, const std::string& name) {
            return std::make_shared<ScriptedUpdateState>(id, name, &script);
          });
    }
  }
  ~ScopedScriptedUpdateStates() {
    for (const UPDATE_CORE::UpdateStateRow& row : UPDATE_CORE::kUpdateStates) {
      if (!built_.count(row.id))
        UPDATE_CORE::SetUpdateStateMakerForTest(row.id, nullptr);
    }
  }
  ScopedScriptedUpdateStates(const ScopedScriptedUpdateStates&) = delete;
  ScopedScriptedUpdateStates& operator=(const ScopedScriptedUpdateStates&) =
      delete;

  // State id to the result it finishes with.
  std::map<unsigned, unsigned> script;

 private:
  std::set<unsigned> built_;
};

}  // namespace kevda::test
