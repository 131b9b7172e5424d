// The voices (tones) of the read-aloud and call features: the tones
// controller that the media service hands out, and the delegate it tells of
// the long connection's state and of language changes.
//
// Everything here runs on kevda's main looper: the callers call the
// controller there, and the controller calls the callbacks and delegates
// there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kevda/cgi/response_common_info.h"
#include "kevda/services/media/tones_records.h"

namespace kevda {

class TonesControllerDelegate {
 public:
  TonesControllerDelegate() = default;
  TonesControllerDelegate(const TonesControllerDelegate&) = default;
  TonesControllerDelegate& operator=(const TonesControllerDelegate&) = default;
  virtual ~TonesControllerDelegate() = default;

  // A voice update has completed, with the outcome of its request. The
  // tones controller does not raise it today.
  virtual void OnTonesUpdateCompletion(const ResponseCommonInfo& result) = 0;
  // The long connection's state changed; true when it is now connected.
  virtual void OnSignalConnectedChanged(bool connected) = 0;
  // The interface language changed. Does nothing unless overridden.
  virtual void OnLanguageChanged(const std::string& /*language*/) {}
};

class TonesController {
 public:
  TonesController() = default;
  TonesController(const TonesController&) = default;
  TonesController& operator=(const TonesController&) = default;
  virtual ~TonesController() = default;

  // Fetches the voice lists of an agent; `callback` runs once with the
  // request's outcome and the lists.
  virtual void RequestTonesInfo(
      const std::string& agent_id,
      std::function<void(const ResponseCommonInfo&, const TonesInfo&)>&&
          callback) = 0;
  // Stores on the server the voice chosen for an agent; `callback` runs
  // once with the request's outcome.
  virtual void UpdateTtsConfig(
      const std::string& agent_id,
      int32_t top,
      const std::string& tone_id,
      int32_t source,
      std::function<void(const ResponseCommonInfo&)>&& callback) = 0;
  // Delegates are not owned and are told in the order they were added; an
  // owner removes its delegate before it goes.
  virtual void AddDelegate(TonesControllerDelegate* delegate) = 0;
  virtual void RemoveDelegate(TonesControllerDelegate* delegate) = 0;
};

}  // namespace kevda
