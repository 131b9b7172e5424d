// The ciphers of a pull on the base library: AES-128 in counter mode, and
// RSA-1024 with the service's public key. Stateless; any thread.
#pragma once

#include "kestrand/core/internal/net/interfaces.h"

namespace kevda::dynamic_resource {

class QuarneKSAESImpl : public kestrand::IAES {
 public:
  int32_t Encrypt(const unsigned char* in,
                  int32_t length,
                  const unsigned char* key,
                  const unsigned char* counter,
                  unsigned char* out) override;
  int32_t Decrypt(const unsigned char* in,
                  int32_t length,
                  const unsigned char* key,
                  const unsigned char* counter,
                  unsigned char* out) override;
};

class QuarneKSRSAImpl : public kestrand::IRSA {
 public:
  // Buffers come from malloc; the caller releases them with free.
  unsigned char* Encrypt(const char* data,
                         int32_t* out_length,
                         const char* pem_key) override;
  unsigned char* Decrypt(const char* base64_cipher,
                         const char* pem_key) override;
};

}  // namespace kevda::dynamic_resource
