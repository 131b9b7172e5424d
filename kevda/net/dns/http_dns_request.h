// One query to the HTTP DNS service: the server is chosen when the request
// is made, the query goes out over plain HTTP (the service speaks nothing
// else; the answers only rank addresses, and every connection to them still
// verifies its certificate against the host name), and the result comes
// back once through the callback, on the looper given to Start. Destroying
// the request abandons the exchange.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/net/http_client.h"
#include "base/threading/looper.h"
#include "kevda/net/dns/http_dns_answer.h"

namespace kevda::net {

class HttpDnsRequest : public base::net::HttpClient::Delegate,
                       public std::enable_shared_from_this<HttpDnsRequest> {
 public:
  using Callback = std::function<void(HttpDnsResult* result)>;

  // `client_ip`: this client's address as an earlier answer gave it; empty
  // when none.
  HttpDnsRequest(const std::string& host,
                 int port,
                 const std::string& client_ip);
  // Tests only: queries `server` ("ip" or "ip:port") instead of the
  // manager's choice.
  HttpDnsRequest(const std::string& host,
                 int port,
                 const std::string& client_ip,
                 const std::string& server);
  ~HttpDnsRequest() override;

  // `timeout_ms` 0 keeps the HTTP client's own time-outs.
  void Start(std::shared_ptr<base::threading::Looper> looper,
             Callback callback,
             uint64_t timeout_ms);

  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  // A lookup's answer comes from the resolver asked, never from where it
  // points: every redirect ends the query as a failed answer.
  bool OnRedirects(base::net::HttpClient* client,
                   base::net::HttpResponse* response) override;

  const std::string& server() const { return server_; }

 private:
  void NotifyResponse(HttpDnsResult* result,
                      std::shared_ptr<base::threading::Looper> looper);

  const std::string host_;
  const int port_;
  const std::string client_ip_;
  const std::string server_;
  const std::string base_url_;
  const std::string des_key_;
  Callback callback_;
  std::unique_ptr<base::net::HttpClient> client_;
};

}  // namespace kevda::net
