/*
 * Verifies a package's minisign signature, then holds its trusted comment against the fields the
 * caller expects. The three verifying functions keep that order, because the comment means nothing
 * until the signature covers it, and they fill their result strings only after the checks have
 * passed. The two that take a descriptor decode the key and the signature first, so a malformed
 * one is refused before the file is read. The MD5 variant hands each piece read to a worker
 * thread, so both digests come from one pass.
 */
#include "desktop/app_update/package_signature.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/crypto/crypto.h"
#include "util/crypto/minisign.h"

namespace app_update {
namespace package_signature_internal {
namespace {

// Answers false so that a refusal fits in one return statement; a null `error` just drops the
// text.
bool Fail(std::string* error, std::string message) {
  if (error)
    *error = std::move(message);
  return false;
}

// The signature's Base64 decoded to the signature file's text.
std::optional<std::string> SignatureFile(std::string_view base64,
                                         std::string* error) {
  std::string text = util::crypto::Decode64(base64);
  // An empty result counts as failure, so an empty signature string is refused here too.
  if (text.empty()) {
    Fail(error, "the signature is not valid Base64");
    return std::nullopt;
  }
  return text;
}

// MD5 of pieces handed over by another thread, worked out on a thread of
// its own. Pieces are copied (the reader reuses its buffer); at most
// kMaxQueued wait, so a large file is never held whole.
class Md5Worker {
 public:
  // The thread starts last, once the context and the other members Run() uses exist. It runs even
  // when the set-up failed: it then takes pieces off the queue unhashed, so Add() does not wait
  // for room forever.
  Md5Worker() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
    thread_ = std::thread([this] { Run(); });
  }
  // The thread must be joined before the context is freed, since Run() may still be hashing into
  // it.
  ~Md5Worker() {
    Stop();
    EVP_MD_CTX_free(context_);
  }
  Md5Worker(const Md5Worker&) = delete;
  Md5Worker& operator=(const Md5Worker&) = delete;

  void Add(const unsigned char* data, size_t size) {
    std::vector<unsigned char> piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Holds the reading thread back when hashing is slower than reading.
      room_.wait(lock, [this] { return queued_.size() < kMaxQueued; });
      if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Copied without the lock, so the worker can go on taking pieces. The room found above still
    // stands afterwards only because a single thread adds: meanwhile the queue can only shrink.
    piece.assign(data, data + size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.push_back(std::move(piece));
    }
    work_.notify_one();
  }

  // The digest of everything added, once the thread has taken it all in;
  // empty when the digest could not be worked out.
  std::string Finish() {
    // Joining first gives this thread sole use of `ok_` and the context. The digest can be
    // finalized once, so nothing may be added after this call.
    Stop();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, digest, &length) != 1)
      return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // High half first: the byte 0x3f gives '3' and then 'f', so MD5's 16 bytes become 32
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
      hex.push_back(kHex[digest[i] >> 4]);
      hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
  }

 private:
  static constexpr size_t kMaxQueued = 4;

  void Run() {
    for (;;) {
      std::vector<unsigned char> piece;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !queued_.empty() || done_; });
        // Tests the queue and not `done_`, so pieces still waiting when Stop() is called are
        // hashed before the thread ends.
        if (queued_.empty())
          return;
        piece = std::move(queued_.front());
        queued_.pop_front();
      }
      room_.notify_one();
      // Hashed without the lock, so Add() can queue the next piece meanwhile. After a failure the
      // loop keeps emptying the queue but hashes no more.
      if (ok_ && EVP_DigestUpdate(context_, piece.data(), piece.size()) != 1)
        ok_ = false;
      std::lock_guard<std::mutex> lock(mutex_);
      spare_.push_back(std::move(piece));
    }
  }

  // Runs twice when Finish() was called before the destructor; the second time the thread is no
  // longer joinable and nothing happens. `done_` is set under the lock so that the worker cannot
  // miss it between testing its condition and going to sleep.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    work_.notify_one();
    if (thread_.joinable())
      thread_.join();
  }

  EVP_MD_CTX* context_;
  bool ok_ = false;  // the thread's until it is joined
  // Guards `queued_`, `spare_` and `done_`, but not the context or `ok_`.
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::vector<unsigned char>> queued_;
  // Hashed buffers kept for reuse. At most five are ever made: a new one is needed only when none
  // is spare, with at most three queued and one being hashed.
  std::vector<std::vector<unsigned char>> spare_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace package_signature_internal

