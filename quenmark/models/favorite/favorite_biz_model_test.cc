// "kFavorite" on the real kevda runtime: the favorites service as the
// registry makes it, its pages from the API peer, the local favorites
// database on, and a signed-in user. Calls are made on kevda's main looper,
// as the exports make them; answers and events are read on the test's
// thread.
#include "quenmark/models/favorite/favorite_biz_model.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/favorite/favorite_biz_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
namespace favorite_biz_model_test {
namespace {

using base::variant::Variant;

constexpr char kListPath[] = "/api/user/agent/favorite/list";
constexpr char kDeletePath[] = "/api/user/agent/favorite/delete";

std::vector<std::string> KeysOf(const Variant& map) {
  std::vector<std::string> keys;
  if (map.IsMap()) {
    for (const auto& entry : map.AsMap())
      keys.push_back(entry.first);
  }
  return keys;
}

const std::vector<std::string> kReplyKeys = {"suc", "data", "code", "msg"};

std::string Seqs(const Variant& list) {
  std::string out;
  if (!list.IsArray())
    return "<not a list>";
  for (const Variant& item : list.AsArray())
    out += (out.empty() ? "" : ",") + std::to_string(item.GetInteger("seq_id"));
  return out;
}

class FavoriteBizModelTest : public ::testing::Test {
 protected:
  FavoriteBizModelTest() : peer_(api_.peer) {}
  ~FavoriteBizModelTest() override {
    // The platform keeps the signed-in user for the whole process: sign out
    // while the services still listen, so that they close this user's
    // databases and the next case starts signed out.
    OnMain([] { kevda::PlatformLogout(); });
  }

  void SetUp() override {
    env_.remote().Set("enable_favorite_db_cache", true);
    RegisterFavoriteModels(runtime_.bindings());
    runtime_.Init("");
    Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "user-1";
    info["token"] = "token-1";
    kevda::PlatformLoginSucceeded(info);
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; },
        20000));
    OnMain([this] {
      model_ = BizModelOf("kFavorite");
      ASSERT_NE(model_, nullptr);
      for (unsigned event = 1; event <= 2; ++event) {
        model_->Subscribe(event, 77, [this, event](const Variant* payload) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(event, payload ? *payload : Variant());
        });
      }
    });
  }

  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }

  bool Async(int method,
             const std::string& json,
             std::shared_ptr<base::CancellationToken> token = nullptr) {
    Variant args = base::json::JsonStrToVariant(json);
    return CallOnMainLooper<bool>(
        FROM_HERE,
        [&] {
          return model_->AsyncCall(
              method, &args,
              [this](Variant&& reply) {
                std::lock_guard lock(mutex_);
                replies_.push_back(std::move(reply));
              },
              token);
        },
        false);
  }
  size_t Replies() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  Variant ReplyAt(size_t i) {
    std::lock_guard lock(mutex_);
    return i < replies_.size() ? replies_[i] : Variant();
  }
  bool WaitReplies(size_t n) {
    return base::threading::test::WaitUntil([&] { return Replies() >= n; },
                                            20000);
  }
  std::vector<std::pair<unsigned, Variant>> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t RequestsTo(const std::string& path) {
    size_t n = 0;
    for (const auto& request : peer_.Requests())
      n += request["path"].AsString() == path;
    return n;
  }
  base::json::JsonValue LastBodyTo(const std::string& path) {
    base::json::JsonValue last;
    for (const auto& request : peer_.Requests()) {
      if (request["path"].AsString() != path)
        continue;
      const std::string text = request["body"].AsString();
      last.ParseFromJson(text, text.size());
    }
    return last;
  }

  tv::test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  kevda::BaseModel* model_ = nullptr;

  std::mutex mutex_;
  std::vector<Variant> replies_;
  std::vector<std::pair<unsigned, Variant>> events_;
};

