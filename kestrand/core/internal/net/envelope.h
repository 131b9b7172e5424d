// The sealed request envelope and the answer envelope of a pull: the body
// encrypted with a fresh AES-128 key, the key wrapped with the service's
// RSA public key; the answer encrypted with the same key and compressed.
#pragma once

#include <cstdint>
#include <string>

#include "kestrand/core/internal/data/kestrand_data.h"
#include "kestrand/core/internal/net/interfaces.h"

namespace kestrand {

// 16 characters of a-z, A-Z, 0-9 from the system's cryptographic generator.
std::string GenerateRandomAesKey();

// 0, or 400 when the key cannot be wrapped (no 128-byte RSA result), or 501
// for a missing cipher. The plaintext is never logged.
int32_t SealRequest(const std::string& body,
                    IAES* aes,
                    IRSA* rsa,
                    const std::string& public_key_pem,
                    int32_t public_key_version,
                    std::string* envelope,
                    std::string* key);

// 0 with the decoded answer, or 201 (no answer or key), 202 (unreadable) or
// 200 (the service's "ret_code" is not 0).
int32_t OpenAnswer(const std::string& answer,
                   const std::string& key,
                   IAES* aes,
                   PullResponse* response);

}  // namespace kestrand
