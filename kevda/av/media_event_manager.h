// The route of the audio/video library's events into kevda: one handler per
// event category, registered with the library when the engine starts, and
// the move of every event onto kevda's main looper before any handler,
// dispatcher or listener sees it.
//
// The library calls OnEvent on its event thread; that thread only takes a
// reference to the event and posts it. Everything else (the handlers, the
// dispatchers, the listeners) lives on the main looper and is checked there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "kevda/av/vomrex_data.h"

namespace kevda::av {

class IVxEventHandler {
 public:
  virtual ~IVxEventHandler() = default;
  virtual void Initialize() = 0;
  // On the main looper. The result goes back to the library.
  virtual int OnEvent(vomrex::vomrex_data& event) = 0;
};

// "event.channel": a dictionary with a "type" goes to the channel
// dispatcher.
class VxChannelEventHandler : public IVxEventHandler {
 public:
  void Initialize() override {}
  int OnEvent(vomrex::vomrex_data& event) override;

 private:
  base::threading::LooperChecker checker_{"VxChannelEventHandler"};
};

// "event.stream": every event goes to the stream dispatcher.
class VxStreamEventHandler : public IVxEventHandler {
 public:
  void Initialize() override {}
  int OnEvent(vomrex::vomrex_data& event) override;

 private:
  base::threading::LooperChecker checker_{"VxStreamEventHandler"};
};

// "event.device": every event goes to the device dispatcher.
class VxDeviceEventHandler : public IVxEventHandler {
 public:
  void Initialize() override {}
  int OnEvent(vomrex::vomrex_data& event) override;

 private:
  base::threading::LooperChecker checker_{"VxDeviceEventHandler"};
};

// "event.exception": every event goes to the exception dispatcher; the
// network state and fatal errors also go to the network fan-out.
class VxExceptionEventHandler : public IVxEventHandler {
 public:
  VxExceptionEventHandler();
  ~VxExceptionEventHandler() override;
  void Initialize() override;
  int OnEvent(vomrex::vomrex_data& event) override;

 private:
  int NetworkState(vomrex::vomrex_data& event);
  int NetworkFatalError(vomrex::vomrex_data& event);

  std::unordered_map<std::string, std::function<int(vomrex::vomrex_data&)>>
      handlers_;
  base::threading::LooperChecker checker_{"VxExceptionEventHandler"};
};

// "event.custom": the voice-service transport state goes to the custom
// dispatcher's OnVosketTransState, every other type to its Notify.
class VxCustomEventHandler : public IVxEventHandler {
 public:
  VxCustomEventHandler();
  ~VxCustomEventHandler() override;
  void Initialize() override;
  int OnEvent(vomrex::vomrex_data& event) override;

 private:
  int VosketTransState(vomrex::vomrex_data& event);

  std::unordered_map<std::string, std::function<int(vomrex::vomrex_data&)>>
      handlers_;
  base::threading::LooperChecker checker_{"VxCustomEventHandler"};
};

class MediaEventManager
    : public std::enable_shared_from_this<MediaEventManager> {
 public:
  // Made on the first call; lives until the process ends.
  static std::shared_ptr<MediaEventManager> GetInstance();

  // Makes the five handlers and registers them with the library, in the
  // order channel, stream, device, exception, custom; a failed registration
  // is logged once ("Initialize failed!") and not retried. Call it after
  // vomrex_initialize and before vomrex_startup. Only the first call does
  // anything: the library keeps each handler as its callback's user data for
  // the rest of the process, so a handler may never be replaced.
  void Initialize();

  // The callback of every category, `user_data` being the category's
  // handler. On the main looper it runs the handler at once and returns its
  // result (-3 for a null handler); on any other thread it posts the event
  // (with a reference of its own) to the main looper and returns 0. A posted
  // event whose manager is gone by then, or that finds no main looper, is
  // dropped.
  static int OnEvent(void* user_data, vomrex::vomrex_data& event);

  // The handler registered for a category, or null (for tests).
  IVxEventHandler* HandlerOf(const std::string& category) const;

 private:
  MediaEventManager() = default;

  mutable std::mutex mu_;  // the map is read from the library's thread
  std::once_flag initialized_;
  std::unordered_map<std::string, std::unique_ptr<IVxEventHandler>> handlers_;
};

}  // namespace kevda::av
