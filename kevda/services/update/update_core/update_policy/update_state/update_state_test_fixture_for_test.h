// Tests only: update states against the real update entry object, its
// "update_db" and event manager, with packages served by the updater peer
// over TLS and signed here with the minisign tool. A state under test runs
// alone in a small machine that records the result it finishes with, or
// inside a policy whose other states are scripted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/statemachine/state_machine.h"
#include "base/variant/variant.h"
#include "kevda/services/update/recording_update_delegate_for_test.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_core/update_operation/signed_package_for_test.h"
#include "kevda/services/update/update_core/update_operation/update_install_operation/update_download_operation.h"
#include "kevda/services/update/update_core/update_policy/scripted_update_state_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_policy.h"
#include "kevda/services/update/update_core/update_policy/update_state_factory.h"
#include "kevda/services/update/update_test_fixture_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/updater/updater_peer_for_test.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::test {

// One run of the factory's state `id` in a machine of its own: each result
// leads to a resting state, so the result and the payload it finished with
// can be read afterwards.
class StateRun : public base::statemachine::StateMachine::Delegate {
 public:
  using State = base::statemachine::StateMachine::State;
  static constexpr unsigned kSinkBase = 900;

  explicit StateRun(unsigned id)
      : machine_(base::statemachine::CreateStateMachine("state_under_test",
                                                        this,
                                                        true)),
        state_(UPDATE_CORE::CreateUpdateState(id)) {
    for (unsigned result = 0; result < 4; ++result) {
      auto sink = std::make_shared<ScriptedUpdateState>(
          kSinkBase + result, "sink", &no_script_, &sink_seen_);
      machine_->AddTransition(state_, result, sink);
      sinks_.push_back(sink);
    }
    machine_->SetInitialState(state_);
  }
  ~StateRun() override { machine_.reset(); }

  bool Start(const base::variant::Variant& payload) {
    return machine_->Start(std::make_shared<base::variant::Variant>(payload));
  }
  void Stop() { machine_->Stop(nullptr); }
  UPDATE_CORE::UpdateStateBase* state() const { return state_.get(); }

  void WillEnterState(std::shared_ptr<State> state,
                      std::shared_ptr<void> data) override {
    if (state->id() < kSinkBase)
      return;
    result = state->id() - kSinkBase;
    if (data)
      payload = *std::static_pointer_cast<base::variant::Variant>(data);
  }

  std::optional<unsigned> result;
  base::variant::Variant payload;

 private:
  const std::map<unsigned, unsigned> no_script_;
  std::map<unsigned, ScriptedUpdateRecord> sink_seen_;
  std::unique_ptr<base::statemachine::StateMachine> machine_;
  std::shared_ptr<UPDATE_CORE::UpdateStateBase> state_;
  std::vector<std::shared_ptr<ScriptedUpdateState>> sinks_;
};

// The main looper runs on a thread of its own, as in production: the states,
// their machines and policies, the stored values and the delegate are made,
// driven, read and freed there.
class UpdateStateTest : public UpdateTest {
 public:
  static constexpr char kOffered[] = "2.1.0";
  // For the cases' edits.
  using UpdateTest::TempPath;

  UpdateStateTest() : UpdateTest() {}

  // A StateRun that lives on the main looper: made and freed there, and
  // each call a task there (at once when already on it, as inside RunUntil).
  class MainRun {
   public:
    explicit MainRun(unsigned id) {
      OnMain([&] { run_ = std::make_unique<StateRun>(id); });
    }
    ~MainRun() {
      OnMain([&] { run_.reset(); });
    }
    bool Start(const base::variant::Variant& payload) {
      return FromMain([&] { return run_->Start(payload); });
    }
    void Stop() {
      OnMain([&] { run_->Stop(); });
    }
    std::optional<unsigned> result() {
      return FromMain([&] { return run_->result; });
    }
    base::variant::Variant payload() {
      return FromMain([&] { return run_->payload; });
    }
    // For steps that go in one task on the main looper.
    StateRun& on_main() { return *run_; }

   private:
    std::unique_ptr<StateRun> run_;
  };

