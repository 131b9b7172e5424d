#include "kevda/services/dynamic_resource/quarne_crypto_impl.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "util/crypto/cipher.h"
#include "util/crypto/crypto.h"

namespace kevda::dynamic_resource {

// No looper check: stateless.
namespace {

unsigned char* MallocCopy(const std::string& bytes) {
  auto* buffer = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
  if (!buffer)
    return nullptr;
  std::memcpy(buffer, bytes.data(), bytes.size());
  buffer[bytes.size()] = 0;
  return buffer;
}

}  // namespace

int32_t QuarneKSAESImpl::Encrypt(const unsigned char* in,
                                 int32_t length,
                                 const unsigned char* key,
                                 const unsigned char* counter,
                                 unsigned char* out) {
  const int result = util::crypto::EncryptCTR(in, length, key, counter, out,
                                              util::crypto::kCtrAes128);
  KLOG(6) << "encode res:" << result;
  return result;
}

int32_t QuarneKSAESImpl::Decrypt(const unsigned char* in,
                                 int32_t length,
                                 const unsigned char* key,
                                 const unsigned char* counter,
                                 unsigned char* out) {
  const int result = util::crypto::DecryptCTR(in, length, key, counter, out,
                                              util::crypto::kCtrAes128);
  KLOG(6) << "decode res:" << result;
  return result;
}

unsigned char* QuarneKSRSAImpl::Encrypt(const char* data,
                                        int32_t* out_length,
                                        const char* pem_key) {
  if (!data || !out_length || !pem_key)
    return nullptr;
  const std::string cipher = util::crypto::EncryptRsa1024(
      data, pem_key, util::crypto::kRsaPkcs1Padding, true);
  if (cipher.empty())
    return nullptr;
  unsigned char* buffer = MallocCopy(cipher);
  if (buffer)
    *out_length = static_cast<int32_t>(cipher.size());
  return buffer;
}

unsigned char* QuarneKSRSAImpl::Decrypt(const char* base64_cipher,
                                        const char* pem_key) {
  if (!base64_cipher || !pem_key)
    return nullptr;
  const std::string plain = util::crypto::DecryptRsa1024(
      util::crypto::Decode64(base64_cipher), pem_key,
      util::crypto::kRsaPkcs1Padding, true);
  if (plain.empty())
    return nullptr;
  return MallocCopy(plain);
}

}  // namespace kevda::dynamic_resource
