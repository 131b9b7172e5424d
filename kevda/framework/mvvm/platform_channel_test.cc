/*
 * Plays a client channel and a recording host against each other through the process-wide
 * provider. A test starts calls or subscriptions on the channel; the host keeps the result
 * functions and journals subscriptions and cancellations, and the test then answers, fails or
 * fires events by hand and compares the recorded strings. The factory table has to be installed
 * before the host is looked up, and the provider owns the host, so its records outlast the
 * channel. The integer argument is also the key under which the host files a pending call, so
 * calls open together need different values.
 */
#include "kevda/framework/mvvm/platform_channel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace platform_channel_test {
namespace {

using Journal = std::vector<std::string>;

struct ValueArgs : TypedActionArgs {
  explicit ValueArgs(int value = 0) : value(value) {}
  int value;
};
struct ValueResult : TypedActionResult {
  explicit ValueResult(int value = 0) : value(value) {}
  int value;
};
struct TextEvent : TypedEvent {
  explicit TextEvent(std::string text = "") : text(std::move(text)) {}
  std::string text;
};

// The host side. Method 0 answers at once (error for a negative value);
// method 1 keeps its result function for the test to answer; method 2
// answers from inside OnInvokeMethodAsync; method 3 returns no token.
class TestImpl : public PlatformChannelImplBase {
 public:
  MethodResult OnInvokeMethod(const ViewContext&,
                              int method,
                              std::unique_ptr<TypedActionArgs> args) override {
    // The cast of a null pointer gives null, so missing arguments and arguments of another type
    // both end in the refusal below.
    auto* value = dynamic_cast<ValueArgs*>(args.get());
    if (method != 0 || !value || value->value < 0) {
      GenericError error;
      error.code = -1;
      error.message = "refused";
      return error;
    }
    return std::make_unique<ValueResult>(value->value * 2);
  }

  std::shared_ptr<base::CancellationToken> OnInvokeMethodAsync(
      const ViewContext&,
      int method,
      std::unique_ptr<TypedActionArgs> args,
      MethodResultFunction result) override {
    // Null arguments count as 0. Arguments of another type throw std::bad_cast here, where the
    // synchronous method would answer with an error.
    const int value = args ? dynamic_cast<ValueArgs&>(*args).value : 0;
    if (method == 2) {
      // The answer goes out before any token exists, so the channel has to cope with a call that
      // is finished by the time this method returns. Were the late token cancelled, "cancel early"
      // would show in the journal.
      result(std::make_unique<ValueResult>(value), nullptr);
      return OnCancel([this] { journal.push_back("cancel early"); });
    }
    // Filed by argument value and not erased when answered: a test can answer the same call twice,
    // while a second call with the same value would replace the first.
    pending[value] = result;
    if (method == 3)
      return nullptr;
    return OnCancel([this, value] {
      journal.push_back("cancel " + std::to_string(value));
    });
  }

  std::shared_ptr<base::CancellationToken> OnSubscribe(
      const ViewContext&,
      int event,
      std::unique_ptr<TypedActionArgs> args,
      int64_t id) override {
    subscribed.push_back(id);
    // Records which kind of subscription the channel asked for, for example "subscribe 4 shared"
    // when the arguments are null.
    journal.push_back("subscribe " + std::to_string(event) +
                      (args ? " with args" : " shared"));
    // Cancelling this token writes "stop <id>", whereas OnUnsubscribe fills a separate list, so a
    // test can check the two ways of ending a subscription independently.
    return OnCancel(
        [this, id] { journal.push_back("stop " + std::to_string(id)); });
  }

  void OnUnsubscribe(int64_t id) override { unsubscribed.push_back(id); }

  // Calls the stored function directly, as a host would once its work is done. A value that was
  // never started makes at() throw std::out_of_range.
  void Answer(int value, int result_value) {
    pending.at(value)(std::make_unique<ValueResult>(result_value), nullptr);
  }
  void Fail(int value, int code) {
    GenericError error;
    error.code = code;
    error.message = "failed";
    // The error is a local, so the pointer is good only during the call; a callback that needs the
    // error later must copy it.
    pending.at(value)(nullptr, &error);
  }

