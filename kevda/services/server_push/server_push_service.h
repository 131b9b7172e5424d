// The server push service (core service 11): the one receiver of the
// server's directed pushes from the long connection. Each push carries a push
// type and a content text; the service hands the content to the delegates
// that business services subscribed for that type, on the main looper.
//
// A push type is served by one kind of delegate: raw delegates get the
// content as it came, JSON delegates get it parsed. Business services
// subscribe in their OnInit and unsubscribe in their OnUnInit, through
// QueryServerPushService() and only when it returns a service. Delegates are
// not owned; a delegate unsubscribes before it is destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace base::json {
class JsonValue;
}  // namespace base::json

namespace kevda::server_push {

// Results of Subscribe and Unsubscribe.
enum PushSubscribeResult : int32_t {
  kPushSubscribeOk = 0,
  // Null delegate, or (Subscribe) the type is held by the other kind.
  kPushSubscribeRefused = 1,
  // Subscribe: the delegate is already in the list. Unsubscribe: it is not.
  kPushSubscribeNoChange = 2,
};

class RawDataPushDelegate {
 public:
  virtual ~RawDataPushDelegate() = default;
  virtual void OnPushResult(uint32_t type, const std::string& content) = 0;
};

class JsonDataPushDelegate {
 public:
  virtual ~JsonDataPushDelegate() = default;
  virtual void OnPushResult(uint32_t type,
                            const base::json::JsonValue& content) = 0;
};

class ServerPushService : public CoreService {
 public:
  // Appends the delegate to its kind's list of the type. Once a kind has
  // subscribed a type, the type stays that kind's for the life of the
  // service, also after every delegate of it has left.
  virtual int32_t Subscribe(uint32_t type, RawDataPushDelegate* delegate) = 0;
  virtual int32_t Subscribe(uint32_t type, JsonDataPushDelegate* delegate) = 0;
  // Removes the delegate from its kind's list of the type; the rest keep
  // their order.
  virtual int32_t Unsubscribe(uint32_t type, RawDataPushDelegate* delegate) = 0;
  virtual int32_t Unsubscribe(uint32_t type,
                              JsonDataPushDelegate* delegate) = 0;
  // Unsubscribes the delegate from every type of its kind; always 0.
  virtual int32_t UnsubscribeAll(RawDataPushDelegate* delegate) = 0;
  virtual int32_t UnsubscribeAll(JsonDataPushDelegate* delegate) = 0;
};

// Puts the server push service into the registry's factory table.
void RegisterServerPushServices();

}  // namespace kevda::server_push
