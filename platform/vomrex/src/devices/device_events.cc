#include "devices/device_events.h"

#include <mutex>
#include <utility>

#include "layer_log.h"

namespace vomrex::devices {
namespace {

void Put(vomrex_variant_t* d, const char* key, vomrex_variant_t* value) {
  vomrex_variant_dict_set(d, key, value);
  vomrex_variant_unref(value);
}

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

DeviceLogHook& LogHook() {
  static DeviceLogHook hook;
  return hook;
}

}  // namespace

vomrex_variant_t* DeviceEventToVariant(const DeviceEvent& event) {
  vomrex_variant_t* d = vomrex_variant_dict_alloc();
  Put(d, "type", vomrex_variant_int32_alloc(event.type));
  if (event.device_class != 0)
    Put(d, "class", vomrex_variant_int32_alloc(event.device_class));
  Put(d, "source", vomrex_variant_string_alloc(event.source.c_str()));
  if (event.name)
    Put(d, "name", vomrex_variant_string_alloc(event.name->c_str()));
  if (event.state)
    Put(d, "state", vomrex_variant_int32_alloc(*event.state));
  if (event.volume)
    Put(d, "volume", vomrex_variant_int32_alloc(*event.volume));
  if (event.level)
    Put(d, "level", vomrex_variant_uint32_alloc(*event.level));
  if (event.volume_float)
    Put(d, "volume_float", vomrex_variant_float_alloc(*event.volume_float));
  if (event.max_energy)
    Put(d, "max-energy", vomrex_variant_uint32_alloc(*event.max_energy));
  if (event.success)
    Put(d, "success", vomrex_variant_int32_alloc(*event.success));
  return d;
}

vomrex_variant_t* DevicePropertyToVariant(const DevicePropertyValue& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    return vomrex_variant_string_alloc(text->c_str());
  if (const auto* i = std::get_if<int32_t>(&value))
    return vomrex_variant_int32_alloc(*i);
  return vomrex_variant_uint32_alloc(std::get<uint32_t>(value));
}

std::string SpeakerVolumePath(const std::string& speaker) {
  return "device.speaker." + speaker + ".volume";
}

void SetDeviceLogHook(DeviceLogHook hook) {
  std::lock_guard<std::mutex> lock(LogMutex());
  LogHook() = std::move(hook);
}

void DeviceLog(int level, const std::string& line) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (LogHook()) {
    LogHook()(level, line);
    return;
  }
  vomrex::internal::LayerLog(level, line);
}

}  // namespace vomrex::devices