  std::map<int, MethodResultFunction> pending;
  std::vector<int64_t> subscribed;
  std::vector<int64_t> unsubscribed;
  Journal journal;
};

// The client side as a generated stub would expose it.
class TestChannel : public PlatformChannel {
 public:
  explicit TestChannel(std::string_view name) : PlatformChannel(name) {}
  using PlatformChannel::CreateSubscription;
  using PlatformChannel::InvokeMethod;
  using PlatformChannel::InvokeMethodAsync;
  using PlatformChannel::Subscribe;
  using PlatformChannel::Unsubscribe;
};

// Every test works on channel names of its own: implementations live for
// the whole process once made.
class PlatformChannelTest : public ::testing::Test {
 protected:
  // The test's own name goes into the channel name because the provider keeps an implementation
  // once made. With a shared name, a later test would get the earlier host with its old journal
  // and pending calls.
  PlatformChannelTest() {
    name_ = std::string("kTest.") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    PlatformChannelProvider::FactoryMap factories;
    factories[name_] = [] { return std::make_shared<TestImpl>(); };
    PlatformChannelProvider::GetInstance()->Init(std::move(factories));
    // The downcast holds because the only factory registered under this name makes a TestImpl. The
    // pointer does not own the host.
    impl_ = static_cast<TestImpl*>(
        PlatformChannelProvider::GetInstance()->PlatformChannelOf(name_));
    channel_ = std::make_shared<TestChannel>(name_);
  }

  // Starts method `method` with `value`; answers land in `answers_`.
  std::shared_ptr<base::CancellationToken> Start(TestChannel& channel,
                                                 int method,
                                                 int value) {
    auto token = base::CancellationToken::Create();
    channel.InvokeMethodAsync(
        context_, method, std::make_unique<ValueArgs>(value),
        [this, value](std::unique_ptr<TypedActionResult> result,
                      GenericError* error) {
          // On failure the result is null and the cast gives null, but the error is tested first.
          // -999 therefore appears only when a call succeeds without a ValueResult.
          auto* typed = dynamic_cast<ValueResult*>(result.get());
          answers_.push_back(
              std::to_string(value) + " -> " +
              (error ? "error " + std::to_string(error->code)
                     : std::to_string(typed ? typed->value : -999)));
        },
        token);
    return token;
  }

  // Returns a reference to a member, not to a temporary, so the event outlives the FireEvent call
  // it is passed to. Each call overwrites the previous text.
  TypedEvent&& Event(const std::string& text) {
    event_ = TextEvent(text);
    return std::move(event_);
  }

  // Writes "name:text", so the order of seen_ shows which subscriber got which event. An event
  // that is not a TextEvent throws std::bad_cast.
  PlatformChannel::EventCallback Recorder(const std::string& name) {
    return [this, name](const TypedEvent& event) {
      seen_.push_back(name + ":" + dynamic_cast<const TextEvent&>(event).text);
    };
  }

