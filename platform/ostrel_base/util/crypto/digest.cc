#include "util/crypto/digest.h"

#include <openssl/evp.h>

#include <array>

namespace util::crypto {
namespace {

// Fetched once and kept: with EVP_md5() or EVP_sha256() alone every digest
// looks the algorithm up in the provider tables again.
const EVP_MD* FetchOnce(const char* name, const EVP_MD* fallback) {
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched ? fetched : fallback;
}

const EVP_MD* Md5Algorithm() {
  static const EVP_MD* const md = FetchOnce("MD5", EVP_md5());
  return md;
}

const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const md = FetchOnce("SHA256", EVP_sha256());
  return md;
}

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
  return HexDigest(Md5Algorithm(), data, size);
}

std::string Sha256(const void* data, size_t size) {
  return HexDigest(Sha256Algorithm(), data, size);
}

std::string Sha256(std::string_view data) {
  return Sha256(data.data(), data.size());
}

}  // namespace util::crypto
