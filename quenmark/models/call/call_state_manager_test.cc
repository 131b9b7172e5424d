// The call-state manager over the legacy "kCall" of a live call page: the
// real model (recording what it is asked, and answering a scripted status
// or error where the controllers cannot give one), the media service with
// the stand-in's call road, the voice peer and a private sound server, all
// on kevda's main looper.
#include "quenmark/models/call/call_state_manager.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/models/call/recording_call_models_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace call_state_manager_test {
namespace {

using base::variant::Variant;
using test::RecordingCallBizModel;
using Methods = biz_methods::Call;

Variant Json(const std::string& text) {
  return base::json::JsonStrToVariant(text);
}

// Both states at each notification.
struct Seen {
  int32_t main;
  int32_t sub;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.main << ", " << s.sub << "}";
}

// An owner of a manager, as the call view models are; `notified` outlives
// it so that a case can tell that nothing reaches a released one.
class Owner : public CallStateManager {
 public:
  explicit Owner(std::shared_ptr<std::vector<Seen>> notified)
      : notified_(std::move(notified)) {}
  void OnStateChanged() override {
    notified_->push_back({main_state(), sub_state()});
  }
  std::vector<Seen> seen() const { return *notified_; }
  Seen now() const { return {main_state(), sub_state()}; }

 private:
  std::shared_ptr<std::vector<Seen>> notified_;
};

class CallStateManagerTest : public test::CallPageTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    bindings.BindBizModel(
        ::tv::test::StandInBizModel<RecordingCallBizModel>("kCall"));
  }
  void TearDown() override {
    OnMain([this] { owners_.clear(); });
    CallPageTest::TearDown();
  }

  // A new owner, made on the main looper as the view models are.
  Owner* Make() {
    auto seen = std::make_shared<std::vector<Seen>>();
    return FromMain([&] {
      owners_.push_back(std::make_unique<Owner>(seen));
      return owners_.back().get();
    });
  }
  void Drop(Owner* owner) {
    OnMain([&] {
      for (auto it = owners_.begin(); it != owners_.end(); ++it) {
        if (it->get() == owner) {
          owners_.erase(it);
          return;
        }
      }
    });
  }
  Seen Now(Owner* owner) {
    return FromMain([owner] { return owner->now(); });
  }
  std::vector<Seen> SeenBy(Owner* owner) {
    return FromMain([owner] { return owner->seen(); });
  }

  // The model's answers from now on.
  void ScriptStatus(int64_t status) {
    OnMain([status] {
      RecordingCallBizModel::Current()->Script(
          Methods::Sync::kCallStatus, true,
          Json(R"({"status": )" + std::to_string(status) + "}"));
    });
  }
  void ScriptInterrupted(bool interrupted) {
    OnMain([interrupted] {
      RecordingCallBizModel::Current()->Script(
          Methods::Sync::kIsAudioInterrupted, interrupted);
    });
  }
  void ScriptErrorCode(int64_t code) {
    OnMain([code] {
      RecordingCallBizModel::Current()->Script(
          Methods::Sync::kCallError, true,
          Json(R"({"type": 4, "code": )" + std::to_string(code) + "}"));
    });
  }
  void Script(int method, bool answer) {
    OnMain([method, answer] {
      RecordingCallBizModel::Current()->Script(method, answer);
    });
  }
  void Fire(unsigned event) {
    OnMain([event] { RecordingCallBizModel::Current()->Fire(event); });
  }
  size_t Asked(int method) {
    return FromMain(
        [method] { return RecordingCallBizModel::Current()->CountOf(method); });
  }

  std::vector<std::unique_ptr<Owner>> owners_;
};

TEST_F(CallStateManagerTest, WithoutACallItIsIdleWithoutErrorAndSaysNothing) {
  ASSERT_EQ(LegacyStatus(), 0);
  const size_t interrupted_asked = Asked(Methods::Sync::kIsAudioInterrupted);
  Owner* owner = Make();
  EXPECT_EQ(Now(owner), (Seen{kCallMainStateIdle, kCallSubStateNoError}));
  // No call: the interruption is not asked about.
  EXPECT_EQ(Asked(Methods::Sync::kIsAudioInterrupted), interrupted_asked);
  // Computed, not announced: the owner is not complete yet.
  EXPECT_TRUE(SeenBy(owner).empty());
  EXPECT_EQ(LogCount("[call state manager] alloc, this = "), 1u);

  Drop(owner);
  EXPECT_EQ(LogCount("[call state manager] dealloc, this = "), 1u);
}

