#include "pallox/core/pallox_param.h"

namespace {

constexpr char kMissing[] = "外部配置错误：未设置";
constexpr char kNotInjected[] = "外部配置错误：未注入";

}  // namespace

PalloxErrorPtr PalloxParam::checkParam() const {
  const std::pair<const std::string*, const char*> texts[] = {
      {&appVersion, "appVersion"},
      {&lorvid, "lorvid"},
      {&deviceType, "deviceType"},
      {&systemVersion, "systemVersion"},
  };
  for (const auto& [value, name] : texts) {
    if (value->empty()) {
      return MakePalloxError(kPalloxErrorBadParam,
                             std::string(kMissing) + name);
    }
  }
  return checkProtocols();
}

PalloxErrorPtr PalloxParam::checkProtocols() const {
  const PalloxProtocols copy = protocols;
  if (!copy.kvStorageFactory) {
    return MakePalloxError(
        kPalloxErrorBadParam,
        std::string(kNotInjected) + "MORVKVStorageFactoryProtocol");
  }
  if (!copy.file) {
    return MakePalloxError(kPalloxErrorBadParam,
                           std::string(kNotInjected) + "MORVFileProtocol");
  }
  if (!copy.download) {
    return MakePalloxError(kPalloxErrorBadParam,
                           std::string(kNotInjected) + "MORVDownloadProtocol");
  }
  return nullptr;
}
