// What the upload code registered for log collection (log_collector.h),
// kept for the process. Registrations and collections reach it under
// RegistrationsMutex(); they run on the main looper, the lock only guards
// against a registration from elsewhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kevda::utils::log_collection::internal {

struct FixedFile {
  std::string name;
  std::string dir;
};

struct FileRule {
  std::string prefix;
  std::string suffix;
  std::string dir;
  int32_t kind;
};

struct Registrations {
  std::vector<FixedFile> files;
  std::vector<FileRule> rules;
};

std::mutex& RegistrationsMutex();
Registrations& TheRegistrations();

}  // namespace kevda::utils::log_collection::internal
