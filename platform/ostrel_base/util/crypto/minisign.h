// Checks detached minisign signatures with libsodium: Ed25519 over the
// BLAKE2b-512 digest of the data (algorithm "ED", minisign's default), plus
// the global signature that binds the trusted comment to the first. A
// signature over the data itself (algorithm "Ed", minisign -l) is refused by
// every check here alike, as minisign -V -H refuses it. A key or signature
// file may end in blank lines, which minisign ignores too; its key and
// signature lines are padded Base64 with nothing around them, as minisign
// requires.
//
// Public keys arrive either as the two-line public-key file or as the
// standard Base64 of that file (the form kept in configuration); signatures
// as the four-line signature file or its Base64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util::crypto {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};

  // The key id as minisign prints it: upper-case hex digits
  // without leading zeros.
  std::string KeyIdHex() const;
};

// The two-line public-key file ("untrusted comment: ..." then the key line).
// nullopt, with `error` set, when it is malformed.
std::optional<MinisignPublicKey> ParseMinisignPublicKey(std::string_view file,
                                                        std::string* error);
// The Base64 of that file.
std::optional<MinisignPublicKey> DecodeMinisignPublicKey(
    std::string_view base64,
    std::string* error);

// Whether `signature_file` (the four-line signature file) is a good signature
// of `data` by `key`, trusted comment included. false, with `error` naming
// the reason, otherwise. When it is good and `trusted_comment` is given, it
// receives the verified trusted comment (without its "trusted comment: "
// prefix), for the caller to hold against what it expects the data to be.
bool VerifyMinisignSignature(std::string_view data,
                             std::string_view signature_file,
                             const MinisignPublicKey& key,
                             std::string* error,
                             std::string* trusted_comment = nullptr);

// Pieces the streaming form reads at a time.
inline constexpr size_t kMinisignReadChunk = 1 << 20;

// Sees every piece the streaming form reads, in file order, so a caller can
// compute another digest of the same bytes without reading the file twice.
// Returning false stops the reading: the check then fails ("reading
// stopped"), e.g. when the caller no longer wants the answer.
using MinisignReadObserver = std::function<bool(std::string_view piece)>;

// The same over the whole content of the open file `fd`, read from its start
// in pieces without moving its position, so a large package is checked
// without being held in memory and without opening it again by name.
// `size`, when given, receives the number of bytes the signature covered.
// `on_read`, when set, sees every piece (nothing is read when the signature
// is refused before the data).
bool VerifyMinisignFd(int fd,
                      std::string_view signature_file,
                      const MinisignPublicKey& key,
                      std::string* error,
                      std::string* trusted_comment = nullptr,
                      uint64_t* size = nullptr,
                      const MinisignReadObserver& on_read = {});

// The same, with both the signature file and the public-key file given as
// Base64 (the forms of a release description and of the configuration).
bool VerifyMinisignBase64(std::string_view data,
                          std::string_view signature_base64,
                          std::string_view public_key_base64,
                          std::string* error,
                          std::string* trusted_comment = nullptr);

}  // namespace util::crypto
