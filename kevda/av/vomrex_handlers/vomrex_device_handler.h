// Device handlers: each stands for one audio/video library device known by
// its name, follows the library's device events for it and hands its owner
// the device's running state and every media frame the device puts out.
//
//   VomrexMicDeviceHandler  a microphone (class 5): the library's default,
//                           which it follows, or one named when made.
//   VomrexExtDeviceHandler  an external device (class 11) through which kevda
//                           feeds data frames or PCM audio into the library
//                           and takes them out of it.
//
// Lives on kevda's main looper: owners call there, device and channel events
// arrive there through the media event manager, and the delegate is called
// synchronously from the event. Every entry point checks it (but
// VomrexExtDeviceHandler::SendMessage); no lock is taken. Handlers are owned
// by a shared pointer (std::make_shared or the device manager).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/event_dispatchers.h"

namespace kevda::av {

// The name under which the library's default microphone is captured, moving
// with the default: "device.mic.default.*" and a stream input "default".
inline constexpr char kDefaultMicId[] = "default";

struct DeviceCreateParam {
  // Empty for the microphone that follows the library's default; a name
  // keeps the microphone of that name.
  std::string device_id;
  // 0 data frames, 4 PCM audio (16 kHz mono, 320 samples a frame).
  int32_t source_type = 0;
};

class VomrexDeviceHandlerDelegate {
 public:
  virtual ~VomrexDeviceHandlerDelegate() = default;
  virtual void OnDeviceStateChange(const std::string& /*device_id*/,
                                   bool /*running*/) {}
  // `data` is valid during the call only.
  virtual void OnOutputMediaframe(const std::string& /*device_id*/,
                                  const void* /*data*/,
                                  uint32_t /*size*/) {}
};

class VomrexDeviceHandler : public IDeviceEventListener {
 public:
  // Adds itself to the device dispatcher. `device_class` is one of the
  // library's (VOMREX_DEVICE_*); only microphones and external devices can
  // be bound.
  VomrexDeviceHandler(const DeviceCreateParam& param, int32_t device_class);
  ~VomrexDeviceHandler() override;
  VomrexDeviceHandler(const VomrexDeviceHandler&) = delete;
  VomrexDeviceHandler& operator=(const VomrexDeviceHandler&) = delete;

  // Acts on the events whose "source" is this device: added, updated (the
  // running state), removed, and media frames (to the delegate).
  void OnDeviceEvent(vomrex::vomrex_data& event) override;
  // Sends the device's output to `target`; -1 without calling the library
  // for a class other than microphone and external device.
  virtual int32_t BindOutputDevice(const std::string& target);
  virtual std::string GetDeviceId();

  // Not owned; the owner clears it before it releases the handler.
  void set_delegate(VomrexDeviceHandlerDelegate* delegate);
  bool running() const;
  // The library reported the device (the microphone: a default is known).
  bool added() const;
  int32_t device_class() const { return device_class_; }
  int32_t source_type() const { return source_type_; }

 protected:
  virtual void OnDeviceAdded(vomrex::vomrex_data& event);
  virtual void OnDeviceUpdated(vomrex::vomrex_data& event);
  virtual void OnDeviceRemoved(vomrex::vomrex_data& event);
  virtual void OnMediaDeviceEvent(vomrex::vomrex_data& event);

  // Tells the delegate when the running state changes.
  void UpdateState(bool running);
  virtual bool IsThisDevice(const vomrex::vomrex_data& event) const;

  VomrexDeviceHandlerDelegate* delegate_ = nullptr;
  bool running_ = false;
  bool added_ = false;
  std::string device_id_;
  const int32_t source_type_;
  const int32_t device_class_;
  base::threading::LooperChecker checker_{"VomrexDeviceHandler"};
};

class VomrexMicDeviceHandler : public VomrexDeviceHandler {
 public:
  // Without a name, the handler stands for the library's default microphone
  // ("device.mic.default") as it is at each moment: its id is
  // kDefaultMicId once the library has a default, so that what it starts
  // or binds moves when the default changes rather than staying on the
  // microphone that was the default when it was looked up. Without a
  // default the id stays empty until a microphone is added, and every
  // operation tries again first. A name (a microphone chosen by the owner)
  // is kept whatever the default does.
  explicit VomrexMicDeviceHandler(const DeviceCreateParam& param);
  ~VomrexMicDeviceHandler() override;

  int32_t BindOutputDevice(const std::string& target) override;
  std::string GetDeviceId() override;
  // On: the 16 kHz mono capture format, then start and preview; off: stops
  // start and preview and leaves the format. The preview's result.
  int32_t Preview(bool on);
  // Called with the id each time the default is read again (also when it is
  // empty).
  void SetMicChangedCallback(std::function<void(const std::string&)> callback);

 protected:
  // Any microphone added while none is resolved: the default is read again.
  void OnDeviceAdded(vomrex::vomrex_data& event) override;
  // Following the default, the events of the microphone that is the
  // library's default now are this device's.
  bool IsThisDevice(const vomrex::vomrex_data& event) const override;

 private:
  void UpdateDefaultMic();

  // The microphone named when made; empty: the default is followed.
  const std::string chosen_;
  std::function<void(const std::string&)> mic_changed_;
};

class VomrexExtDeviceHandler : public VomrexDeviceHandler,
                               public IChannelEventListener {
 public:
  // Adds the device (Init) and itself to the channel dispatcher.
  explicit VomrexExtDeviceHandler(const DeviceCreateParam& param);
  // Leaves the channel dispatcher and removes the device (UnInit).
  ~VomrexExtDeviceHandler() override;

  // Adds the device unless the library reported it already (then 0); a PCM
  // device also gets its format, whatever the add answered, and the
  // format's result is returned. -103 counts as success.
  int32_t Init();
  // Preview, then start; the start's result.
  int32_t Preview(bool on);
  // Feeds the bytes, unchanged, into the device as one data frame; -1 when
  // the frame cannot be made. The library's -100 (dropped) is no failure.
  // The one call that may come from any thread (a speech-recognition
  // retry sends its recording from the file looper): it reads only the
  // device's name, fixed at construction, and the library's calls are
  // thread-safe.
  int32_t SendMessage(const std::string& data);
  // Removes the device (-106 counts as success). The added flag is cleared
  // by the library's removal event only.
  int32_t UnInit();

  // Every channel event retries Init while the device is not reported.
  void OnChannelEvent(vomrex::vomrex_data& event) override;
};

// Makes device handlers; one per process.
class VomrexDeviceManager {
 public:
  static std::shared_ptr<VomrexDeviceManager> GetInstance();

  std::shared_ptr<VomrexExtDeviceHandler> CreateExtDeviceHandler(
      const DeviceCreateParam& param);
  std::shared_ptr<VomrexMicDeviceHandler> CreateMicDeviceHandler(
      const DeviceCreateParam& param);

 private:
  VomrexDeviceManager() = default;
};

}  // namespace kevda::av
