// Tests only: update packages signed with the minisign tool the way the
// release signs them, the trusted comment binding version, file and target.
#pragma once

#include <cstddef>
#include <string>

#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"

namespace UPDATE_CORE::test {

inline std::string PackageComment(const std::string& version,
                                  const std::string& file) {
  return "version:" + version + "\tfile:" + file +
         "\ttarget:" + UpdatePackageVerifyOperation::PlatformTarget();
}

// The Base64 of `key`'s signature of the file at `path`, as the answer's
// "signature" carries it; empty when minisign failed.
inline std::string SignPackage(const util::crypto::test::MinisignKeyPair& key,
                               const std::string& path,
                               const std::string& version,
                               const std::string& file) {
  const std::string signature =
      key.Sign(path, false, PackageComment(version, file));
  return signature.empty() ? std::string() : util::crypto::Encode64(signature);
}

// `size` bytes of package content that differ with `seed`.
inline std::string PackageBytes(size_t size, size_t seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + seed);
  return content;
}

}  // namespace UPDATE_CORE::test
