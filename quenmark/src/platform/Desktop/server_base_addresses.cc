#include "quenmark/src/platform/Desktop/server_base_addresses.h"

#include <string>

#include "base/log/log_writer.h"
#include "kevda/utils/domain/static_domains.h"
#include "quenmark/src/platform/Desktop/platform_config.h"

namespace tv {
namespace {

constexpr char kSecureScheme[] = "https://";

void Publish(DesktopConfig& config, const char* key, std::string base) {
  if (config.GetDataString(key).starts_with(kSecureScheme)) {
    KLOG(6) << key << " keeps its configured address";
    return;
  }
  if (!base.starts_with(kSecureScheme)) {
    KLOG(4) << key << ": the library has no secure base address to publish";
    return;
  }
  while (base.size() > sizeof(kSecureScheme) - 1 && base.ends_with('/'))
    base.pop_back();
  config.SetDataString(key, base);
}

}  // namespace

void PublishServerBaseAddresses(DesktopConfig& config) {
  Publish(config, "dkey_env", kevda::utils::domain::GetApiBaseUrl());
  Publish(config, "cgi-env", kevda::utils::domain::GetWebBaseUrl());
}

}  // namespace tv
