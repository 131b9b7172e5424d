// Platform channels: view-model code asks the host for what only the host
// can do (pick an image, ask for a permission ...) without knowing how.
//
// - PlatformChannel is the client side, the base of the generated channel
//   stubs: methods by number (synchronous or asynchronous, cancellable) and
//   events by number, with typed records.
// - PlatformChannelImplBase is the host side, one instance per channel name,
//   made on first use by PlatformChannelProvider from the factory table the
//   application installs at start-up, and kept until the process ends.
//
// Every call looks the implementation up by the channel's name, so clients
// come and go with their view models. Everything runs on one thread (the
// main thread); an implementation working elsewhere posts its answers and
// events back before calling the result function or FireEvent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/generic_error.h"
#include "kevda/framework/mvvm/result.h"
#include "kevda/framework/mvvm/typed_data.h"
#include "kevda/framework/mvvm/view_context.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

using MethodResult = Result<std::unique_ptr<TypedActionResult>, GenericError>;
// Receives the result and, on failure, the error (null on success).
using MethodResultFunction =
    std::function<void(std::unique_ptr<TypedActionResult>, GenericError*)>;

class PlatformChannelImplBase
    : public std::enable_shared_from_this<PlatformChannelImplBase> {
 public:
  // Hands an event of one platform subscription to the client that made it:
  // (event id, subscription id, event).
  using EventFirer = std::function<void(int, int64_t, const TypedEvent&)>;

  PlatformChannelImplBase();
  PlatformChannelImplBase(const PlatformChannelImplBase&);
  PlatformChannelImplBase& operator=(const PlatformChannelImplBase&);
  virtual ~PlatformChannelImplBase();

  // The synchronous methods.
  virtual MethodResult OnInvokeMethod(
      const ViewContext& context,
      int method,
      std::unique_ptr<TypedActionArgs> args) = 0;
  // Starts an asynchronous method, answered once through `result`. The
  // returned token (see OnCancel) stops the work when the caller cancels.
  virtual std::shared_ptr<base::CancellationToken> OnInvokeMethodAsync(
      const ViewContext& context,
      int method,
      std::unique_ptr<TypedActionArgs> args,
      MethodResultFunction result) = 0;
  // Starts producing the events of one platform subscription; `args` is
  // null for the subscription shared by all subscribers without arguments.
  virtual std::shared_ptr<base::CancellationToken> OnSubscribe(
      const ViewContext& context,
      int event,
      std::unique_ptr<TypedActionArgs> args,
      int64_t subscription_id) = 0;
  virtual void OnUnsubscribe(int64_t subscription_id);

  // A new token that runs `on_cancel` when it is cancelled.
  std::shared_ptr<base::CancellationToken> OnCancel(
      std::function<void()> on_cancel);

  // Fires `event` for one platform subscription, or with id 0 for every
  // subscription of the event id.
  void FireEvent(int event_id, TypedEvent&& event, int64_t subscription_id);

  // Called by the client channel.
  void SetEventFirer(int64_t subscription_id,
                     int event_id,
                     EventFirer firer,
                     std::shared_ptr<base::CancellationToken> token);
  void RemoveEventFirer(int64_t subscription_id);

 private:
  struct EventFirerRecord {
    int64_t id = 0;
    std::shared_ptr<base::CancellationToken> token;
    EventFirer firer;
  };

  std::unordered_map<int, std::vector<EventFirerRecord>> firers_;
};

class PlatformChannelProvider {
 public:
  using Factory = std::function<std::shared_ptr<PlatformChannelImplBase>()>;
  // Names are views over constant text that lives as long as the process.
  using FactoryMap = std::unordered_map<std::string_view, Factory>;

  // The process-wide provider, made on first call.
  static PlatformChannelProvider* GetInstance();

  PlatformChannelProvider();
  PlatformChannelProvider(const PlatformChannelProvider&);
  PlatformChannelProvider(PlatformChannelProvider&&);
  PlatformChannelProvider& operator=(const PlatformChannelProvider&);
  PlatformChannelProvider& operator=(PlatformChannelProvider&&);
  ~PlatformChannelProvider();

  // Replaces the factory table; implementations made so far stay.
  void Init(FactoryMap&& factories);
  // The implementation of `name`, made on first use; null when no factory
  // has the name.
  PlatformChannelImplBase* PlatformChannelOf(std::string_view name);

