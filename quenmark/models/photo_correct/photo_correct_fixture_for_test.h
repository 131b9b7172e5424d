// Tests only: the real kevda runtime and the module runtime with
// kPhotoCorrect and view model 51 bound, the API peer on 127.0.0.1 behind
// the API host, a signed-in user, and a stand-in of the long connection
// filled into its slot, which hands the server push service the directed
// push bytes a test sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/photo_correct/photo_correct_biz_model_impl.h"
#include "quenmark/models/photo_correct/photo_correct_view_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace tv::PhotoCorrect::test {

inline constexpr char kCreatePath[] =
    "/api/user/agent/conversation/message/createHomeworkEvaluation";
inline constexpr char kGetPath[] =
    "/api/user/agent/conversation/message/getHomeworkEvaluation";

inline void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// The wire form of the long connection's DirectedPush message: field 1 the
// type (varint), field 2 the content (bytes).
inline std::string DirectedPushBytes(uint32_t type,
                                     const std::string& content) {
  auto varint = [](uint64_t value, std::string& out) {
    while (value >= 0x80) {
      out.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<char>(value));
  };
  std::string bytes;
  bytes.push_back(0x08);
  varint(type, bytes);
  bytes.push_back(0x12);
  varint(content.size(), bytes);
  bytes += content;
  return bytes;
}

// Fills the long connection's slots for its life; the server push service
// subscribes "directed" through them when it is made.
class FakeLongConnection {
 public:
  FakeLongConnection() {
    kevda::RuntimeHooks& hooks = kevda::MutableRuntimeHooks();
    hooks.subscribe_long_connection_pushes =
        [](const std::vector<std::string>& keys,
           kevda::LongConnectionPushReceiver* receiver) {
          for (const std::string& key : keys) {
            if (key == "directed")
              Receiver().store(receiver);
          }
          return true;
        };
    hooks.unsubscribe_long_connection_pushes =
        [](kevda::LongConnectionPushReceiver* receiver) {
          kevda::LongConnectionPushReceiver* expected = receiver;
          Receiver().compare_exchange_strong(expected, nullptr);
        };
  }
  ~FakeLongConnection() {
    kevda::RuntimeHooks& hooks = kevda::MutableRuntimeHooks();
    hooks.subscribe_long_connection_pushes = nullptr;
    hooks.unsubscribe_long_connection_pushes = nullptr;
    Receiver().store(nullptr);
  }

  // Hands the push over as the long connection does, from its own thread.
  static void Push(uint32_t type, const std::string& content) {
    kevda::LongConnectionPushReceiver* receiver = Receiver().load();
    ASSERT_NE(receiver, nullptr) << "nobody subscribed the directed pushes";
    receiver->OnLongConnectionPush("directed",
                                   DirectedPushBytes(type, content));
  }

 private:
  static std::atomic<kevda::LongConnectionPushReceiver*>& Receiver() {
    static std::atomic<kevda::LongConnectionPushReceiver*> receiver{nullptr};
    return receiver;
  }
};

class PhotoCorrectTest : public ::testing::Test {
 protected:
  // Without the type model, only view model 51 is bound.
  explicit PhotoCorrectTest(bool with_type_model = true) : peer_(api_.peer) {
    if (with_type_model) {
      RegisterPhotoCorrectModels(runtime_.bindings());
    } else {
      runtime_.bindings().BindViewModel(
          RegisterViewModel<51, PhotoCorrectViewModelImpl>());
    }
    runtime_.Init("");
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "user-1";
    info["token"] = "token-1";
    kevda::PlatformLoginSucceeded(info);
    EXPECT_TRUE(Wait(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; }));
  }
  ~PhotoCorrectTest() override {
    // The platform keeps the signed-in user for the whole process: sign out
    // while the services still listen, so that they close this user's
    // databases and the next case starts signed out.
    OnMain([] { kevda::PlatformLogout(); });
  }

  // Every request path of the evaluation API answers with its reply;
  // `get` and `create` are the reply objects of api_peer.py.
  void Script(const std::string& get, const std::string& create) {
    std::string script = "{";
    if (!get.empty())
      script += std::string("\"") + kGetPath + "\": " + get;
    if (!create.empty()) {
      script += get.empty() ? "" : ", ";
      script += std::string("\"") + kCreatePath + "\": " + create;
    }
    peer_.Script(script + "}");
  }

  // The bodies the peer got for `path`, in order.
  std::vector<base::json::JsonValue> BodiesTo(const std::string& path) {
    std::vector<base::json::JsonValue> bodies;
    for (const base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() != path)
        continue;
      base::json::JsonValue body;
      const std::string text = request["body"].AsString();
      body.ParseFromJson(text, text.size());
      bodies.push_back(std::move(body));
    }
    return bodies;
  }

  static bool Wait(const std::function<bool()>& done) {
    return base::threading::test::WaitUntil(done, 20000);
  }
  // Everything posted to the main looper so far has run.
  static void Settle() {
    OnMain([] {});
  }
  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  FakeLongConnection long_connection_;
  tv::test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
};

}  // namespace tv::PhotoCorrect::test