  // Declared ahead of channel_ and so destroyed after it: the capture still exists while the
  // channel is torn down.
  test::LogCaptureForTest log_;
  std::string name_;
  NoneViewContext context_;
  TestImpl* impl_ = nullptr;
  std::shared_ptr<TestChannel> channel_;
  Journal answers_;
  Journal seen_;
  TextEvent event_;
};

TEST_F(PlatformChannelTest, ProviderMakesEachImplementationOnceByName) {
  ASSERT_NE(impl_, nullptr);
  auto* provider = PlatformChannelProvider::GetInstance();
  EXPECT_EQ(provider->PlatformChannelOf(name_), impl_);
  EXPECT_EQ(provider->PlatformChannelOf("kNoSuchChannel"), nullptr);
  // A new table keeps what was made from the old one.
  provider->Init({});
  // The table is empty now, so the host can only come from the implementations already made.
  EXPECT_EQ(provider->PlatformChannelOf(name_), impl_);
}

TEST_F(PlatformChannelTest, SynchronousCallsAnswerWithAValueOrAnError) {
  MethodResult doubled =
      channel_->InvokeMethod(context_, 0, std::make_unique<ValueArgs>(21));
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(dynamic_cast<ValueResult&>(*doubled.value()).value, 42);

  MethodResult refused =
      channel_->InvokeMethod(context_, 0, std::make_unique<ValueArgs>(-1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, -1);
  EXPECT_EQ(refused.error().message, "refused");
}

TEST_F(PlatformChannelTest, AsynchronousCallsAreAnsweredOnceAndErrorsLogged) {
  Start(*channel_, 1, 1);
  Start(*channel_, 1, 2);
  EXPECT_TRUE(answers_.empty());
  // Answered in the reverse order of starting, which shows that each answer finds its own callback
  // and not simply the oldest one.
  impl_->Answer(2, 20);
  impl_->Fail(1, 5);
  EXPECT_EQ(answers_, (Journal{"2 -> 20", "1 -> error 5"}));
  // The 1 in the message is the method number. The successful answer to the other call adds no
  // such line.
  EXPECT_EQ(log_.Count("error occurs on invoking method 1: PlatformChannel"),
            1u);
  // A second answer for the same call is dropped.
  impl_->Answer(2, 30);
  EXPECT_EQ(answers_.size(), 2u);
}

TEST_F(PlatformChannelTest,
       CancellingTheCallersTokenDropsTheCallAndStopsTheWork) {
  auto token = Start(*channel_, 1, 4);
  token->Cancel();
  // The entry comes from the host's work token, so cancelling the caller's token was passed on to
  // the host.
  EXPECT_EQ(impl_->journal, Journal{"cancel 4"});
  EXPECT_EQ(log_.Count("method = 1, channel = " + name_), 1u);
  impl_->Answer(4, 40);
  EXPECT_TRUE(answers_.empty());

  // A token that is cancelled before the call starts nothing.
  auto cancelled = base::CancellationToken::Create();
  cancelled->Cancel();
  channel_->InvokeMethodAsync(
      context_, 1, std::make_unique<ValueArgs>(5),
      [&](std::unique_ptr<TypedActionResult>, GenericError*) {
        answers_.push_back("called");
      },
      cancelled);
  // The host files each call of method 1 before returning, so the missing entry proves it was
  // never asked.
  EXPECT_EQ(impl_->pending.count(5), 0u);
  EXPECT_TRUE(answers_.empty());
}

TEST_F(PlatformChannelTest,
       AnswersGivenDuringTheStartOrWithoutTokenStillArrive) {
  // Answered inside OnInvokeMethodAsync: delivered, and the work token that
  // came back afterwards is not cancelled.
  Start(*channel_, 2, 6);
  EXPECT_EQ(answers_, Journal{"6 -> 6"});
  // No work token: the answer is still delivered.
  Start(*channel_, 3, 7);
  impl_->Answer(7, 70);
  EXPECT_EQ(answers_, (Journal{"6 -> 6", "7 -> 70"}));
  EXPECT_TRUE(impl_->journal.empty());
}

TEST_F(PlatformChannelTest, DestroyingAChannelEndsOnlyItsOwnCalls) {
  // Same name, hence the same host: only the channel objects differ, and the host holds pending
  // calls of both.
  auto other = std::make_shared<TestChannel>(name_);
  Start(*channel_, 1, 1);
  Start(*other, 1, 2);
  channel_.reset();
  EXPECT_EQ(impl_->journal, Journal{"cancel 1"});
  impl_->Answer(1, 10);  // dropped: its channel is gone
  impl_->Answer(2, 20);  // the other channel's call goes on
  EXPECT_EQ(answers_, Journal{"2 -> 20"});
}

TEST_F(PlatformChannelTest,
       AChannelWithoutImplementationAnswersNotImplemented) {
  // Lives on the stack, not in a shared_ptr, so this also covers channels for which
  // shared_from_this() cannot be used.
  TestChannel missing("kNoSuchChannel");
  MethodResult result =
      missing.InvokeMethod(context_, 0, std::make_unique<ValueArgs>(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, GenericError::kNotImplemented);
  EXPECT_NE(result.error().code, GenericError::kSuccess);

  // The asynchronous form completes with the same error instead of waiting
  // for ever.
  Start(missing, 1, 3);
  // Nothing answers this call by hand; the error has arrived by the time Start returns.
  EXPECT_EQ(answers_, Journal{"3 -> error " +
                              std::to_string(GenericError::kNotImplemented)});
  EXPECT_FALSE(missing.Subscribe(context_, 0, nullptr, 1, Recorder("x")));
}

TEST_F(PlatformChannelTest,
       SubscribersWithoutArgumentsShareOnePlatformSubscription) {
  EXPECT_TRUE(channel_->Subscribe(context_, 4, nullptr, 1, Recorder("a")));
  EXPECT_TRUE(channel_->Subscribe(context_, 4, nullptr, 2, Recorder("b")));
  ASSERT_EQ(impl_->subscribed.size(), 1u);
  const int64_t shared_id = impl_->subscribed[0];

  // The same token twice is refused.
  EXPECT_FALSE(channel_->Subscribe(context_, 4, nullptr, 1, Recorder("again")));
  EXPECT_EQ(
      log_.Count(
          "event has already subscribed: event_id = 4, subscriber_token = 1"),
      1u);

  impl_->FireEvent(4, Event("e"), shared_id);
  // "again" is absent, and "a" appears once: the refused attempt neither added a callback nor
  // replaced the first one.
  EXPECT_EQ(seen_, (Journal{"a:e", "b:e"}));

  EXPECT_TRUE(channel_->Unsubscribe(4, 1));
  // Token 2 is still subscribed, so the shared platform subscription must stay; only the last one
  // to leave ends it.
  EXPECT_TRUE(impl_->unsubscribed.empty());
  EXPECT_TRUE(channel_->Unsubscribe(4, 2));
  EXPECT_EQ(impl_->unsubscribed, std::vector<int64_t>{shared_id});
  // The first call fails because token 2 has already left, the second because event 5 never had a
  // subscriber.
  EXPECT_FALSE(channel_->Unsubscribe(4, 2));
  EXPECT_FALSE(channel_->Unsubscribe(5, 1));
}

TEST_F(PlatformChannelTest,
       EventsReachTheSubscribersOfTheirPlatformSubscription) {
  channel_->Subscribe(context_, 4, nullptr, 1, Recorder("shared"));
  channel_->Subscribe(context_, 4, std::make_unique<ValueArgs>(9), 2,
                      Recorder("own"));
  ASSERT_EQ(impl_->subscribed.size(), 2u);
  const int64_t shared_id = impl_->subscribed[0];
  const int64_t own_id = impl_->subscribed[1];
  EXPECT_EQ(own_id, shared_id + 1);  // one counter hands out every id

  impl_->FireEvent(4, Event("s"), shared_id);
  // An event of the shared subscription also reaches the subscriber with arguments, while an event
  // of the own subscription, below, reaches that subscriber alone.
  EXPECT_EQ(seen_, (Journal{"shared:s", "own:s"}));
  seen_.clear();
  impl_->FireEvent(4, Event("o"), own_id);
  EXPECT_EQ(seen_, Journal{"own:o"});
  seen_.clear();
  // Id 0: every platform subscription of the event fires once.
  impl_->FireEvent(4, Event("all"), 0);
  // Two platform subscriptions fire in turn: the shared one reaches both subscribers and the own
  // one reaches "own" again, which makes three entries.
  EXPECT_EQ(seen_, (Journal{"shared:all", "own:all", "own:all"}));
  seen_.clear();
  impl_->FireEvent(5, Event("none"), 0);
  EXPECT_TRUE(seen_.empty());

  // Leaving with arguments ends its own platform subscription (and cancels
  // its token); the shared one stays while a subscriber is left.
  channel_->Unsubscribe(4, 2);
  EXPECT_EQ(impl_->unsubscribed, std::vector<int64_t>{own_id});
  EXPECT_EQ(impl_->journal.back(), "stop " + std::to_string(own_id));
}

TEST_F(PlatformChannelTest,
       ScopeSubscriptionsAndChannelDestructionEndPlatformSubscriptions) {
  std::vector<std::string> texts;
  {
    AsyncScope scope;
    channel_->Subscribe<TextEvent>(
        scope, context_, 4, nullptr,
        [&](const TextEvent& e) { texts.push_back(e.text); });
    impl_->FireEvent(4, Event("in scope"), 0);
  }
  // The scope has ended, so this event must not reach the callback; texts is declared outside the
  // block and can still be checked.
  impl_->FireEvent(4, Event("after"), 0);
  EXPECT_EQ(texts, std::vector<std::string>{"in scope"});
  EXPECT_EQ(impl_->unsubscribed.size(), 1u);

  // A subscription removed by hand before its scope ends is logged once.
  {
    AsyncScope scope;
    // Creating the subscription only ties a token to the scope. The platform subscription comes
    // from the Subscribe call that uses this token.
    auto subscription = channel_->CreateSubscription(scope, 4);
    channel_->Subscribe(context_, 4, nullptr, subscription->token(),
                        Recorder("x"));
    channel_->Unsubscribe(4, subscription->token());
  }
  // The scope's own attempt to unsubscribe finds the token gone and logs this. The count of one
  // also shows that the first scope, which ended normally, logged nothing.
  EXPECT_EQ(log_.Count("cannot unsubscribe event 4 of model " + name_), 1u);

  // Destroying the channel ends what it still holds; a scope that outlives
  // it ends quietly.
  AsyncScope outliving;
  channel_->Subscribe<TextEvent>(outliving, context_, 6,
                                 std::make_unique<ValueArgs>(1),
                                 [](const TextEvent&) {});
  // Without arguments this needs the shared subscription, next to the own one made above for the
  // same event. That is why destroying the channel ends exactly two.
  channel_->Subscribe(context_, 6, nullptr, 77, Recorder("plain"));
  const size_t before = impl_->unsubscribed.size();
  channel_.reset();
  EXPECT_EQ(impl_->unsubscribed.size(), before + 2);
  impl_->FireEvent(6, Event("gone"), 0);
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace platform_channel_test
}  // namespace kevda