TEST_F(CallStateManagerTest, TheMainStateFollowsTheCallStatus) {
  struct Case {
    int64_t status;
    int32_t main;
    size_t refusal_lines;
  };
  const Case cases[] = {
      {1, kCallMainStateConnecting, 0},  {2, kCallMainStateConnected, 0},
      {0, kCallMainStateIdle, 0},        {7, kCallMainStateConnecting, 1},
      {-1, kCallMainStateConnecting, 1},
  };
  Owner* owner = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string refusal =
        "[call state manager] convert call status failed! not support "
        "status = " +
        std::to_string(c.status);
    ScriptStatus(c.status);
    Fire(Methods::Event::kCallStatusChanged);
    EXPECT_EQ(Now(owner).main, c.main);
    EXPECT_EQ(SeenBy(owner).back().main, c.main);
    EXPECT_EQ(LogCount(refusal), c.refusal_lines);
  }
  EXPECT_EQ(SeenBy(owner).size(), std::size(cases));
  // The converter itself needs no model.
  EXPECT_EQ(CallStateManager::ConvertCallStatusToCallMainState(2),
            kCallMainStateConnected);
}

TEST_F(CallStateManagerTest, TheSubStateTable) {
  struct Case {
    const char* name;
    int64_t status;
    bool interrupted;
    int64_t code;  // -1: the error read fails
    int32_t sub;
    bool asks_interruption;
  };
  const Case cases[] = {
      {"connected, interrupted", 2, true, 0, kCallSubStateInterrupted, true},
      {"connecting, interrupted", 1, true, 200, kCallSubStateInterrupted, true},
      // No call: an interruption left over does not count.
      {"idle, interrupted", 0, true, 102, kCallSubStateNetError, false},
      {"code 101", 2, false, 101, kCallSubStateNetError, true},
      {"code 102", 2, false, 102, kCallSubStateNetError, true},
      {"code 200", 0, false, 200, kCallSubStateServerError, false},
      {"code 0", 2, false, 0, kCallSubStateNoError, true},
      {"code 500", 2, false, 500, kCallSubStateOther, true},
      {"error read fails", 2, false, -1, kCallSubStateNoError, true},
  };
  Owner* owner = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStatus(c.status);
    ScriptInterrupted(c.interrupted);
    if (c.code < 0)
      Script(Methods::Sync::kCallError, false);
    else
      ScriptErrorCode(c.code);
    const size_t asked = Asked(Methods::Sync::kIsAudioInterrupted);
    Fire(Methods::Event::kCallStatusChanged);
    EXPECT_EQ(Now(owner).sub, c.sub);
    EXPECT_EQ(SeenBy(owner).back().sub, c.sub);
    EXPECT_EQ(Asked(Methods::Sync::kIsAudioInterrupted) - asked,
              c.asks_interruption ? 1u : 0u);
  }
}

TEST_F(CallStateManagerTest, EachEventRefreshesWhatItCanChange) {
  Owner* owner = Make();
  ScriptStatus(2);
  ScriptInterrupted(true);
  ScriptErrorCode(0);
  Fire(Methods::Event::kCallStatusChanged);
  ASSERT_EQ(Now(owner),
            (Seen{kCallMainStateConnected, kCallSubStateInterrupted}));

  // Connect status: the main state only; the interruption's sub state
  // stays until the next status or interruption event.
  ScriptStatus(0);
  ScriptInterrupted(false);
  ScriptErrorCode(200);
  Fire(Methods::Event::kConnectStatusNotified);
  EXPECT_EQ(Now(owner), (Seen{kCallMainStateIdle, kCallSubStateInterrupted}));

  // Interruption: the sub state only.
  ScriptStatus(1);
  Fire(Methods::Event::kAudioInterruptionChanged);
  EXPECT_EQ(Now(owner), (Seen{kCallMainStateIdle, kCallSubStateServerError}));

  EXPECT_EQ(
      SeenBy(owner),
      (std::vector<Seen>{{kCallMainStateConnected, kCallSubStateInterrupted},
                         {kCallMainStateIdle, kCallSubStateInterrupted},
                         {kCallMainStateIdle, kCallSubStateServerError}}));
}

