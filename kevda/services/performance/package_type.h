// Whether this build's package type is one whose performance figures are
// collected: the release-like builds only.
#pragma once

#include <string>

namespace kevda::performance {

// "dkey_package_type" of the process configuration.
std::string CurrentPackageType();
bool IsMetricPackageType(const std::string& package_type);

}  // namespace kevda::performance
