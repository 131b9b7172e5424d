#include "quenmark/platform/desktop/server_base_addresses.h"

#include <string>

#include "base/log/log_writer.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/net_settings.h"
#include "quenmark/platform/desktop/platform_config.h"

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
  // The web service that the shell's updates and log uploads ask, and the
  // key update and content packages must be signed with: both from the
  // network settings, so that the shell reads one origin and one key.
  const kevda::utils::UpdateSettings update =
      kevda::utils::GetNetSettings().update;
  if (!update.web_service_origin.empty())
    Publish(config, "dkey_ow_env", update.web_service_origin);
  // Always the settings' key, never one stored before: whatever wrote the
  // data string last must not choose which packages the shell installs.
  config.SetDataString("dkey_update_public_key", update.public_key);
}

}  // namespace tv
