#pragma once

namespace kevda {

// Puts the core configuration, network configuration, gateway configuration
// and network resource services into the registry's factory table, and lets
// InitConfig start the core configuration request.
void RegisterConfigAndNetworkServices();

}  // namespace kevda
