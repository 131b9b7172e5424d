// The photo-correction service (business service 54): asks the server to
// evaluate a photographed homework that a chat message carries, fetches the
// evaluation, and, when the server pushes that an evaluation is ready
// (directed push type 15), fetches it by itself and hands it to its one
// listener. Main looper only; every answer arrives there through a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct CreateEvaluationOption {
  std::string conversation_id;
  std::string msg_id;
  std::string image_url;
  std::string chat_trace_id;
};

struct CommonCorrectResult {
  int32_t code = 0;
  std::string message;
};

struct EvaluationInfo {
  std::string conversation_id;
  std::string msg_id;
  int32_t status = 0;
  std::string performance_title;
  std::string performance_value;
};

struct GetEvaluationInfoResult {
  int32_t code = 0;
  std::string message;
  EvaluationInfo info;
};

class IPhotoCorrectListener {
 public:
  virtual ~IPhotoCorrectListener() = default;
  // An evaluation announced by the server, fetched.
  virtual void OnEvaluationInfoUpdated(const EvaluationInfo& info) = 0;
};

class PhotoCorrectService : public BizService {
 public:
  using CreateCallback =
      std::function<void(bool success, CommonCorrectResult&& result)>;
  using GetCallback =
      std::function<void(bool success, GetEvaluationInfoResult&& result)>;

  ~PhotoCorrectService() override = default;

  // Each callback runs once, unless the service is released first. A
  // failure is success false with the server's code and message, or -1 and
  // the network-error text when no reply came (also when signed out).
  virtual void RequestCreateEvaluation(const CreateEvaluationOption& option,
                                       CreateCallback callback) = 0;
  // An evaluation without a result text is a failure of code -2.
  virtual void GetEvaluationInfo(const std::string& conversation_id,
                                 const std::string& msg_id,
                                 GetCallback callback) = 0;
  // Replaces the one listener (null clears it); not owned.
  virtual void SetListener(IPhotoCorrectListener* listener) = 0;
  // Clears the listener only while it is `listener`: a listener going away
  // must not drop a newer one set meanwhile.
  virtual void ClearListener(IPhotoCorrectListener* listener) = 0;
};

// Puts the photo-correction service into the registry's factory table.
void RegisterPhotoCorrectServices();

}  // namespace kevda
