#include "desktop/app_update/package_signature.h"

#include "util/crypto/crypto.h"
#include "util/crypto/minisign.h"

namespace app_update {
namespace {

bool Fail(std::string* error, std::string message) {
  if (error)
    *error = std::move(message);
  return false;
}

// The signature's Base64 decoded to the signature file's text.
std::optional<std::string> SignatureFile(std::string_view base64,
                                         std::string* error) {
  std::string text = util::crypto::Decode64(base64);
  if (text.empty()) {
    Fail(error, "the signature is not valid Base64");
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>>
ParseSignedFields(std::string_view trusted_comment, std::string* error) {
  std::map<std::string, std::string, std::less<>> fields;
  size_t start = 0;
  while (start <= trusted_comment.size()) {
    size_t tab = trusted_comment.find('\t', start);
    if (tab == std::string_view::npos)
      tab = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, tab - start);
    start = tab + 1;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos)
      continue;
    const std::string_view name = field.substr(0, colon);
    if (!fields.emplace(std::string(name), std::string(field.substr(colon + 1)))
             .second) {
      Fail(error,
           "the package's signature names its " + std::string(name) + " twice");
      return std::nullopt;
    }
  }
  return fields;
}

bool CheckSignedFields(std::string_view trusted_comment,
                       std::span<const SignedField> expected,
                       std::string* error) {
  auto fields = ParseSignedFields(trusted_comment, error);
  if (!fields)
    return false;
  for (const SignedField& want : expected) {
    auto it = fields->find(want.name);
    if (it == fields->end()) {
      return Fail(error, "the package's signature does not name its " +
                             std::string(want.name));
    }
    if (it->second != want.value) {
      return Fail(error, "the package was signed with " +
                             std::string(want.name) + " \"" + it->second +
                             "\", not \"" + std::string(want.value) + "\"");
    }
  }
  return true;
}

bool VerifySignedPackage(std::string_view data,
                         std::string_view signature_base64,
                         std::string_view public_key_base64,
                         std::span<const SignedField> expected,
                         std::string* error,
                         std::string* trusted_comment) {
  std::string comment;
  if (!util::crypto::VerifyMinisignBase64(data, signature_base64,
                                          public_key_base64, error, &comment))
    return false;
  if (!CheckSignedFields(comment, expected, error))
    return false;
  if (trusted_comment)
    *trusted_comment = std::move(comment);
  return true;
}

bool VerifySignedPackageFd(int fd,
                           std::string_view signature_base64,
                           std::string_view public_key_base64,
                           std::span<const SignedField> expected,
                           std::string* error,
                           std::string* trusted_comment,
                           const util::crypto::MinisignReadObserver& on_read) {
  auto key = util::crypto::DecodeMinisignPublicKey(public_key_base64, error);
  if (!key)
    return false;
  auto signature = SignatureFile(signature_base64, error);
  if (!signature)
    return false;
  std::string comment;
  if (!util::crypto::VerifyMinisignFd(fd, *signature, *key, error, &comment,
                                      nullptr, on_read))
    return false;
  if (!CheckSignedFields(comment, expected, error))
    return false;
  if (trusted_comment)
    *trusted_comment = std::move(comment);
  return true;
}

}  // namespace app_update
