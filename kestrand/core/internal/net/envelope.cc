/*
 * Wraps a pull request for sending and unwraps the answer. SealRequest encrypts the body with a
 * fresh AES key, wraps that key with the service's RSA key and puts both, as Base64, into a small
 * JSON object. OpenAnswer goes the other way with a raw AES key: JSON, Base64, decryption,
 * inflation, then the decoder. Both return 0 on success and a numeric code otherwise.
 */
#include "kestrand/core/internal/net/envelope.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/json/json_value.h"
#include "kestrand/core/internal/data/decoder.h"
#include "kestrand/core/internal/util/base64.h"
#include "kestrand/core/internal/util/inflate.h"
#include "kestrand/core/internal/util/kestrand_log.h"
#include "util/crypto/crypto.h"

namespace kestrand {

std::string GenerateRandomAesKey() {
  return util::crypto::RandomBytes(16);
}

// Writes the envelope and the key at the very end, so a failed call leaves both outputs untouched.
// A missing cipher object, a key of the wrong size or a failed body encryption gives 501; a failed
// key wrapping gives 400.
int32_t SealRequest(const std::string& body,
                    IAES* aes,
                    IRSA* rsa,
                    const std::string& public_key_pem,
                    int32_t public_key_version,
                    std::string* envelope,
                    std::string* key) {
  if (!aes || !rsa)
    return 501;
  const std::string aes_key = GenerateRandomAesKey();
  if (aes_key.size() != 16)
    return 501;
  const unsigned char counter[16] = {};
  // The extra byte keeps the buffer non-empty for an empty body. It does not widen the accepted
  // result: a body of 10 bytes allows cipher lengths from 0 to 10.
  std::vector<unsigned char> cipher(body.size() + 1);
  const int32_t cipher_length =
      aes->Encrypt(reinterpret_cast<const unsigned char*>(body.data()),
                   static_cast<int32_t>(body.size()),
                   reinterpret_cast<const unsigned char*>(aes_key.data()),
                   counter, cipher.data());
  if (cipher_length < 0 || static_cast<size_t>(cipher_length) > body.size())
    return 501;
  std::string cipher_text;
  Base64Encode(cipher.data(), static_cast<size_t>(cipher_length), &cipher_text);
  int32_t wrapped_length = 0;
  // The buffer returned by the RSA object is owned here and released with free. Its expected 128
  // bytes are the output size of a 1024-bit RSA key, so a key of another size ends in 400.
  std::unique_ptr<unsigned char, decltype(&std::free)> wrapped(
      rsa->Encrypt(aes_key.c_str(), &wrapped_length, public_key_pem.c_str()),
      &std::free);
  if (!wrapped || wrapped_length != 128) {
    KS_ERROR("rsa encrypt of the pull key failed, length=[%d]", wrapped_length);
    return 400;
  }
  std::string pull_key;
  Base64Encode(wrapped.get(), 128, &pull_key);
  KS_DEBUG("SendRequestTask payload size=[%zu]", body.size());
  *envelope =
      "{\"pull_key\":\"" + pull_key + "\",\"cipher_text\":\"" + cipher_text +
      "\",\"public_key_version\":" + std::to_string(public_key_version) + "}";
  *key = aes_key;
  return 0;
}

// Empty input gives 201, anything that cannot be unpacked or decoded 202, and a readable answer
// with a non-zero ret_code 200.
int32_t OpenAnswer(const std::string& answer,
                   const std::string& key,
                   IAES* aes,
                   PullResponse* response) {
  if (answer.empty() || key.empty()) {
    KS_ERROR("data or aes_key is empty");
    return 201;
  }
  if (!aes)
    return 202;
  base::json::JsonValue json;
  if (!StringToJson(answer, &json)) {
    KS_ERROR("json_string to json fail, json_string=[%zu bytes]",
             answer.size());
    return 202;
  }
  // An absent ret_code keeps this 0 and counts as success. An absent cipher_text stays empty and
  // ends in 202 at the check below, whatever the ret_code says.
  int32_t ret_code = 0;
  std::string cipher_text;
  if (!DecodeJsonProperty(json, "ret_code", &ret_code) ||
      !DecodeJsonProperty(json, "cipher_text", &cipher_text)) {
    KS_ERROR("DecodeJsonProperty fail, json=[%zu bytes]", answer.size());
    return 202;
  }
  std::string cipher;
  if (!Base64Decode(cipher_text.data(), cipher_text.size(), &cipher) ||
      cipher.empty()) {
    KS_ERROR("DecodeKestrandPullResponse decode base64 fail");
    return 202;
  }
  std::vector<unsigned char> counter(key.size(), 0);
  std::vector<unsigned char> plain(cipher.size() + 1, 0);
  const int32_t plain_length =
      aes->Decrypt(reinterpret_cast<const unsigned char*>(cipher.data()),
                   static_cast<int32_t>(cipher.size()),
                   reinterpret_cast<const unsigned char*>(key.data()),
                   counter.data(), plain.data());
  if (plain_length < 0 || static_cast<size_t>(plain_length) > cipher.size()) {
    KS_ERROR("decrypt of the answer failed");
    return 202;
  }
  std::string text;
  std::string error;
  if (!InflateText(plain.data(), static_cast<size_t>(plain_length),
                   kMaxInflatedBytes, &text, &error)) {
    KS_ERROR("inflate of the answer failed: %s", error.c_str());
    return 202;
  }
  // Sizes only: the answer carries the user's configuration.
  KS_WARN("DecodeKestrandPullResponse data_raw size=[%zu]", text.size());
  if (!DecodeKestrandPullResponse(text, response)) {
    KS_ERROR("DecodeKestrandPullResponse fail");
    return 202;
  }
  // Tested last, so with 200 the response has already been filled from the payload.
  if (ret_code != 0) {
    KS_ERROR("Response fail, code=[%d]", ret_code);
    return 200;
  }
  return 0;
}

}  // namespace kestrand