  static void SetUpTestSuite() {
    suite_temp_ = new util::file::TempDirForTest();
    peer_ = new updater_peer::UpdaterPeer(suite_temp_->Path("served"));
    key_ = new util::crypto::test::MinisignKeyPair(
        util::crypto::test::MinisignKeyPair::Make(suite_temp_->path(),
                                                  "release"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete peer_;
    delete suite_temp_;
  }

  void SetUp() override {
    UpdateTest::SetUp();
    ASSERT_NE(peer_->port(), 0) << "updater_peer.py did not start";
    ASSERT_TRUE(peer_->trusted());
    ASSERT_TRUE(key_->ok()) << "minisign made no keys";
    kevda::utils::NetSettings settings;
    settings.update.public_key = util::crypto::Encode64(key_->PublicText());
    kevda::utils::SetNetSettingsForTest(settings);
    auto config = Config(&delegate_);
    // The component's own download unless a case gives its own maker.
    config.make_package_download =
        [this]() -> std::shared_ptr<UPDATE_CORE::IUpdateDownloadOperation> {
      if (make_package_download_)
        return make_package_download_();
      return std::make_shared<UPDATE_CORE::UpdateDownloadOperation>();
    };
    ASSERT_TRUE(FromMain([&] { return Entry()->Init(config); }));
    RunMain();
  }
  void TearDown() override {
    OnMain([&] {
      policy_.reset();
      states_.reset();
    });
    kevda::utils::SetNetSettingsForTest(saved_net_settings_);
    UpdateTest::TearDown();
  }

  struct Package {
    std::string name;
    std::string url;
    std::string content;
    std::string md5;
    std::string signature;
  };

  // A package named `name` signed for `signed_version`; served unless
  // `serve` is false. Each name gets content of its own.
  Package MakePackage(const std::string& name,
                      const std::string& signed_version = kOffered,
                      bool serve = true) {
    Package package;
    package.name = name;
    package.url = peer_->FileUrl(name);
    package.content =
        UPDATE_CORE::test::PackageBytes(64 * 1024 + name.size(), name.size());
    package.md5 = util::crypto::Md5(package.content);
    const std::string file = log_.temp().Path("to_sign_" + name);
    util::crypto::test::WriteWholeFile(file, package.content);
    package.signature =
        UPDATE_CORE::test::SignPackage(*key_, file, signed_version, name);
    if (serve)
      peer_->Serve(name, package.content);
    return package;
  }

  // The answer offering `package` as `version` under `policy`.
  static UPDATE_CORE::UpdateInfo Offer(const Package& package,
                                       int policy,
                                       const std::string& version = kOffered) {
    const std::string json =
        "{\"upgrade_policy\":" + std::to_string(policy) + ",\"version\":\"" +
        version + "\",\"package_type\":0,\"md5\":\"" + package.md5 +
        "\",\"package_url\":\"" + package.url +
        "\",\"size\":" + std::to_string(package.content.size()) +
        ",\"signature\":\"" + package.signature + "\"}";
    base::json::JsonValue answer;
    answer.ParseFromJson(json, json.size());
    UPDATE_CORE::UpdateInfo info(answer);
    info.Set("from_where", base::variant::Variant(static_cast<uint32_t>(4)));
    return info;
  }

  // Scripted states in every row but those of `built`.
  void Script(const std::map<unsigned, unsigned>& script,
              std::set<unsigned> built) {
    OnMain([&] {
      // The old rows go back first, or their restore would undo the new
      // ones.
      states_.reset();
      states_ = std::make_unique<ScopedScriptedUpdateStates>(std::move(built));
      states_->script = script;
    });
  }

  // Makes and starts a policy for `info` on the main looper; false when it
  // did not start.
  bool StartPolicy(const UPDATE_CORE::UpdateInfo& info) {
    return FromMain([&] {
      policy_ = UPDATE_CORE::UpdatePolicy::Create(info);
      return policy_->Start();
    });
  }
  // The policy's state; asked on the main looper (at once inside RunUntil).
  int32_t PolicyState() {
    return FromMain([&] { return policy_->current_state(); });
  }
  void AbortPolicy() {
    OnMain([&] { policy_->Abort(); });
  }
  void FreePolicy() {
    OnMain([&] { policy_.reset(); });
  }

  std::string Stored(const char* key) {
    return FromMain([&] { return UPDATE_CORE::ReadZkvString(key); });
  }
  void ClearHeard() {
    OnMain([&] { delegate_.calls.clear(); });
  }
  size_t CountHeard(const std::string& call) {
    return FromMain([&] { return delegate_.Count(call); });
  }

  static inline util::file::TempDirForTest* suite_temp_ = nullptr;
  static inline updater_peer::UpdaterPeer* peer_ = nullptr;
  static inline util::crypto::test::MinisignKeyPair* key_ = nullptr;
  RecordingUpdateDelegate delegate_;
  // What the configuration's download maker makes (empty: the real one).
  std::function<std::shared_ptr<UPDATE_CORE::IUpdateDownloadOperation>()>
      make_package_download_;
  std::unique_ptr<ScopedScriptedUpdateStates> states_;
  std::unique_ptr<UPDATE_CORE::UpdatePolicy> policy_;
  // The process's own settings (ctest's loopback hosts), for the cases after.
  const kevda::utils::NetSettings saved_net_settings_ =
      kevda::utils::GetNetSettings();
};

}  // namespace kevda::test
