// The process's media leg (media_session.h): the hub that owns the sound
// devices, the sessions by joined channel (media_session_channel.h), the
// microphones the caller starts and stops by hand and where their frames
// go, the media players on the speaker, and the store's paths that change
// them. The transport's hooks come on its network thread, the paths on the
// caller's (as store listener), the device events on the sound devices'
// thread; the hub's lock is never held while the sound devices are called.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/device_events.h"
#include "devices/sound_devices.h"
#include "engine.h"
#include "layer_log_line.h"
#include "media/media_send_stream.h"
#include "media/media_session.h"
#include "media/media_session_channel.h"
#include "media/media_session_devices.h"
#include "property_store.h"
#include "transport/transport_events.h"
#include "variant.h"
#include "video/cameras.h"

namespace vomrex::media {
namespace {

using internal::ReadStoredProperty;
using internal::Scoped;
using internal::transport::MediaLeg;

// Microphones the caller stopped ("device.mic.%s.start" false); "" stands
// for the default one. Read by the sessions' media threads.
std::mutex g_stopped_mu;
std::set<std::string> g_stopped_mics;

}  // namespace

bool session::MicStopped(const std::string& mic) {
  std::lock_guard<std::mutex> lock(g_stopped_mu);
  return g_stopped_mics.count(mic) != 0;
}

namespace {

// The sound devices' events and properties, as the library's.
class DeviceSink : public devices::DeviceEventSink {
 public:
  explicit DeviceSink(std::function<void()> mic_added)
      : mic_added_(std::move(mic_added)) {}

  void OnDeviceEvent(const devices::DeviceEvent& event) override {
    internal::RaiseEvent("event.device", devices::DeviceEventToVariant(event));
    RaiseRecord(event);
    if (event.type == devices::kDeviceAdded &&
        event.device_class == VOMREX_DEVICE_MIC) {
      // A stream may name it as its input already.
      mic_added_();
    }
  }
  void OnUnlistedDeviceAdded(int32_t device_class,
                             const std::string&) override {
    // A monitor: a stream may name it as its input as much as a microphone.
    if (device_class == VOMREX_DEVICE_MIC) {
      mic_added_();
    }
  }
  void OnDeviceProperty(const std::string& path,
                        const devices::DevicePropertyValue& value) override {
    vomrex_variant* v = devices::DevicePropertyToVariant(value);
    internal::PublishProperty(path.c_str(), v);
    vomrex_variant_unref(v);
  }

 private:
  // The records of what happened to the system's devices and to the
  // microphones' captures. Device names stay out: the server names a
  // headset by its owner's name or its hardware address.
  void RaiseRecord(const devices::DeviceEvent& event) {
    const std::string device_class =
        event.device_class == VOMREX_DEVICE_MIC       ? "mic"
        : event.device_class == VOMREX_DEVICE_SPEAKER ? "speaker"
                                                      : "";
    if (event.type == devices::kDeviceAdded ||
        event.type == devices::kDeviceRemoved) {
      internal::RaiseReport(
          internal::kReportImmediately, internal::kSystemDeviceRecord,
          {{"action",
            event.type == devices::kDeviceAdded ? "added" : "removed"},
           {"class", device_class},
           {"state", event.state ? std::to_string(*event.state) : ""}});
      return;
    }
    if (event.type != devices::kDeviceCustom || !event.name) {
      return;
    }
    if (*event.name == devices::kServerLostEvent ||
        *event.name == devices::kServerConnectedEvent) {
      // A server never reached is no loss: a machine without one says so
      // with the device event alone, not a record each time it starts.
      const bool connected = *event.name == devices::kServerConnectedEvent;
      if (!std::exchange(server_reached_, connected) && !connected) {
        return;
      }
      internal::RaiseReport(internal::kReportImmediately,
                            internal::kSystemDeviceRecord,
                            {{"action", *event.name == devices::kServerLostEvent
                                            ? "server-lost"
                                            : "server-connected"}});
    } else if (*event.name == devices::kCaptureStartDoneEvent ||
               *event.name == devices::kCaptureStopDoneEvent) {
      const bool start = *event.name == devices::kCaptureStartDoneEvent;
      internal::RaiseReport(
          internal::kReportImmediately, internal::kAudioDeviceRecord,
          {{"class", device_class},
           {"action", start ? "start" : "stop"},
           {"success",
            start ? std::to_string(event.success.value_or(0)) : ""}});
    }
  }

