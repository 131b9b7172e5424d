// Typed models: the typed counterpart of business models. Actions take a
// typed argument record and give a typed result record; events are typed
// event records. An event may be fired for one target (a text or an integer
// naming what it is about, e.g. one message), and then reaches only the
// subscribers of that exact target.
//
// Generated stubs derive from TypeModel and dispatch OnInvokeCall and
// OnInvokeAsyncCall to their typed handlers. Clients subscribe either with a
// token of their own or through an AsyncScope, whose end unsubscribes.
//
// One thread (the main thread); no lock. Events are delivered synchronously
// on the firing thread over a snapshot of the subscribers, so a callback may
// subscribe or unsubscribe meanwhile: removed ones are skipped, added ones
// wait for the next event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/generic_error.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/typed_data.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

// Equal only with the same alternative and value (int32 5 is not int64 5);
// ordered by alternative, then by value (texts byte-wise).
using EventTarget =
    std::variant<std::string, int64_t, uint64_t, int32_t, uint32_t>;

struct EventKey {
  uint32_t event_id = 0;
  std::optional<EventTarget> target;

  bool operator==(const EventKey& other) const = default;
};

struct EventKeyHash {
  size_t operator()(const EventKey& key) const;
};

class TypeModelImpl;

class TypeModel : public Model {
 public:
  using EventCallback = std::function<void(const TypedEvent&)>;
  using EventDispatcher = std::function<void(std::unique_ptr<TypedEvent>)>;
  using ResultCallback =
      std::function<void(std::unique_ptr<TypedActionResult>)>;
  using TargetVisitor = std::function<void(const EventTarget&)>;

  TypeModel();
  TypeModel(const TypeModel&) = delete;
  TypeModel& operator=(const TypeModel&) = delete;
  ~TypeModel() override;

  // Runs OnInitialize.
  void Init() override;
  // Drops every subscriber (targets and dispatchers stay), then runs
  // OnUnInitialize.
  void UnInit() override;
  std::string_view type() const override;

  // `type` must outlive the model (a literal such as "kChat").
  void SetType(std::string_view type);

  // What OnInvokeCall answers; null when the model does not know the action
  // or refuses the argument record (generated stubs take only the action's
  // own record).
  std::unique_ptr<TypedActionResult> Call(int action, TypedActionArgs&& args);
  // When and where the result arrives is up to the model; a model that does
  // not take the action never calls `callback`, and one that refuses the
  // argument record calls it at once with null.
  void AsyncCall(int action,
                 TypedActionArgs&& args,
                 ResultCallback callback,
                 std::shared_ptr<base::CancellationToken> token);

  // The caller's typed form: starts the call as a job held by `scope` and
  // returns it. The job succeeds with the model's answer; it fails with
  // kIllegalArgs when the model answers with no result or one of another
  // type than R (the model refused the argument record); it stays pending,
  // until it or its scope is cancelled, when the model does not answer. An
  // answer that arrives after the job was cancelled is logged and dropped,
  // and one that arrives after the job is gone is dropped silently.
  template <typename R>
  std::shared_ptr<AsyncJob<R, GenericError>> AsyncCall(AsyncScope& scope,
                                                       int action,
                                                       TypedActionArgs&& args) {
    static_assert(std::is_base_of_v<TypedActionResult, R>,
                  "results derive from TypedActionResult");
    auto job = scope.CreateJob<R, GenericError>();
    std::weak_ptr<AsyncJob<R, GenericError>> weak = job;
    AsyncCall(
        action, std::move(args),
        [weak](std::unique_ptr<TypedActionResult> result) {
          std::shared_ptr<AsyncJob<R, GenericError>> held = weak.lock();
          if (!held)
            return;
          if (R* typed = dynamic_cast<R*>(result.get()))
            held->Complete(std::move(*typed));
          else
            held->CompleteExceptionally(UnexpectedAnswerError());
        },
        job->token());
    return job;
  }

