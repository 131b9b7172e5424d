// Tests only: "kProject", "kProjectNoviceGuidance" and "kProjectVelmoPartner"
// on the real kevda runtime (the services as the registry makes them), the
// API peer behind the API base, the fake remote configuration and a signed-in
// user whose store files live in a fresh data root. Calls are made on kevda's
// main looper, as the exports make them; replies and events are read on the
// test's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/project/project_biz_model.h"
#include "quenmark/models/project/project_novice_guidance_biz_model.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv::test {

class GuideModelsTest : public ::testing::Test {
 protected:
  using Variant = kevda::Variant;

  GuideModelsTest() : peer_(api_.peer) {}
  ~GuideModelsTest() override {
    // The platform keeps the signed-in user for the whole process: sign out
    // while the services still listen, so that they close this user's
    // databases and the next case starts signed out.
    OnMain([] { kevda::PlatformLogout(); });
  }

  // `before_login` runs first: configuration and scripts the sign-in reads.
  void Begin(const std::function<void()>& before_login = nullptr) {
    if (before_login)
      before_login();
    RegisterProjectModels(runtime_.bindings());
    RegisterProjectGuidanceAndPartnerModels(runtime_.bindings());
    runtime_.Init("");
    // Account events reach the services on kevda's main looper.
    OnMain([] {
      Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    ASSERT_TRUE(Wait(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; }));
  }

  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }
  static bool Wait(const std::function<bool()>& done, int ms = 20000) {
    return base::threading::test::WaitUntil(done, ms);
  }

  kevda::BaseModel* Model(const char* name) {
    kevda::BaseModel* model = nullptr;
    OnMain([&] { model = BizModelOf(name); });
    EXPECT_NE(model, nullptr) << name;
    return model;
  }
  // Every event `id` of `model` from now on is kept.
  void Subscribe(kevda::BaseModel* model, unsigned id) {
    OnMain([&] {
      model->Subscribe(id, 91, [this](const Variant* payload) {
        std::lock_guard lock(mutex_);
        events_.push_back(payload ? *payload : Variant());
      });
    });
  }
  std::vector<Variant> Events() {
    OnMain([] {});
    std::lock_guard lock(mutex_);
    return events_;
  }

  static bool Call(kevda::BaseModel* model,
                   int method,
                   const std::string& json,
                   Variant* result = nullptr) {
    Variant ignored;
    return BizModelEnvForTest::Call(*model, method, json,
                                    result ? result : &ignored);
  }
  // Calls asynchronous `method`; false when the model refused it. Its reply
  // is then awaited with Reply().
  bool Async(kevda::BaseModel* model, int method, const std::string& json) {
    Variant args =
        json.empty() ? Variant() : base::json::JsonStrToVariant(json);
    return CallOnMainLooper<bool>(
        FROM_HERE,
        [&] {
          return model->AsyncCall(
              method, &args,
              [this](Variant&& reply) {
                std::lock_guard lock(mutex_);
                replies_.push_back(std::move(reply));
              },
              nullptr);
        },
        false);
  }
  // The next reply not yet read; null after 20 s without one.
  Variant Reply() {
    const size_t want = read_ + 1;
    EXPECT_TRUE(Wait([&] {
      std::lock_guard lock(mutex_);
      return replies_.size() >= want;
    }));
    std::lock_guard lock(mutex_);
    return replies_.size() >= want ? replies_[read_++] : Variant();
  }
  size_t RepliesSoFar() {
    OnMain([] {});
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

  // {"api/x": reply, ...}; paths without the leading "/".
  void Script(const std::vector<std::pair<std::string, std::string>>& paths) {
    std::string json = "{";
    for (const auto& [path, reply] : paths)
      json += (json.size() > 1 ? "," : "") + std::string("\"/") + path +
              "\": " + reply;
    peer_.Script(json + "}");
  }
  std::vector<Variant> Bodies(const std::string& path) {
    std::vector<Variant> bodies;
    for (const base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == "/" + path)
        bodies.push_back(
            base::json::JsonStrToVariant(request["body"].AsString()));
    }
    return bodies;
  }

  PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  BizModelEnvForTest env_;
  ScopedTestRuntime runtime_;

  std::mutex mutex_;
  std::vector<Variant> replies_;
  size_t read_ = 0;
  std::vector<Variant> events_;
};

}  // namespace tv::test
