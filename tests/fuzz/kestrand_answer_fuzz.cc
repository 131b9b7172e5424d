// A pull answer as the configuration service sends it: the envelope opened
// under a fixed pull key, the cipher text decrypted, inflated and decoded.
// Anyone on the road to the service, or the service itself, writes it.
//
// Contract: opening the same bytes twice gives the same result; an opened
// answer holds only items whose key decoded as text, and every item's
// value either decodes or is refused without harm; a refused answer reports
// one of the failure codes of an answer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kestrand/core/internal/data/decoder.h"
#include "kestrand/core/internal/net/envelope.h"
#include "util/crypto/cipher.h"

namespace {

constexpr char kFixedKey[] = "fuzzFixedKey0001";

class PlatformAes : public kestrand::IAES {
 public:
  int32_t Encrypt(const unsigned char* in,
                  int32_t length,
                  const unsigned char* key,
                  const unsigned char* counter,
                  unsigned char* out) override {
    return util::crypto::EncryptCTR(in, length, key, counter, out,
                                    util::crypto::kCtrAes128);
  }
  int32_t Decrypt(const unsigned char* in,
                  int32_t length,
                  const unsigned char* key,
                  const unsigned char* counter,
                  unsigned char* out) override {
    return util::crypto::DecryptCTR(in, length, key, counter, out,
                                    util::crypto::kCtrAes128);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  PlatformAes aes;
  kestrand::PullResponse response;
  const int32_t code = kestrand::OpenAnswer(answer, kFixedKey, &aes, &response);
  kestrand::PullResponse again;
  FUZZ_CHECK(kestrand::OpenAnswer(answer, kFixedKey, &aes, &again) == code,
             "the same answer opened twice");
  FUZZ_CHECK(code == 0 || code == 200 || code == 201 || code == 202,
             "an answer's failure code");
  if (code != 0)
    return 0;
  FUZZ_CHECK(again.configs.size() == response.configs.size(),
             "the same items twice");
  for (const kestrand::Config& config : response.configs) {
    kestrand::KestrandData value(config.key);
    kestrand::KestrandData twice(config.key);
    FUZZ_CHECK(kestrand::DecodeKestrandDataFromConfig(config, &value) ==
                   kestrand::DecodeKestrandDataFromConfig(config, &twice),
               "a value decodes the same way twice");
    // What is stored reads back as the same item.
    const kestrand::Config back = kestrand::ParseStoredConfig(
        kestrand::EncodeStoredConfig(config), "other");
    FUZZ_CHECK(back.key == config.key && back.value == config.value &&
                   back.op == config.op,
               "a stored item reads back");
  }
  return 0;
}
