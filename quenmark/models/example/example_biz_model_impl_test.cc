// kExample on the real runtime: its arithmetic, its delayed answers measured
// with a test clock, the events of one timer tick, and what happens to a
// call or a subscriber the model cannot serve.
#include "quenmark/models/example/example_biz_model_impl.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/models/example/example_fixture_for_test.h"

namespace tv::Example::test {
namespace example_biz_model_impl_test {
namespace {

using Stub = ExampleBizModelStub;
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST_F(ExampleRuntimeTest, AddsAndDividesWithoutEverTrapping) {
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  ExampleBizModelProxy client(model);
  OnMain([&] {
    Stub::AddArgs add;
    add.a = 0.1;
    add.b = 0.2;
    auto sum = client.Add(add);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->sum, 0.1 + 0.2);
  });
  const struct {
    int32_t dividend, divisor, quotient, remainder;
    bool by_zero;
  } cases[] = {
      {7, 2, 3, 1, false},         {-7, 2, -3, -1, false},
      {7, -2, -3, 1, false},       {5, 0, 0, 0, true},
      {0, 0, 0, 0, true},          {kMin, 1, kMin, 0, false},
      {kMin, -1, kMin, 0, false},  // no 32-bit quotient: its low 32 bits
      {kMin, 0, 0, 0, true},       {kMax, -1, -kMax, 0, false},
      {kMin, kMax, -1, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dividend) + " / " +
                 std::to_string(c.divisor));
    std::unique_ptr<Stub::DivideResult> result;
    OnMain([&] {
      Stub::DivideArgs args;
      args.dividend = c.dividend;
      args.divisor = c.divisor;
      result = client.Divide(args);
    });
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->quotient, c.quotient);
    EXPECT_EQ(result->remainder, c.remainder);
    EXPECT_EQ(result->divide_by_zero, c.by_zero);
  }
}

TEST_F(ExampleRuntimeTest, ConfigAnswersComeAfterTheirDelay) {
  base::threading::test::ManualClock clock;
  const auto wait =
      std::chrono::milliseconds(ExampleBizModelImpl::kAnswerDelayMs);
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  ExampleBizModelProxy client(model);
  kevda::AsyncScope* scope = nullptr;
  OnMain([&] { scope = new kevda::AsyncScope(); });

  std::optional<Stub::GetConfigResult> unknown;
  std::vector<bool> replaced;
  std::optional<Stub::GetConfigResult> stored;
  ConfigValue first;
  first.value_a = 1;
  first.text = "one";
  ConfigValue second;
  second.value_a = -5;
  second.text = "two";
  second.value_b = 7;
  second.value_c = 9;
  second.flag = false;

  OnMain([&] {
    Stub::GetConfigArgs get;
    get.key = "never-set";
    client.GetConfig(*scope, get)
        ->OnResult([&](const Stub::GetConfigResult& r) { unknown = r; });
    for (const ConfigValue& value : {first, second}) {
      Stub::SetConfigArgs set;
      set.key = "k";
      set.value = value;
      client.SetConfig(*scope, set)
          ->OnResult([&](const Stub::SetConfigResult& r) {
            replaced.push_back(r.replaced);
          });
    }
  });
  // Nothing is answered before the wait is over, and every wait is 2000 ms.
  clock.Advance(wait - std::chrono::milliseconds(1));
  bool early = true;
  OnMain([&] { early = unknown.has_value() || !replaced.empty(); });
  EXPECT_FALSE(early);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitOnMain([&] { return replaced.size() == 2; }));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->found);
  EXPECT_TRUE(unknown->value.flag);
  EXPECT_EQ(unknown->value.value_a, 0);
  EXPECT_EQ(unknown->value.text, "");
  EXPECT_EQ(replaced, (std::vector<bool>{false, true}));

  // A read of the store sees it as it is when the wait ends.
  OnMain([&] {
    Stub::GetConfigArgs get;
    get.key = "k";
    get.flag = true;
    client.GetConfig(*scope, get)
        ->OnResult([&](const Stub::GetConfigResult& r) { stored = r; });
  });
  clock.Advance(wait);
  ASSERT_TRUE(WaitOnMain([&] { return stored.has_value(); }));
  EXPECT_TRUE(stored->found);
  EXPECT_EQ(stored->value.value_a, second.value_a);
  EXPECT_EQ(stored->value.text, second.text);
  EXPECT_EQ(stored->value.value_b, second.value_b);
  EXPECT_EQ(stored->value.value_c, second.value_c);
  EXPECT_EQ(stored->value.flag, second.flag);
  OnMain([&] { delete scope; });
}

// The wait is the main looper's own delayed task, which falls due on the
// loopers' clock: moved on by hand here, the answer comes at 2000 ms to the
// millisecond, on the main looper.
TEST_F(ExampleRuntimeTest, TheMainLooperAnswersTwoSecondsLater) {
  base::threading::test::ManualClock clock;
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  ExampleBizModelProxy client(model);
  auto scope = std::make_shared<std::optional<kevda::AsyncScope>>();
  auto answered = std::make_shared<std::optional<bool>>();
  bool on_main = false;
  OnMain([&] {
    scope->emplace();
    Stub::SetConfigArgs set;
    set.key = "k";
    client.SetConfig(**scope, set)
        ->OnResult([answered, &on_main](const Stub::SetConfigResult& r) {
          *answered = r.replaced;
          on_main = base::threading::LooperThread::IsCurrentLooper(
              base::threading::LooperThread::MainLooper());
        });
  });
  clock.Advance(
      std::chrono::milliseconds(ExampleBizModelImpl::kAnswerDelayMs - 1));
  bool early = true;
  OnMain([&] { early = answered->has_value(); });
  EXPECT_FALSE(early);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitOnMain([&] { return answered->has_value(); }));
  EXPECT_FALSE(**answered);
  EXPECT_TRUE(on_main);
  OnMain([&] { scope->reset(); });
}

