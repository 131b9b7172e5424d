#include "kevda/av/vomrex_handlers/vomrex_device_handler.h"

#include <mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"

namespace kevda::av {
namespace {

constexpr int32_t kDeviceAddedEvent = 1;
constexpr int32_t kDeviceUpdatedEvent = 2;
constexpr int32_t kDeviceRemovedEvent = 3;
constexpr int32_t kDeviceMediaFrameEvent = 4;
// The library's running state of a device.
constexpr int32_t kDeviceRunning = 2;

constexpr int32_t kSourceData = 0;
constexpr int32_t kSourcePcm = 4;

// The PCM format of the microphone's capture and of a PCM external device.
void PutPcmFormat(vomrex::vomrex_data& into) {
  into["sample-rate"] = int32_t{16000};
  into["format"] = int32_t{1};
  into["channels"] = int32_t{1};
}

int32_t SetDeviceBool(const char* format,
                      const std::string& device,
                      bool value) {
  return vomrex::SetVomrexProperty(
      format, device, vomrex::vomrex_data(vomrex_variant_bool_alloc(value)));
}

// The name of the library's default microphone now; empty without one.
std::string DefaultMicName() {
  const vomrex::vomrex_data value(vomrex_get_property("device.mic.default"));
  const char* name = value.ToCString();
  return name != nullptr ? name : "";
}

}  // namespace

// ---- VomrexDeviceHandler ----------------------------------------------------

VomrexDeviceHandler::VomrexDeviceHandler(const DeviceCreateParam& param,
                                         int32_t device_class)
    : device_id_(param.device_id),
      source_type_(param.source_type),
      device_class_(device_class) {
  CHECK_ON_LOOPER(checker_, "VomrexDeviceHandler");
  DeviceEventDispatcher::GetInstance()->AddListener(this);
}

VomrexDeviceHandler::~VomrexDeviceHandler() {
  CHECK_ON_LOOPER(checker_, "~VomrexDeviceHandler");
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
}

void VomrexDeviceHandler::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  switch (event_fields::Int32Of(event, "type")) {
    case kDeviceAddedEvent:
      OnDeviceAdded(event);
      break;
    case kDeviceUpdatedEvent:
      OnDeviceUpdated(event);
      break;
    case kDeviceRemovedEvent:
      OnDeviceRemoved(event);
      break;
    case kDeviceMediaFrameEvent:
      OnMediaDeviceEvent(event);
      break;
    default:
      break;
  }
}

bool VomrexDeviceHandler::IsThisDevice(const vomrex::vomrex_data& event) const {
  // An unresolved microphone has no id: an event without a source is no
  // event of it.
  return !device_id_.empty() &&
         event_fields::StringOr(event, "source") == device_id_;
}

void VomrexDeviceHandler::OnDeviceAdded(vomrex::vomrex_data& event) {
  if (!IsThisDevice(event))
    return;
  KLOG(6) << "[device handler] device " << device_id_
          << " added: " << event_fields::DumpOf(event);
  added_ = true;
}

void VomrexDeviceHandler::OnDeviceUpdated(vomrex::vomrex_data& event) {
  if (!IsThisDevice(event))
    return;
  KLOG(6) << "[device handler] device " << device_id_
          << " update: " << event_fields::DumpOf(event);
  UpdateState(event_fields::Int32Of(event, "state") == kDeviceRunning);
}

void VomrexDeviceHandler::OnDeviceRemoved(vomrex::vomrex_data& event) {
  if (!IsThisDevice(event))
    return;
  KLOG(6) << "[device handler] device " << device_id_
          << " removed: " << event_fields::DumpOf(event);
  UpdateState(false);
  added_ = false;
}

void VomrexDeviceHandler::OnMediaDeviceEvent(vomrex::vomrex_data& event) {
  if (!IsThisDevice(event))
    return;
  // The delegate may let the handler go from inside its call: what follows
  // it uses locals only.
  const std::string id = device_id_;
  vomrex_media_frame_t* frame = vomrex_variant_get_media_frame(
      event_fields::EntryOf(event, "media-frame").handle());
  if (frame == nullptr) {
    KLOG(1) << "[ext device handler] received null media frame";
    return;
  }
  if (source_type_ == kSourceData) {
    vomrex_variant_t* buffer = vomrex_data_frame_get_variant(frame);
    if (buffer == nullptr) {
      KLOG(1) << "[ext device handler] failed to get frame variant";
    } else if (delegate_ != nullptr) {
      delegate_->OnOutputMediaframe(id, vomrex_variant_get_buf(buffer),
                                    vomrex_variant_get_size(buffer));
    }
  } else if (source_type_ == kSourcePcm) {
    // The frame takes the mapping over, mapped or not.
    vomrex_media_frame_mem_t* mapping = vomrex_media_frame_mem_alloc();
    if (vomrex_media_frame_map(frame, mapping, 1) == VOMREX_OK) {
      if (delegate_ != nullptr) {
        delegate_->OnOutputMediaframe(
            id, vomrex_media_frame_mem_get_data(mapping, 0),
            static_cast<uint32_t>(
                vomrex_media_frame_mem_get_stride(mapping, 0)));
      }
      vomrex_media_frame_unmap(frame, 1);
    }
  }
  vomrex_media_frame_unref(frame);
}

