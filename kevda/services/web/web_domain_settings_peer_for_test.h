// Tests only: the web domain lists the process answers with.
#pragma once

#include <mutex>

#include "kevda/services/web/web_domain_settings.h"

namespace kevda {

class WebDomainSettingsTestPeer {
 public:
  // What GetWebDomainSettings answers from now on; ReadWebDomainSettings()
  // gives the embedded ones back.
  static void Set(const WebDomainSettings& settings) {
    WebDomainSettingsHolder& holder = WebDomainSettingsHolder::Get();
    std::lock_guard lock(holder.mutex);
    holder.loaded = true;
    holder.settings = settings;
  }
};

}  // namespace kevda
