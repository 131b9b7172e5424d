// The credential provider of log bundles: every kind of object-store request
// the uploader asks for costs one "get-kelvo-token" request to the log web
// service, whose token and upload address go back to the uploader. Nothing
// is cached.
#pragma once

#include <memory>
#include <string>

#include "base/net/http_client.h"
#include "kevda/kelvo/kelvo_auth_provider.h"

namespace kevda::kelvo {

// The log web service's origin (scheme and host, no trailing slash): the
// network settings' update web service when they name one, else the web
// host of the current environment; empty (nothing is to be sent) when that
// is not an https origin.
std::string LogWebServiceOrigin();

// Reads a "get-kelvo-token" answer body: the texts
// "data.ostrel_log_kelvo_token" and "data.ostrel_log_kelvo_url"; a missing
// member, or a body that is not JSON, leaves the text empty.
void ParseLogKelvoTokenAnswer(const std::string& body,
                              std::string* token,
                              std::string* address);

// Made with std::make_shared only. Its work and its HTTP client run on the
// delegate's looper, so SetDelegate comes before the first RequestAuth.
class UploadLogKelvoAuthProviderImpl
    : public OSTREL_KELVO::KelvoAuthProviderBaseImpl,
      public base::net::HttpClient::Delegate {
 public:
  explicit UploadLogKelvoAuthProviderImpl(
      std::unique_ptr<KelvoAuthConfig> config);
  ~UploadLogKelvoAuthProviderImpl() override;

  void RequestAuth(KelvoAuthType auth_type) override;

  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

  // The "httpmethod" member asked for `auth_type` (" " for a kind the log
  // web service does not sign).
  static std::string HttpMethodFor(KelvoAuthType auth_type);

 private:
  void StartAuthRequest(KelvoAuthType auth_type);
  std::unique_ptr<base::net::HttpRequest> MakeRequest(KelvoAuthType auth_type);

  std::shared_ptr<base::net::HttpClient> http_client_;
};

}  // namespace kevda::kelvo
