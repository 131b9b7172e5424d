/*
 * Reads the package type from the process configuration and matches it, case included, against
 * four release names; other text, the empty one included, is refused.
 */
#include "kevda/services/performance/package_type.h"

#include "kevda/services/common/common_config.h"

namespace kevda::performance {

std::string CurrentPackageType() {
  return Config::Instance()->GetStringConfig("dkey_package_type");
}

bool IsMetricPackageType(const std::string& package_type) {
  return package_type == "publish_release" || package_type == "dev_release" ||
         package_type == "pre_publish_release" || package_type == "pre_release";
}

}  // namespace kevda::performance
