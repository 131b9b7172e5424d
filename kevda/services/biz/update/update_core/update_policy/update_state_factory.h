// The one place where update states are made: a table keyed by state id.
// A row whose state is not built yet makes a state that logs so and never
// finishes, so a run rests there until the next answer replaces the policy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace UPDATE_CORE {

class UpdateStateBase;

using UpdateStateMaker =
    std::function<std::shared_ptr<UpdateStateBase>(unsigned id,
                                                   const std::string& name)>;

// A new state for `id` with its name; null for an id with no row.
std::shared_ptr<UpdateStateBase> CreateUpdateState(unsigned id);

// Tests only: `maker` replaces the row of `id`; an empty one restores it.
void SetUpdateStateMakerForTest(unsigned id, UpdateStateMaker maker);

// Whether every row makes a built state, so that a run can end in an
// install. Until then the library must not offer its update road: the shell
// would hand its checks and installs to a run that rests for ever.
bool UpdateStatesBuilt();

// Tests only: the answer of UpdateStatesBuilt (nullopt: the table's own).
void SetUpdateStatesBuiltForTest(std::optional<bool> built);

}  // namespace UPDATE_CORE