  std::function<void()> mic_added_;
  // Since the latest loss; the sink is called on one thread at a time.
  bool server_reached_ = false;
};

// The process's media leg: the sound devices, the sessions by channel, the
// captures the caller started by hand (and where their frames go), the
// media players on the speaker. Its lock is never held while the sound
// devices are called (their thread calls in here with theirs held).
class Hub : public internal::StoreListener {
 public:
  void Start() {
    std::shared_ptr<devices::SoundDevices> devices;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (devices_ != nullptr) {
        return;
      }
      devices::SoundDevices::Options options;
      options.server = server_;
      sink_ = std::make_unique<DeviceSink>([this] { ReconcileAll(false); });
      devices_ = std::make_shared<devices::SoundDevices>(options, sink_.get());
      devices = devices_;
    }
    if (!devices->Start()) {
      VOMREX_LOG(3) << "[vomrex media] the sound devices did not start";
    }
    players_.Start(devices);
  }

  void Stop() {
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::shared_ptr<devices::SoundDevices> devices;
    std::unique_ptr<DeviceSink> sink;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions.swap(sessions_);
      devices = std::move(devices_);
      sink = std::move(sink_);
    }
    sessions.clear();
    players_.Stop();
    {
      std::lock_guard<std::mutex> lock(standing_mu_);
      standing_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(feeds_mu_);
      feeds_.Clear();
    }
    ForgetExternalDevices();
    {
      std::lock_guard<std::mutex> lock(g_stopped_mu);
      g_stopped_mics.clear();
    }
    // Stopped outright rather than by the last reference going: a caller's
    // thread may hold them a moment longer (a property write), and neither
    // an attempt to reach the server nor a call of the sink may follow.
    if (devices != nullptr) {
      devices->Stop();
    }
    devices.reset();
    sink.reset();
  }

  void SetServer(const std::string& server) {
    std::lock_guard<std::mutex> lock(mu_);
    server_ = server;
  }

