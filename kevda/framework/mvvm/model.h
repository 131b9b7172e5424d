// Models: named objects through which the application layer reaches one area
// of business logic. A business model (BaseModel) answers numbered actions
// with Variant arguments and results, synchronously or through a callback,
// and fires numbered events with a Variant payload to its subscribers.
//
// A model is used on one thread at a time and takes no lock; event callbacks
// run synchronously on the firing thread, over a snapshot of the subscribers,
// so a callback may subscribe or unsubscribe (itself or others) meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/location.h"
#include "base/variant/variant.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {

using Variant = base::variant::Variant;

class ModelImpl;

// The root of every model; models always live in a std::shared_ptr.
class Model : public std::enable_shared_from_this<Model> {
 public:
  Model() = default;
  Model(const Model&) = default;
  Model& operator=(const Model&) = default;
  virtual ~Model();

  // Called once by the provider right after the model is made.
  virtual void Init() = 0;
  virtual void UnInit() = 0;
  virtual std::string_view type() const = 0;
};

class BaseModel : public Model {
 public:
  using ResultCallback = std::function<void(Variant&&)>;
  using EventCallback = std::function<void(const Variant*)>;

  BaseModel();
  ~BaseModel() override;
  BaseModel(const BaseModel&) = delete;
  BaseModel& operator=(const BaseModel&) = delete;

  void Init() override;
  // Drops every subscription.
  void UnInit() override;
  std::string_view type() const override;

  // The synchronous actions of the model; false for an unknown action.
  virtual bool OnCall(int action, const Variant* args, Variant* result) = 0;

  // `type` must outlive the model (a literal such as "kCommon").
  void SetType(std::string_view type);

  bool Call(int action, const Variant* args, Variant* result);
  // When and on which thread `callback` runs is up to the model. False when
  // the model does not take the action asynchronously; the callback is then
  // never called.
  bool AsyncCall(int action,
                 const Variant* args,
                 ResultCallback callback,
                 std::shared_ptr<base::CancellationToken> token);

  // One party uses one token for all its subscriptions. False when the token
  // already subscribed to the event (the first subscription stays) or when
  // the callback is empty.
  bool Subscribe(unsigned event_id,
                 uint64_t subscriber_token,
                 EventCallback callback);
  bool SubscribeWithLocation(unsigned event_id,
                             uint64_t subscriber_token,
                             EventCallback callback,
                             base::Location location);
  // True when a subscription was removed.
  bool Unsubscribe(unsigned event_id, uint64_t subscriber_token);
  // Removes the token from every event; true when anything was removed.
  bool UnsubscribeAll(uint64_t subscriber_token);

 protected:
  // The default takes no asynchronous action: it logs and returns false.
  virtual bool OnAsyncCall(int action,
                           const Variant* args,
                           ResultCallback callback,
                           std::shared_ptr<base::CancellationToken> token);

  // `payload` (possibly null) is handed to every subscriber of the event and
  // must stay valid until the call returns.
  void FireEvent(unsigned event_id, const Variant* payload);
  // The same for the one subscriber of the event that has the token.
  void FireP2PEvent(unsigned event_id,
                    uint64_t subscriber_token,
                    const Variant* payload);

 private:
  std::unique_ptr<ModelImpl> impl_;
};

}  // namespace kevda