 private:
  std::unordered_map<std::string, std::shared_ptr<PlatformChannelImplBase>>
      channels_;
  FactoryMap factories_;
};

class PlatformChannel : public std::enable_shared_from_this<PlatformChannel> {
 public:
  using EventCallback = std::function<void(const TypedEvent&)>;

  PlatformChannel(const PlatformChannel&) = delete;
  PlatformChannel& operator=(const PlatformChannel&) = delete;
  // Cancels this channel's pending invocations (their callbacks are not
  // called) and ends its platform subscriptions. Other channels' calls go on.
  virtual ~PlatformChannel();

 protected:
  explicit PlatformChannel(std::string_view name);

  const std::string& name() const { return name_; }

  // Without an implementation of the channel's name: an error of code
  // GenericError::kNotImplemented.
  MethodResult InvokeMethod(const ViewContext& context,
                            int method,
                            std::unique_ptr<TypedActionArgs> args);
  // `callback` is called once with the answer, unless `token` is cancelled
  // or the channel is destroyed first. Without an implementation it is
  // called at once with an error of code GenericError::kNotImplemented.
  void InvokeMethodAsync(const ViewContext& context,
                         int method,
                         std::unique_ptr<TypedActionArgs> args,
                         MethodResultFunction callback,
                         std::shared_ptr<base::CancellationToken> token);

  // Subscribers without arguments share one platform subscription; one with
  // arguments gets its own. A token subscribes once per event id. Returns
  // whether the platform subscription could be made.
  bool Subscribe(const ViewContext& context,
                 int event_id,
                 std::unique_ptr<TypedActionArgs> args,
                 uint64_t subscriber_token,
                 EventCallback callback);
  // False when the token has not subscribed to the event.
  bool Unsubscribe(int event_id, uint64_t subscriber_token);

  // A subscription that ends with `scope`.
  std::shared_ptr<Subscription> CreateSubscription(AsyncScope& scope,
                                                   int event_id);

  // Subscribes `callback` for as long as `scope` lives. Events of another
  // type than E are logged and not delivered.
  template <typename E>
  std::shared_ptr<Subscription> Subscribe(
      AsyncScope& scope,
      const ViewContext& context,
      int event_id,
      std::unique_ptr<TypedActionArgs> args,
      std::function<void(const E&)> callback) {
    static_assert(std::is_base_of_v<TypedEvent, E>,
                  "events derive from TypedEvent");
    std::shared_ptr<Subscription> subscription =
        CreateSubscription(scope, event_id);
    Subscribe(context, event_id, std::move(args), subscription->token(),
              [this, event_id,
               callback = std::move(callback)](const TypedEvent& event) {
                if (const E* typed = dynamic_cast<const E*>(&event)) {
                  if (callback)
                    callback(*typed);
                } else {
                  LogEventTypeMismatch(event_id);
                }
              });
    return subscription;
  }

 private:
  struct PendingInvocation {
    int method = 0;
    MethodResultFunction callback;
  };
  struct ChannelSubscriber {
    uint64_t token = 0;
    std::shared_ptr<EventCallback> callback;
    int64_t own_id = 0;
  };
  struct ChannelEventEntry {
    std::vector<ChannelSubscriber> subscribers;
    int64_t shared_id = 0;
    bool shared_result = false;
  };

  PlatformChannelImplBase* Implementation() const;
  void OnEvent(int event_id, int64_t subscription_id, const TypedEvent& event);
  void OnInvokeMethodAsyncResult(int64_t invoke_id,
                                 std::unique_ptr<TypedActionResult> result,
                                 GenericError* error);
  void CancelInvokeMethod(int64_t invoke_id);
  void PrintInvokeMethodError(int method, const GenericError& error) const;
  bool PerformSubscribe(const ViewContext& context,
                        int64_t subscription_id,
                        int event_id,
                        std::unique_ptr<TypedActionArgs> args);
  void PerformUnsubscribe(int64_t subscription_id);
  GenericError NotImplementedError() const;
  void LogEventTypeMismatch(int event_id) const;

  std::string name_;
  std::unordered_map<int64_t, PendingInvocation> invocations_;
  std::unordered_map<int, ChannelEventEntry> subscriptions_;
  // Lets callbacks held by tokens and implementations tell whether this
  // channel still exists, however the channel itself is owned.
  std::shared_ptr<PlatformChannel*> alive_;
};

}  // namespace kevda
