#include "vinsora_sdk/vinsora_config.h"

namespace vinsora {

namespace {

VinsoraConfig& Stored() {
  // Never destroyed: worker threads may still read it during exit.
  static VinsoraConfig* config = new VinsoraConfig();
  return *config;
}

}  // namespace

const VinsoraConfig& StoredConfig() {
  return Stored();
}

void StoreConfig(const VinsoraConfig& config) {
  Stored() = config;
}

}  // namespace vinsora
