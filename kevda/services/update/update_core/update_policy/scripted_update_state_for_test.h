// Tests only: update states that finish with the result a script gives for
// their id (and rest where it gives none), put into every row of the state
// factory but those of the states under test for as long as the object
// lives. A resting state can be finished later by the test, and each
// state's entries and last payload are kept.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kevda/services/update/update_core/update_policy/update_state/update_state_base.h"
#include "kevda/services/update/update_core/update_policy/update_state_factory.h"
#include "kevda/services/update/update_core/update_policy/update_state_ids.h"
#include "kevda/services/update/update_core/update_policy/update_state_rows_peer_for_test.h"

namespace kevda::test {

// What the scripted states of one scope saw, by state id.
struct ScriptedUpdateRecord {
  int entries = 0;
  std::shared_ptr<base::variant::Variant> payload;
};

class ScriptedUpdateState : public UPDATE_CORE::UpdateStateBase {
 public:
  ScriptedUpdateState(unsigned id,
                      const std::string& name,
                      const std::map<unsigned, unsigned>* script,
                      std::map<unsigned, ScriptedUpdateRecord>* seen)
      : UpdateStateBase(id, name), script_(script), seen_(seen) {}
  void StartWork(std::shared_ptr<void>&& data) override {
    auto payload = std::static_pointer_cast<base::variant::Variant>(data);
    // Like the built states, it carries the user's answer on.
    InitUserConfirmationType(payload);
    ScriptedUpdateRecord& seen = (*seen_)[id()];
    ++seen.entries;
    // A copy: finishing writes into the payload it passes on.
    seen.payload =
        payload ? std::make_shared<base::variant::Variant>(*payload) : nullptr;
    auto it = script_->find(id());
    if (it != script_->end())
      FinishUpdateWork(it->second, payload);
  }
  // Ends a resting entry as a finish of the real state would.
  void Finish(unsigned result) {
    const auto& payload = (*seen_)[id()].payload;
    FinishUpdateWork(
        result,
        payload ? std::make_shared<base::variant::Variant>(*payload) : nullptr);
  }

 private:
  const std::map<unsigned, unsigned>* script_;
  std::map<unsigned, ScriptedUpdateRecord>* seen_;
};

class ScopedScriptedUpdateStates {
 public:
  // The rows of `built` keep their real states.
  explicit ScopedScriptedUpdateStates(std::set<unsigned> built = {})
      : built_(std::move(built)) {
    for (const UPDATE_CORE::UpdateStateRow& row : UPDATE_CORE::kUpdateStates) {
      if (built_.count(row.id))
        continue;
      UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(
          row.id, [this](unsigned id, const std::string& name) {
            auto state =
                std::make_shared<ScriptedUpdateState>(id, name, &script, &seen);
            made[id] = state;
            return state;
          });
    }
  }
  ~ScopedScriptedUpdateStates() {
    for (const UPDATE_CORE::UpdateStateRow& row : UPDATE_CORE::kUpdateStates) {
      if (!built_.count(row.id))
        UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(row.id, nullptr);
    }
  }
  ScopedScriptedUpdateStates(const ScopedScriptedUpdateStates&) = delete;
  ScopedScriptedUpdateStates& operator=(const ScopedScriptedUpdateStates&) =
      delete;

  // The factory's own state in the rows of `ids`, scripted ones elsewhere.
  void UseBuilt(std::initializer_list<unsigned> ids) {
    for (unsigned id : ids)
      UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(id, nullptr);
  }
  // Finishes the resting entry of the state last made for `id`.
  void Finish(unsigned id, unsigned result) {
    if (std::shared_ptr<ScriptedUpdateState> state = made[id].lock())
      state->Finish(result);
  }
  int Entries(unsigned id) { return seen[id].entries; }
  // The payload the last entry of `id` received; an empty map if none.
  base::variant::Variant Payload(unsigned id) {
    const auto& payload = seen[id].payload;
    return payload ? *payload
                   : base::variant::Variant(base::variant::kVariantTypeMap);
  }

  // State id to the result it finishes with.
  std::map<unsigned, unsigned> script;
  std::map<unsigned, ScriptedUpdateRecord> seen;
  std::map<unsigned, std::weak_ptr<ScriptedUpdateState>> made;

 private:
  std::set<unsigned> built_;
};

}  // namespace kevda::test