std::optional<std::map<std::string, std::string, std::less<>>>
ParseSignedFields(std::string_view trusted_comment, std::string* error) {
  std::map<std::string, std::string, std::less<>> fields;
  size_t start = 0;
  // With "a:1<TAB>b" (5 characters) the first field ends at 3 and `start` becomes 4; "b" then runs
  // to 5, has no colon and is skipped, and `start` = 6 ends the loop. A trailing tab leaves one
  // empty field, skipped likewise.
  while (start <= trusted_comment.size()) {
    size_t tab = trusted_comment.find('\t', start);
    if (tab == std::string_view::npos)
      tab = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, tab - start);
    start = tab + 1;
    // Only the first colon separates, so a value may hold colons itself.
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos)
      continue;
    const std::string_view name = field.substr(0, colon);
    // emplace() keeps the first value and reports the second, so a repeated name is refused even
    // when both values agree.
    if (!fields.emplace(std::string(name), std::string(field.substr(colon + 1)))
             .second) {
      package_signature_internal::Fail(
          error,
          "the package's signature names its " + std::string(name) + " twice");
      return std::nullopt;
    }
  }
  return fields;
}

// Fields beyond `expected` are accepted. Values are compared as text, so "1.0" does not match
// "1.0.0".
bool CheckSignedFields(std::string_view trusted_comment,
                       std::span<const SignedField> expected,
                       std::string* error) {
  auto fields = ParseSignedFields(trusted_comment, error);
  if (!fields)
    return false;
  for (const SignedField& want : expected) {
    auto it = fields->find(want.name);
    if (it == fields->end()) {
      return package_signature_internal::Fail(
          error, "the package's signature does not name its " +
                     std::string(want.name));
    }
    if (it->second != want.value) {
      return package_signature_internal::Fail(
          error, "the package was signed with " + std::string(want.name) +
                     " \"" + it->second + "\", not \"" +
                     std::string(want.value) + "\"");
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
  // Reached only when both checks pass; on a refusal the caller's string stays as it was.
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
  auto signature =
      package_signature_internal::SignatureFile(signature_base64, error);
  if (!signature)
    return false;
  std::string comment;
  // `on_read` runs while the verdict is still open, so what it saw counts as verified only once
  // this function returns true.
  if (!util::crypto::VerifyMinisignFd(fd, *signature, *key, error, &comment,
                                      nullptr, on_read))
    return false;
  if (!CheckSignedFields(comment, expected, error))
    return false;
  if (trusted_comment)
    *trusted_comment = std::move(comment);
  return true;
}

bool VerifySignedPackageFdWithMd5(int fd,
                                  std::string_view signature_base64,
                                  std::string_view public_key_base64,
                                  std::span<const SignedField> expected,
                                  std::string* md5,
                                  std::string* error) {
  auto key = util::crypto::DecodeMinisignPublicKey(public_key_base64, error);
  if (!key)
    return false;
  auto signature =
      package_signature_internal::SignatureFile(signature_base64, error);
  if (!signature)
    return false;
  // Created after the key and signature have decoded, so those refusals start no thread.
  package_signature_internal::Md5Worker worker;
  std::string comment;
  const bool verified = util::crypto::VerifyMinisignFd(
      fd, *signature, *key, error, &comment, nullptr,
      [&worker](std::string_view piece) {
        worker.Add(reinterpret_cast<const unsigned char*>(piece.data()),
                   piece.size());
        // The read goes on even if hashing has failed; that shows up as an empty digest below.
        return true;
      });
  // Waits for the last queued pieces, whatever the verdict. A bad signature or field is reported
  // ahead of a failed MD5.
  const std::string digest = worker.Finish();
  if (!verified || !CheckSignedFields(comment, expected, error))
    return false;
  if (digest.empty())
    return package_signature_internal::Fail(
        error, "the package's MD5 could not be worked out");
  *md5 = digest;
  return true;
}

}  // namespace app_update
