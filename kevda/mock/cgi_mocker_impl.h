// The mocker of one API request (the API request's ICgiMocker).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kevda/cgi/cgi_mocker.h"
#include "kevda/mock/http_mocker_interceptor.h"

namespace kevda::mock {

class CgiInterceptor : public HttpMockerInterceptor {};

class CgiMocker : public CgiInterceptor, public ICgiMocker {
 public:
  using Callback = ICgiMocker::Callback;

  MockerRequestData& PrepareRequest(
      const std::map<std::string, std::string>& headers,
      const std::string& body,
      const std::string& url,
      int32_t method) override;
  void InterceptRequest(const MockerRequestData& data,
                        Callback callback) override;
  void Cancel() override;

 protected:
  void HandleComplete(base::net::HttpClient* client,
                      base::net::HttpResponse* response) override;
  void InternalSend(const MockerRequestData& data) override;
  void HandleResMockerResponse(base::net::HttpResponse* response) override;
  void HandleSeverResponse(base::net::HttpResponse* response);

 private:
  // Written and read on the IO looper only, one exchange at a time.
  MockerResponseData server_response_;
  bool has_server_response_ = false;
};

// A CGI mocker while the mock layer is on; empty otherwise.
std::shared_ptr<ICgiMocker> MakeCgiMocker();

// Fills the runtime's slots of the mock layer.
void RegisterMockLayer();

}  // namespace kevda::mock
