// Tests only: the chat type models with kChatInput, kChatInputQuickBar and
// kRecommend bound as the application binds them, on kevda's runtime with
// its real services (account list, agent skills, quick bar, recommendations)
// against the API peer, and a thread-safe record of what the models fire.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "kevda/services/recommend/recommend_biz_service_impl.h"
#include "kevda/services/server_push/server_push_service_impl.h"
#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"
#include "quenmark/models/recommend/recommend_models_registration.h"

namespace tv::Chat::test {

// Lines written down from any thread, read by the test's thread.
class Record {
 public:
  void Add(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // Waits (bounded) until `count` lines are there; returns them all.
  std::vector<std::string> Wait(size_t count, int seconds = 20) {
    base::threading::test::WaitUntil(
        [&] {
          std::lock_guard guard(lock_);
          return lines_.size() >= count;
        },
        static_cast<uint64_t>(seconds) * 1000);
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class ChatInputModelsTest : public ChatTypeModelsTest {
 protected:
  // `more` binds further models.
  explicit ChatInputModelsTest(
      const std::function<void(ModelBindings&)>& more = nullptr)
      : ChatTypeModelsTest(true, [this, more](ModelBindings& bindings) {
          // Suggestions go out at once, without the service's debounce.
          env_.remote().Set(kevda::kPromptSugQueryDurationKey,
                            base::variant::Variant(static_cast<long long>(0)));
          Recommend::RegisterRecommendModels(bindings);
          if (more)
            more(bindings);
        }) {
    OnMainLooper([&] { scope_ = std::make_unique<kevda::AsyncScope>(); });
  }

  // The API peer's replies by path (without the leading '/').
  void Reply(const std::string& path, const std::string& reply) {
    std::erase_if(replies_, [&](const auto& r) { return r.first == path; });
    replies_.emplace_back(path, reply);
    std::string json = "{";
    for (const auto& [p, r] : replies_)
      json +=
          (json.size() > 1 ? "," : "") + std::string("\"/") + p + "\": " + r;
    api_->peer.Script(json + "}");
  }

  // The bodies the peer received on `path`, in order.
  std::vector<base::json::JsonValue> BodiesTo(const std::string& path) {
    std::vector<base::json::JsonValue> bodies;
    for (base::json::JsonValue& request : api_->peer.Requests()) {
      if (request["path"].AsString() != "/" + path)
        continue;
      base::json::JsonValue body;
      const std::string text = request["body"].AsString();
      body.ParseFromJson(text, text.size());
      bodies.push_back(std::move(body));
    }
    return bodies;
  }

  // A quick-bar push (directed push type 13) as the long connection hands
  // it over: the message's two fields written by hand (type 1, content 2).
  static void PushQuickBar(int64_t sequence_id) {
    const std::string content =
        R"({"sequenceId": )" + std::to_string(sequence_id) + "}";
    std::string body = "\x08\x0d\x12";
    body += static_cast<char>(content.size());
    body += content;
    OnMainLooper([&] {
      auto* push = dynamic_cast<kevda::server_push::ServerPushServiceImpl*>(
          kevda::server_push::QueryServerPushService());
      ASSERT_NE(push, nullptr);
      push->OnLongConnectionPush("directed", body);
    });
  }

  std::vector<std::pair<std::string, std::string>> replies_;
};

// The server's envelope around `data`, after `delay_ms`.
inline std::string Envelope(const std::string& data, int delay_ms = 0) {
  return R"({"status": 200, "delay_ms": )" + std::to_string(delay_ms) +
         R"(, "body": {"code": 0, "msg": "ok", "data": )" + data + "}}";
}

}  // namespace tv::Chat::test
