#include "quenmark/models/dynamic_manager/dynamic_manager_biz_model.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

// Called on kevda's main looper only; the test reads after the looper ran.
std::vector<std::string>& Heard() {
  static std::vector<std::string> heard;
  return heard;
}
void OnFirstLoad(const char* id,
                 const char* path,
                 const char*,
                 const char* md5,
                 const char*) {
  Heard().push_back(std::string("first ") + id + " " + path + " " + md5);
}
void OnUpdate(const char* id,
              const char*,
              const char*,
              const char*,
              const char*) {
  Heard().push_back(std::string("update ") + id);
}

std::string Address(void (*handler)(const char*,
                                    const char*,
                                    const char*,
                                    const char*,
                                    const char*)) {
  return std::to_string(reinterpret_cast<intptr_t>(handler));
}

TEST(DynamicManagerBizModelTest, HostHandlersHearFirstLoadsAndRefreshes) {
  Env env;
  auto model = env.Make<DynamicManagerBizModel>("kDynamicManager");
  Heard().clear();
  const struct {
    std::string first;
    std::string update;
  } subscriptions[] = {{Address(&OnFirstLoad), Address(&OnUpdate)},
                       {"0", Address(&OnUpdate)}};
  std::vector<uint64_t> ids;
  for (const auto& s : subscriptions) {
    Variant result;
    ASSERT_TRUE(
        Env::Call(*model, 1,
                  R"({"res_id":"web_content_pkg","first_load_handler":)" +
                      s.first + R"(,"update_handler":)" + s.update + "}",
                  &result));
    ids.push_back(result.GetUint64("subscribe_id"));
  }
  ASSERT_NE(ids[0], 0u);
  EXPECT_NE(ids[0], ids[1]);
  kevda::DynamicResourceInfo info{"web_content_pkg", "/p/pkg.zip", "/p/pkg",
                                  "abc", ""};
  env.hub().Deliver(info, true);
  env.hub().Deliver(info, false);
  ASSERT_TRUE(Env::RunMainLooper());
  EXPECT_EQ(Heard(), (std::vector<std::string>{
                         "first web_content_pkg /p/pkg.zip abc",
                         "update web_content_pkg", "update web_content_pkg"}));

  ASSERT_TRUE(Env::Call(*model, 2,
                        R"({"res_id":"web_content_pkg","subscribe_id":)" +
                            std::to_string(ids[0]) + "}"));
  Heard().clear();
  env.hub().Deliver(info, false);
  ASSERT_TRUE(Env::RunMainLooper());
  EXPECT_EQ(Heard(), std::vector<std::string>{"update web_content_pkg"});

  const char* refused[][2] = {
      {"1", R"({"res_id":"r","first_load_handler":0})"},
      {"2", R"({"res_id":"r"})"},
      {"3", R"({"res_id":"r","subscribe_id":1})"},
  };
  for (const auto& [method, args] : refused) {
    Variant result;
    EXPECT_FALSE(Env::Call(*model, std::stoi(method), args, &result)) << args;
    EXPECT_TRUE(result.IsNull());
  }
  EXPECT_TRUE(Env::Call(*model, 2, R"({"res_id":"r","subscribe_id":999})"));
  EXPECT_EQ(
      env.log().Count("[dynamic manager] Unsubscribe failed, invalid params!"),
      1u);
  // The pages' first subscription answer.
  Variant result;
  ASSERT_TRUE(Env::Call(
      *model, 1, R"({"res_id":"x","first_load_handler":0,"update_handler":0})",
      &result));
  EXPECT_NE(result.GetUint64("subscribe_id", 0), 0u);
}

// No asynchronous method: a call is taken and its callback let go uncalled
// (the shell answers a page whose callback is let go).
TEST(DynamicManagerBizModelTest, AsynchronousCallsAreTakenUnanswered) {
  Env env;
  auto model = env.Make<DynamicManagerBizModel>("kDynamicManager");
  bool called = false;
  EXPECT_TRUE(CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model->AsyncCall(
            1, nullptr, [&called](Variant&&) { called = true; }, nullptr);
      },
      false));
  Env::RunMainLooper();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tv