TEST_F(FavoriteBizModelTest, InvalidArgumentsNeverReachTheService) {
  const struct {
    int method;
    const char* args;
  } cases[] = {
      {1, R"({"force_reload": true})"},
      {2, R"({"id": "x"})"},
      {3, R"({"type": 1, "agent_id": "a"})"},
      {4, R"([])"},
      {4, R"({"ids": ["a"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t before = Replies();
    EXPECT_FALSE(Async(c.method, c.args));
    ASSERT_EQ(Replies(), before + 1);
    const Variant reply = ReplyAt(before);
    EXPECT_EQ(KeysOf(reply), kReplyKeys);
    EXPECT_FALSE(reply.GetBoolean("suc", true));
    EXPECT_EQ(reply.GetInt32("code"), -1);
    EXPECT_EQ(reply.GetString("msg", "?"), "");
  }
  EXPECT_EQ(peer_.Requests().size(), 0u);
  Variant out;
  bool direct = true;
  OnMain([&] { direct = model_->Call(1, nullptr, &out); });
  EXPECT_FALSE(direct);
  EXPECT_FALSE(Async(9, "{}"));
}

TEST_F(FavoriteBizModelTest, AListShowsTheLocalCopyAsAnEventThenAnswers) {
  peer_.Script(std::string("{\"") + kListPath +
               R"(": {"delay_ms": 300, "body": {"error_code": 0,
                  "error_msg": "ok", "favorite_list": [
                  {"seq_id": 9, "favorite_id": "f9", "type": 2,
                   "title": "<b>t</b>", "timestamp": 1, "desc": "",
                   "ext": "{\"k\": 1}"}]}}})");
  ASSERT_TRUE(Async(1, R"({"type": 2})"));
  ASSERT_TRUE(WaitReplies(1));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);  // the local copy, empty here
  EXPECT_EQ(events[0].first, 1u);
  const Variant reply = ReplyAt(0);
  EXPECT_TRUE(reply.GetBoolean("suc"));
  EXPECT_EQ(Seqs(reply.Get("data")), "9");
  EXPECT_EQ(reply.Get("data").AsArray()[0].Get("ext").GetInt32("k"), 1);
  const auto body = LastBodyTo(kListPath);
  EXPECT_EQ(body["limit"].AsInteger(), 20);
  EXPECT_EQ(body["seq_id"].AsInteger(), 0);
  EXPECT_EQ(body["type"].AsInteger(), 2);
}

TEST_F(FavoriteBizModelTest, ADeleteTellsTheListOnlyWhenItSucceeded) {
  const struct {
    const char* reply;
    bool success;
    size_t events;
  } cases[] = {
      {R"({"body": {"error_code": 0, "error_msg": "",
                    "delete_list": ["a", "b"]}})",
       true, 1},
      {R"({"body": {"error_code": 12, "error_msg": "no"}})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
      replies_.clear();
    }
    peer_.Script(std::string("{\"") + kDeletePath + "\": " + c.reply + "}");
    ASSERT_TRUE(Async(4, R"(["a", "b"])"));
    ASSERT_TRUE(WaitReplies(1));
    EXPECT_EQ(ReplyAt(0).GetBoolean("suc"), c.success);
    EXPECT_EQ(Events().size(), c.events);
    const auto body = LastBodyTo(kDeletePath);
    ASSERT_EQ(body["delete_list"].Size(), 2u);
    EXPECT_EQ(body["delete_list"][0].AsString(), "a");
    EXPECT_EQ(body["delete_list"][1].AsString(), "b");
  }
}

TEST_F(FavoriteBizModelTest, ClearingAnswersAtOnceUnlessCancelled) {
  ASSERT_TRUE(Async(5, "{}"));
  ASSERT_EQ(Replies(), 1u);
  EXPECT_TRUE(ReplyAt(0).GetBoolean("suc"));
  EXPECT_EQ(ReplyAt(0).GetInt32("code", -9), 0);

  auto token = base::CancellationToken::Create();
  token->Cancel();
  EXPECT_FALSE(Async(5, "{}", token));
  EXPECT_EQ(Replies(), 1u);
  // A cancelled call's answer is never delivered.
  peer_.Script(std::string("{\"") + kListPath +
               R"(": {"body": {"error_code": 0, "error_msg": "",
                      "favorite_list": []}}})");
  ASSERT_TRUE(Async(1, R"({"type": 3, "force_reload": true})", token));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return RequestsTo(kListPath) == 1; }, 20000));
  // The server's page is read on kevda's main looper, and the answer would
  // go out from there.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return env_.log().Count("GetFavoriteList count : ") > 0; }, 20000));
  ASSERT_TRUE(tv::test::BizModelEnvForTest::RunMainLooper());
  EXPECT_EQ(Replies(), 1u);
}

// Without a favorites service (before the runtime starts) every call is
// answered at once as a failure, so that no page waits for an answer and
// none takes a clear for done.
TEST(FavoriteBizModelWithoutServiceTest, CallsAnswerAtOnce) {
  auto model = std::make_shared<FavoriteBizModel>();
  model->SetType("kFavorite");
  model->Init();
  const struct {
    int method;
    const char* args;
  } cases[] = {
      {1, R"({"type": 1})"},
      {2, R"({"favorite_id": "f"})"},
      {3, R"({"type": 1, "agent_id": "a", "ext": ""})"},
      {4, R"(["f"])"},
      {5, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Variant args = base::json::JsonStrToVariant(c.args);
    std::vector<Variant> replies;
    EXPECT_TRUE(model->AsyncCall(
        c.method, &args, [&](Variant&& reply) { replies.push_back(reply); },
        nullptr));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(KeysOf(replies[0]), kReplyKeys);
    EXPECT_FALSE(replies[0].GetBoolean("suc", true));
    EXPECT_EQ(replies[0].GetInt32("code"), -1);
    EXPECT_EQ(replies[0].GetString("msg"), "favorite service not found");
  }
  model->UnInit();
}

}  // namespace
}  // namespace favorite_biz_model_test
}  // namespace tv
