#include "kevda/services/update/update_core/update_operation/update_package_verify_operation.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <string_view>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "desktop/app_update/package_signature.h"
#include "kevda/util/net_settings.h"
#include "util/crypto/crypto.h"
#include "util/crypto/url_encoding.h"
#include "util/file/file_util.h"

namespace UPDATE_CORE {
namespace {

constexpr char kTag[] = "UDC ";

using base::threading::LooperThread;
using base::threading::Promise;

struct EvpContext {
  EvpContext() : ctx(EVP_MD_CTX_new()) {}
  ~EvpContext() { EVP_MD_CTX_free(ctx); }
  EvpContext(const EvpContext&) = delete;
  EvpContext& operator=(const EvpContext&) = delete;
  EVP_MD_CTX* ctx;
};

// One pass over the open file: every piece the signature check reads also
// feeds the MD5, so both describe the same bytes, and a file swapped by
// name halfway cannot pass one check with one content and the other with
// another.
bool CheckOpenFile(int fd,
                   const VerifyParam& param,
                   const std::string& public_key,
                   const std::atomic<bool>& cancelled) {
  EvpContext md5;
  if (!md5.ctx || EVP_DigestInit_ex(md5.ctx, EVP_md5(), nullptr) != 1) {
    KLOG(3) << kTag << "cannot start the package digest";
    return false;
  }
  uint64_t seen = 0;
  bool digest_ok = true;
  const std::string file =
      UpdatePackageVerifyOperation::PackageFileName(param.package_url);
  const std::string target = UpdatePackageVerifyOperation::PlatformTarget();
  const app_update::SignedField expected[] = {
      {"version", param.version}, {"file", file}, {"target", target}};
  std::string error;
  const bool signature_ok = app_update::VerifySignedPackageFd(
      fd, param.signature, public_key, expected, &error, nullptr,
      [&](std::string_view piece) {
        if (cancelled.load())
          return false;
        if (EVP_DigestUpdate(md5.ctx, piece.data(), piece.size()) != 1)
          digest_ok = false;
        seen += piece.size();
        return true;
      });
  if (cancelled.load())
    return false;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // The digest is only the file's when the check read all of it (a
  // signature refused before the data leaves it unread).
  const bool whole = seen == static_cast<uint64_t>(param.size);
  std::string text;
  if (whole && digest_ok &&
      EVP_DigestFinal_ex(md5.ctx, digest, &digest_size) == 1) {
    text = util::crypto::EncodeHex(
        std::string_view(reinterpret_cast<const char*>(digest), digest_size));
  }
  if (param.md5.empty()) {
    KLOG(6) << kTag << "md5 miss, only the signature decides";
  } else if (whole) {
    if (text != param.md5) {
      KLOG(3) << kTag << "md5 does not match";
      return false;
    }
    KLOG(6) << kTag << "md5 match!";
  }
  if (!signature_ok) {
    KLOG(3) << kTag << "package signature refused: " << error;
    return false;
  }
  KLOG(6) << kTag << "package signature verified";
  return true;
}

}  // namespace

struct UpdatePackageVerifyOperation::Job {
  std::atomic<bool> cancelled{false};
};

UpdatePackageVerifyOperation::~UpdatePackageVerifyOperation() {
  KLOG(6) << kTag << "UpgradePackageVerifyOperation dealloc:"
          << static_cast<const void*>(this);
  Drop();
}

void UpdatePackageVerifyOperation::Drop() {
  if (file_job_) {
    file_job_->cancelled = true;
    file_job_.reset();
  }
  check_result_promise_.reset();
  ++check_id_;
}

void UpdatePackageVerifyOperation::Cancel() {
  Drop();
}

void UpdatePackageVerifyOperation::StartCheck(
    const VerifyParam& param,
    std::function<void(bool)>&& on_result) {
  KLOG(6) << kTag << "UpgradePackageVerifyOperation alloc:"
          << static_cast<const void*>(this);
  // A check replaces one still running: its answer would describe another
  // file.
  Drop();
  auto refuse = [&](const char* why, int level) {
    KLOG(level) << kTag << why;
    on_result(false);
  };
  if (param.path.empty())
    return refuse("path is empty", 6);
  KLOG(6) << kTag << "UpgradePackageVerifyOperation access"
          << util::file::AccessFile(param.path, 6) << " " << param.path;
  uint64_t length = 0;
  util::file::GetFileLength(param.path, length);
  if (param.size < 0 || length != static_cast<uint64_t>(param.size))
    return refuse("size not match", 6);
  // Whoever can change the answer chooses its address and its MD5; only
  // the signature ties the package to the key this build trusts.
  if (param.signature.empty())
    return refuse("signature missing", 3);
  const std::string public_key =
      kevda::utils::GetNetSettings().update.public_key;
  if (public_key.empty())
    return refuse("update public key missing", 3);
  std::shared_ptr<base::threading::Looper> looper =
      LooperThread::CurrentLooper();
  if (!looper)
    return refuse("package check asked off any looper", 3);

  check_result_promise_ = std::make_shared<Promise<bool>>();
  std::weak_ptr<IUpdatePackageVerifyOperation> weak = weak_from_this();
  const uint64_t id = check_id_;
  const bool attached = check_result_promise_->GetFuture().Then(
      looper, [weak, id, on_result = std::move(on_result)](bool value) {
        std::shared_ptr<IUpdatePackageVerifyOperation> self = weak.lock();
        if (!self)
          return;
        auto* op = static_cast<UpdatePackageVerifyOperation*>(self.get());
        if (op->check_id_ != id || !op->check_result_promise_)
          return;
        op->check_result_promise_.reset();
        on_result(value);
      });
  if (!attached) {
    check_result_promise_.reset();
    return;
  }
  CheckPackageFile(param, public_key);
}

void UpdatePackageVerifyOperation::CheckPackageFile(
    const VerifyParam& param,
    const std::string& public_key) {
  if (!check_result_promise_)
    return;
  auto job = std::make_shared<Job>();
  file_job_ = job;
  // Held weakly: a cancelled check drops the promise, and the reading then
  // has nobody to tell.
  std::weak_ptr<base::future::FutureClient<bool>> client =
      check_result_promise_->client();
  std::shared_ptr<base::threading::Looper> file_looper =
      LooperThread::FileLooper();
  KLOG(6) << kTag << "prepare to create file digest";
  if (!file_looper) {
    KLOG(3) << kTag << "no file looper to read the package on";
    check_result_promise_->SetValue(false);
    return;
  }
  file_looper->PostTask(FROM_HERE, [job, client, param, public_key] {
    if (job->cancelled.load())
      return;
    bool ok = false;
    const int fd = ::open(param.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
      KLOG(3) << kTag << "cannot open the package";
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
               st.st_size != param.size) {
      // What is read is the open file; its length is checked again on it.
      KLOG(6) << kTag << "size not match";
    } else {
      ok = CheckOpenFile(fd, param, public_key, job->cancelled);
    }
    if (fd >= 0)
      ::close(fd);
    if (job->cancelled.load())
      return;
    if (auto promise = client.lock())
      promise->SetValue(ok);
  });
  KLOG(6) << kTag << "finish to create file digest";
}

std::string UpdatePackageVerifyOperation::PlatformTarget() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-x86";
#elif defined(__arm__)
  return "linux-arm";
#else
  return "linux-unknown";
#endif
}

std::string UpdatePackageVerifyOperation::PackageFileName(
    const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::string();
  const std::string_view path = parsed->encoded_path();
  const size_t slash = path.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  return util::crypto::UrlDecode(last);
}

}  // namespace UPDATE_CORE
