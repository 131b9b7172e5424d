// The service behind the generator's dispatch test table: it records what
// reached it, and the test decides whether it exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gen_test {

class ProbeService {
 public:
  std::vector<std::string> calls;
};

// Null while the test has no service.
ProbeService* QueryProbeService();

}  // namespace gen_test