TEST_F(CallStateManagerTest, AFailingStatusReadKeepsTheMainState) {
  ScriptStatus(2);
  Owner* owner = Make();
  ASSERT_EQ(Now(owner).main, kCallMainStateConnected);
  Script(Methods::Sync::kCallStatus, false);
  Fire(Methods::Event::kConnectStatusNotified);
  Fire(Methods::Event::kCallStatusChanged);
  EXPECT_EQ(Now(owner).main, kCallMainStateConnected);
  EXPECT_EQ(SeenBy(owner).size(), 2u);
  // A manager made while the status cannot be read starts at 0.
  EXPECT_EQ(Now(Make()).main, 0);
}

TEST_F(CallStateManagerTest, OwnersKeepTheirOwnStatesAndSubscriptions) {
  Owner* first = Make();
  Owner* second = Make();
  // A view model's own subscription, under its own key.
  auto own = std::make_shared<int>(0);
  const uint64_t own_key = 4242;
  OnMain([&] {
    BizModelOf("kCall")->Subscribe(Methods::Event::kCallStatusChanged, own_key,
                                   [own](const Variant*) { ++*own; });
  });
  ScriptStatus(2);
  Fire(Methods::Event::kCallStatusChanged);
  EXPECT_EQ(SeenBy(first).size(), 1u);
  EXPECT_EQ(SeenBy(second).size(), 1u);

  // The first goes: its subscriptions with it, nobody else's.
  Drop(first);
  ScriptStatus(0);
  Fire(Methods::Event::kCallStatusChanged);
  Fire(Methods::Event::kConnectStatusNotified);
  EXPECT_EQ(SeenBy(second).size(), 3u);
  EXPECT_EQ(Now(second).main, kCallMainStateIdle);
  EXPECT_EQ(FromMain([own] { return *own; }), 2);
  OnMain([&] { BizModelOf("kCall")->UnsubscribeAll(own_key); });
}

TEST_F(CallStateManagerTest, AReleasedOwnerHearsNothing) {
  auto seen = std::make_shared<std::vector<Seen>>();
  OnMain([&] {
    // Made and released without the case's list, so only `seen` remains.
    auto owner = std::make_unique<Owner>(seen);
    owner.reset();
  });
  ScriptStatus(2);
  Fire(Methods::Event::kCallStatusChanged);
  Fire(Methods::Event::kAudioInterruptionChanged);
  Fire(Methods::Event::kConnectStatusNotified);
  EXPECT_TRUE(FromMain([seen] { return seen->empty(); }));
}

TEST_F(CallStateManagerTest, FollowsALiveCall) {
  Owner* owner = Make();
  Connected("trace-state-1");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitOnMain([owner] {
    return owner->now().main == kCallMainStateConnected;
  })) << log_.Text();
  EXPECT_EQ(Now(owner).sub, kCallSubStateNoError);

  // The user interrupts the assistant's voice: event 13.
  ASSERT_TRUE(Legacy(Methods::Sync::kAudioInterrupt, "true"));
  EXPECT_EQ(Now(owner),
            (Seen{kCallMainStateConnected, kCallSubStateInterrupted}));
  ASSERT_TRUE(Legacy(Methods::Sync::kAudioInterrupt, "false"));
  EXPECT_EQ(Now(owner).sub, kCallSubStateNoError);

  // Hung up: no call, and no error.
  ASSERT_TRUE(Legacy(Methods::Sync::kDisconnect));
  ASSERT_TRUE(
      WaitOnMain([owner] { return owner->now().main == kCallMainStateIdle; }));
  EXPECT_EQ(Now(owner).sub, kCallSubStateNoError);

  // A connect the page gave up: no call, the failure the page may retry.
  ASSERT_TRUE(Legacy(Methods::Sync::kMarkConnectFailed));
  EXPECT_EQ(Now(owner), (Seen{kCallMainStateIdle, kCallSubStateServerError}));
  EXPECT_TRUE(Legacy(Methods::Sync::kUnInitContext));
}

}  // namespace
}  // namespace call_state_manager_test
}  // namespace tv::Call
