// Registration of the services of three folders (network, gateway, core
// configuration); it composes them, so it sits above them all.
#pragma once

namespace kevda {

// Puts the core configuration, network configuration, gateway configuration
// and network resource services into the registry's factory table, and lets
// InitConfig start the core configuration request.
void RegisterConfigAndNetworkServices();

}  // namespace kevda