  // Subscriptions are kept in order; the same token may subscribe twice and
  // is then called twice. False only for an empty callback.
  bool Subscribe(unsigned event_id,
                 uint64_t subscriber_token,
                 EventCallback callback);
  bool Subscribe(unsigned event_id,
                 EventTarget target,
                 uint64_t subscriber_token,
                 EventCallback callback);
  // Removes the first subscription of the token; true when one was removed.
  bool Unsubscribe(unsigned event_id, uint64_t subscriber_token);
  bool Unsubscribe(unsigned event_id,
                   EventTarget target,
                   uint64_t subscriber_token);

  // Installs the one dispatcher of an untargeted event, which receives each
  // fired event after the subscribers. False (and logged) when one is set
  // already; the first stays.
  bool SetEventDispatcher(unsigned event_id, EventDispatcher dispatcher);

  // Subscribes for as long as `scope` lives; the subscription's address is
  // the token. Events of another type than E are logged and not delivered.
  template <typename E>
  std::shared_ptr<Subscription> Subscribe(
      AsyncScope& scope,
      unsigned event_id,
      std::function<void(const E&)> callback) {
    std::shared_ptr<Subscription> subscription =
        CreateSubscription(scope, event_id);
    Subscribe(event_id, subscription->token(),
              TypedCallback<E>(event_id, std::move(callback)));
    return subscription;
  }
  template <typename E>
  std::shared_ptr<Subscription> Subscribe(
      AsyncScope& scope,
      unsigned event_id,
      EventTarget target,
      std::function<void(const E&)> callback) {
    std::shared_ptr<Subscription> subscription =
        CreateSubscription(scope, event_id, target);
    Subscribe(event_id, std::move(target), subscription->token(),
              TypedCallback<E>(event_id, std::move(callback)));
    return subscription;
  }

 protected:
  virtual void OnInitialize() {}
  virtual void OnUnInitialize() {}
  virtual std::unique_ptr<TypedActionResult> OnInvokeCall(
      int action,
      TypedActionArgs&& args) = 0;
  // The default takes no asynchronous action: `callback` is released
  // without being called.
  virtual void OnInvokeAsyncCall(
      int action,
      TypedActionArgs&& args,
      ResultCallback callback,
      std::shared_ptr<base::CancellationToken> token);

  void FireEvent(unsigned event_id, std::unique_ptr<TypedEvent> event);
  // Reaches only the subscribers of `target`, never a dispatcher.
  void FireEvent(unsigned event_id,
                 EventTarget target,
                 std::unique_ptr<TypedEvent> event);
  // Visits, in target order, the targets that have subscribers for the
  // event.
  void ForEachEventTargets(unsigned event_id, TargetVisitor visitor);

 private:
  std::shared_ptr<Subscription> CreateSubscription(AsyncScope& scope,
                                                   unsigned event_id);
  std::shared_ptr<Subscription> CreateSubscription(AsyncScope& scope,
                                                   unsigned event_id,
                                                   const EventTarget& target);

  // The error of a typed call whose answer was not its result record.
  static GenericError UnexpectedAnswerError();

  // Logs an event whose type is not the one its subscriber expects.
  void LogEventTypeMismatch(unsigned event_id) const;

  template <typename E>
  EventCallback TypedCallback(unsigned event_id,
                              std::function<void(const E&)> callback) {
    static_assert(std::is_base_of_v<TypedEvent, E>,
                  "events derive from TypedEvent");
    // Runs only inside this model's FireEvent, so `this` is alive.
    return [this, event_id,
            callback = std::move(callback)](const TypedEvent& event) {
      if (const E* typed = dynamic_cast<const E*>(&event)) {
        if (callback)
          callback(*typed);
      } else {
        LogEventTypeMismatch(event_id);
      }
    };
  }

  std::unique_ptr<TypeModelImpl> impl_;
};

}  // namespace kevda