  void Joined(const std::string& channel, const MediaLeg& leg) {
    std::shared_ptr<Session> old;
    std::shared_ptr<devices::SoundDevices> devices;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(channel);
      if (it != sessions_.end() && it->second->SameLeg(leg)) {
        return;
      }
      if (it != sessions_.end()) {
        old = std::move(it->second);
        sessions_.erase(it);
      }
      devices = devices_;
    }
    // The old leg goes before the new one starts: its captures are the
    // same microphones.
    if (old != nullptr) {
      old->RaiseLeaveRecords();
    }
    old.reset();
    std::shared_ptr<Session> session = Session::Start(channel, leg, devices);
    if (session != nullptr) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_[channel] = session;
      }
      // The caller may change its streams while the session starts (the
      // leg is known to it before this hook runs), and the paths reach the
      // session only from here on: a change after its thread read the
      // streams and before this point would be lost, so it reads them again.
      session->RequestReconcile(false);
    }
    UpdatePlayersSpeaker();
  }

  void Left(const std::string& channel) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(channel);
      if (it == sessions_.end()) {
        return;
      }
      session = std::move(it->second);
      sessions_.erase(it);
    }
    session->RaiseLeaveRecords();
    session.reset();
    UpdatePlayersSpeaker();
    VOMREX_LOG(6) << "[vomrex media] " << channel << ": media leg closed";
  }

  std::shared_ptr<Session> SessionOf(const std::string& channel) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(channel);
    return it == sessions_.end() ? nullptr : it->second;
  }

  void ReconcileAll(bool restart_capture) {
    for (const auto& session : Sessions()) {
      session->RequestReconcile(restart_capture);
    }
  }

  // ---- The paths

  void OnStreamAdded(const std::string&) override { ReconcileAll(false); }
  void OnStreamEnabled(const std::string&) override { ReconcileAll(false); }
  void OnStreamSettings(const std::string&) override { ReconcileAll(false); }
  void OnStreamRemoved(const std::string&) override { ReconcileAll(false); }

  void OnDeviceAdded(int32_t device_class, const std::string& name) override {
    if (device_class == VOMREX_DEVICE_EXTERNAL) {
      NoteExternalDevice(name, true);
      ReconcileAll(false);
      UpdateTaps();
    }
  }
  void OnDeviceRemoved(int32_t device_class, const std::string& name) override {
    if (device_class == VOMREX_DEVICE_EXTERNAL) {
      NoteExternalDevice(name, false);
      {
        std::lock_guard<std::mutex> lock(feeds_mu_);
        feeds_.Forget(name);
      }
      ReconcileAll(false);
      UpdateTaps();
    } else if (device_class == VOMREX_DEVICE_MEDIA_PLAYER) {
      players_.Removed(name);
    }
  }

  void OnExternalInput(const std::string& device,
                       const vomrex_variant* value) override {
    const vomrex_variant* frame = internal::FindEntry(value, "media-frame");
    if (frame == nullptr || frame->type != VOMREX_TYPE_MEDIA_FRAME ||
        frame->frame == nullptr || frame->frame->buffer == nullptr) {
      return;
    }
    const std::string& bytes = frame->frame->buffer->bytes;
    std::vector<int16_t> samples;
    {
      std::lock_guard<std::mutex> lock(feeds_mu_);
      samples = feeds_.Convert(
          device,
          std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    if (samples.empty()) {
      return;
    }
    for (const auto& session : Sessions()) {
      session->FeedExternal(device, samples);
    }
  }

  void OnPropertyWritten(std::string_view pattern,
                         const std::string& name,
                         const vomrex_variant* value) override {
    if (pattern == "stream.%s.input" || pattern == "stream.%s.output" ||
        pattern == "channel.%s.audio.output" ||
        pattern == "preference.audio.profile") {
      ReconcileAll(false);
      if (pattern == "channel.%s.audio.output") {
        UpdatePlayersSpeaker();
      } else if (pattern == "preference.audio.profile") {
        UpdateTaps();
      }
      return;
    }
    if (pattern == "device.mic.%s.output" ||
        pattern == "device.external.%s.setting") {
      UpdateTaps();
      return;
    }
    if (pattern == "device.media-player.%s.preview") {
      players_.SetPreview(name, value != nullptr &&
                                    value->type == VOMREX_TYPE_BOOL &&
                                    value->number.b);
      return;
    }
    if (pattern == "device.mic.restart") {
      RestartStanding();
      ReconcileAll(true);
      return;
    }
    std::shared_ptr<devices::SoundDevices> devices = Devices();
    if (devices == nullptr || value == nullptr) {
      return;
    }
    if (pattern == "device.mic.master-volume" &&
        value->type == VOMREX_TYPE_UINT32) {
      devices->SetMicMasterVolume(value->number.u32);
    } else if (pattern == "device.speaker.%s.volume" &&
               value->type == VOMREX_TYPE_INT32) {
      const int32_t result =
          devices->SetVolume(VOMREX_DEVICE_SPEAKER, name, value->number.i32);
      if (result != VOMREX_OK) {
        VOMREX_LOG(4) << "[vomrex media] speaker volume not set: " << result;
      }
    } else if (pattern == "device.mic.%s.start" &&
               value->type == VOMREX_TYPE_BOOL) {
      StartMic(*devices, name == "default" ? "" : name, value->number.b);
      ReconcileAll(false);
    }
  }

 private:
  std::vector<std::shared_ptr<Session>> Sessions() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& [channel, session] : sessions_) {
      out.push_back(session);
    }
    return out;
  }

  std::shared_ptr<devices::SoundDevices> Devices() {
    std::lock_guard<std::mutex> lock(mu_);
    return devices_;
  }

  // A capture the caller starts by hand runs without a stream: the device
  // reports its start and its level. Stopping a microphone also stops the
  // streams that capture from it until it is started again.
  void StartMic(devices::SoundDevices& devices,
                const std::string& mic,
                bool start) {
    {
      std::lock_guard<std::mutex> lock(g_stopped_mu);
      if (start) {
        g_stopped_mics.erase(mic);
      } else {
        g_stopped_mics.insert(mic);
      }
    }
    const TapRoute route = TapRouteOf(mic);
    std::lock_guard<std::mutex> lock(standing_mu_);
    if (!start) {
      standing_.erase(mic);
    } else if (standing_.count(mic) == 0) {
      Standing& standing = standing_[mic];
      standing.tap = std::make_shared<MicTap>();
      standing.tap->Route(route.device, route.format, route.profile);
      standing.capture = OpenTapped(devices, mic, standing.tap);
    }
  }

  void RestartStanding() {
    std::shared_ptr<devices::SoundDevices> devices = Devices();
    std::lock_guard<std::mutex> lock(standing_mu_);
    for (auto& [mic, standing] : standing_) {
      standing.capture.reset();
      if (devices != nullptr) {
        standing.capture = OpenTapped(*devices, mic, standing.tap);
      }
    }
  }

  static std::unique_ptr<devices::CaptureStream> OpenTapped(
      devices::SoundDevices& devices,
      const std::string& mic,
      std::shared_ptr<MicTap> tap) {
    return devices.OpenCapture(mic,
                               [tap = std::move(tap)](const int16_t* samples) {
                                 tap->OnFrame(samples);
                               });
  }

  // Where a started microphone's frames go: the external device its
  // "device.mic.%s.output" names ("default" for the default microphone).
  struct TapRoute {
    std::optional<std::string> device;
    PcmFormat format;
    int profile = 0;
  };
  static TapRoute TapRouteOf(const std::string& mic) {
    TapRoute route;
    const std::string path = "device.mic." +
                             (mic.empty() ? std::string("default") : mic) +
                             ".output";
    Scoped output(ReadStoredProperty(path.c_str()));
    if (output.v != nullptr && output.v->type == VOMREX_TYPE_STRING &&
        IsExternalDevice(output.v->bytes)) {
      route.device = output.v->bytes;
      route.format = ExternalFormat(*route.device);
    }
    Scoped profile(ReadStoredProperty("preference.audio.profile"));
    if (profile.v != nullptr && profile.v->type == VOMREX_TYPE_INT32) {
      route.profile = profile.v->number.i32;
    }
    return route;
  }

  void UpdateTaps() {
    std::vector<std::pair<std::shared_ptr<MicTap>, std::string>> taps;
    {
      std::lock_guard<std::mutex> lock(standing_mu_);
      for (const auto& [mic, standing] : standing_) {
        taps.emplace_back(standing.tap, mic);
      }
    }
    // The store is read outside the lock; a start meanwhile reads it itself.
    for (const auto& [tap, mic] : taps) {
      const TapRoute route = TapRouteOf(mic);
      tap->Route(route.device, route.format, route.profile);
    }
  }

  // The players play on the first joined channel's audio output, or on the
  // default speaker while no channel is joined.
  void UpdatePlayersSpeaker() {
    std::string first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!sessions_.empty()) {
        first = sessions_.begin()->first;
      }
    }
    players_.SetSpeaker(first.empty() ? std::optional<std::string>("")
                                      : ChannelSpeaker(first));
  }

  std::mutex mu_;
  std::string server_;
  std::unique_ptr<DeviceSink> sink_;
  std::shared_ptr<devices::SoundDevices> devices_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;

  // Taken before the sound devices' lock, never under it.
  std::mutex standing_mu_;
  struct Standing {
    std::shared_ptr<MicTap> tap;  // its frames' way out; held by the capture
    std::unique_ptr<devices::CaptureStream> capture;
  };
  std::map<std::string, Standing> standing_;

  // The caller's frames for external devices, converted one at a time.
  std::mutex feeds_mu_;
  ExternalFeeds feeds_;

  LocalPlayers players_;
};

