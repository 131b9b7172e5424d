#include "video/cameras.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "devices/device_events.h"
#include "engine.h"
#include "layer_log_line.h"
#include "property_paths.h"
#include "property_store.h"
#include "variant.h"
#include "video/v4l2_camera.h"

namespace vomrex::video {
namespace {

using internal::FindEntry;
using internal::NewVariant;
using internal::Scoped;

constexpr char kListPath[] = "device.camera";
constexpr char kPreviewPattern[] = "device.camera.%s.preview";
constexpr char kSettingPattern[] = "device.camera.%s.setting";
// What a capture may be asked for: a size libvpx codes, a rate a camera
// gives.
constexpr int kMinSide = 16;
constexpr int kMaxWidth = 3840;
constexpr int kMaxHeight = 2160;
constexpr int kMaxFps = 60;

std::string CameraPath(const std::string& name, std::string_view last) {
  return "device.camera." + name + "." + std::string(last);
}

void RaiseCamera(int32_t type,
                 const std::string& name,
                 std::optional<int32_t> state) {
  devices::DeviceEvent event;
  event.type = type;
  event.device_class = VOMREX_DEVICE_CAMERA;
  event.source = name;
  event.state = state;
  internal::RaiseEvent("event.device", devices::DeviceEventToVariant(event));
}

int32_t DictInt(const vomrex_variant* d, std::string_view key, int32_t or_) {
  const vomrex_variant* v = FindEntry(d, key);
  return v != nullptr && v->type == VOMREX_TYPE_INT32 ? v->number.i32 : or_;
}

// The format the stored setting asks for.
CaptureFormat StoredFormat(const std::string& name) {
  Scoped setting(
      internal::ReadStoredProperty(CameraPath(name, "setting").c_str()));
  CaptureFormat format;
  format.width = DictInt(setting.v, "width", format.width);
  format.height = DictInt(setting.v, "height", format.height);
  format.fps = DictInt(setting.v, "fps", format.fps);
  return format;
}

class Cameras : public internal::StoreListener {
 public:
  void Start() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (started_) {
        return;
      }
      started_ = true;
      Publish();
    }
    Rescan();
    StartWatcher();
  }

