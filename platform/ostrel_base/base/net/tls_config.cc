/*
 * Keeps the one client TLS context of the process and the CA files added to its trust. The context
 * is built on first use, and AddTrustedCaFile puts certificates straight into its store, so they
 * join the system's roots. Paths that gave at least one certificate go into a list under a mutex,
 * which GetTrustedCaFiles copies out.
 */
#include "base/net/tls_config.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "base/log/log_writer.h"
#include "base/net/internal/tls_context.h"

namespace base::net {
namespace internal {

boost::asio::ssl::context& ClientTlsContext() {
  static boost::asio::ssl::context* context = [] {
    namespace ssl = boost::asio::ssl;
    auto* ctx = new ssl::context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds |
                     ssl::context::no_compression);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    // Not fatal: the context is still returned and still verifies peers, so without system roots a
    // chain needs one from AddTrustedCaFile.
    if (ec) {
      KLOG(3) << "no system trust store: " << ec.message();
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

}  // namespace internal

namespace {

std::mutex g_ca_files_mutex;
std::vector<std::string>* g_ca_files = new std::vector<std::string>();

}  // namespace

bool AddTrustedCaFile(const std::string& pem_path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_file(pem_path.c_str(), "r"), &BIO_free);
  if (!bio) {
    KLOG(3) << "cannot open CA file " << pem_path;
    return false;
  }
  X509_STORE* store =
      SSL_CTX_get_cert_store(internal::ClientTlsContext().native_handle());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate the store holds already counts as added.
    X509_STORE_add_cert(store, cert);
    // The store takes its own reference to a certificate it adds, so the one from the read is
    // released here.
    X509_free(cert);
    ++added;
  }
  // PEM_read stops with "no start line" at the end of the file.
  ERR_clear_error();
  if (added == 0) {
    KLOG(3) << "no certificate in CA file " << pem_path;
  } else {
    KLOG(6) << "trusting " << added << " CA certificate(s) of " << pem_path;
    std::lock_guard<std::mutex> lock(g_ca_files_mutex);
    // Compares the path text: a file added twice is listed once, at its first place.
    if (std::find(g_ca_files->begin(), g_ca_files->end(), pem_path) ==
        g_ca_files->end())
      g_ca_files->push_back(pem_path);
  }
  return added > 0;
}

std::vector<std::string> GetTrustedCaFiles() {
  std::lock_guard<std::mutex> lock(g_ca_files_mutex);
  return *g_ca_files;
}

}  // namespace base::net