std::shared_ptr<Hub>& TheHub() {
  // Never destroyed: the transport's thread may call in while the process
  // ends.
  static auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>());
  return *hub;
}

}  // namespace

void StartMediaLeg() {
  devices::SetDeviceLogHook([](int level, const std::string& line) {
    internal::LayerLog(level, line);
  });
  TheHub()->Start();
  // The store forgets its listeners when it is reset; adding again is no
  // change otherwise.
  internal::AddStoreListener(TheHub());
  video::StartCameras();
}

void StopMediaLeg() {
  TheHub()->Stop();
  // After the sessions: their video streams take the cameras' frames.
  video::StopCameras();
}

void SetSoundServer(const std::string& server) {
  TheHub()->SetServer(server);
}

void OnChannelJoined(const std::string& channel, const MediaLeg& leg) {
  TheHub()->Joined(channel, leg);
}

void OnChannelLeft(const std::string& channel) {
  TheHub()->Left(channel);
}

void OnServerStreamAdded(const std::string& channel,
                         const std::string& id,
                         std::optional<uint32_t> ssrc,
                         int channels) {
  if (!ssrc) {
    return;
  }
  if (std::shared_ptr<Session> session = TheHub()->SessionOf(channel)) {
    session->AddServerStream(id, *ssrc, channels);
  }
}

void OnServerStreamRemoved(const std::string& channel, const std::string& id) {
  if (std::shared_ptr<Session> session = TheHub()->SessionOf(channel)) {
    session->RemoveServerStream(id);
  }
}

std::optional<MediaSessionCounters> MediaCountersOf(
    const std::string& channel) {
  std::shared_ptr<Session> session = TheHub()->SessionOf(channel);
  if (session == nullptr) {
    return std::nullopt;
  }
  return session->Counters();
}

}  // namespace vomrex::media
