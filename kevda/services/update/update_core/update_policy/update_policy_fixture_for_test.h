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
#include "kevda/services/update/recording_update_delegate_for_test.h"
#include "kevda/services/update/update_core/update_policy/scripted_update_state_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_core/update_policy/update_state_rows_peer_for_test.h"
#include "kevda/services/update/update_test_fixture_for_test.h"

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

// The main looper runs on a thread of its own, as in production: policies,
// scripted rows, the stored values and the delegate are made, driven, read
// and freed there.
class UpdatePolicyTest : public UpdateTest {
 protected:
  UpdatePolicyTest() : UpdateTest() {}

  // A policy that lives on the main looper: made and freed there, each call
  // a task there (at once when already on it).
  class MainPolicy {
   public:
    static MainPolicy Create(const UPDATE_CORE::UpdateInfo& info) {
      MainPolicy made;
      OnMain([&] { made.policy_ = UPDATE_CORE::UpdatePolicy::Create(info); });
      return made;
    }
    MainPolicy() = default;
    MainPolicy(MainPolicy&& other) = default;
    MainPolicy& operator=(MainPolicy&&) = delete;
    ~MainPolicy() {
      if (policy_)
        OnMain([&] { policy_.reset(); });
    }

    bool Start() {
      return FromMain([&] { return policy_->Start(); });
    }
    void Abort() {
      OnMain([&] { policy_->Abort(); });
    }
    int32_t current_state() {
      return FromMain([&] { return policy_->current_state(); });
    }
    bool IsRunning() {
      return FromMain([&] { return policy_->IsRunning(); });
    }
    int GetPolicyType() {
      return FromMain([&] { return policy_->GetPolicyType(); });
    }
    UPDATE_CORE::UpdateInfo info() {
      return FromMain([&] { return policy_->info(); });
    }
    bool NeedReplaceNewPolicy(const UPDATE_CORE::UpdateInfo* fresh) {
      return FromMain([&] { return policy_->NeedReplaceNewPolicy(fresh); });
    }
    // For steps that go in one task on the main looper.
    UPDATE_CORE::UpdatePolicy& on_main() { return *policy_; }

   private:
    std::unique_ptr<UPDATE_CORE::UpdatePolicy> policy_;
  };

  void SetUp() override {
    UpdateTest::SetUp();
    const auto config = Config(&delegate_);
    ASSERT_TRUE(FromMain([&] { return Entry()->Init(config); }));
  }
  void TearDown() override {
    OnMain([&] {
      states_.reset();
      // A test that put a maker of its own into a row leaves the next test
      // the factory's own, even when it failed half-way.
      for (const UPDATE_CORE::UpdateStateRow& row : UPDATE_CORE::kUpdateStates)
        UPDATE_CORE::UpdateStateRowsTestPeer::SetMaker(row.id, nullptr);
    });
    UpdateTest::TearDown();
  }
  void Script(const std::map<unsigned, unsigned>& script) {
    OnMain([&] {
      if (!states_)
        states_ = std::make_unique<ScopedScriptedUpdateStates>();
      states_->script = script;
    });
  }
  // A started policy for `info`, run until its machine rests.
  MainPolicy Run(const UPDATE_CORE::UpdateInfo& info) {
    MainPolicy policy = MainPolicy::Create(info);
    EXPECT_TRUE(policy.Start());
    RunMain();
    return policy;
  }
  // What the delegate heard so far.
  std::vector<std::string> Heard() {
    return FromMain([&] { return delegate_.calls; });
  }
  void ClearHeard() {
    OnMain([&] { delegate_.calls.clear(); });
  }
  // The scripted states' record, read on the main looper.
  int Entries(unsigned id) {
    return FromMain([&] { return states_->Entries(id); });
  }
  base::variant::Variant Payload(unsigned id) {
    return FromMain([&] { return states_->Payload(id); });
  }

  EventDelegate delegate_;
  std::unique_ptr<ScopedScriptedUpdateStates> states_;
};

}  // namespace kevda::test
