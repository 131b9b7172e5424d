// Tests only: policies and states on the update fixture's runtime, with the
// recording delegate, check answers made in the test and the scripted
// states of the factory rows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/services/biz/update/recording_update_delegate_for_test.h"
#include "kevda/services/biz/update/update_core/update_policy/scripted_update_state_for_test.h"
#include "kevda/services/biz/update/update_core/update_policy/update_policy.h"
#include "kevda/services/biz/update/update_test_fixture_for_test.h"

namespace kevda::test {

using EventDelegate = RecordingUpdateDelegate;

inline UPDATE_CORE::UpdateInfo InfoOf(const std::string& json) {
  base::json::JsonValue answer;
  answer.ParseFromJson(json, json.size());
  return UPDATE_CORE::UpdateInfo(answer);
}

// An offer of version 2.1.0 with `policy`; the members of `extra` (JSON
// members) replace the offer's.
inline UPDATE_CORE::UpdateInfo Offer(int policy,
                                     const std::string& extra = "",
                                     int from = 4) {
  UPDATE_CORE::UpdateInfo info =
      InfoOf("{\"upgrade_policy\":" + std::to_string(policy) +
             R"(,"version":"2.1.0","package_type":1,"md5":"m1",)"
             R"("package_url":"https://h/p1.zip","size":10,)"
             R"("signature":"sig"})");
  const UPDATE_CORE::UpdateInfo changes = InfoOf("{" + extra + "}");
  for (const auto& [key, value] : changes.AsMap()) {
    if (key != "report_id")
      info.Set(key, value);
  }
  info.Set("from_where", base::variant::Variant(static_cast<uint32_t>(from)));
  return info;
}

class UpdatePolicyTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    ASSERT_TRUE(Entry()->Init(Config(&delegate_)));
  }
  void TearDown() override {
    states_.reset();
    // A test that put a maker of its own into a row leaves the next test the
    // factory's own, even when it failed half-way.
    for (const UPDATE_CORE::UpdateStateRow& row : UPDATE_CORE::kUpdateStates)
      UPDATE_CORE::SetUpdateStateMakerForTest(row.id, nullptr);
    UpdateTest::TearDown();
  }
  void Script(const std::map<unsigned, unsigned>& script) {
    if (!states_)
      states_ = std::make_unique<ScopedScriptedUpdateStates>();
    states_->script = script;
  }
  // A started policy for `info`, run until its machine rests.
  std::unique_ptr<UPDATE_CORE::UpdatePolicy> Run(
      const UPDATE_CORE::UpdateInfo& info) {
    std::unique_ptr<UPDATE_CORE::UpdatePolicy> policy =
        UPDATE_CORE::UpdatePolicy::Create(info);
    EXPECT_TRUE(policy->Start());
    RunMain();
    return policy;
  }

  EventDelegate delegate_;
  std::unique_ptr<ScopedScriptedUpdateStates> states_;
};

}  // namespace kevda::test
