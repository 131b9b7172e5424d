// What a signed package says it is. A package's minisign signature carries a
// trusted comment of tab-separated name:value fields, e.g.
//   version:2.1.0<TAB>file:tavelin-2.1.0-linux-x86_64.zip<TAB>target:linux-x86_64
// The comment is covered by the signature, so binding the fields a caller
// expects keeps a genuine package from being offered as another release,
// another file or another platform's build (and an old one from being
// replayed as new: its version field says what it is).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/crypto/minisign.h"

namespace app_update {

struct SignedField {
  std::string_view name;
  std::string_view value;
};

// The fields of a trusted comment by name. Text without a colon is free
// comment and ignored. nullopt, with `error` set, when a name appears twice:
// two values would leave it to the reader which one counts.
std::optional<std::map<std::string, std::string, std::less<>>>
ParseSignedFields(std::string_view trusted_comment, std::string* error);

// Whether the comment names every field of `expected` exactly once and with
// exactly that value. false, with `error` naming the first field missing or
// different, otherwise.
bool CheckSignedFields(std::string_view trusted_comment,
                       std::span<const SignedField> expected,
                       std::string* error);

// The whole check of a downloaded package: `signature_base64` (the Base64 of
// the signature file) verifies `data` with `public_key_base64` (the Base64
// of the public-key file), and its trusted comment binds `expected`. On
// success `trusted_comment`, when given, receives the verified comment.
bool VerifySignedPackage(std::string_view data,
                         std::string_view signature_base64,
                         std::string_view public_key_base64,
                         std::span<const SignedField> expected,
                         std::string* error,
                         std::string* trusted_comment = nullptr);

// The same over the whole content of the open file `fd` (read from its
// start, not by name), for packages too large to hold in memory. `on_read`,
// when set, sees every piece read (see util::crypto::VerifyMinisignFd).
bool VerifySignedPackageFd(
    int fd,
    std::string_view signature_base64,
    std::string_view public_key_base64,
    std::span<const SignedField> expected,
    std::string* error,
    std::string* trusted_comment = nullptr,
    const util::crypto::MinisignReadObserver& on_read = {});

// The same, also giving in `md5` the MD5 (lower-case hexadecimal) of the
// bytes it verified, from the same single read of the file: a start checks
// a downloaded content package against its recorded digest and its
// signature, and reading it twice would double the wait. The MD5 is worked
// out on a thread of its own beside the signature's digest. `md5` is set
// only when the package verifies.
bool VerifySignedPackageFdWithMd5(int fd,
                                  std::string_view signature_base64,
                                  std::string_view public_key_base64,
                                  std::span<const SignedField> expected,
                                  std::string* md5,
                                  std::string* error);

}  // namespace app_update
