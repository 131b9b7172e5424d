// The listener interfaces of the audio/video library's events and the
// process-wide dispatchers that hand each event to every listener.
//
// Lives on kevda's main looper: the media event manager moves every event
// there before a dispatcher sees it, and listeners add and remove
// themselves there (in their constructors and destructors). GetInstance
// itself may be called from any thread.
//
// Each listener gets the event, a dictionary, by reference; it does not own
// it and takes a copy of the holder to keep it.
#pragma once

#include <string>

#include "kevda/av/listener_base.h"
#include "kevda/av/vomrex_data.h"

namespace kevda::av {

class IChannelEventListener {
 public:
  virtual ~IChannelEventListener() = default;
  virtual void OnChannelEvent(vomrex::vomrex_data& event) = 0;
};

class IStreamEventListener {
 public:
  virtual ~IStreamEventListener() = default;
  virtual void OnStreamEvent(vomrex::vomrex_data& event) = 0;
};

class IDeviceEventListener {
 public:
  virtual ~IDeviceEventListener() = default;
  virtual void OnDeviceEvent(vomrex::vomrex_data& event) = 0;
};

class IExceptionEventListener {
 public:
  virtual ~IExceptionEventListener() = default;
  virtual void OnExceptionEvent(vomrex::vomrex_data& event) = 0;
};

class ICustomEventListener {
 public:
  virtual ~ICustomEventListener() = default;
  // Every custom event but the transport state.
  virtual void OnCustomEvent(vomrex::vomrex_data& event) = 0;
  // The voice-service transport of the stream `id` connected or not.
  virtual void OnVosketTransState(const std::string& id,
                                  bool connected,
                                  int err_code) = 0;
};

class ChannelEventDispatcher : public ListenerBase<IChannelEventListener>,
                               public Singleton<ChannelEventDispatcher> {
 public:
  void Notify(vomrex::vomrex_data& event);

 private:
  friend class Singleton<ChannelEventDispatcher>;
  ChannelEventDispatcher() = default;
  ~ChannelEventDispatcher() override = default;
};

class StreamEventDispatcher : public ListenerBase<IStreamEventListener>,
                              public Singleton<StreamEventDispatcher> {
 public:
  void Notify(vomrex::vomrex_data& event);

 private:
  friend class Singleton<StreamEventDispatcher>;
  StreamEventDispatcher() = default;
  ~StreamEventDispatcher() override = default;
};

class DeviceEventDispatcher : public ListenerBase<IDeviceEventListener>,
                              public Singleton<DeviceEventDispatcher> {
 public:
  void Notify(vomrex::vomrex_data& event);

 private:
  friend class Singleton<DeviceEventDispatcher>;
  DeviceEventDispatcher() = default;
  ~DeviceEventDispatcher() override = default;
};

class ExceptionEventDispatcher : public ListenerBase<IExceptionEventListener>,
                                 public Singleton<ExceptionEventDispatcher> {
 public:
  void Notify(vomrex::vomrex_data& event);

 private:
  friend class Singleton<ExceptionEventDispatcher>;
  ExceptionEventDispatcher() = default;
  ~ExceptionEventDispatcher() override = default;
};

class CustomEventDispatcher : public ListenerBase<ICustomEventListener>,
                              public Singleton<CustomEventDispatcher> {
 public:
  // OnCustomEvent of every listener.
  void Notify(vomrex::vomrex_data& event);
  // OnVosketTransState of every listener, logged first.
  void OnVosketTransState(const std::string& id, bool connected, int err_code);

 private:
  friend class Singleton<CustomEventDispatcher>;
  CustomEventDispatcher() = default;
  ~CustomEventDispatcher() override = default;
};

extern template class Singleton<ChannelEventDispatcher>;
extern template class Singleton<StreamEventDispatcher>;
extern template class Singleton<DeviceEventDispatcher>;
extern template class Singleton<ExceptionEventDispatcher>;
extern template class Singleton<CustomEventDispatcher>;

}  // namespace kevda::av
