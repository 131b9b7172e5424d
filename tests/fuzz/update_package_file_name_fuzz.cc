// The file name an update answer's "package_url" gives its package, which
// the package's signature must name.
//
// Contract: never a "/" unless it was escaped, no text for an address that
// does not parse or ends its path with "/", and the same name for the same
// address with a query or fragment added.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  using UPDATE_CORE::UpdatePackageVerifyOperation;
  const std::string name = UpdatePackageVerifyOperation::PackageFileName(url);
  const bool escaped_slash = url.find("%2F") != std::string::npos ||
                             url.find("%2f") != std::string::npos;
  FUZZ_CHECK(escaped_slash || name.find('/') == std::string::npos,
             "a file name with an unescaped slash");
  if (url.find_first_of("?#") == std::string::npos && !name.empty()) {
    FUZZ_CHECK(
        UpdatePackageVerifyOperation::PackageFileName(url + "?q=/x") == name,
        "a query changed the file name");
    FUZZ_CHECK(
        UpdatePackageVerifyOperation::PackageFileName(url + "#/x") == name,
        "a fragment changed the file name");
  }
  return 0;
}
