// Tests only: sets what VinsoraClient::config() gives without starting the
// client, for the parts of the client that read it.
#pragma once

#include "vinsora_sdk/client/vinsora_client.h"

namespace vinsora {

class StoredConfigForTest {
 public:
  static void Store(const VinsoraConfig& config) {
    VinsoraClient::stored_config() = config;
  }
};

namespace test {

inline void StoreConfig(const VinsoraConfig& config) {
  StoredConfigForTest::Store(config);
}

}  // namespace test
}  // namespace vinsora