void VomrexDeviceHandler::UpdateState(bool running) {
  if (running == running_)
    return;
  running_ = running;
  const std::string id = device_id_;
  if (delegate_ != nullptr)
    delegate_->OnDeviceStateChange(id, running);
  KLOG(6) << "[device handler] device " << id << " state changed to "
          << running;
}

int32_t VomrexDeviceHandler::BindOutputDevice(const std::string& target) {
  CHECK_ON_LOOPER(checker_, "BindOutputDevice");
  int32_t ret = -1;
  vomrex::vomrex_data value(vomrex_variant_string_alloc(target.c_str()));
  if (device_class_ == VOMREX_DEVICE_MIC) {
    ret = vomrex::SetVomrexProperty("device.mic.%s.output", device_id_,
                                    std::move(value));
  } else if (device_class_ == VOMREX_DEVICE_EXTERNAL) {
    ret = vomrex::SetVomrexProperty("device.external.%s.output", device_id_,
                                    std::move(value));
  }
  KLOG(6) << "[device handler] bind " << device_id_ << "`s output to " << target
          << ", ret = " << ret;
  return ret;
}

std::string VomrexDeviceHandler::GetDeviceId() {
  CHECK_ON_LOOPER(checker_, "GetDeviceId");
  return device_id_;
}

void VomrexDeviceHandler::set_delegate(VomrexDeviceHandlerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "set_delegate");
  delegate_ = delegate;
}

bool VomrexDeviceHandler::running() const {
  CHECK_ON_LOOPER(checker_, "running");
  return running_;
}

bool VomrexDeviceHandler::added() const {
  CHECK_ON_LOOPER(checker_, "added");
  return added_;
}

// ---- VomrexMicDeviceHandler -------------------------------------------------

VomrexMicDeviceHandler::VomrexMicDeviceHandler(const DeviceCreateParam& param)
    : VomrexDeviceHandler(param, VOMREX_DEVICE_MIC), chosen_(param.device_id) {
  UpdateDefaultMic();
}

VomrexMicDeviceHandler::~VomrexMicDeviceHandler() {
  CHECK_ON_LOOPER(checker_, "~VomrexMicDeviceHandler");
  mic_changed_ = nullptr;
}

void VomrexMicDeviceHandler::UpdateDefaultMic() {
  // Not the default's name: a capture of a named microphone stays on it
  // when the system's default source changes (between two calls, say).
  if (!chosen_.empty())
    device_id_ = chosen_;
  else
    device_id_ = DefaultMicName().empty() ? "" : kDefaultMicId;
  if (!device_id_.empty())
    added_ = true;
  if (mic_changed_) {
    // A copy: the callback may set another one.
    std::function<void(const std::string&)> callback = mic_changed_;
    callback(device_id_);
  }
}

int32_t VomrexMicDeviceHandler::BindOutputDevice(const std::string& target) {
  CHECK_ON_LOOPER(checker_, "BindOutputDevice");
  if (!added_)
    UpdateDefaultMic();
  return VomrexDeviceHandler::BindOutputDevice(target);
}

std::string VomrexMicDeviceHandler::GetDeviceId() {
  CHECK_ON_LOOPER(checker_, "GetDeviceId");
  if (!added_)
    UpdateDefaultMic();
  return device_id_;
}

int32_t VomrexMicDeviceHandler::Preview(bool on) {
  CHECK_ON_LOOPER(checker_, "Preview");
  if (!added_)
    UpdateDefaultMic();
  if (on) {
    vomrex::vomrex_data setting;
    PutPcmFormat(setting);
    const int32_t ret = vomrex::UpdateVomrexProperty(
        "device.mic.%s.setting", device_id_, std::move(setting));
    KLOG(6) << "[mic device handler] setting mic = " << device_id_
            << ", ret = " << ret;
  }
  const int32_t start_ret =
      SetDeviceBool("device.mic.%s.start", device_id_, on);
  KLOG(6) << "[mic device handler] start mic = " << on
          << ", ret_for_mic = " << start_ret << " mic_name = " << device_id_;
  const int32_t preview_ret =
      SetDeviceBool("device.mic.%s.preview", device_id_, on);
  KLOG(6) << "[mic device handler] preview mic = " << on
          << ", ret_for_mic = " << preview_ret << " mic_name = " << device_id_;
  return preview_ret;
}

void VomrexMicDeviceHandler::SetMicChangedCallback(
    std::function<void(const std::string&)> callback) {
  CHECK_ON_LOOPER(checker_, "SetMicChangedCallback");
  mic_changed_ = std::move(callback);
}

void VomrexMicDeviceHandler::OnDeviceAdded(vomrex::vomrex_data& event) {
  if (event_fields::Int32Of(event, "class") == VOMREX_DEVICE_MIC && !added_)
    UpdateDefaultMic();
}