// A released model answers nothing and is freed at once: the wait holds it
// weakly only.
TEST_F(ExampleRuntimeTest, AReleasedModelIsFreedAtOnceAndAnswersNothing) {
  base::threading::test::ManualClock clock;
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  std::weak_ptr<kevda::Model> weak;
  bool answered = false;
  auto scope = std::make_shared<std::optional<kevda::AsyncScope>>();
  OnMain([&] {
    weak = model->weak_from_this();
    scope->emplace();
    Stub::GetConfigArgs get;
    get.key = "k";
    ExampleBizModelProxy(model)
        .GetConfig(**scope, get)
        ->OnResult([&](const Stub::GetConfigResult&) { answered = true; });
  });
  runtime_.UnInit();
  OnMain([&] { EXPECT_TRUE(weak.expired()); });
  // Past the wait: the task ran and found no model to answer from.
  clock.Advance(std::chrono::milliseconds(ExampleBizModelImpl::kAnswerDelayMs));
  bool late = true;
  OnMain([&] { late = answered; });
  EXPECT_FALSE(late);
  OnMain([&] { scope->reset(); });
}

TEST_F(ExampleRuntimeTest, OneTickFiresTheAccountOnceAndEveryBadgeTarget) {
  // Installed before the model exists, so that its timer runs on it.
  base::threading::test::ManualClock clock;
  const auto period =
      std::chrono::milliseconds(ExampleBizModelImpl::kTickIntervalMs);
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  ExampleBizModelProxy client(model);
  struct Badge {
    std::string target;
    bool show;
    int32_t count;
  };
  std::vector<Badge> badges;
  std::vector<Stub::OnAccountChangedEvent> accounts;
  auto scope = std::make_shared<std::optional<kevda::AsyncScope>>();
  int64_t before = 0;
  OnMain([&] {
    scope->emplace();
    client.SubscribeOnAccountChangedEvent(
        **scope,
        [&](const Stub::OnAccountChangedEvent& e) { accounts.push_back(e); });
    for (const char* target : {"example3", "example1", "example2"}) {
      client.SubscribeBadgeInfoChangedEvent(
          **scope, kevda::EventTarget(std::string(target)),
          [&, target](const Stub::BadgeInfoChangedEvent& e) {
            badges.push_back({target, e.has_badge, e.badge_count});
          });
    }
    before = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  });
  clock.Advance(period - std::chrono::milliseconds(1));
  bool early = true;
  OnMain([&] { early = !accounts.empty() || !badges.empty(); });
  EXPECT_FALSE(early);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitOnMain([&] { return badges.size() >= 3; }));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].user_id, "example_user_id");
  EXPECT_GE(accounts[0].timestamp_ms, before);
  EXPECT_LT(accounts[0].timestamp_ms, before + 60000);
  ASSERT_EQ(badges.size(), 3u);
  // In the framework's target order; the counter starts at 0 every tick.
  const Badge expected[] = {
      {"example1", true, 0}, {"example2", false, 1}, {"example3", true, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(badges[i].target, expected[i].target) << i;
    EXPECT_EQ(badges[i].show, expected[i].show) << i;
    EXPECT_EQ(badges[i].count, expected[i].count) << i;
  }
  OnMain([&] { badges.clear(); });
  clock.Advance(period);
  ASSERT_TRUE(WaitOnMain([&] { return badges.size() >= 3; }));
  ASSERT_EQ(badges.size(), 3u);
  EXPECT_EQ(badges[0].count, 0);
  EXPECT_EQ(accounts.size(), 2u);
  OnMain([&] { scope->reset(); });
}

// A badge subscriber whose target is no text is skipped instead of an
// exception leaving the model.
TEST_F(ExampleRuntimeTest, ABadgeTargetThatIsNoTextIsSkipped) {
  base::threading::test::ManualClock clock;
  ExampleBizModelImpl* model = Model();
  ASSERT_NE(model, nullptr);
  std::vector<std::string> reached;
  auto scope = std::make_shared<std::optional<kevda::AsyncScope>>();
  OnMain([&] {
    scope->emplace();
    model->Subscribe<Stub::BadgeInfoChangedEvent>(
        **scope, Stub::kEventBadgeInfoChangedEvent,
        kevda::EventTarget(int64_t{7}),
        [&](const Stub::BadgeInfoChangedEvent&) { reached.push_back("7"); });
    model->Subscribe<Stub::BadgeInfoChangedEvent>(
        **scope, Stub::kEventBadgeInfoChangedEvent,
        kevda::EventTarget(std::string("a")),
        [&](const Stub::BadgeInfoChangedEvent& e) {
          reached.push_back("a" + std::to_string(e.badge_count));
        });
  });
  // An exception out of the tick would end the process on the main looper.
  clock.Advance(
      std::chrono::milliseconds(ExampleBizModelImpl::kTickIntervalMs));
  ASSERT_TRUE(WaitOnMain([&] { return !reached.empty(); }));
  EXPECT_EQ(reached, (std::vector<std::string>{"a0"}));
  OnMain([&] { scope->reset(); });
}

}  // namespace
}  // namespace example_biz_model_impl_test
}  // namespace tv::Example::test
