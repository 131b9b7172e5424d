#include "util/crypto/minisign.h"

#include <glib.h>
#include <sodium.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/crypto/crypto.h"

namespace util::crypto {
namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment:";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

bool SodiumReady() {
  // sodium_init is safe to call from several threads and more than once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool Fail(std::string* error, std::string message) {
  if (error)
    *error = std::move(message);
  return false;
}

// Splits at "\n", dropping the "\r"s before it as minisign does; a final
// newline ends the last line rather than starting an empty one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Files pass through editors and transfers that add empty lines at the end;
// minisign reads the lines it needs and ignores such an ending, so it is
// ignored here too. Anything else after the last line is still refused: a
// file that carries more than one key or signature is not what was
// published.
void DropTrailingBlankLines(std::vector<std::string_view>* lines,
                            size_t needed) {
  while (lines->size() > needed &&
         lines->back().find_first_not_of(" \t\r") == std::string_view::npos) {
    lines->pop_back();
  }
}

// Base64 of exactly `size` bytes; empty on anything else. A key or
// signature line is taken as minisign takes it: the padded alphabet and
// nothing else, so a line with a space at either end or without its
// padding is refused here as there, rather than verifying in one place
// and not in the other.
std::string DecodeExact(std::string_view text, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (text.size() % 4 != 0 ||
      text.find_first_not_of(kAlphabet) != std::string_view::npos) {
    return {};
  }
  std::string bytes = util::crypto::Decode64(text);
  if (bytes.size() != size)
    return {};
  return bytes;
}

std::string DecodeText(std::string_view base64,
                       const char* what,
                       std::string* error) {
  std::string text = util::crypto::Decode64(base64);
  if (text.empty()) {
    Fail(error, std::string(what) + " is not valid Base64");
    return {};
  }
  if (std::memchr(text.data(), '\0', text.size()) != nullptr ||
      !g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    Fail(error, std::string(what) + " does not decode to text");
    return {};
  }
  return text;
}

}  // namespace

std::string MinisignPublicKey::KeyIdHex() const {
  // The file stores the id little-endian; minisign prints it as a number.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = key_id.size(); i-- > 0;) {
    hex.push_back(kDigits[key_id[i] >> 4]);
    hex.push_back(kDigits[key_id[i] & 0xf]);
  }
  size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

