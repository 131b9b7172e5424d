// The API request service (core service 1): every server API request of the
// library is created here, queued per host, executed on the IO looper and
// answered to its response delegate on the main looper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/src/runtime/service.h"
#include "kevda/framework/src/runtime/service_accessors.h"

namespace kevda {

class ICGIRequest;

// The status line and header fields of a reply, as received.
class ICGIResponseHeader {
 public:
  virtual int32_t GetStatusCode() const = 0;
  // The value of the first field called `name`, compared without case;
  // empty when there is none.
  virtual const std::string& GetHeader(const std::string& name) const = 0;
  virtual ~ICGIResponseHeader() = default;
};

// Told of the results of one request, on the main looper.
class ICGIResponseDelegate {
 public:
  virtual void OnResponseHeader(ICGIRequest* request,
                                ICGIResponseHeader* header) {
    (void)request, (void)header;
  }
  // `status`: the HTTP status, a negative network failure, or -400 (not
  // executed), -500 (dropped at an account change), -600 (total time-out).
  // The result goes into the request's quality report.
  virtual int64_t OnResponse(ICGIRequest* request,
                             int32_t status,
                             const char* data,
                             int32_t length) = 0;
  virtual void OnBadConnectionHint(const std::string& host,
                                   const std::string& ip,
                                   int32_t code,
                                   int32_t detail_err) {
    (void)host, (void)ip, (void)code, (void)detail_err;
  }
  virtual ~ICGIResponseDelegate() = default;
};

// Request states.
enum CGIRequestState : int32_t {
  kCGIRequestCreated = 0,
  kCGIRequestQueued = 1,
  kCGIRequestExecuting = 2,
  kCGIRequestCancelled = 3,
  kCGIRequestCompleted = 4,
};

// One API request. Main looper only; destroying it withdraws it from its
// queue and drops its network request.
class ICGIRequest {
 public:
  virtual ~ICGIRequest() = default;
  virtual ICGIRequest* SetUrl(const char* url) = 0;
  virtual ICGIRequest* SetUserData(void* data) = 0;
  virtual ICGIRequest* SetMethod(int32_t method) = 0;
  virtual ICGIRequest* AddHeader(const char* name, const char* value) = 0;
  virtual ICGIRequest* SetBody(const char* data, size_t length) = 0;
  virtual ICGIRequest* SetTimeout(uint64_t ms) = 0;
  virtual ICGIRequest* SetTotalTimeout(uint64_t ms) = 0;
  virtual ICGIRequest* SetHttpsOnly(bool https_only) = 0;
  virtual ICGIRequest* SetHighPriority() = 0;
  virtual bool Cancel() = 0;
  virtual void* GetUserData() = 0;
  virtual const char* GetUrl() = 0;
  virtual const char* GetBody() = 0;
  virtual int32_t GetMethod() = 0;
  virtual void SetRequestId(const std::string& request_id) = 0;
  virtual std::string GetRequestId() = 0;
  virtual void SetCancelWhenAccountChanged(int32_t flag) = 0;
  virtual bool GetCancelWhenAccountChanged() = 0;
  virtual int32_t GetState() = 0;
};

class ICGIService : public CoreService {
 public:
  // Admits the request into its host's queue; the delegate is not owned and
  // must outlive the request or cancel it. Main looper.
  virtual bool Request(ICGIRequest* request,
                       ICGIResponseDelegate* delegate) = 0;
  virtual void ResetHostClients() = 0;
  // Fails the requests marked to be cancelled when the account changes.
  virtual void CancelWhenAccountChanged() = 0;
  // The HTTPS-only setting of requests created from now on.
  virtual void SetDefaultHttpsOnly(bool https_only) = 0;
};

// A new request of the service; null when the service does not exist.
// Main looper.
std::unique_ptr<ICGIRequest> CreateRequest();

// Puts the service into the registry and lets the account service cancel
// requests at log-out.
void RegisterCGIServices();

}  // namespace kevda