bool VomrexMicDeviceHandler::IsThisDevice(
    const vomrex::vomrex_data& event) const {
  if (device_id_ != kDefaultMicId)
    return VomrexDeviceHandler::IsThisDevice(event);
  const std::string name = DefaultMicName();
  return !name.empty() && event_fields::StringOr(event, "source") == name;
}

// ---- VomrexExtDeviceHandler -------------------------------------------------

VomrexExtDeviceHandler::VomrexExtDeviceHandler(const DeviceCreateParam& param)
    : VomrexDeviceHandler(param, VOMREX_DEVICE_EXTERNAL) {
  Init();
  ChannelEventDispatcher::GetInstance()->AddListener(this);
}

VomrexExtDeviceHandler::~VomrexExtDeviceHandler() {
  CHECK_ON_LOOPER(checker_, "~VomrexExtDeviceHandler");
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  UnInit();
}

int32_t VomrexExtDeviceHandler::Init() {
  CHECK_ON_LOOPER(checker_, "Init");
  if (added_)
    return 0;
  vomrex::vomrex_data settings;
  settings["source-type"] = source_type_;
  settings["pending-size"] = int32_t{512};
  int32_t ret = vomrex_add_device(VOMREX_DEVICE_EXTERNAL, device_id_.c_str(),
                                  settings.handle());
  if (ret != VOMREX_OK && ret != VOMREX_ERR_EXISTS) {
    KLOG(3) << "[ext device handler] failed to add ext device: " << ret
            << ", device: " << device_id_;
  } else {
    KLOG(6) << "[ext device handler] add ext device: " << ret
            << ", device: " << device_id_;
  }
  if (source_type_ == kSourcePcm) {
    vomrex::vomrex_data setting;
    PutPcmFormat(setting);
    setting["samples"] = int32_t{320};
    ret = vomrex::SetVomrexProperty("device.external.%s.setting", device_id_,
                                    std::move(setting));
  }
  return ret;
}

int32_t VomrexExtDeviceHandler::Preview(bool on) {
  CHECK_ON_LOOPER(checker_, "Preview");
  const int32_t preview_ret =
      SetDeviceBool("device.external.%s.preview", device_id_, on);
  KLOG(6) << "[ext device handler] preview ext device = " << device_id_
          << " preview_on = " << on << ", ret = " << preview_ret;
  const int32_t start_ret =
      SetDeviceBool("device.external.%s.start", device_id_, on);
  KLOG(6) << "[ext device handler] start ext device = " << device_id_
          << " preview_on = " << on << ", ret = " << start_ret;
  return start_ret;
}

int32_t VomrexExtDeviceHandler::SendMessage(const std::string& data) {
  // Any thread (see the header): no check.
  vomrex::vomrex_data buffer(vomrex_variant_buf_owned_alloc(
      data.data(), static_cast<uint32_t>(data.size())));
  if (buffer.empty()) {
    KLOG(1) << "[ext device handler] failed to alloc message buffer, device: "
            << device_id_;
    return -1;
  }
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer.handle());
  if (frame == nullptr) {
    KLOG(1) << "[ext device handler] failed to attach data frame, device: "
            << device_id_;
    return -1;
  }
  vomrex::vomrex_data message;
  // The frame variant takes the frame's reference over.
  message.SetEntry("media-frame", vomrex::vomrex_data(
                                      vomrex_variant_media_frame_alloc(frame)));
  return vomrex::SetVomrexProperty("device.external.%s.input", device_id_,
                                   std::move(message));
}

int32_t VomrexExtDeviceHandler::UnInit() {
  CHECK_ON_LOOPER(checker_, "UnInit");
  const int32_t ret =
      vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, device_id_.c_str());
  if (ret != VOMREX_OK && ret != VOMREX_ERR_NOT_FOUND) {
    KLOG(3) << "[ext device handler] failed to remove ext device: " << ret
            << ", device: " << device_id_;
  } else {
    KLOG(6) << "[ext device handler] remove ext device: " << ret
            << ", device: " << device_id_;
  }
  return ret;
}

void VomrexExtDeviceHandler::OnChannelEvent(vomrex::vomrex_data& /*event*/) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  Init();
}

// ---- VomrexDeviceManager ----------------------------------------------------

std::shared_ptr<VomrexDeviceManager> VomrexDeviceManager::GetInstance() {
  static std::once_flag once;
  // Never released: kept until the process ends.
  static std::shared_ptr<VomrexDeviceManager>* instance = nullptr;
  std::call_once(once, [] {
    instance =
        new std::shared_ptr<VomrexDeviceManager>(new VomrexDeviceManager());
  });
  return *instance;
}

std::shared_ptr<VomrexExtDeviceHandler>
VomrexDeviceManager::CreateExtDeviceHandler(const DeviceCreateParam& param) {
  return std::make_shared<VomrexExtDeviceHandler>(param);
}

std::shared_ptr<VomrexMicDeviceHandler>
VomrexDeviceManager::CreateMicDeviceHandler(const DeviceCreateParam& param) {
  return std::make_shared<VomrexMicDeviceHandler>(param);
}

}  // namespace kevda::av
