// Tests only: kMemory and the memory view models on the real kevda runtime
// (data in a fresh folder) with the real memory service, whose requests go
// to the API peer on 127.0.0.1, a signed-in user, and a recording kAnalytics.
// Everything runs on kevda's main looper, which has its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/memory/memory_biz_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/generated/memory/memory_type_models.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/memory/memory_models_registration.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace tv::Memory::test {

using base::json::JsonValue;

inline constexpr char kListPath[] = "/api/memory/list";
inline constexpr char kSearchPath[] = "/api/memory/search";
inline constexpr char kDeletePath[] = "/api/memory/delete";
inline constexpr char kConfigPath[] = "/api/memory/config";
inline constexpr char kUpdatePath[] = "/api/userinfo/update_user_memory_config";
// The service's lines as an answer comes back, whoever still waits for it:
// a test that something drops an answer waits for these first.
inline constexpr char kListAnswered[] =
    "Memory Cgi Service Memory list count : ";
inline constexpr char kSearchAnswered[] =
    "Memory Cgi Service SearchMemory list count : ";
inline constexpr char kConfigAnswered[] = "GetMemoryConfig response read";

inline void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// Waits (bounded) until `done` holds, checking on kevda's main looper.
inline bool WaitOnMain(std::function<bool()> done, int ms = 20000) {
  return base::threading::test::WaitUntil(
      [&] {
        bool yes = false;
        OnMain([&] { yes = done(); });
        return yes;
      },
      ms);
}

// The business events the recording kAnalytics got (method 4), as
// "code properties-json".
struct AnalyticsRecord {
  std::vector<std::string> events;
  static AnalyticsRecord& Get() {
    static AnalyticsRecord record;
    return record;
  }
};

class RecordingAnalyticsModel : public kevda::BaseModel {
 public:
  bool OnCall(int action,
              const kevda::Variant* args,
              kevda::Variant*) override {
    if (action != 4 || !args)
      return false;
    JsonValue json = base::json::VariantToJson(*args);
    AnalyticsRecord::Get().events.push_back(
        json["splicing_code"].AsString() + " " +
        json["properties"].ToCompactString());
    return true;
  }
};

// One memory as the server sends it.
struct ServerMemory {
  std::string id;
  std::string content;
  int status = 1;
  int64_t update_at = 1700000000;
};

inline JsonValue ItemJson(const ServerMemory& m) {
  JsonValue item(base::json::kJsonObject);
  item.SetJsonObject("memoryId", m.id);
  item.SetJsonObject("memoryContent", m.content);
  item.SetJsonObject("status", m.status);
  item.SetJsonObject("updateAt", m.update_at);
  item.SetJsonObject("cid", "c-" + m.id);
  item.SetJsonObject("msgId", "msg-" + m.id);
  item.SetJsonObject("updateId", "u-" + m.id);
  return item;
}

// Memories "m<from>" to "m<to - 1>".
inline std::vector<ServerMemory> Memories(int from, int to) {
  std::vector<ServerMemory> out;
  for (int i = from; i < to; ++i)
    out.push_back({"m" + std::to_string(i), "memory " + std::to_string(i)});
  return out;
}

// The peer's script of one memory endpoint: HTTP `status`, and the reply
// envelope with the body code `code`.
inline JsonValue Reply(JsonValue data, int code = 0, int status = 200) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("code", code);
  body.SetJsonObject("msg", code == 0 ? "ok" : "refused");
  body.SetJsonObject("data", std::move(data));
  JsonValue script(base::json::kJsonObject);
  script.SetJsonObject("status", status);
  script.SetJsonObject("body", std::move(body));
  return script;
}

inline JsonValue ListData(const std::vector<ServerMemory>& items, int count) {
  JsonValue list(base::json::kJsonArray);
  for (const ServerMemory& m : items)
    list.AddaJsonObject(ItemJson(m));
  JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("memoryList", std::move(list));
  data.SetJsonObject("count", count);
  return data;
}

inline JsonValue SearchData(const std::vector<ServerMemory>& items,
                            const std::string& keyword) {
  JsonValue data = ListData(items, static_cast<int>(items.size()));
  data.SetJsonObject("searchContent", keyword);
  return data;
}

inline JsonValue ConfigData(bool enable,
                            bool full,
                            const std::string& desc = "",
                            const std::string& url = "") {
  JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("enableMemory", enable);
  data.SetJsonObject("isLimitReached", full);
  data.SetJsonObject("limitReachedDesc", desc);
  data.SetJsonObject("jumpUrl", url);
  return data;
}

class MemoryRuntimeTest : public ::testing::Test {
 protected:
  // `bind` false leaves kMemory and the view models unbound.
  explicit MemoryRuntimeTest(bool bind = true) : peer_(api_.peer) {
    AnalyticsRecord::Get() = AnalyticsRecord();
    Script(kConfigPath, Reply(ConfigData(true, false, "", "https://x.test/m")));
    if (bind)
      RegisterMemoryModels(runtime_.bindings());
    runtime_.bindings().BindBizModel(
        tv::test::StandInBizModel<RecordingAnalyticsModel>("kAnalytics"));
    runtime_.Init("");
    base::log::SetLogLevel(6);
    OnMain([] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    EXPECT_TRUE(WaitOnMain(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; }));
    // The service is made on its first lookup; signed in, it fetches the
    // configuration once.
    OnMain([] { kevda::QueryMemoryBizService(); });
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return !RequestsTo(kConfigPath).empty(); }, 20000))
        << env_.log().Text();
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return env_.log().Count("GetMemoryConfig response") > 0; },
        20000));
    OnMain([] {});
  }
  ~MemoryRuntimeTest() override {
    OnMain([&] {
      scope_.reset();
      // The platform keeps the signed-in user for the whole process: sign
      // out while the services still listen, so that they close this user's
      // databases and the next case starts signed out.
      kevda::PlatformLogout();
    });
  }

  void Script(const std::string& path, JsonValue reply) {
    replies_[path] = std::move(reply);
    JsonValue script(base::json::kJsonObject);
    for (const auto& [p, r] : replies_)
      script.SetJsonObject(p, r);
    peer_.Script(script.ToStyledString());
  }

  // The peer's requests to `path`, their bodies parsed.
  std::vector<JsonValue> RequestsTo(const std::string& path) {
    std::vector<JsonValue> found;
    for (JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() != path)
        continue;
      JsonValue body;
      const std::string text = request["body"].AsString();
      body.ParseFromJson(text.data(), text.size());
      found.push_back(std::move(body));
    }
    return found;
  }

  // The client of kMemory, made on the main looper, with a scope of the
  // test's own.
  MemoryBizModelProxy Client() {
    std::optional<MemoryBizModelProxy> client;
    OnMain([&] {
      client = MemoryBizModelProxy::Create();
      if (!scope_)
        scope_.emplace();
    });
    EXPECT_TRUE(client.has_value());
    return client.value_or(MemoryBizModelProxy(nullptr));
  }

  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  static std::vector<std::string> Reports() {
    std::vector<std::string> out;
    OnMain([&] { out = AnalyticsRecord::Get().events; });
    return out;
  }

  tv::test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::optional<kevda::AsyncScope> scope_;
  std::map<std::string, JsonValue> replies_;
};

}  // namespace tv::Memory::test