std::optional<MinisignPublicKey> ParseMinisignPublicKey(std::string_view file,
                                                        std::string* error) {
  std::vector<std::string_view> lines = Lines(file);
  DropTrailingBlankLines(&lines, 2);
  if (lines.size() != 2 || !StartsWith(lines[0], kUntrustedPrefix)) {
    Fail(error, "malformed public key: expected a comment line and a key line");
    return std::nullopt;
  }
  std::string bytes = DecodeExact(lines[1], kPublicKeyBytes);
  if (bytes.empty()) {
    Fail(error, "malformed public key: the key line is not a key");
    return std::nullopt;
  }
  if (bytes.compare(0, 2, "Ed") != 0) {
    Fail(error, "unsupported public key algorithm");
    return std::nullopt;
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
  return key;
}

std::optional<MinisignPublicKey> DecodeMinisignPublicKey(
    std::string_view base64,
    std::string* error) {
  std::string text = DecodeText(base64, "the public key", error);
  if (text.empty())
    return std::nullopt;
  return ParseMinisignPublicKey(text, error);
}

namespace {

// A signature file read and matched to its key, before the data is seen.
struct SignatureLines {
  std::string signature;  // algorithm, key id, Ed25519 signature
  std::string global;
  std::string_view comment;
  const unsigned char* sig() const {
    return reinterpret_cast<const unsigned char*>(signature.data()) + 10;
  }
};

bool ReadSignature(std::string_view signature_file,
                   const MinisignPublicKey& key,
                   SignatureLines* out,
                   std::string* error) {
  if (!SodiumReady())
    return Fail(error, "the signature library could not start");
  std::vector<std::string_view> lines = Lines(signature_file);
  DropTrailingBlankLines(&lines, 4);
  if (lines.size() != 4 || !StartsWith(lines[0], kUntrustedPrefix) ||
      !StartsWith(lines[2], kTrustedPrefix)) {
    return Fail(error, "malformed signature: expected four lines");
  }
  out->signature = DecodeExact(lines[1], kSignatureBytes);
  out->global = DecodeExact(lines[3], crypto_sign_BYTES);
  if (out->signature.empty() || out->global.empty())
    return Fail(error, "malformed signature: bad signature line");

  // Only digest signatures, minisign's default, are taken, whichever way the
  // data arrives: a signature over the data itself could only be checked
  // with the whole package in memory, and one rule for every road means a
  // package good in one place is good in all of them (as minisign -H rules).
  if (out->signature.compare(0, 2, "Ed") == 0) {
    return Fail(error,
                "a signature over the data itself is refused; the file must "
                "be signed with a digest");
  }
  if (out->signature.compare(0, 2, "ED") != 0)
    return Fail(error, "unsupported signature algorithm");
  if (std::memcmp(out->signature.data() + 2, key.key_id.data(),
                  key.key_id.size()) != 0) {
    MinisignPublicKey other;
    std::memcpy(other.key_id.data(), out->signature.data() + 2,
                other.key_id.size());
    return Fail(error, "the signature was made with another key (key id " +
                           other.KeyIdHex() + ", expected " + key.KeyIdHex() +
                           ")");
  }
  out->comment = lines[2].substr(std::strlen(kTrustedPrefix));
  return true;
}

// The global signature covers the first signature and the trusted comment,
// so the comment cannot be swapped between files.
bool CheckComment(const SignatureLines& lines,
                  const MinisignPublicKey& key,
                  std::string* error,
                  std::string* trusted_comment) {
  std::string bound(reinterpret_cast<const char*>(lines.sig()),
                    crypto_sign_BYTES);
  bound.append(lines.comment);
  if (crypto_sign_verify_detached(
          reinterpret_cast<const unsigned char*>(lines.global.data()),
          reinterpret_cast<const unsigned char*>(bound.data()), bound.size(),
          key.key.data()) != 0) {
    return Fail(error, "comment signature verification failed");
  }
  if (trusted_comment)
    trusted_comment->assign(lines.comment);
  return true;
}

}  // namespace

bool VerifyMinisignSignature(std::string_view data,
                             std::string_view signature_file,
                             const MinisignPublicKey& key,
                             std::string* error,
                             std::string* trusted_comment) {
  SignatureLines lines;
  if (!ReadSignature(signature_file, key, &lines, error))
    return false;
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof(digest),
                     reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(lines.sig(), digest, sizeof(digest),
                                  key.key.data()) != 0) {
    return Fail(error, "signature verification failed");
  }
  return CheckComment(lines, key, error, trusted_comment);
}

bool VerifyMinisignFd(int fd,
                      std::string_view signature_file,
                      const MinisignPublicKey& key,
                      std::string* error,
                      std::string* trusted_comment,
                      uint64_t* size,
                      const MinisignReadObserver& on_read) {
  SignatureLines lines;
  if (!ReadSignature(signature_file, key, &lines, error))
    return false;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> chunk(kMinisignReadChunk);
  uint64_t offset = 0;
  for (;;) {
    // pread from 0, so a descriptor moved by someone else still reads the
    // whole file, and the caller's position is left alone.
    const ssize_t got =
        ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return Fail(error, std::string("cannot read the signed file: ") +
                             std::strerror(errno));
    }
    if (got == 0)
      break;
    if (on_read &&
        !on_read(std::string_view(reinterpret_cast<const char*>(chunk.data()),
                                  static_cast<size_t>(got)))) {
      return Fail(error, "reading stopped");
    }
    crypto_generichash_update(&state, chunk.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof(digest));
  if (crypto_sign_verify_detached(lines.sig(), digest, sizeof(digest),
                                  key.key.data()) != 0) {
    return Fail(error, "signature verification failed");
  }
  if (size)
    *size = offset;
  return CheckComment(lines, key, error, trusted_comment);
}

bool VerifyMinisignBase64(std::string_view data,
                          std::string_view signature_base64,
                          std::string_view public_key_base64,
                          std::string* error,
                          std::string* trusted_comment) {
  std::optional<MinisignPublicKey> key =
      DecodeMinisignPublicKey(public_key_base64, error);
  if (!key)
    return false;
  std::string signature = DecodeText(signature_base64, "the signature", error);
  if (signature.empty())
    return false;
  return VerifyMinisignSignature(data, signature, *key, error, trusted_comment);
}

}  // namespace util::crypto
