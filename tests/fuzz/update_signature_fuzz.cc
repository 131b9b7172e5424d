// Update signatures as a release description carries them, checked against
// a public key (both the Base64 of minisign's text files).
//
// Input: one byte choosing the key text's length, the key text, then the
// signature text; the package is the fixed text below. Contract: checking
// never crashes; a refusal names its kind and reason; an accepted signature
// gives a trusted comment and is accepted again (the check has no state).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "webshell/updater.h"

namespace updater = webshell::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t key_size = data[0] % size;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const std::string_view key = rest.substr(0, key_size);
  const std::string_view signature = rest.substr(key.size());
  constexpr std::string_view kPackage = "package\n";

  std::string comment;
  auto error =
      updater::VerifyUpdateSignature(kPackage, signature, key, &comment);
  if (error) {
    FUZZ_CHECK(error->kind == updater::ErrorKind::kBase64 ||
                   error->kind == updater::ErrorKind::kSignatureUtf8 ||
                   error->kind == updater::ErrorKind::kMinisign,
               "a refusal is a signature error");
    FUZZ_CHECK(!error->Display().empty(), "a refusal names its reason");
    return 0;
  }
  std::string again;
  FUZZ_CHECK(!updater::VerifyUpdateSignature(kPackage, signature, key, &again),
             "an accepted signature is accepted again");
  FUZZ_CHECK(again == comment, "the same trusted comment comes back");
  return 0;
}