  void Stop() {
    StopWatcher();
    std::map<std::string, Camera> cameras;
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = false;
      cameras.swap(cameras_);
      order_.clear();
      unannounced_.clear();
    }
    // The captures end outside the lock: their threads do not take it,
    // but there is no need to hold up the rest meanwhile.
    cameras.clear();
  }

  void SetTestCameras(const std::vector<TestCamera>& wanted) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      return;
    }
    bool changed = false;
    for (auto it = order_.begin(); it != order_.end();) {
      const Camera& camera = cameras_.at(*it);
      const bool kept =
          camera.device.empty() &&
          std::find(wanted.begin(), wanted.end(),
                    TestCamera{*it, camera.sub_type}) != wanted.end();
      if (camera.device.empty() && !kept) {
        Remove(*it);
        it = order_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    for (const TestCamera& test : wanted) {
      auto it = cameras_.find(test.name);
      if (it != cameras_.end()) {
        if (!it->second.device.empty()) {
          VOMREX_LOG(4) << "[vomrex video] test camera \"" << test.name
                        << "\" refused: a device has the name";
        }
        continue;
      }
      if (!internal::NameIsUnambiguous(internal::NameOwner::kCamera,
                                       test.name)) {
        VOMREX_LOG(4) << "[vomrex video] test camera \"" << test.name
                      << "\" refused: not a camera name";
        continue;
      }
      Add(test.name, "", test.sub_type);
      changed = true;
    }
    if (changed) {
      Publish();
    }
  }

  // The device nodes as they are now against the cameras listed.
  void Rescan() {
    const std::vector<V4l2Camera> found = ListV4l2Cameras();
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      return;
    }
    bool changed = false;
    for (auto it = order_.begin(); it != order_.end();) {
      const Camera& camera = cameras_.at(*it);
      const bool there =
          camera.device.empty() ||
          std::any_of(found.begin(), found.end(), [&](const V4l2Camera& c) {
            return c.path == camera.device;
          });
      if (!there) {
        VOMREX_LOG(5) << "[vomrex video] camera \"" << *it << "\" went";
        Remove(*it);
        it = order_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    for (const V4l2Camera& device : found) {
      const bool known =
          std::any_of(cameras_.begin(), cameras_.end(), [&](const auto& entry) {
            return entry.second.device == device.path;
          });
      if (known) {
        continue;
      }
      std::string name = device.card;
      for (int n = 2;
           cameras_.count(name) != 0 ||
           !internal::NameIsUnambiguous(internal::NameOwner::kCamera, name);
           ++n) {
        name = device.card + " (" + std::to_string(n) + ")";
      }
      VOMREX_LOG(5) << "[vomrex video] camera \"" << name << "\" at "
                    << device.path << (device.front ? ", front" : "");
      Add(name, device.path, device.front ? kCameraFront : kCameraOther);
      changed = true;
    }
    if (changed) {
      Publish();
    }
  }

  std::unique_ptr<CameraSubscription> Subscribe(const std::string& name,
                                                FrameSink sink) {
    std::lock_guard<std::mutex> lock(sinks_mu_);
    const uint64_t id = ++next_sink_;
    sinks_[name].emplace_back(id, std::move(sink));
    return std::make_unique<Subscription>(this, name, id);
  }

  bool Captures(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cameras_.find(name);
    return it != cameras_.end() && it->second.source != nullptr;
  }

  // ---- The paths

  int32_t CheckWrite(std::string_view pattern,
                     const std::string& name,
                     const vomrex_variant* value) override {
    if (pattern != kPreviewPattern && pattern != kSettingPattern) {
      return VOMREX_OK;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cameras_.count(name) == 0) {
        return VOMREX_ERR_NOT_FOUND;
      }
    }
    if (pattern == kSettingPattern) {
      struct Bound {
        const char* key;
        int high;
      };
      static constexpr Bound kBounds[] = {
          {"width", kMaxWidth}, {"height", kMaxHeight}, {"fps", kMaxFps}};
      for (const Bound& bound : kBounds) {
        const vomrex_variant* v = FindEntry(value, bound.key);
        const int low = std::string_view(bound.key) == "fps" ? 1 : kMinSide;
        if (v != nullptr &&
            (v->number.i32 < low || v->number.i32 > bound.high)) {
          return VOMREX_ERR_INVALID_ARGUMENT;
        }
      }
    }
    return VOMREX_OK;
  }

  void OnPropertyWritten(std::string_view pattern,
                         const std::string& name,
                         const vomrex_variant* value) override {
    if (pattern == kPreviewPattern) {
      SetPreview(name, value != nullptr && value->type == VOMREX_TYPE_BOOL &&
                           value->number.b);
    } else if (pattern == kSettingPattern) {
      Reformat(name);
    }
  }

 private:
  struct Camera {
    std::string device;  // the device node; empty for a test-pattern camera
    uint32_t sub_type = kCameraOther;
    std::unique_ptr<CameraSource> source;  // while the preview runs
    CaptureFormat format;                  // what it was started in
  };

  class Subscription : public CameraSubscription {
   public:
    Subscription(Cameras* cameras, std::string name, uint64_t id)
        : cameras_(cameras), name_(std::move(name)), id_(id) {}
    ~Subscription() override { cameras_->Unsubscribe(name_, id_); }

   private:
    Cameras* cameras_;
    std::string name_;
    uint64_t id_;
  };

  void Unsubscribe(const std::string& name, uint64_t id) {
    std::lock_guard<std::mutex> lock(sinks_mu_);
    auto it = sinks_.find(name);
    if (it == sinks_.end()) {
      return;
    }
    std::erase_if(it->second,
                  [&](const auto& sink) { return sink.first == id; });
    if (it->second.empty()) {
      sinks_.erase(it);
    }
  }

  // On a capture's thread. The lock is held while the sinks run, so that an
  // unsubscribed sink is never called afterwards; the sinks only queue.
  void Deliver(const std::string& name,
               const std::shared_ptr<const VideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(sinks_mu_);
    auto it = sinks_.find(name);
    if (it == sinks_.end()) {
      return;
    }
    for (const auto& [id, sink] : it->second) {
      sink(frame);
    }
  }

  // Under mu_.
  void Add(const std::string& name, const std::string& device, uint32_t sub) {
    Camera& camera = cameras_[name];
    camera.device = device;
    camera.sub_type = sub;
    order_.push_back(name);
    vomrex_variant* sub_type = NewVariant(VOMREX_TYPE_UINT32);
    sub_type->number.u32 = sub;
    internal::PublishProperty(CameraPath(name, "sub-type").c_str(), sub_type);
    vomrex_variant_unref(sub_type);
    unannounced_.emplace_back(devices::kDeviceAdded, name);
  }

  // Under mu_; the caller takes the name out of order_.
  void Remove(const std::string& name) {
    auto it = cameras_.find(name);
    if (it->second.source != nullptr) {
      it->second.source.reset();
      RaiseCamera(devices::kDeviceUpdated, name, devices::kStateIdle);
    }
    cameras_.erase(it);
    internal::ForgetNamedValues(internal::NameOwner::kCamera, name);
    unannounced_.emplace_back(devices::kDeviceRemoved, name);
  }

  // Under mu_. The list first, then the cameras' added and removed events:
  // a listener that reads the list on an event finds it as the event says.
  void Publish() {
    vomrex_variant* list = NewVariant(VOMREX_TYPE_ARRAY);
    for (const std::string& name : order_) {
      vomrex_variant* item = NewVariant(VOMREX_TYPE_STRING);
      item->bytes = name;
      list->items.push_back(item);
    }
    internal::PublishProperty(kListPath, list);
    vomrex_variant_unref(list);
    for (const auto& [type, name] : unannounced_) {
      RaiseCamera(type, name,
                  type == devices::kDeviceAdded
                      ? std::optional<int32_t>(devices::kStateIdle)
                      : std::nullopt);
    }
    unannounced_.clear();
  }

  // Under mu_: a capture for the camera in `format`.
  std::unique_ptr<CameraSource> StartSource(const std::string& name,
                                            const Camera& camera,
                                            const CaptureFormat& format) {
    std::unique_ptr<CameraSource> source =
        camera.device.empty() ? CreateTestPatternSource()
                              : CreateV4l2Source(camera.device);
    const bool started = source->Start(
        format, [this, name](std::shared_ptr<const VideoFrame> frame) {
          Deliver(name, frame);
        });
    if (!started) {
      return nullptr;
    }
    VOMREX_LOG(6) << "[vomrex video] camera \"" << name << "\" captures "
                  << format.width << "x" << format.height << " at "
                  << format.fps;
    return source;
  }

  void SetPreview(const std::string& name, bool on) {
    const CaptureFormat format = StoredFormat(name);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cameras_.find(name);
    if (it == cameras_.end()) {
      return;
    }
    Camera& camera = it->second;
    if (on == (camera.source != nullptr)) {
      return;
    }
    if (!on) {
      camera.source.reset();
      RaiseCamera(devices::kDeviceUpdated, name, devices::kStateIdle);
      return;
    }
    camera.source = StartSource(name, camera, format);
    if (camera.source == nullptr) {
      VOMREX_LOG(3) << "[vomrex video] camera \"" << name << "\" did not start";
      return;
    }
    camera.format = format;
    RaiseCamera(devices::kDeviceUpdated, name, devices::kStateRunning);
  }

  // A running capture takes a new format by starting again in it; its
  // state does not change.
  void Reformat(const std::string& name) {
    const CaptureFormat format = StoredFormat(name);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cameras_.find(name);
    if (it == cameras_.end() || it->second.source == nullptr ||
        it->second.format == format) {
      return;
    }
    Camera& camera = it->second;
    camera.source.reset();
    camera.source = StartSource(name, camera, format);
    camera.format = format;
    if (camera.source == nullptr) {
      VOMREX_LOG(3) << "[vomrex video] camera \"" << name
                    << "\" did not start again";
      RaiseCamera(devices::kDeviceUpdated, name, devices::kStateIdle);
    }
  }

  // Device nodes that come and go under /dev.
  void StartWatcher() {
    const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0) {
      return;
    }
    if (inotify_add_watch(notify, "/dev", IN_CREATE | IN_DELETE | IN_ATTRIB) <
        0) {
      close(notify);
      return;
    }
    stop_watch_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_watch_ < 0) {
      close(notify);
      return;
    }
    watcher_ = std::thread([this, notify] {
      Watch(notify);
      close(notify);
    });
  }

  void StopWatcher() {
    if (stop_watch_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(stop_watch_, &one, sizeof(one));
    }
    if (watcher_.joinable()) {
      watcher_.join();
    }
    if (stop_watch_ >= 0) {
      close(stop_watch_);
      stop_watch_ = -1;
    }
  }

  void Watch(int notify) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{notify, POLLIN, 0}, {stop_watch_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      bool video = false;
      ssize_t n;
      while ((n = read(notify, buffer, sizeof(buffer))) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          if (e->len > 0 && std::string_view(e->name).rfind("video", 0) == 0) {
            video = true;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (video) {
        Rescan();
      }
    }
  }

  std::mutex mu_;
  bool started_ = false;
  std::vector<std::string> order_;  // as listed
  std::map<std::string, Camera> cameras_;
  // Cameras added or removed since the list was last published, with the
  // event each is announced by once it is.
  std::vector<std::pair<int32_t, std::string>> unannounced_;

  // Taken by the captures' threads, never with mu_ held by them.
  std::mutex sinks_mu_;
  uint64_t next_sink_ = 0;
  std::map<std::string, std::vector<std::pair<uint64_t, FrameSink>>> sinks_;

  int stop_watch_ = -1;
  std::thread watcher_;
};

std::shared_ptr<Cameras>& TheCameras() {
  // Never destroyed: a capture's thread may deliver while the process ends.
  static auto* cameras =
      new std::shared_ptr<Cameras>(std::make_shared<Cameras>());
  return *cameras;
}

}  // namespace

void StartCameras() {
  internal::AddStoreListener(TheCameras());
  TheCameras()->Start();
}

void StopCameras() {
  TheCameras()->Stop();
}

void SetTestCameras(const std::vector<TestCamera>& cameras) {
  TheCameras()->SetTestCameras(cameras);
}

std::unique_ptr<CameraSubscription> SubscribeCamera(const std::string& name,
                                                    FrameSink sink) {
  return TheCameras()->Subscribe(name, std::move(sink));
}

bool CameraCaptures(const std::string& name) {
  return TheCameras()->Captures(name);
}

}  // namespace vomrex::video
