#include "util/crypto/digest.h"

#include <openssl/evp.h>

#include <array>

namespace util::crypto {
namespace {

std::string HexDigest(const EVP_MD* md, const void* data, size_t size) {
  // A null pointer is only valid for zero bytes; OpenSSL wants a real one.
  static const char kNothing = 0;
  if (!data) {
    if (size != 0)
      return {};
    data = &kNothing;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, md, nullptr) != 1) {
    return {};
  }
  return EncodeHex(
      std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace

std::string Md5(const void* data, size_t size) {
  return HexDigest(EVP_md5(), data, size);
}

std::string Sha256(const void* data, size_t size) {
  return HexDigest(EVP_sha256(), data, size);
}

std::string Sha256(std::string_view data) {
  return Sha256(data.data(), data.size());
}

}  // namespace util::crypto
